#pragma once

#include "app/config.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace velmar {

class PersistentCookieJar;

// TLS settings every connection of the client uses: the system CAs plus the
// configured extra CAs. Errors are never ignored.
QSslConfiguration clientSslConfiguration(const AppConfig& config);

// The one HTTP client of the service host. Every outcome of `request` is a JSON
// object; failures are folded into "error" / "statusCode".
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

    // Raw decoded body without folding; for the one caller that needs it.
    struct RawReply {
        bool ok = false;
        QJsonValue body;   // decoded JSON, or the text of a non-JSON body
        QString error;     // description of the failure when !ok
        int statusCode = 0;
    };
    QCoro::Task<RawReply> requestRaw(QString method, QString path);

    // Deletes every cookie of every host, in memory and on disk.
    void clearCookies();

    QUrl urlFor(const QString& path) const;

    // Upper bound of a response body; larger replies are aborted.
    static constexpr qint64 kMaxBodyBytes = 32ll * 1024 * 1024;

private:
    QNetworkRequest makeRequest(const QString& path) const;

    AppConfig m_config;
    QSslConfiguration m_ssl;
    QNetworkAccessManager* m_nam = nullptr;
    PersistentCookieJar* m_jar = nullptr;
    bool m_initialized = false;
};

} // namespace velmar
