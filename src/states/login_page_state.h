#pragma once

#include "services/azel_api.h"
#include "utils/latest_load.h"

#include <QObject>
#include <QString>

class QTimer;

namespace velmar {

class AuthProvider;

// Data and actions of the login screen; no widgets.
class LoginPageState : public QObject {
    Q_OBJECT
public:
    LoginPageState(ApiClient* client, AuthProvider* auth, QObject* parent = nullptr);

    QString captchaToken() const { return m_captchaToken; }
    QString captchaSvg() const { return m_captchaSvg; }
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }

    // Fetches a captcha; failures keep whatever is on display. While no
    // captcha has loaded (the service unreachable), a failure retries quietly,
    // waiting 1, 2, 4 ... up to 30 s, so the captcha appears once the service is back.
    void loadCaptcha();
    // Signs in with the typed values (trimmed here). Without a captcha on
    // display nothing is sent: the captcha is loaded and asked for first, since
    // a login without one cannot succeed.
    void doLogin(const QString& username, const QString& password, const QString& captchaCode);

    // Milliseconds until the next quiet captcha retry; -1 when none is scheduled.
    int captchaRetryIn() const;
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kMaxRetryMs = 30000;

    // The characters of the captcha's <text> element without white space.
    QString captchaPlainText() const { return captchaPlainText(m_captchaSvg); }
    static QString captchaPlainText(const QString& svg);

Q_SIGNALS:
    void changed();
    // A new captcha arrived: the page empties the captcha input.
    void captchaReplaced();
    // A sign-in waits for the captcha's answer: the page focuses its input.
    void captchaRequested();

private:
    void applyCaptcha(const QJsonObject& reply);

    AzelApi m_api;
    AuthProvider* m_auth;
    QString m_captchaToken;
    QString m_captchaSvg;
    bool m_loading = false;
    QString m_error;
    LatestLoad m_captchaLoads;
    QTimer* m_retry;
    int m_retryDelayMs = kFirstRetryMs;
    // "Sign in" was pressed without a captcha: ask for it once it loads.
    bool m_signInWaitsForCaptcha = false;
};

} // namespace velmar
