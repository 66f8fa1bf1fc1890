#include "services/app_update_service.h"

#include "services/api_client.h"
#include "services/signature_verifier.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>

namespace velmar {

namespace {

const QString kManifestFile = QStringLiteral("update.json");
const QString kFallbackFile = QStringLiteral("version.txt");
const QString kCacheBusterKey = QStringLiteral("t");
const QString kDismissedKey = QStringLiteral("dismissed_update_release_id");
const QString kInstallerFailed = QStringLiteral("启动安装程序失败: ");
const QString kOtherClientDownloading = QStringLiteral("另一个客户端正在下载更新，请稍候");
const QString kDownloadUnderWay = QStringLiteral("正在下载更新，请稍候");
const QString kLockFile = QStringLiteral(".lock");
// Room beyond the transfer deadlines for hashing and starting the installer.
constexpr qint64 kLockSlackMs = 10 * 60 * 1000;

// The update host gets no cookies, and sets none.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The number of one dotted part: its first run of digits, 0 when there is none
// or it is too long to be a number.
qint64 partNumber(const QString& part)
{
    qsizetype i = 0;
    while (i < part.size() && !isAsciiDigit(part.at(i)))
        ++i;
    qsizetype j = i;
    while (j < part.size() && isAsciiDigit(part.at(j)))
        ++j;
    if (i == j)
        return 0;
    bool ok = false;
    const qint64 n = part.mid(i, j - i).toLongLong(&ok);
    return ok ? n : 0;
}

// GCC 12 can destroy a temporary written inside a co_await expression twice;
// arguments of the transfers are therefore always named objects.
const AppUpdateService::ProgressCallback& noProgress()
{
    static const AppUpdateService::ProgressCallback none;
    return none;
}

QString releaseIdOf(const QString& version, qint64 buildNumber)
{
    if (buildNumber < 1)
        return version;
    return version + QLatin1Char('+') + QString::number(buildNumber);
}

// Deletes what earlier downloads left in the folder: installers as
// downloadedFileName names them, their statements, and the temporary files of
// an interrupted save of either. Anything else there is not ours to delete.
void removeEarlierDownloads(const QString& dir)
{
    static const QRegularExpression ours(
        QStringLiteral("^velmar-[A-Za-z0-9._-]+\\.exe(\\.release)?(\\.[A-Za-z0-9]{6})?$"));
    const QStringList names = QDir(dir).entryList(QDir::Files);
    for (const QString& name : names) {
        if (ours.match(name).hasMatch())
            QFile::remove(dir + QLatin1Char('/') + name);
    }
}

} // namespace

QString AppVersionInfo::releaseId() const { return releaseIdOf(version, buildNumber); }
QString AppUpdateInfo::releaseId() const { return releaseIdOf(version, buildNumber); }

struct AppUpdateService::Transfer {
    bool transportFailed = false; // no complete HTTP answer
    int status = 0;
    QByteArray body;              // what was not written to the sink
    QString message;              // description of a transport failure
    QString sinkError;            // writing to the sink failed
    bool cancelled = false;       // stopped by cancelDownload()
};

AppUpdateService::AppUpdateService(AppConfig config, QObject* parent)
    : QObject(parent),
      m_config(std::move(config)),
      m_publisherKey(std::make_unique<PublisherKey>(configuredPublisherKey(m_config))),
      m_installerCheck(makePlatformInstallerCheck(m_config))
{
    m_baseUri = m_config.updateUrl;
    if (!m_baseUri.path().endsWith(QLatin1Char('/')))
        m_baseUri.setPath(m_baseUri.path() + QLatin1Char('/'));
    m_http = new QNetworkAccessManager(this);
    m_http->setStrictTransportSecurityEnabled(true);
    m_http->setCookieJar(new NoCookieJar(m_http));
}

AppUpdateService::~AppUpdateService()
{
    // Let coroutines awaiting a transfer finish (as cancelled) instead of
    // leaking their frames; they start nothing new while we go.
    m_closing = true;
    const auto replies = m_http->findChildren<QNetworkReply*>();
    for (QNetworkReply* r : replies)
        r->abort();
}

void AppUpdateService::setTimeouts(int connectMs, int receiveMs)
{
    m_connectTimeoutMs = connectMs;
    m_receiveTimeoutMs = receiveMs;
}

void AppUpdateService::setDeadlines(int manifestMs, int downloadFloorMs, qint64 downloadMinBytesPerSecond)
{
    m_manifestDeadlineMs = manifestMs;
    m_downloadFloorMs = downloadFloorMs;
    m_downloadMinRate = std::max<qint64>(1, downloadMinBytesPerSecond);
}

qint64 AppUpdateService::downloadDeadlineMs(qint64 declaredBytes) const
{
    // Without a declared length the largest installer we accept sets the bound.
    const qint64 bytes = declaredBytes >= 0 ? std::min(declaredBytes, kMaxInstallerBytes) : kMaxInstallerBytes;
    return m_downloadFloorMs + bytes * 1000 / m_downloadMinRate;
}

void AppUpdateService::cancelDownload()
{
    if (!m_download)
        return;
    m_downloadCancelled = true;
    m_download->abort();
}

void AppUpdateService::exitApplication(int code)
{
    if (m_exitAction)
        m_exitAction(code);
    else
        QCoreApplication::exit(code);
}

// ---------------------------------------------------------------- rules ---

QUrl AppUpdateService::withCacheBuster(const QUrl& url, const std::optional<QString>& token)
{
    QUrlQuery query(url);
    query.removeAllQueryItems(kCacheBusterKey);
    const QString value = token ? *token : QString::number(QDateTime::currentMSecsSinceEpoch());
    // '+' in a query reads as a blank to many servers; keep release ids intact.
    query.addQueryItem(kCacheBusterKey, QString(value).replace(QLatin1Char('+'), QStringLiteral("%2B")));
    QUrl out = url;
    out.setQuery(query);
    return out;
}

QString AppUpdateService::normalizeVersion(const QString& text)
{
    QString v = text.trimmed();
    if (v.startsWith(QLatin1Char('v')) || v.startsWith(QLatin1Char('V')))
        v.remove(0, 1);
    return v;
}

QString AppUpdateService::textForm(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const QVariant v = value.toVariant();
        if (v.typeId() == QMetaType::LongLong)
            return QString::number(v.toLongLong());
        QString s = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        // A floating-point number always reads with a fraction, as 90.5 or 1e+25.0.
        if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('n')) && !s.contains(QLatin1Char('i')))
            s += QStringLiteral(".0");
        return s;
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

