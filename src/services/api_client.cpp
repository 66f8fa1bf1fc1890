/*
 * Sends every request of the service host through one QNetworkAccessManager and one persistent
 * cookie jar, which init creates once. request, requestKeepingText, requestJsonText and requestRaw
 * all go through send. send follows redirects only to the same origin, caps the body while reading
 * it, enforces an overall deadline and stores cookies only for the session epoch it started in.
 * The result is an HttpOutcome that the public calls fold or copy. WriteHold counts write
 * operations in flight so that quitting can wait for writesSettled.
 */
#include "services/api_client.h"

#include "services/cookie_store.h"
#include "services/json_util.h"

#include <QCoroNetworkReply>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QStandardPaths>

namespace velmar {

std::optional<QSslConfiguration> clientSslConfiguration(const AppConfig& config)
{
    // Without extra CA files no configuration is built, and requests keep Qt's default.
    if (config.extraCaFiles.isEmpty())
        return std::nullopt;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    for (const QString& file : config.extraCaFiles) {
        const auto certs = QSslCertificate::fromPath(file, QSsl::Pem);
        // A file that yields no PEM certificate is skipped without an error.
        if (!certs.isEmpty())
            ssl.addCaCertificates(certs);
    }
    return ssl;
}

const QString ApiClient::kCannotConnect = QStringLiteral("无法连接服务器");
const QString ApiClient::kTimedOut = QStringLiteral("请求超时");
const QString ApiClient::kUntrustedCertificate = QStringLiteral("证书不受信任");
const QString ApiClient::kTooLarge = QStringLiteral("Response too large");
const QString ApiClient::kRedirectRefused = QStringLiteral("服务器重定向到其他地址，已拒绝");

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
    // A second call reports success and builds nothing anew.
    if (m_initialized)
        return {};
    // The Documents location serves only as the source of an older cookie store to migrate.
    QString docs = m_config.dataDir;
    if (docs.isEmpty())
        docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The private directory is, in order: the configured one, else dataDir plus "/private", else
    // the platform's app-data location; if all are empty, init fails.
    QString privateDir = m_config.privateDir;
    if (privateDir.isEmpty() && !m_config.dataDir.isEmpty())
        privateDir = m_config.dataDir + QStringLiteral("/private");
    if (privateDir.isEmpty())
        privateDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (privateDir.isEmpty())
        return QStringLiteral("The application data directory is not available");
    // The login cookie does not belong in Documents (often synced to a cloud):
    // it lives in the private data location; an older store is moved once.
    auto* jar = new PersistentCookieJar(privateDir + QStringLiteral("/cookies/"));
    QString error;
    // On a failed load nothing is kept and m_initialized stays false, so init can be called again.
    if (!jar->load(&error)) {
        delete jar;
        return error;
    }
    if (!docs.isEmpty())
        jar->migrateFrom(docs + QStringLiteral("/.cookies/"));
    m_jar = jar;
    // Computed once here; makeRequest applies it to each request.
    m_ssl = clientSslConfiguration(m_config);
    m_nam = new QNetworkAccessManager(this);
    m_nam->setStrictTransportSecurityEnabled(true);
    m_nam->setCookieJar(m_jar);
    // The manager owns the jar from here on.
    m_initialized = true;
    return {};
}

// A moved-from hold has no client and counts nothing.
ApiClient::WriteHold::WriteHold(ApiClient* client) : m_client(client)
{
    if (m_client)
        ++m_client->m_writesOut;
}

ApiClient::WriteHold::~WriteHold()
{
    if (!m_client)
        return;
    // A failure is counted before the decrement, so failedWrites is already up to date when
    // writesSettled is emitted.
    if (m_failed)
        ++m_client->m_failedWrites;
    if (--m_client->m_writesOut == 0)
        Q_EMIT m_client->writesSettled();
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
    // This timeout fires only when no data moves; the overall deadline is the timer started in
    // send.
    req.setTransferTimeout(m_config.receiveTimeoutMs);
    if (m_ssl)
        req.setSslConfiguration(*m_ssl);
    // Each redirect is checked against the origin before it is followed.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    return req;
}

namespace {

Q_LOGGING_CATEGORY(lcHttp, "velmar.http")

bool isJsonContentType(QNetworkReply* reply)
{
    // Any content type containing "json" counts, so "application/problem+json" is decoded too.
    const QString ct = reply->header(QNetworkRequest::ContentTypeHeader).toString().toLower();
    return ct.contains(QLatin1String("json"));
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    const QString scheme = a.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return scheme == b.scheme().toLower()
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort) == b.port(defaultPort);
}

