#pragma once

#include "app/config.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkRequest;

namespace velmar {

class PersistentCookieJar;

// TLS settings every connection of the client uses: the system CAs plus the
// configured extra CAs. Errors are never ignored. Empty when no extra CA is
// configured: Qt's default configuration is then the same, and leaving it to Qt
// keeps TLS unloaded until a connection uses it (start-up time and memory).
std::optional<QSslConfiguration> clientSslConfiguration(const AppConfig& config);

// What one request delivered, before it is folded into a JSON object.
struct HttpOutcome {
    bool ok = false;           // a 2xx status and no transport failure
    bool hasResponse = false;  // a status line arrived
    int status = 0;
    QJsonValue body;           // decoded JSON, or the text of a non-JSON body
    QByteArray text;           // the body as received, when ok
    QString description;       // short user-facing text of the failure; empty when ok
};

// The one HTTP client of the service host. Every outcome of `request` is a JSON
// object; failures are folded into "error" / "statusCode".
//
// Hostile-network rules: redirects are followed only within the origin of the
// service address (anything else fails, so no cookie or body leaves for
// another host); every request has an overall deadline besides the
// no-progress time-out; reply bodies are capped while they are read.
class ApiClient : public QObject {
    Q_OBJECT
public:
    explicit ApiClient(AppConfig config, QObject* parent = nullptr);
    ~ApiClient() override;

    // Prepares the cookie store and the HTTP client. Idempotent. Returns an
    // error text on failure, empty on success.
    QString init();
    bool isInitialized() const { return m_initialized; }

    const AppConfig& config() const { return m_config; }
    QNetworkAccessManager* httpClient() const { return m_nam; }
    PersistentCookieJar* cookieJar() const { return m_jar; }

    // method: "GET", "POST", "DELETE", ...; path relative to the base address.
    QCoro::Task<QJsonObject> request(QString method, QString path,
                                     std::optional<QJsonValue> data = std::nullopt);

    // The folded reply, and on success the body's text as received (for a
    // value that must be forwarded untouched).
    struct TextReply {
        QJsonObject folded;
        QByteArray body;
    };
    QCoro::Task<TextReply> requestKeepingText(QString method, QString path,
                                              std::optional<QJsonValue> data = std::nullopt);
    // Sends `jsonText` as it is, as a JSON body.
    QCoro::Task<QJsonObject> requestJsonText(QString method, QString path, QByteArray jsonText);

    // Raw decoded body without folding; for the one caller that needs it.
    struct RawReply {
        bool ok = false;
        QJsonValue body;   // decoded JSON, or the text of a non-JSON body
        QString error;     // description of the failure when !ok
        int statusCode = 0;
    };
    QCoro::Task<RawReply> requestRaw(QString method, QString path);

    // Deletes every cookie of every host, in memory and on disk. Ends the
    // current session epoch.
    void clearCookies();

    // Sessions are counted so that a 401 answered to a request of an earlier
    // session (sent before a sign-in, answered after it) is not taken for the
    // current session's expiry.
    quint64 sessionEpoch() const { return m_sessionEpoch; }
    void beginSession() { ++m_sessionEpoch; }

    QUrl urlFor(const QString& path) const;

    // Held by an operation that changes something at the service (an order, a
    // favourite, a credential, a configuration save) for as long as it is
    // out, so that quitting can wait for it instead of cutting it off between
    // its requests.
    class WriteHold {
    public:
        explicit WriteHold(ApiClient* client);
        WriteHold(WriteHold&& other) noexcept
            : m_client(std::exchange(other.m_client, nullptr)), m_failed(other.m_failed) {}
        WriteHold(const WriteHold&) = delete;
        WriteHold& operator=(const WriteHold&) = delete;
        WriteHold& operator=(WriteHold&&) = delete;
        ~WriteHold();
        // The operation did not go through (refused, or failed on its way).
        void setFailed(bool failed) { m_failed = failed; }

    private:
        QPointer<ApiClient> m_client;
        bool m_failed = false;
    };
    int writesOut() const { return m_writesOut; }
    // How many held operations have ended without going through, ever.
    quint64 failedWrites() const { return m_failedWrites; }

    // Default upper bound of a response body (AppConfig::maxReplyBytes).
    static constexpr qint64 kMaxBodyBytes = 32ll * 1024 * 1024;

    // The folding rule: a success object as it is, any other success body as
    // {"data": body}; a failure keeps the server's object, gets "error" unless
    // the body already explains itself with a non-empty text under
    // "error"/"msg"/"message", and "statusCode" when a status arrived.
    static QJsonObject foldReply(const HttpOutcome& out);
    // A body declared as JSON is decoded (scalars included); anything else is text.
    static QJsonValue decodeBody(const QByteArray& raw, bool declaredJson);
    // Short user-facing description of an HTTP status without explanation.
    static QString statusText(int status);

    // User-facing failure texts of the HTTP layer (technical detail goes to the
    // debug log only).
    static const QString kCannotConnect;
    static const QString kTimedOut;
    static const QString kUntrustedCertificate;
    static const QString kTooLarge;
    static const QString kRedirectRefused;

Q_SIGNALS:
    // A gateway request of session `epoch` was answered 401.
    void unauthorized(quint64 epoch);
    // The last operation that held a WriteHold has ended.
    void writesSettled();

private:
    QNetworkRequest makeRequest(const QString& path) const;
    QCoro::Task<HttpOutcome> send(QString method, QString path, QByteArray payload, bool hasPayload);

    AppConfig m_config;
    std::optional<QSslConfiguration> m_ssl;
    QNetworkAccessManager* m_nam = nullptr;
    PersistentCookieJar* m_jar = nullptr;
    bool m_initialized = false;
    quint64 m_sessionEpoch = 0;
    int m_writesOut = 0;
    quint64 m_failedWrites = 0;
};

} // namespace velmar