std::optional<qint64> AppUpdateService::toInt(const QJsonValue& value)
{
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong)
        return value.toVariant().toLongLong();
    const QString text = textForm(value).trimmed();
    // Decimal digits with an optional sign, nothing else (so "90.0" is not 90).
    if (text.isEmpty())
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool sign = i == 0 && (c == QLatin1Char('+') || c == QLatin1Char('-')) && text.size() > 1;
        if (!sign && !isAsciiDigit(c))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return n;
}

bool AppUpdateService::toBool(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isUndefined() || value.isNull())
        return false;
    const QString t = textForm(value).trimmed().toLower();
    return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes");
}

int AppUpdateService::compareVersionStrings(const QString& a, const QString& b)
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 x = i < pa.size() ? partNumber(pa.at(i)) : 0;
        const qint64 y = i < pb.size() ? partNumber(pb.at(i)) : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

int AppUpdateService::compareRelease(const QString& versionA, qint64 buildA, const QString& versionB, qint64 buildB)
{
    const int byVersion = compareVersionStrings(versionA, versionB);
    if (byVersion != 0)
        return byVersion;
    if (buildA == buildB)
        return 0;
    return buildA < buildB ? -1 : 1;
}

QString AppUpdateService::resolveDownloadUrl(const QJsonObject& manifest, const QUrl& baseUri)
{
    for (const auto key : {QLatin1String("windowsUrl"), QLatin1String("windowsExe")}) {
        const QString raw = textForm(manifest.value(key)).trimmed();
        if (raw.isEmpty())
            continue;
        if (raw.startsWith(QLatin1String("http://")) || raw.startsWith(QLatin1String("https://")))
            return raw;
        return baseUri.resolved(QUrl(raw)).toString();
    }
    const QString version = textForm(manifest.value(QLatin1String("version"))).trimmed();
    if (version.isEmpty())
        return {};
    // The version is one path segment, whatever characters it holds.
    QUrl name;
    name.setPath(QStringLiteral("Velmar-windows-") + version + QStringLiteral(".exe"));
    return baseUri.resolved(name).toString();
}