// Unlisted errors give an empty text.
QString transportText(QNetworkReply::NetworkError err)
{
    switch (err) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyConnectionClosedError:
        return ApiClient::kCannotConnect;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::OperationCanceledError:  // the transfer time-out ends a reply this way
        return ApiClient::kTimedOut;
    case QNetworkReply::SslHandshakeFailedError:
        return ApiClient::kUntrustedCertificate;
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("连接被服务器中断");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return ApiClient::kRedirectRefused;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return QStringLiteral("服务器响应无效");
    default:
        return {};
    }
}

// Per-request guards; lives in the coroutine frame until the reply finished.
struct Guard {
    bool tooLarge = false;
    bool timedOut = false;
    bool redirectRefused = false;
    QByteArray body;
};

void abortLater(QNetworkReply* reply)
{
    // Not from inside the reply's own signal: the awaiting coroutine would
    // resume in the middle of the emission.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

// QIODevice::read(n) allocates n bytes before it reads: asking for the whole
// reply cap (32 MiB) on every chunk would allocate that much each time and push
// malloc's mmap threshold up, so that later large blocks stay in the heap.
QByteArray readAtMost(QIODevice* device, qint64 limit)
{
    // An aborted reply is closed: nothing is left to read.
    if (!device->isOpen())
        return {};
    // Reads no more than is buffered and no more than the remaining allowance.
    return device->read(std::min(limit, device->bytesAvailable()));
}

} // namespace

QCoro::Task<HttpOutcome> ApiClient::send(QString method, QString path, QByteArray payload, bool hasPayload)
{
    QPointer<ApiClient> self(this);
    QNetworkRequest req = makeRequest(path);
    // Cookies are taken below, only while the session that sent the request
    // lasts: a late answer of an ended session (a slow sign-out expiring its
    // cookie) must not touch the next user's cookies.
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    const QUrl origin = req.url();
    // A configured cap of zero or less falls back to kMaxBodyBytes.
    const qint64 cap = m_config.maxReplyBytes > 0 ? m_config.maxReplyBytes : kMaxBodyBytes;
    // Captured before sending: clearCookies or beginSession bump the epoch, so a reply of an
    // earlier session stores no cookie and its 401 carries the old epoch.
    const quint64 epoch = m_sessionEpoch;
    // The overload with a body is used only when the caller supplied data.
    QNetworkReply* reply = hasPayload ? m_nam->sendCustomRequest(req, method.toUtf8(), payload)
                                      : m_nam->sendCustomRequest(req, method.toUtf8());
    // Bounds what Qt buffers ahead of us; we drain it as it arrives.
    reply->setReadBufferSize(256 * 1024);

    Guard guard;
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin, &guard](const QUrl& to) {
        const QUrl target = reply->url().resolved(to);
        if (sameOrigin(origin, target)) {
            Q_EMIT reply->redirectAllowed();
            return;
        }
        qCDebug(lcHttp) << "refused redirect from" << origin.toDisplayString(QUrl::RemoveQuery)
                        << "to another origin" << target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
        guard.redirectRefused = true;
        abortLater(reply);
    });
    // A declared Content-Length over the cap aborts before any body arrives; the flag keeps a
    // second abort from being queued.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, &guard] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > cap && !guard.tooLarge) {
            guard.tooLarge = true;
            abortLater(reply);
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap, &guard] {
        // Once the reply is condemned, incoming data is discarded while the queued abort is
        // pending.
        if (guard.tooLarge || guard.redirectRefused) {
            reply->skip(reply->bytesAvailable());
            return;
        }
        // Reading up to cap + 1 bytes reveals an overflow by a single byte: with cap 10 and 8
        // held, up to 3 are read, and 11 > 10 marks it too large.
        guard.body += readAtMost(reply, cap + 1 - guard.body.size());
        if (guard.body.size() > cap) {
            guard.tooLarge = true;
            guard.body.clear();
            // squeeze gives back the buffer's memory, not just its contents.
            guard.body.squeeze();
            abortLater(reply);
        }
    });
    // Parented to the reply, the timer goes with it. It aborts directly, because its timeout is
    // not one of the reply's own signals.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, &guard] {
        guard.timedOut = true;
        reply->abort();
    });
    deadline->start(m_config.requestDeadlineMs);

    co_await reply;
    deadline->stop();
    // The client may have been destroyed while the reply was awaited, hence the check of self
    // before touching its jar.
    if (self && epoch == self->m_sessionEpoch && self->m_jar) {
        const auto cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        if (!cookies.isEmpty())
            self->m_jar->setCookiesFromUrl(cookies, reply->url());
    }

    // Whatever arrived after the last readyRead is read here under the same cap.
    if (!guard.tooLarge && !guard.redirectRefused) {
        guard.body += readAtMost(reply, cap + 1 - guard.body.size());
        if (guard.body.size() > cap)
            guard.tooLarge = true;
    }
    HttpOutcome out;
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A refused redirect, an unfinished or an oversized reply has no status
    // worth reporting (a 200 that never completed is no answer).
    out.hasResponse = statusAttr.isValid() && !guard.redirectRefused && !guard.timedOut && !guard.tooLarge;
    out.status = out.hasResponse ? statusAttr.toInt() : 0;
    const auto err = reply->error();
    // Any of the three guards means the body is dropped and the reply is not ok, whatever the
    // network error says.
    const bool failed = guard.tooLarge || guard.timedOut || guard.redirectRefused;
    // Non-2xx bodies are decoded too, so the server's own error object reaches foldReply.
    if (!failed)
        out.body = decodeBody(guard.body, isJsonContentType(reply));
    out.ok = !failed && err == QNetworkReply::NoError && out.status >= 200 && out.status < 300;
    if (out.ok)
        out.text = guard.body;
    if (!out.ok) {
        // The guards are checked before the network error: the aborts they cause report
        // OperationCanceledError, which transportText would call a time-out.
        if (guard.tooLarge)
            out.description = kTooLarge;
        else if (guard.redirectRefused)
            out.description = kRedirectRefused;
        else if (guard.timedOut)
            out.description = kTimedOut;
        else if (out.hasResponse && out.status > 0 && (out.status < 200 || out.status >= 300))
            out.description = statusText(out.status);
        else
            out.description = transportText(err);
        qCDebug(lcHttp) << method << path << "failed:" << out.status << reply->errorString()
                        << (guard.tooLarge ? "(reply over the size cap)" : "")
                        << (guard.timedOut ? "(overall deadline)" : "");
    }
    reply->deleteLater();
    // Only gateway paths under "/azelapi/" report a 401, tagged with the epoch captured at send so
    // receivers can ignore earlier sessions.
    if (self && out.hasResponse && out.status == 401 && path.startsWith(QLatin1String("/azelapi/")))
        Q_EMIT self->unauthorized(epoch);
    co_return out;
}

