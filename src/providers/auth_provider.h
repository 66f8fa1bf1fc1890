#pragma once

#include "models/user.h"
#include "services/azel_api.h"

#include <QCoroTask>
#include <QObject>
#include <optional>
#include <utility>

namespace velmar {

class ApiClient;

// Who is signed in. Starts checking the stored login cookie at creation.
class AuthProvider : public QObject {
    Q_OBJECT
public:
    explicit AuthProvider(ApiClient* client, QObject* parent = nullptr);

    const std::optional<User>& user() const { return m_user; }
    bool isLoggedIn() const { return m_isLoggedIn; }
    bool isLoading() const { return m_isLoading; }
    AzelApi& api() { return m_api; }

    // Asks the gateway who is signed in; at most the configured time-out (6 s).
    void checkLogin();
    // Error text, or nullopt on success.
    QCoro::Task<std::optional<QString>> login(QString username, QString password, QString captchaToken, QString captchaCode);
    QCoro::Task<std::optional<QString>> logout();

    // A message for the next login screen ("登录已过期，请重新登录" after the
    // gateway forgot the session); taking it empties it, so it shows once.
    QString takeNotice() { return std::exchange(m_notice, QString()); }
    static const QString kSessionExpired;

    // Gateway reply -> short user-facing error text, or nullopt.
    static std::optional<QString> extractError(const QJsonObject& reply);
    static std::optional<QString> normalizeError(const QJsonValue& value);

Q_SIGNALS:
    void changed();
    // Emitted after a successful logout or an expired session, before changed().
    void signedOut();
    // The gateway answered 401 for the current session: signed out locally.
    void sessionExpired(const QString& message);

private:
    void finishLogin(const QJsonObject& reply);
    void endCheck(quint64 generation, std::optional<QJsonObject> reply);
    void onUnauthorized(quint64 epoch);
    void signOutLocally();

    ApiClient* m_client;
    AzelApi m_api;
    std::optional<User> m_user;
    bool m_isLoggedIn = false;
    bool m_isLoading = true;
    quint64 m_checkGeneration = 0;
    bool m_confirmingExpiry = false;  // a 401 is being checked against the session
    QString m_notice;
};

} // namespace velmar