QString AppUpdateService::downloadedFileName(const QString& version, qint64 buildNumber)
{
    QString safe = version;
    for (QChar& c : safe) {
        const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || isAsciiDigit(c) || c == QLatin1Char('.') || c == QLatin1Char('-');
        if (!keep)
            c = QLatin1Char('_');
    }
    QString name = QStringLiteral("velmar-") + safe;
    if (buildNumber >= 1)
        name += QLatin1Char('-') + QString::number(buildNumber);
    return name + QStringLiteral(".exe");
}

QString AppUpdateService::httpErrorMessage(const HttpFailure& failure, const QString& fallback)
{
    if (failure.hasReply && !failure.body.isEmpty()) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(failure.body, &err);
        if (err.error == QJsonParseError::NoError && doc.isObject()) {
            const QJsonObject o = doc.object();
            for (const auto key : {QLatin1String("error"), QLatin1String("msg"), QLatin1String("message"), QLatin1String("detail")}) {
                const QString s = textForm(o.value(key)).trimmed();
                if (!s.isEmpty())
                    return s;
            }
        }
        const QString text = QString::fromUtf8(failure.body).trimmed();
        if (!text.isEmpty() && text.size() < 400)
            return text;
    }
    const QString own = failure.message.trimmed();
    if (!own.isEmpty())
        return own;
    return fallback;
}

// ------------------------------------------------------------- transfer ---

QCoro::Task<AppUpdateService::Transfer> AppUpdateService::get(QUrl url, TransferPlan plan, ProgressCallback onProgress)
{
    QNetworkRequest req(url);
    req.setTransferTimeout(m_receiveTimeoutMs);
    if (const auto ssl = clientSslConfiguration(m_config))
        req.setSslConfiguration(*ssl);
    // Each hop is judged below: release files may live on another https host
    // (a CDN), but nothing is ever fetched over http after https, nor from
    // another http origin.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    req.setMaximumRedirectsAllowed(5);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (plan.sink) {
        // An uncompressed body keeps the announced length meaningful for progress.
        req.setRawHeader("Accept-Encoding", "identity");
    }

    enum class Abort { None, ConnectTimeout, Deadline, TooLarge, WriteFailed, Redirect, Cancelled };
    Abort abort = Abort::None;
    Transfer t;
    qint64 received = 0;
    QPointer<AppUpdateService> self(this);

    QNetworkReply* reply = m_http->get(req);
    if (plan.cancellable) {
        m_download = reply;
        m_downloadCancelled = false;
    }
    const auto stop = [reply, &abort](Abort why) {
        if (abort != Abort::None)
            return;
        abort = why;
        reply->abort();
    };

    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    QObject::connect(&connectTimer, &QTimer::timeout, reply, [&stop] { stop(Abort::ConnectTimeout); });
    QObject::connect(reply, &QNetworkReply::requestSent, &connectTimer, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &connectTimer, &QTimer::stop);
    connectTimer.start(m_connectTimeoutMs);

    // The whole transfer has a deadline besides the no-progress time-out, so a
    // reply that trickles a byte now and then still ends.
    QElapsedTimer clock;
    clock.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&stop] { stop(Abort::Deadline); });
    deadline.start(plan.sizedDeadline ? m_downloadFloorMs : m_manifestDeadlineMs);

    auto statusOf = [reply] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); };
    auto intoSink = [&] {
        const int status = statusOf();
        return plan.sink && status > 0 && status < plan.sinkBelowStatus;
    };

    // Qt has already moved reply->url() to the target when it asks.
    QUrl from = url;
    QObject::connect(reply, &QNetworkReply::redirected, reply, [&, reply](const QUrl& target) {
        const bool https = target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        const bool sameOrigin = target.scheme().compare(from.scheme(), Qt::CaseInsensitive) == 0
            && target.host().compare(from.host(), Qt::CaseInsensitive) == 0 && target.port(-1) == from.port(-1);
        if (https || sameOrigin) {
            from = target;
            Q_EMIT reply->redirectAllowed();
        } else {
            t.message = QStringLiteral("Refused redirect to ") + target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
            stop(Abort::Redirect);
        }
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&, reply] {
        if (!intoSink())
            return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 declared = length.isValid() ? length.toLongLong() : -1;
        // Refused before a byte of it is read.
        if (declared > plan.maxBytes) {
            stop(Abort::TooLarge);
            return;
        }
        if (plan.sizedDeadline)
            deadline.start(int(std::clamp<qint64>(downloadDeadlineMs(declared) - clock.elapsed(), 0, INT_MAX)));
    });

    auto drain = [&] {
        if (abort != Abort::None || !reply->isOpen())
            return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty())
            return;
        if (intoSink()) {
            received += chunk.size();
            if (received > plan.maxBytes) {
                stop(Abort::TooLarge);
            } else if (plan.sink->write(chunk) != chunk.size()) {
                t.sinkError = plan.sink->errorString();
                stop(Abort::WriteFailed);
            }
        } else {
            t.body += chunk;
            if (t.body.size() > std::min(plan.maxBytes, kMaxManifestBytes))
                stop(Abort::TooLarge);
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    if (onProgress) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&, reply](qint64 got, qint64) {
            if (!intoSink() || abort != Abort::None)
                return;
            // The announced length only: at the end Qt reports what arrived as the total.
            const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
            const bool compressed = !encoding.isEmpty() && encoding != "identity";
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            const qint64 total = length.isValid() && !compressed ? length.toLongLong() : -1;
            onProgress(got, total > 0 ? total : -1);
        });
    }

    co_await reply;
    drain();
    connectTimer.stop();
    deadline.stop();
    reply->disconnect();
    reply->deleteLater();
    if (plan.cancellable && self && m_downloadCancelled) {
        abort = Abort::Cancelled;
        m_downloadCancelled = false;
    }

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    t.status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    const auto err = reply->error();
    switch (abort) {
    case Abort::ConnectTimeout:
        t.transportFailed = true;
        t.message = QStringLiteral("Connection timed out");
        break;
    case Abort::Deadline:
        t.transportFailed = true;
        t.message = QStringLiteral("Request timed out");
        break;
    case Abort::TooLarge:
        t.transportFailed = true;
        t.message = QStringLiteral("Response too large");
        break;
    case Abort::WriteFailed:
        t.transportFailed = true;
        t.message = t.sinkError;
        break;
    case Abort::Redirect:
        t.transportFailed = true;
        break;
    case Abort::Cancelled:
        t.transportFailed = true;
        t.cancelled = true;
        t.message = QStringLiteral("Cancelled");
        break;
    case Abort::None:
        // An error status is an answer; any other error means the answer never came whole.
        if (err != QNetworkReply::NoError && !(t.status >= 400)) {
            t.transportFailed = true;
            t.message = err == QNetworkReply::OperationCanceledError ? QStringLiteral("Receive timed out")
                                                                     : reply->errorString();
        }
        break;
    }
    if (t.transportFailed)
        t.body.clear();
    co_return t;
}

