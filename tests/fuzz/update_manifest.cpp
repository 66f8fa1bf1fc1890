// The update manifest and version rules, and the release statement reader,
// under arbitrary input.
// Input: a manifest body (as update.json), or, when it starts with
// "velmar-release", a published release statement.
// Properties: version comparison is antisymmetric and reflexive; the
// downloaded file name never leaves the download folder; a statement is read only when well-formed and
// its digest is 32 bytes; without installer keys the address stays below the
// update base.

#include "services/app_update_service.h"
#include "services/signature_verifier.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <cstdint>
#include <cstdlib>

using velmar::AppUpdateService;
using velmar::ReleaseStatement;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void statement(const QByteArray& data)
{
    const auto parts = ReleaseStatement::split(data);
    if (parts)
        check(parts->signature.size() == 64 && parts->body.endsWith('\n'));
    QString reason;
    const auto st = ReleaseStatement::parse(parts ? parts->body : data, &reason);
    if (!st) {
        check(!reason.isEmpty());
        return;
    }
    check(st->sha256.size() == 32);
    check(!st->fileName.isEmpty() && !st->fileName.contains(QLatin1Char('/')));
    check(st->buildNumber >= 0);
}

void manifest(const QByteArray& data)
{
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject())
        return;
    const QJsonObject m = doc.object();
    const QUrl base(QStringLiteral("https://releases.example.test/velmar/"));

    const QString version = AppUpdateService::normalizeVersion(AppUpdateService::textForm(m.value(QLatin1String("version"))));
    const qint64 build = AppUpdateService::toInt(m.value(QLatin1String("buildNumber"))).value_or(0);
    (void)AppUpdateService::toBool(m.value(QLatin1String("force")));

    const QString running = QStringLiteral("1.9.18");
    const int ab = AppUpdateService::compareRelease(version, build, running, 89);
    const int ba = AppUpdateService::compareRelease(running, 89, version, build);
    check(ab == -ba && ab >= -1 && ab <= 1);
    check(AppUpdateService::compareVersionStrings(version, version) == 0);

    const QString name = AppUpdateService::downloadedFileName(version, build);
    check(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && name != QLatin1String("..")
          && name.endsWith(QLatin1String(".exe")));

    const QString url = AppUpdateService::resolveDownloadUrl(m, base);
    // Without installer keys the address is the base's, always https.
    if (!m.contains(QLatin1String("windowsUrl")) && !m.contains(QLatin1String("windowsExe")))
        check(url.isEmpty() || url.startsWith(base.toString()));
    (void)AppUpdateService::withCacheBuster(QUrl(url), version + QLatin1Char('+') + QString::number(build));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char*>(bytes), qsizetype(size));
    if (data.startsWith("velmar-release"))
        statement(data);
    else
        manifest(data);
    return 0;
}
