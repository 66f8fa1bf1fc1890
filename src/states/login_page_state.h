#pragma once

#include "services/azel_api.h"

#include <QObject>
#include <QString>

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

    // Fetches a captcha; failures keep whatever is on display.
    void loadCaptcha();
    // Signs in with the typed values (trimmed here).
    void doLogin(const QString& username, const QString& password, const QString& captchaCode);

    // The characters of the captcha's <text> element without white space.
    QString captchaPlainText() const { return captchaPlainText(m_captchaSvg); }
    static QString captchaPlainText(const QString& svg);

Q_SIGNALS:
    void changed();
    // A new captcha arrived: the page empties the captcha input.
    void captchaReplaced();

private:
    AzelApi m_api;
    AuthProvider* m_auth;
    QString m_captchaToken;
    QString m_captchaSvg;
    bool m_loading = false;
    QString m_error;
};

} // namespace velmar