// ------------------------------------------------------------- manifest ---

QCoro::Task<UpdateResult<QJsonObject>> AppUpdateService::loadManifest()
{
    QPointer<AppUpdateService> self(this);
    const QUrl url = withCacheBuster(m_baseUri.resolved(QUrl(kManifestFile)));
    const TransferPlan plan;
    const Transfer t = co_await get(url, plan, noProgress());
    if (!self)
        co_return UpdateResult<QJsonObject>::failure(QStringLiteral("Failed to load update manifest"));
    if (t.transportFailed || t.status >= 500) {
        co_return UpdateResult<QJsonObject>::failure(
            httpErrorMessage({!t.transportFailed, t.body, t.message}, QStringLiteral("Failed to load update manifest")));
    }
    if (t.status == 404)
        co_return co_await loadVersionFallback();
    if (t.status >= 200 && t.status < 300) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(t.body, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            co_return UpdateResult<QJsonObject>::failure(QStringLiteral("Update manifest format is invalid"));
        co_return UpdateResult<QJsonObject>::success(doc.object());
    }
    co_return UpdateResult<QJsonObject>::failure(
        QStringLiteral("Failed to load update manifest (%1)").arg(t.status));
}

QCoro::Task<UpdateResult<QJsonObject>> AppUpdateService::loadVersionFallback()
{
    QPointer<AppUpdateService> self(this);
    const QUrl url = withCacheBuster(m_baseUri.resolved(QUrl(kFallbackFile)));
    const TransferPlan plan;
    const Transfer t = co_await get(url, plan, noProgress());
    if (!self || t.transportFailed || t.status >= 400) {
        co_return UpdateResult<QJsonObject>::failure(
            httpErrorMessage({!t.transportFailed, t.body, t.message}, QStringLiteral("Failed to load version.txt")));
    }
    const QString version = normalizeVersion(QString::fromUtf8(t.body));
    if (version.isEmpty())
        co_return UpdateResult<QJsonObject>::failure(QStringLiteral("version.txt is empty"));
    co_return UpdateResult<QJsonObject>::success(QJsonObject{{QStringLiteral("version"), version}});
}