namespace {

QByteArray encodePayload(const QJsonValue& data)
{
    if (data.isObject())
        return QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    if (data.isArray())
        return QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact);
    // Objects and arrays go out as compact JSON; any other value is sent as the text json::text
    // gives it.
    return json::text(data).toUtf8();
}

const QString kUsedBeforeInit = QStringLiteral("ApiClient used before init");

} // namespace

QCoro::Task<QJsonObject> ApiClient::request(QString method, QString path, std::optional<QJsonValue> data)
{
    TextReply r = co_await requestKeepingText(std::move(method), std::move(path), std::move(data));
    co_return std::move(r.folded);
}

QCoro::Task<ApiClient::TextReply> ApiClient::requestKeepingText(QString method, QString path,
                                                                std::optional<QJsonValue> data)
{
    // Nothing is sent before init; the caller gets an error object and no body text.
    if (!m_initialized)
        co_return TextReply{QJsonObject{{QStringLiteral("error"), kUsedBeforeInit}}, {}};
    const bool hasPayload = data.has_value();
    QByteArray payload = data ? encodePayload(*data) : QByteArray();
    HttpOutcome out = co_await send(std::move(method), std::move(path), std::move(payload), hasPayload);
    co_return TextReply{foldReply(out), std::move(out.text)};
}

QCoro::Task<QJsonObject> ApiClient::requestJsonText(QString method, QString path, QByteArray jsonText)
{
    if (!m_initialized)
        co_return QJsonObject{{QStringLiteral("error"), kUsedBeforeInit}};
    const HttpOutcome out = co_await send(std::move(method), std::move(path), std::move(jsonText), true);
    co_return foldReply(out);
}

QCoro::Task<ApiClient::RawReply> ApiClient::requestRaw(QString method, QString path)
{
    RawReply r;
    if (!m_initialized) {
        r.error = kUsedBeforeInit;
        co_return r;
    }
    // requestRaw never sends a body.
    const HttpOutcome out = co_await send(std::move(method), std::move(path), {}, false);
    r.ok = out.ok;
    r.body = out.body;
    r.error = out.description;
    r.statusCode = out.status;
    co_return r;
}

void ApiClient::clearCookies()
{
    // The epoch is bumped first, so replies still in flight from the ended session stop saving
    // cookies as soon as the jar is emptied.
    ++m_sessionEpoch;
    if (m_jar)
        m_jar->clearAll();
}

} // namespace velmar
