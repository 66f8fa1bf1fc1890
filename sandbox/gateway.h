#pragma once

// The account gateway: users, login cookie, captcha, credentials and signing.

#include "sandbox/sandbox_types.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <optional>

namespace sandbox {

class HttpServer;
struct Request;

class Gateway : public QObject {
    Q_OBJECT
public:
    static constexpr auto kCookieName = "azel_session";
    static constexpr qint64 kCaptchaLifetimeMs = 5 * 60 * 1000;

    enum class CaptchaStyle { Random, Text, Paths };

    // Behaviour switches for tests and demos.
    struct Switches {
        bool keysWrapped = false;        // list keys as {"data": [...]}
        bool omitLoginUid = false;       // login reply without "uid"
        bool failLogout = false;         // logout answers 500
        bool failSign = false;           // signing answers 500
        bool logoutKeepsCookie = false;  // logout ends the session without expiring the cookie
        bool meExpiresUnknownCookie = false;  // "me" with a forgotten session cookie also expires it
        CaptchaStyle captchaStyle = CaptchaStyle::Random;
    };

    struct Credential {
        QString id;
        QString ownerUid;
        QString name;
        QString apiKey;
        QString secretKey;  // kept for the backends' sake; never returned or printed
        QString accountType;
    };

    Gateway(const QList<QPair<QString, QString>>& users, const QString& fixedCaptcha,
            QObject* parent = nullptr);

    void install(HttpServer& server);

    Switches& switches() { return m_switches; }

    // Stable text id of a configured user; empty when unknown.
    QString uidFor(const QString& username) const;

    // Registers a credential directly (tests that need a particular id, demos).
    // An empty id picks a fresh one. Returns the id, or empty for an unknown user.
    QString addCredential(const QString& username, const QString& name, const QString& apiKey,
                          const QString& secretKey, const QString& accountType = QStringLiteral("standard"),
                          const QString& id = QString());
    std::optional<Credential> credential(const QString& id) const;
    QList<Credential> credentialsOf(const QString& uid) const;

    // Checks a signed object returned by /azelapi/velmar/sign (its fields).
    std::optional<SignedPayload> verify(const QJsonValue& signedObject) const;
    // True when `carrier` holds the signed object's text exactly as it was
    // issued. The text is written with its keys out of sorted order, an escaped
    // "/" and an integer beyond 64 bits, so a client that decodes and encodes
    // it again instead of forwarding it untouched is refused.
    bool carriesVerbatim(const QJsonValue& signedObject, QByteArrayView carrier) const;
    // The texts a signed object may have been issued as (by its signature).
    QList<QByteArray> issuedTexts(const QJsonValue& signedObject) const;
    // A verifier bound to this gateway, safe to keep after the gateway is gone.
    Verifier verifier() const;

    int sessionCount() const { return int(m_sessions.size()); }
    // Forgets every login session, as a restart or an expiry would: the
    // cookies clients hold are answered 401 from then on.
    void forgetSessions() { m_sessions.clear(); }

private:
    struct User {
        QString username;
        QString uid;
        QByteArray passwordHash;
    };
    struct Captcha {
        QString code;
        qint64 expiresAtMs = 0;
    };

    Reply me(const Request& r) const;
    Reply getCaptcha(const Request& r);
    Reply login(const Request& r);
    Reply logout(const Request& r);
    Reply listKeys(const Request& r) const;
    Reply addKey(const Request& r);
    Reply deleteKey(const Request& r);
    Reply sign(const Request& r);

    const User* sessionUser(const Request& r) const;
    QByteArray mac(const QString& keyId, const QString& uid, qint64 issuedAt, const QJsonObject& data) const;
    QString nextCredentialId();

    QList<User> m_users;
    QString m_fixedCaptcha;
    Switches m_switches;
    QHash<QString, QString> m_sessions;   // session token -> uid
    QHash<QString, Captcha> m_captchas;   // captcha token -> code
    QList<Credential> m_credentials;      // in insertion order
    QByteArray m_signingSecret;
    // The texts of the newest signed objects, by signature (oldest dropped
    // first). Equal payloads signed in the same millisecond share a signature.
    QMultiHash<QString, QByteArray> m_issued;
    QList<std::pair<QString, QByteArray>> m_issuedOrder;
    quint64 m_nonce = 0;
    quint64 m_credentialSeq = 0;
};

} // namespace sandbox