UpdateResult<AppVersionInfo> AppUpdateService::parseVersionInfo(const QJsonObject& manifest, const QString& message)
{
    const QString version = normalizeVersion(textForm(manifest.value(QLatin1String("version"))));
    if (version.isEmpty())
        return UpdateResult<AppVersionInfo>::failure(message);
    return UpdateResult<AppVersionInfo>::success(
        AppVersionInfo{version, toInt(manifest.value(QLatin1String("buildNumber"))).value_or(0)});
}

AppVersionInfo AppUpdateService::getCurrentVersionInfo() const
{
    return AppVersionInfo{normalizeVersion(m_config.version), m_config.buildNumber};
}

QCoro::Task<UpdateResult<std::optional<AppUpdateInfo>>> AppUpdateService::checkForUpdate()
{
    using Result = UpdateResult<std::optional<AppUpdateInfo>>;
    const AppVersionInfo current = getCurrentVersionInfo();
    const auto manifest = co_await loadManifest();
    if (!manifest.ok())
        co_return Result::failure(*manifest.error);
    const auto latest = parseVersionInfo(manifest.value, QStringLiteral("Update manifest is missing a valid version"));
    if (!latest.ok())
        co_return Result::failure(*latest.error);
    // Validated before comparing: a broken manifest is reported even when nothing is newer.
    const QString url = resolveDownloadUrl(manifest.value, m_baseUri);
    if (url.isEmpty())
        co_return Result::failure(QStringLiteral("Update manifest is missing a valid download URL"));
    if (compareRelease(latest.value.version, latest.value.buildNumber, current.version, current.buildNumber) <= 0)
        co_return Result::success(std::nullopt);
    AppUpdateInfo info;
    info.current = current;
    info.version = latest.value.version;
    info.buildNumber = latest.value.buildNumber;
    info.downloadUrl = url;
    info.force = toBool(manifest.value.value(QLatin1String("force")));
    co_return Result::success(info);
}

QCoro::Task<UpdateResult<AppVersionInfo>> AppUpdateService::getLatestVersionInfo()
{
    const auto manifest = co_await loadManifest();
    if (!manifest.ok())
        co_return UpdateResult<AppVersionInfo>::failure(*manifest.error);
    co_return parseVersionInfo(manifest.value, QStringLiteral("服务器版本信息无效"));
}

// ------------------------------------------------------ download/install ---

QString AppUpdateService::downloadDirectory() const
{
    QString base = m_config.supportDir;
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Velmar");
    return base + QStringLiteral("/updates");
}

QString AppUpdateService::statementPath(const QString& installerPath)
{
    return installerPath + QStringLiteral(".release");
}

std::optional<QString> AppUpdateService::holdUpdatesLock()
{
    if (m_updatesLock && m_updatesLock->isLocked())
        return std::nullopt;
    const QString dir = downloadDirectory();
    if (!QDir().mkpath(dir))
        return QStringLiteral("Cannot create the download folder ") + QDir::toNativeSeparators(dir);
    auto lock = std::make_unique<QLockFile>(dir + QLatin1Char('/') + kLockFile);
    // A lock of a dead process on this machine is taken over at once; one that
    // cannot be checked (another machine sharing the folder) counts until it is
    // older than any download may take. Qt's 30 s would take a running
    // download's lock wherever the native file lock does not hold it.
    lock->setStaleLockTime(std::chrono::milliseconds(downloadDeadlineMs(-1) + m_manifestDeadlineMs + kLockSlackMs));
    if (lock->tryLock(0)) {
        m_updatesLock = std::move(lock);
        return std::nullopt;
    }
    if (lock->error() == QLockFile::LockFailedError)
        return kOtherClientDownloading;
    return QStringLiteral("Cannot lock the download folder ") + QDir::toNativeSeparators(dir);
}

void AppUpdateService::releaseUpdatesLock()
{
    m_updatesLock.reset();
}

