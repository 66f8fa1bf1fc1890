#include "services/api_client.h"

#include "services/cookie_store.h"
#include "services/json_util.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QStandardPaths>

namespace velmar {

QSslConfiguration clientSslConfiguration(const AppConfig& config)
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    for (const QString& file : config.extraCaFiles) {
        const auto certs = QSslCertificate::fromPath(file, QSsl::Pem);
        if (!certs.isEmpty())
            ssl.addCaCertificates(certs);
    }
    return ssl;
}

ApiClient::ApiClient(AppConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config))
{
}

ApiClient::~ApiClient()
{
    // Finish every request still in flight (as cancelled) so that the
    // coroutines awaiting them complete and free their frames.
    if (m_nam) {
        const auto replies = m_nam->findChildren<QNetworkReply*>();
        for (QNetworkReply* r : replies)
            r->abort();
    }
}

QString ApiClient::init()
{
    if (m_initialized)
        return {};
    QString docs = m_config.dataDir;
    if (docs.isEmpty())
        docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty())
        return QStringLiteral("The documents directory is not available");
    auto* jar = new PersistentCookieJar(docs + QStringLiteral("/.cookies/"));
    QString error;
    if (!jar->load(&error)) {
        delete jar;
        return error;
    }
    m_jar = jar;
    m_ssl = clientSslConfiguration(m_config);
    m_nam = new QNetworkAccessManager(this);
    m_nam->setStrictTransportSecurityEnabled(true);
    m_nam->setCookieJar(m_jar);
    // The manager owns the jar from here on.
    m_initialized = true;
    return {};
}

QUrl ApiClient::urlFor(const QString& path) const
{
    QUrl base = m_config.serviceUrl;
    QString basePath = base.path();
    if (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    QUrl url = base;
    // Keep percent-encoded path segments as they are.
    url.setPath(basePath + path, QUrl::TolerantMode);
    return url;
}

QNetworkRequest ApiClient::makeRequest(const QString& path) const
{
    QNetworkRequest req(urlFor(path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    req.setTransferTimeout(m_config.receiveTimeoutMs);
    req.setSslConfiguration(m_ssl);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return req;
}

namespace {

struct Outcome {
    bool ok = false;
    bool hasResponse = false;
    int status = 0;
    QJsonValue body;
    QString description;
};

bool isJsonContentType(QNetworkReply* reply)
{
    const QString ct = reply->header(QNetworkRequest::ContentTypeHeader).toString().toLower();
    return ct.contains(QLatin1String("json"));
}

QCoro::Task<Outcome> perform(QNetworkAccessManager* nam, QNetworkRequest req, QByteArray verb,
                             QByteArray payload, bool hasPayload)
{
    QNetworkReply* reply = hasPayload ? nam->sendCustomRequest(req, verb, payload)
                                      : nam->sendCustomRequest(req, verb);
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, &tooLarge](qint64 got, qint64) {
        if (got > ApiClient::kMaxBodyBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    co_await reply;
    Outcome out;
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    out.hasResponse = statusAttr.isValid();
    out.status = statusAttr.toInt();
    const QByteArray raw = tooLarge ? QByteArray() : reply->readAll();
    if (isJsonContentType(reply)) {
        if (auto decoded = json::decode(raw))
            out.body = *decoded;
        else
            out.body = QString::fromUtf8(raw);
    } else {
        out.body = QString::fromUtf8(raw);
    }
    const auto err = reply->error();
    out.ok = err == QNetworkReply::NoError && out.status >= 200 && out.status < 300;
    if (!out.ok) {
        if (tooLarge)
            out.description = QStringLiteral("Response too large");
        else if (err == QNetworkReply::OperationCanceledError)
            out.description = QStringLiteral("Request timed out");
        else if (err != QNetworkReply::NoError)
            out.description = reply->errorString();
        else
            out.description = QStringLiteral("HTTP status %1").arg(out.status);
    }
    reply->deleteLater();
    co_return out;
}

} // namespace

QCoro::Task<QJsonObject> ApiClient::request(QString method, QString path, std::optional<QJsonValue> data)
{
    if (!m_initialized)
        co_return QJsonObject{{QStringLiteral("error"), QStringLiteral("ApiClient used before init")}};
    QByteArray payload;
    if (data) {
        if (data->isObject())
            payload = QJsonDocument(data->toObject()).toJson(QJsonDocument::Compact);
        else if (data->isArray())
            payload = QJsonDocument(data->toArray()).toJson(QJsonDocument::Compact);
        else
            payload = json::text(*data).toUtf8();
    }
    const Outcome out = co_await perform(m_nam, makeRequest(path), method.toUtf8(), payload, data.has_value());

    if (out.ok) {
        if (auto obj = json::asMap(out.body))
            co_return *obj;
        co_return QJsonObject{{QStringLiteral("data"), out.body}};
    }
    QJsonObject result;
    if (auto obj = out.hasResponse ? json::asMap(out.body) : std::nullopt) {
        result = *obj;
        const bool explains = json::hasValue(result, QLatin1StringView("error"))
            || json::hasValue(result, QLatin1StringView("msg"))
            || json::hasValue(result, QLatin1StringView("message"));
        if (!explains && !out.description.isEmpty())
            result.insert(QStringLiteral("error"), out.description);
    } else {
        result.insert(QStringLiteral("error"),
                      out.description.isEmpty() ? QStringLiteral("Network error") : out.description);
    }
    if (out.hasResponse && out.status > 0)
        result.insert(QStringLiteral("statusCode"), out.status);
    co_return result;
}

QCoro::Task<ApiClient::RawReply> ApiClient::requestRaw(QString method, QString path)
{
    RawReply r;
    if (!m_initialized) {
        r.error = QStringLiteral("ApiClient used before init");
        co_return r;
    }
    const Outcome out = co_await perform(m_nam, makeRequest(path), method.toUtf8(), {}, false);
    r.ok = out.ok;
    r.body = out.body;
    r.error = out.description;
    r.statusCode = out.status;
    co_return r;
}

void ApiClient::clearCookies()
{
    if (m_jar)
        m_jar->clearAll();
}

} // namespace velmar