QCoro::Task<UpdateResult<QString>> AppUpdateService::downloadUpdate(AppUpdateInfo info, ProgressCallback onProgress)
{
    using Result = UpdateResult<QString>;
    const QUrl source(info.downloadUrl);
    const QString scheme = source.scheme().toLower();
    // The manifest is outside input: only fetch over the web, never a local or embedded resource.
    if (!source.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        co_return Result::failure(QStringLiteral("Failed to download the update package"));
    const QUrl url = withCacheBuster(source, info.releaseId());

    // Two downloads of one service would share the file and the lock.
    if (m_downloading)
        co_return Result::failure(kDownloadUnderWay);
    // Without the lock nothing in the folder is touched: its holder may be
    // checking the very file we would write.
    if (const auto refused = holdUpdatesLock())
        co_return Result::failure(*refused);
    const QString dir = downloadDirectory();
    const QString path = dir + QLatin1Char('/') + downloadedFileName(info.version, info.buildNumber);
    QFile::remove(path);
    QFile::remove(statementPath(path));
    removeEarlierDownloads(dir);
    m_statementFailures.clear();

    QPointer<AppUpdateService> self(this);
    m_downloading = true;
    const Result result = co_await fetchRelease(url, path, onProgress);
    if (!self)
        co_return result;
    m_downloading = false;
    if (!result.ok())
        releaseUpdatesLock();
    co_return result;
}

QCoro::Task<UpdateResult<QString>> AppUpdateService::fetchRelease(QUrl url, QString path, ProgressCallback onProgress)
{
    using Result = UpdateResult<QString>;
    const QString fallback = QStringLiteral("Failed to download the update package");
    QPointer<AppUpdateService> self(this);
    {
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            co_return Result::failure(out.errorString());
        TransferPlan plan;
        plan.maxBytes = kMaxInstallerBytes;
        plan.sink = &out;
        plan.sinkBelowStatus = 400;
        plan.sizedDeadline = true;
        plan.cancellable = true;
        const Transfer t = co_await get(url, plan, onProgress);
        if (!self || m_closing) {
            out.cancelWriting();
            co_return Result::failure(fallback);
        }
        if (t.cancelled) {
            out.cancelWriting();
            UpdateError e{t.message};
            e.cancelled = true;
            co_return Result::failure(e);
        }
        if (!t.sinkError.isEmpty()) {
            out.cancelWriting();
            co_return Result::failure(t.sinkError);
        }
        if (t.transportFailed || t.status >= 400) {
            // Without commit the partial file is discarded with `out`.
            out.cancelWriting();
            co_return Result::failure(httpErrorMessage({!t.transportFailed, t.body, t.message}, fallback));
        }
        if (!out.commit())
            co_return Result::failure(out.errorString());
    }
    // The progress dialog and its cancel button stay up while the statement
    // comes: a cancel then still cancels, and nothing is left to start.
    const std::optional<QString> cancelled = co_await fetchStatement(url, path);
    if (!self || m_closing || cancelled) {
        QFile::remove(path);
        QFile::remove(statementPath(path));
        if (!self || m_closing)
            co_return Result::failure(fallback);
        UpdateError e{*cancelled};
        e.cancelled = true;
        co_return Result::failure(e);
    }
    co_return Result::success(path);
}

QCoro::Task<std::optional<QString>> AppUpdateService::fetchStatement(QUrl installerUrl, QString path)
{
    QUrl statementUrl = installerUrl;
    statementUrl.setPath(installerUrl.path() + QStringLiteral(".release"));
    // A missing statement is not a download failure: the check before starting
    // refuses it, telling a failed fetch from an unpublished statement.
    TransferPlan plan;
    plan.maxBytes = ReleaseStatement::kMaxBytes;
    plan.cancellable = true;
    QPointer<AppUpdateService> self(this);
    const Transfer t = co_await get(statementUrl, plan, noProgress());
    if (!self)
        co_return std::nullopt;
    if (t.cancelled)
        co_return t.message;
    if (t.transportFailed) {
        m_statementFailures.insert(path, QStringLiteral("the release statement could not be fetched: ") + t.message);
        co_return std::nullopt;
    }
    // Only a client error says the host has no such file.
    if (t.status >= 400 && t.status < 500)
        co_return std::nullopt;
    if (t.status < 200 || t.status >= 300) {
        m_statementFailures.insert(path, QStringLiteral("the release statement could not be fetched (%1)").arg(t.status));
        co_return std::nullopt;
    }
    QSaveFile out(statementPath(path));
    if (!out.open(QIODevice::WriteOnly) || out.write(t.body) != t.body.size() || !out.commit())
        m_statementFailures.insert(path, QStringLiteral("the release statement could not be saved: ") + out.errorString());
    co_return std::nullopt;
}

std::optional<UpdateError> AppUpdateService::refuse(const QString& path, const QString& reason) const
{
    // A refused installer does not stay around to be started by hand.
    QFile::remove(path);
    QFile::remove(statementPath(path));
    return UpdateError{kInstallerFailed + reason};
}

QCoro::Task<std::optional<UpdateError>> AppUpdateService::installDownloaded(QString path, AppUpdateInfo offered)
{
    // Checked and started under the lock, with no suspension in between: no
    // other client can put other bytes under this path meanwhile. Without the
    // lock the file may be another client's download and is left alone.
    if (m_downloading)
        co_return UpdateError{kDownloadUnderWay};
    if (const auto refused = holdUpdatesLock())
        co_return UpdateError{*refused};
    const auto unlock = qScopeGuard([this] { releaseUpdatesLock(); });
    const QString fetchFailure = m_statementFailures.take(path);

    QFile statementFile(statementPath(path));
    if (!statementFile.open(QIODevice::ReadOnly)) {
        co_return refuse(path, fetchFailure.isEmpty() ? QStringLiteral("no release statement was published for the installer")
                                                      : fetchFailure);
    }
    const QByteArray published = statementFile.read(ReleaseStatement::kMaxBytes + 1);
    statementFile.close();

    QString reason;
    const auto signedRelease = m_publisherKey->verifyStatement(published, &reason);
    if (!signedRelease)
        co_return refuse(path, reason);
    const QString offeredFile = QUrl(offered.downloadUrl).fileName();
    if (signedRelease->fileName != offeredFile)
        co_return refuse(path, QStringLiteral("the release statement is for %1, not %2").arg(signedRelease->fileName, offeredFile));
    // The signed release must be exactly the one offered, and newer than ours:
    // an older installer signed with the real key is never started again.
    if (signedRelease->version != offered.version || signedRelease->buildNumber != offered.buildNumber) {
        co_return refuse(path, QStringLiteral("the installer is release %1, not the offered %2")
                                   .arg(signedRelease->releaseId(), offered.releaseId()));
    }
    const AppVersionInfo current = getCurrentVersionInfo();
    if (compareRelease(signedRelease->version, signedRelease->buildNumber, current.version, current.buildNumber) <= 0) {
        co_return refuse(path, QStringLiteral("the installer's release %1 is not newer than the running %2")
                                   .arg(signedRelease->releaseId(), current.releaseId()));
    }
    const QByteArray digest = fileSha256(path, &reason);
    if (digest.isEmpty())
        co_return refuse(path, reason);
    if (digest != signedRelease->sha256)
        co_return refuse(path, QStringLiteral("the installer does not match its signed release statement"));
    if (m_installerCheck) {
        reason = m_installerCheck->verify(path, *signedRelease);
        if (!reason.isEmpty())
            co_return refuse(path, reason);
    }
#ifndef Q_OS_WIN
    QFile file(path);
    if (!file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner))
        co_return UpdateError{kInstallerFailed + file.errorString()};
#endif
    QProcess process;
    process.setProgram(path);
    process.setArguments({});
    process.setWorkingDirectory(QFileInfo(path).absolutePath());
    if (!process.startDetached()) {
        QString why = process.errorString();
        if (why.isEmpty() || why == QLatin1String("Unknown error"))
            why = QStringLiteral("the installer could not be started");
        co_return UpdateError{kInstallerFailed + why};
    }
    co_return std::nullopt;
}

// ----------------------------------------------------------- dismissed ---

std::unique_ptr<QSettings> AppUpdateService::settings() const
{
    if (!m_config.supportDir.isEmpty())
        return std::make_unique<QSettings>(m_config.supportDir + QStringLiteral("/preferences.ini"), QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::UserScope, QStringLiteral("Velmar"), QStringLiteral("Velmar"));
}

void AppUpdateService::rememberDismissedRelease(const QString& releaseId)
{
    auto s = settings();
    s->setValue(kDismissedKey, releaseId);
    s->sync();
}

bool AppUpdateService::isReleaseDismissed(const QString& releaseId) const
{
    auto s = settings();
    const QVariant stored = s->value(kDismissedKey);
    return stored.isValid() && stored.toString() == releaseId;
}

void AppUpdateService::clearDismissedRelease()
{
    auto s = settings();
    s->remove(kDismissedKey);
    s->sync();
}

} // namespace velmar
