// AppUpdateService against the sandbox's release host over a real socket:
// manifest and fallback, failure messages, downloads, signature checks, the
// download folder shared by two clients and the postponed release.

#include "services/app_update_service.h"
#include "services/signature_verifier.h"
#include "support/test_env.h"

#include "sandbox/http_server.h"
#include "sandbox/release_host.h"

#include <QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTest>
#include <QTimer>

using velmar::AppConfig;
using velmar::AppUpdateInfo;
using velmar::AppUpdateService;
using velmar::UpdateResult;
using velmar::test::await;
using velmar::test::TestEnv;

class AppUpdateServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;

    sandbox::ReleaseOptions& release() { return m_env->sandbox().releases().options(); }
    sandbox::HttpServer& server() { return m_env->sandbox().server(); }

    AppConfig config(const QByteArray& publisherKey) const
    {
        AppConfig c = m_env->config();
        c.publisherKeyPem = QString::fromLatin1(publisherKey);
        return c;
    }
    std::unique_ptr<AppUpdateService> makeService()
    {
        return std::make_unique<AppUpdateService>(config(m_env->sandbox().releases().publicKeyPem()));
    }
    QString updatesDir() const { return m_env->config().supportDir + QStringLiteral("/updates"); }
    QStringList updatesEntries() const { return QDir(updatesDir()).entryList(QDir::Files | QDir::Hidden); }
    QString installerPath() const { return QStringLiteral("/releases/") + m_env->sandbox().releases().installerName(); }
    QString markerPath() const { return updatesDir() + QLatin1Char('/') + sandbox::ReleaseHost::markerFileName(); }
    QByteArray markerText() const
    {
        QFile m(markerPath());
        return m.open(QIODevice::ReadOnly) ? m.readAll().trimmed() : QByteArray();
    }
    static void writeFile(const QString& path, const QByteArray& data)
    {
        QFile f(path);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
        QCOMPARE(f.write(data), data.size());
    }

    // A download left running while the test goes on; holds the result once it ends.
    using Outcome = std::shared_ptr<std::optional<UpdateResult<QString>>>;
    Outcome startDownload(AppUpdateService& svc, const AppUpdateInfo& info,
                          AppUpdateService::ProgressCallback onProgress = {})
    {
        auto outcome = std::make_shared<std::optional<UpdateResult<QString>>>();
        QCoro::connect(svc.downloadUpdate(info, std::move(onProgress)), &svc,
                       [outcome](UpdateResult<QString> r) { *outcome = std::move(r); });
        return outcome;
    }

    // Checks and expects an offer (the published release is set newer in init()).
    AppUpdateInfo offered(AppUpdateService& svc)
    {
        const auto result = await(svc.checkForUpdate());
        if (!result.ok())
            qWarning("check failed: %s", qPrintable(result.error->message));
        return result.ok() && result.value ? *result.value : AppUpdateInfo{};
    }

private Q_SLOTS:
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        QVERIFY(m_env->ok());
        release().version = QStringLiteral("1.9.20");
        release().buildNumber = 90;
        release().paddingBytes = 64 * 1024;
    }
    void cleanup() { m_env.reset(); }

    void offersOnlyNewerReleases_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("offeredId");  // empty: nothing offered
        QTest::newRow("same version, build 90") << "1.9.18" << qint64(90) << false << "1.9.18+90";
        QTest::newRow("same release") << "1.9.18" << qint64(89) << false << "";
        QTest::newRow("same version, no build") << "1.9.18" << qint64(0) << false << "";
        QTest::newRow("1.9.18.0 is not newer") << "1.9.18.0" << qint64(89) << false << "";
        QTest::newRow("v1.10.0 forced") << "v1.10.0" << qint64(0) << true << "1.10.0";
        QTest::newRow("older") << "1.9.2" << qint64(500) << false << "";
    }
    void offersOnlyNewerReleases()
    {
        QFETCH(QString, version);
        QFETCH(qint64, build);
        QFETCH(bool, force);
        QFETCH(QString, offeredId);
        release().version = version;
        release().buildNumber = build;
        release().force = force;
        auto svc = makeService();
        const auto result = await(svc->checkForUpdate());
        QVERIFY2(result.ok(), qPrintable(result.error ? result.error->message : QString()));
        QCOMPARE(result.value.has_value(), !offeredId.isEmpty());
        if (offeredId.isEmpty())
            return;
        QCOMPARE(result.value->releaseId(), offeredId);
        QCOMPARE(result.value->current.releaseId(), QStringLiteral("1.9.18+89"));
        QCOMPARE(result.value->force, force);
        // The manifest names the installer relative to the release directory.
        QCOMPARE(result.value->downloadUrl,
                 svc->baseUri().resolved(QUrl(QStringLiteral("Velmar-windows-") + version + QStringLiteral(".exe"))).toString());
    }

    void missingManifestFallsBackToVersionTxt()
    {
        release().manifest = false;
        release().force = true;  // only the manifest can force; version.txt cannot
        auto svc = makeService();
        const auto result = await(svc->checkForUpdate());
        QVERIFY(result.ok());
        QVERIFY(result.value);
        QCOMPARE(result.value->version, QStringLiteral("1.9.20"));  // "v1.9.20" in the file
        QCOMPARE(result.value->buildNumber, 0);
        QVERIFY(!result.value->force);
        QCOMPARE(result.value->downloadUrl, svc->baseUri().toString() + QStringLiteral("Velmar-windows-1.9.20.exe"));
        QCOMPARE(server().requestCount(QStringLiteral("/releases/update.json")), 1);
        QCOMPARE(server().requestCount(QStringLiteral("/releases/version.txt")), 1);

        const auto latest = await(svc->getLatestVersionInfo());
        QVERIFY(latest.ok());
        QCOMPARE(latest.value.releaseId(), QStringLiteral("1.9.20"));
    }

    void loadFailuresCarryTheirMessages_data()
    {
        QTest::addColumn<bool>("manifestPresent");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("expected");
        const QString manifest = QStringLiteral("/releases/update.json");
        const QString txt = QStringLiteral("/releases/version.txt");
        const QByteArray json = "application/json";
        const QByteArray text = "text/plain";
        QTest::newRow("5xx without body") << true << manifest << 503 << QByteArray() << text
                                          << "Failed to load update manifest";
        QTest::newRow("5xx with detail") << true << manifest << 500
                                         << QByteArray("{\"detail\":\"maintenance window\"}") << json
                                         << "maintenance window";
        QTest::newRow("5xx with a 400-character body") << true << manifest << 502 << QByteArray(400, 'x') << text
                                                       << "Failed to load update manifest";
        QTest::newRow("5xx with a short text body") << true << manifest << 502 << QByteArray("upstream down\n") << text
                                                    << "upstream down";
        QTest::newRow("other 4xx") << true << manifest << 403 << QByteArray("{\"error\":\"denied\"}") << json
                                   << "Failed to load update manifest (403)";
        QTest::newRow("array manifest") << true << manifest << 200 << QByteArray("[1,2]") << json
                                        << "Update manifest format is invalid";
        QTest::newRow("html manifest") << true << manifest << 200 << QByteArray("<html></html>") << QByteArray("text/html")
                                       << "Update manifest format is invalid";
        QTest::newRow("no version") << true << manifest << 200 << QByteArray("{\"buildNumber\":91}") << json
                                    << "Update manifest is missing a valid version";
        QTest::newRow("blank version.txt") << false << txt << 200 << QByteArray(" v \n") << text << "version.txt is empty";
        QTest::newRow("version.txt 5xx") << false << txt << 500 << QByteArray() << text << "Failed to load version.txt";
        QTest::newRow("version.txt 404 with msg") << false << txt << 404 << QByteArray("{\"msg\":\"gone\"}") << json
                                                  << "gone";
    }
    void loadFailuresCarryTheirMessages()
    {
        QFETCH(bool, manifestPresent);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, expected);
        release().manifest = manifestPresent;
        server().setFailure(path, status, body, contentType);
        auto svc = makeService();
        const auto result = await(svc->checkForUpdate());
        QVERIFY(!result.ok());
        QCOMPARE(result.error->message, expected);
        QCOMPARE(result.error->toString(), QStringLiteral("Exception: ") + expected);
    }

    void latestVersionHasItsOwnMessage()
    {
        server().setFailure(QStringLiteral("/releases/update.json"), 200, "{\"version\":\"  v \"}");
        auto svc = makeService();
        const auto latest = await(svc->getLatestVersionInfo());
        QVERIFY(!latest.ok());
        QCOMPARE(latest.error->message, QStringLiteral("服务器版本信息无效"));
    }

    void slowManifestTimesOut_data()
    {
        QTest::addColumn<int>("receiveMs");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no progress") << 300 << 30000 << "Receive timed out";
        // The overall deadline ends it even while the no-progress time-out would wait on.
        QTest::newRow("overall deadline") << 5000 << 400 << "Request timed out";
    }
    void slowManifestTimesOut()
    {
        QFETCH(int, receiveMs);
        QFETCH(int, deadlineMs);
        QFETCH(QString, expected);
        server().setDelay(QStringLiteral("/releases/update.json"), 3000);
        auto svc = makeService();
        svc->setTimeouts(5000, receiveMs);
        svc->setDeadlines(deadlineMs, AppUpdateService::kDownloadDeadlineFloorMs, AppUpdateService::kDownloadMinBytesPerSecond);
        // The reply would come after 3 s: only a time-out fails it first.
        const auto result = await(svc->checkForUpdate());
        QVERIFY(!result.ok());
        QCOMPARE(result.error->message, expected);
    }

    void downloadDeadlineFollowsDeclaredSize_data()
    {
        QTest::addColumn<qint64>("minRate");
        QTest::addColumn<bool>("finishes");
        // 256 KiB in 16 pieces 60 ms apart (about 1 s) against a 300 ms floor.
        QTest::newRow("1 MiB/s: 550 ms, too short") << qint64(1024 * 1024) << false;
        QTest::newRow("64 KiB/s: 4.3 s, enough") << qint64(64 * 1024) << true;
    }
    void downloadDeadlineFollowsDeclaredSize()
    {
        QFETCH(qint64, minRate);
        QFETCH(bool, finishes);
        release().paddingBytes = 256 * 1024 - 400;
        release().chunkDelayMs = 60;
        auto svc = makeService();
        svc->setDeadlines(AppUpdateService::kManifestDeadlineMs, 300, minRate);
        const AppUpdateInfo info = offered(*svc);
        QVERIFY(!info.version.isEmpty());
        const auto file = await(svc->downloadUpdate(info, {}));
        QCOMPARE(file.ok(), finishes);
        if (finishes)
            return;
        QCOMPARE(file.error->message, QStringLiteral("Request timed out"));
        QCOMPARE(updatesEntries(), QStringList());
    }

    void cancelledDownloadLeavesNoFile()
    {
        release().paddingBytes = 1024 * 1024;
        release().chunkDelayMs = 100;  // about 6 s if left to run
        auto svc = makeService();
        const AppUpdateInfo info = offered(*svc);
        QVERIFY(!info.version.isEmpty());
        int reports = 0;
        const auto file = await(svc->downloadUpdate(info, [&](qint64, qint64) {
            if (++reports == 1)
                QTimer::singleShot(0, svc.get(), [&svc] { svc->cancelDownload(); });
        }));
        QVERIFY(!file.ok());
        QVERIFY(file.error->cancelled);
        QCOMPARE(updatesEntries(), QStringList());
        // The next download runs normally.
        release().chunkDelayMs = 0;
        QVERIFY(await(svc->downloadUpdate(info, {})).ok());
    }

    void downloadReportsProgress_data()
    {
        QTest::addColumn<bool>("omitLength");
        QTest::newRow("with length") << false;
        QTest::newRow("without length") << true;
    }
    void downloadReportsProgress()
    {
        QFETCH(bool, omitLength);
        release().omitLength = omitLength;
        release().chunkDelayMs = 20;  // several pieces, so several reports
        auto svc = makeService();
        const AppUpdateInfo info = offered(*svc);
        QVERIFY(!info.version.isEmpty());

        // A stale file of the same release is replaced, not appended to.
        QDir().mkpath(updatesDir());
        const QString expectedPath = updatesDir() + QStringLiteral("/velmar-1.9.20-90.exe");
        {
            QFile stale(expectedPath);
            QVERIFY(stale.open(QIODevice::WriteOnly));
            stale.write("stale");
        }

        QList<QPair<qint64, qint64>> reports;
        const auto file = await(svc->downloadUpdate(info, [&](qint64 got, qint64 total) { reports.append({got, total}); }));
        QVERIFY2(file.ok(), qPrintable(file.error ? file.error->message : QString()));
        QCOMPARE(file.value, expectedPath);

        const QByteArray published = m_env->sandbox().releases().installer();
        QFile f(file.value);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), published);
        QVERIFY(QFile::exists(AppUpdateService::statementPath(file.value)));

        QVERIFY2(reports.size() >= 2, qPrintable(QString::number(reports.size())));
        const qint64 expectedTotal = omitLength ? -1 : published.size();
        for (const auto& [got, total] : reports)
            QCOMPARE(total, expectedTotal);
        QCOMPARE(reports.last().first, qint64(published.size()));
    }

    void failedDownloadLeavesNoFile_data()
    {
        QTest::addColumn<int>("status");            // 0: connection cut mid-body
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");      // empty: any message
        QTest::newRow("detail from a JSON error") << 404 << QByteArray("{\"error\":\" \",\"detail\":\"release withdrawn\"}")
                                                  << "release withdrawn";
        QTest::newRow("long body never shown") << 500 << QByteArray(400, 'y') << "Failed to download the update package";
        QTest::newRow("cut after 1000 bytes") << 0 << QByteArray() << "";
    }
    void failedDownloadLeavesNoFile()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        auto svc = makeService();
        const AppUpdateInfo info = offered(*svc);
        QVERIFY(!info.version.isEmpty());
        if (status == 0)
            release().dropAfterBytes = 1000;
        else
            server().setFailure(QStringLiteral("/releases/") + m_env->sandbox().releases().installerName(), status, body,
                                "application/json");

        QDir().mkpath(updatesDir());
        QFile stale(updatesDir() + QStringLiteral("/velmar-1.9.20-90.exe"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("old");
        stale.close();

        const auto file = await(svc->downloadUpdate(info, {}));
        QVERIFY(!file.ok());
        QVERIFY(!file.error->message.isEmpty());
        if (!expected.isEmpty())
            QCOMPARE(file.error->message, expected);
        QCOMPARE(updatesEntries(), QStringList());
    }

    void refusesDownloadsOutsideTheWeb()
    {
        auto svc = makeService();
        AppUpdateInfo info = offered(*svc);
        const QString local = m_env->dataDir() + QStringLiteral("/local.exe");
        QFile f(local);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        info.downloadUrl = QUrl::fromLocalFile(local).toString();
        const auto file = await(svc->downloadUpdate(info, {}));
        QVERIFY(!file.ok());
        QCOMPARE(file.error->message, QStringLiteral("Failed to download the update package"));
        QCOMPARE(updatesEntries(), QStringList());
    }

    void installerStartsOnlyWhenSigned_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("refusal");  // empty: the installer starts
        QTest::newRow("signed by the publisher") << "good" << "";
        // The build option carries only the key's base64 body, on one line.
        QTest::newRow("key as bare PEM body") << "bare-key" << "";
        QTest::newRow("tampered installer") << "tampered" << "does not match its signed release statement";
        QTest::newRow("no statement published") << "unsigned" << "no release statement was published";
        QTest::newRow("another publisher's key") << "wrong-key" << "not signed by the publisher";
        QTest::newRow("no publisher key configured") << "no-key" << "no publisher key is configured";
        // A manifest offering 1.9.20+90 points at the validly signed 1.9.17+80.
        QTest::newRow("older release offered as newer") << "rollback" << "is release 1.9.17+80, not the offered 1.9.20+90";
        QTest::newRow("older release under the new name") << "rollback-renamed" << "is for Velmar-windows-1.9.17.exe";
        QTest::newRow("signed release not newer than ours") << "not-newer" << "is not newer than the running 1.9.18+89";
    }
    void installerStartsOnlyWhenSigned()
    {
        QFETCH(QString, variant);
        QFETCH(QString, refusal);
        release().tampered = variant == QLatin1String("tampered");
        release().unsigned_ = variant == QLatin1String("unsigned");
        if (variant.startsWith(QLatin1String("rollback"))) {
            release().olderVersion = QStringLiteral("1.9.17");
            release().olderBuildNumber = 80;
            if (variant == QLatin1String("rollback"))
                release().windowsUrl = sandbox::ReleaseHost::installerName(QStringLiteral("1.9.17"));
            else
                release().olderUnderPublishedName = true;
        }
        QByteArray key = m_env->sandbox().releases().publicKeyPem();
        if (variant == QLatin1String("wrong-key"))
            key = sandbox::ReleaseHost(sandbox::ReleaseOptions{}).publicKeyPem();
        if (variant == QLatin1String("no-key"))
            key.clear();
        if (variant == QLatin1String("bare-key")) {
            QByteArray body;
            for (const QByteArray& line : key.split('\n')) {
                if (!line.startsWith("-----"))
                    body += line.trimmed();
            }
            key = body;
            QVERIFY(!key.contains("-----") && !key.contains('\n'));
        }
        AppUpdateService svc(config(key));

        AppUpdateInfo info;
        if (variant == QLatin1String("not-newer")) {
            // Published as the running release, which the check never offers;
            // the install step must refuse it on its own.
            release().version = QStringLiteral("1.9.18");
            release().buildNumber = 89;
            info.current = svc.getCurrentVersionInfo();
            info.version = QStringLiteral("1.9.18");
            info.buildNumber = 89;
            info.downloadUrl = svc.baseUri().resolved(QUrl(m_env->sandbox().releases().installerName())).toString();
        } else {
            info = offered(svc);
        }
        QVERIFY(!info.version.isEmpty());
        const auto file = await(svc.downloadUpdate(info, {}));
        QVERIFY(file.ok());
        const auto failure = await(svc.installDownloaded(file.value, info));

        const QString marker = markerPath();
        if (refusal.isEmpty()) {
            QVERIFY2(!failure, qPrintable(failure ? failure->message : QString()));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(markerText(), QByteArray("1.9.20+90"), 5000);
        } else {
            QVERIFY(failure);
            QVERIFY2(failure->message.startsWith(QStringLiteral("启动安装程序失败: ")), qPrintable(failure->message));
            QVERIFY2(failure->message.contains(refusal), qPrintable(failure->message));
            // Give a wrongly started process time to show itself.
            QTest::qWait(300);
            QVERIFY(!QFile::exists(marker));
            QVERIFY(!QFile::exists(updatesDir() + QStringLiteral("/tampered.txt")));
            // Refused means gone from disk at once, statement included.
            QCOMPARE(updatesEntries(), QStringList());
        }
    }

    // Two clients of one user share the download folder. While the first
    // writes, checks or starts its installer the second touches nothing there:
    // otherwise it could put unchecked bytes under the path between the
    // first's check and its start.
    void secondClientKeepsOutOfAFirstClientsDownload_data()
    {
        QTest::addColumn<bool>("statementPending");
        QTest::newRow("installer coming in") << false;
        QTest::newRow("installer in, statement pending") << true;
    }
    void secondClientKeepsOutOfAFirstClientsDownload()
    {
        QFETCH(bool, statementPending);
        const QString statementUrlPath = installerPath() + QStringLiteral(".release");
        if (statementPending)
            server().setDelay(statementUrlPath, 1500);
        else
            release().chunkDelayMs = 100;  // 64 KiB in 5 pieces: about half a second
        auto first = makeService();
        auto second = makeService();
        const AppUpdateInfo info = offered(*first);
        QVERIFY(!info.version.isEmpty());

        int reports = 0;
        const Outcome firstDownload = startDownload(*first, info, [&reports](qint64, qint64) { ++reports; });
        if (statementPending)
            QTRY_COMPARE(server().requestCount(statementUrlPath), 1);
        else
            QTRY_VERIFY(reports > 0);
        QVERIFY(!*firstDownload);
        const QString path = updatesDir() + QStringLiteral("/velmar-1.9.20-90.exe");
        QCOMPARE(QFile::exists(path), statementPending);
        // An earlier download the first client already passed over: only a
        // lock holder may clear it away.
        const QString earlier = updatesDir() + QStringLiteral("/velmar-1.9.19-85.exe");
        writeFile(earlier, "older release");

        const auto refused = await(second->downloadUpdate(info, {}));
        QVERIFY(!refused.ok());
        QCOMPARE(refused.error->message, QStringLiteral("另一个客户端正在下载更新，请稍候"));
        QVERIFY(!refused.error->cancelled);
        // Refused before asking the host, while the first is still at it.
        QVERIFY(!*firstDownload);
        QCOMPARE(server().requestCount(installerPath()), 1);
        QCOMPARE(server().requestCount(statementUrlPath), statementPending ? 1 : 0);
        // Nor may it check (and on refusal delete) or start what lies there.
        const auto installRefused = await(second->installDownloaded(path, info));
        QVERIFY(installRefused);
        QCOMPARE(installRefused->message, QStringLiteral("另一个客户端正在下载更新，请稍候"));
        QCOMPARE(QFile::exists(path), statementPending);
        QVERIFY(QFile::exists(earlier));

        QTRY_VERIFY_WITH_TIMEOUT(firstDownload->has_value(), 10000);
        const UpdateResult<QString> file = **firstDownload;
        QVERIFY2(file.ok(), qPrintable(file.error ? file.error->message : QString()));
        QCOMPARE(file.value, path);
        const auto failure = await(first->installDownloaded(file.value, info));
        QVERIFY2(!failure, qPrintable(failure ? failure->message : QString()));
        QTRY_COMPARE_WITH_TIMEOUT(markerText(), QByteArray("1.9.20+90"), 5000);

        // The installer has started: the folder is free again.
        server().clearFaults();
        const auto afterwards = await(second->downloadUpdate(info, {}));
        QVERIFY2(afterwards.ok(), qPrintable(afterwards.error ? afterwards.error->message : QString()));
        QVERIFY(!QFile::exists(earlier));
    }

    // However the first client's attempt ends, the next one may go ahead.
    void downloadFolderIsFreeAfterEveryEnd_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("installer started") << "installed";
        QTest::newRow("download cut") << "cut";
        QTest::newRow("download cancelled") << "cancelled";
        QTest::newRow("installer refused") << "tampered";
        QTest::newRow("same service, downloaded but not started") << "downloaded";
    }
    void downloadFolderIsFreeAfterEveryEnd()
    {
        QFETCH(QString, ending);
        auto first = makeService();
        const AppUpdateInfo info = offered(*first);
        QVERIFY(!info.version.isEmpty());
        release().tampered = ending == QLatin1String("tampered");
        if (ending == QLatin1String("cut"))
            release().dropAfterBytes = 1000;
        if (ending == QLatin1String("cancelled"))
            release().chunkDelayMs = 100;

        int reports = 0;
        const auto file = await(first->downloadUpdate(info, [&](qint64, qint64) {
            if (ending == QLatin1String("cancelled") && ++reports == 1)
                QTimer::singleShot(0, first.get(), [&first] { first->cancelDownload(); });
        }));
        const bool downloaded = ending != QLatin1String("cut") && ending != QLatin1String("cancelled");
        QCOMPARE(file.ok(), downloaded);
        if (downloaded && ending != QLatin1String("downloaded")) {
            const auto failure = await(first->installDownloaded(file.value, info));
            QCOMPARE(failure.has_value(), ending == QLatin1String("tampered"));
        }
        release().tampered = false;
        release().dropAfterBytes = -1;
        release().chunkDelayMs = 0;

        // A download that was never started still holds the folder against
        // other clients, but not against its own service's next attempt.
        auto next = ending == QLatin1String("downloaded") ? std::move(first) : makeService();
        const auto again = await(next->downloadUpdate(info, {}));
        QVERIFY2(again.ok(), qPrintable(again.error ? again.error->message : QString()));
        const auto failure = await(next->installDownloaded(again.value, info));
        QVERIFY2(!failure, qPrintable(failure ? failure->message : QString()));
        QVERIFY(!updatesEntries().contains(QStringLiteral(".lock")));
    }

    // A lock whose owner died here does not block updates; a live client's
    // lock is respected however long its download has been running. The lock
    // of a client on another machine sharing the folder cannot be checked: it
    // counts until it is older than any download may last.
    void leftoverLocks_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("takenOver");
        QTest::newRow("owner died") << "dead" << 0 << true;
        QTest::newRow("owner alive, an hour into a slow download") << "alive" << 3600 << false;
        QTest::newRow("other machine, an hour old") << "elsewhere" << 3600 << false;
        QTest::newRow("other machine, two days old") << "elsewhere" << 2 * 86400 << true;
    }
    void leftoverLocks()
    {
        QFETCH(QString, owner);
        QFETCH(int, ageSeconds);
        QFETCH(bool, takenOver);
        QVERIFY(QDir().mkpath(updatesDir()));
        const QString lockPath = updatesDir() + QStringLiteral("/.lock");
        QLockFile live(lockPath);
        if (owner == QLatin1String("alive")) {
            QVERIFY(live.tryLock(0));
        } else if (owner == QLatin1String("dead")) {
            QProcess gone;
            gone.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
            QVERIFY(gone.waitForStarted());
            const qint64 pid = gone.processId();
            QVERIFY(gone.waitForFinished());
            // The lock file's lines: pid, program, host name, host id, boot id.
            writeFile(lockPath, QByteArray::number(pid) + "\nvelmar\n" + QSysInfo::machineHostName().toUtf8() + "\n"
                                    + QSysInfo::machineUniqueId() + "\n" + QSysInfo::bootUniqueId() + "\n");
        } else {
            writeFile(lockPath, "4242\nvelmar\nanother-host\n00000000000000000000000000000000\nboot\n");
        }
        {
            QFile f(lockPath);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
        }
        auto svc = makeService();
        const AppUpdateInfo info = offered(*svc);
        QVERIFY(!info.version.isEmpty());
        const auto file = await(svc->downloadUpdate(info, {}));
        QCOMPARE(file.ok(), takenOver);
        if (!takenOver) {
            QCOMPARE(file.error->message, QStringLiteral("另一个客户端正在下载更新，请稍候"));
            QCOMPARE(server().requestCount(installerPath()), 0);
            QVERIFY(QFile::exists(lockPath));
        }
    }

    // A download clears what earlier ones left (installers, statements, their
    // interrupted saves) and nothing else; the demo installer's marker keeps working.
    void downloadClearsEarlierDownloadsOnly()
    {
        QVERIFY(QDir().mkpath(updatesDir()));
        const QStringList earlier = {
            QStringLiteral("velmar-1.9.19-85.exe"),
            QStringLiteral("velmar-1.9.19-85.exe.release"),
            QStringLiteral("velmar-1.9.19-85.exe.a1B2c3"),          // an interrupted save
            QStringLiteral("velmar-1.9.19-85.exe.release.Zz9x0Q"),
            QStringLiteral("velmar-1.9.21.exe"),                    // no build number
            QStringLiteral("velmar-1.9.20-90.exe.release"),         // a stale statement of this release
        };
        const QStringList others = {
            QStringLiteral("notes.txt"),
            QStringLiteral("velmar-1.9.19-85.exe.bak"),
            QStringLiteral("Velmar-windows-1.9.19.exe"),
            QStringLiteral("velmar-1.9.19-85.exe.partial"),
            sandbox::ReleaseHost::markerFileName(),
        };
        for (const QString& name : earlier + others)
            writeFile(updatesDir() + QLatin1Char('/') + name, "1.9.19+85\n");

        auto svc = makeService();
        const AppUpdateInfo info = offered(*svc);
        QVERIFY(!info.version.isEmpty());
        const auto file = await(svc->downloadUpdate(info, {}));
        QVERIFY2(file.ok(), qPrintable(file.error ? file.error->message : QString()));
        QStringList expected = others;
        expected << QStringLiteral(".lock") << QStringLiteral("velmar-1.9.20-90.exe")
                 << QStringLiteral("velmar-1.9.20-90.exe.release");
        expected.sort();
        const auto entries = [this] {
            QStringList names = updatesEntries();
            names.sort();
            return names;
        };
        QCOMPARE(entries(), expected);

        const auto failure = await(svc->installDownloaded(file.value, info));
        QVERIFY2(!failure, qPrintable(failure ? failure->message : QString()));
        QTRY_COMPARE_WITH_TIMEOUT(markerText(), QByteArray("1.9.20+90"), 5000);
        expected.removeOne(QStringLiteral(".lock"));
        QCOMPARE(entries(), expected);
    }

    // A statement that could not be fetched is not one that was never
    // published: the refusal says which, and the installer goes either way.
    void missingStatementSaysWhy_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not published") << "unsigned" << "no release statement was published for the installer";
        QTest::newRow("late past its deadline") << "late"
                                                << "the release statement could not be fetched: Request timed out";
        QTest::newRow("over the size cap") << "large" << "the release statement could not be fetched: Response too large";
        QTest::newRow("host failing") << "503" << "the release statement could not be fetched (503)";
        QTest::newRow("cannot be saved") << "blocked" << "the release statement could not be saved: ";
    }
    void missingStatementSaysWhy()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        auto svc = makeService();
        const AppUpdateInfo info = offered(*svc);
        QVERIFY(!info.version.isEmpty());
        const QString statementUrlPath = installerPath() + QStringLiteral(".release");
        if (fault == QLatin1String("unsigned"))
            release().unsigned_ = true;
        if (fault == QLatin1String("late")) {
            server().setDelay(statementUrlPath, 3000);
            svc->setDeadlines(400, AppUpdateService::kDownloadDeadlineFloorMs, AppUpdateService::kDownloadMinBytesPerSecond);
        }
        if (fault == QLatin1String("large"))
            server().setFailure(statementUrlPath, 200, QByteArray(velmar::ReleaseStatement::kMaxBytes + 1, 'x'), "text/plain");
        if (fault == QLatin1String("503"))
            server().setFailure(statementUrlPath, 503, QByteArray(), "text/plain");
        if (fault == QLatin1String("blocked"))
            QVERIFY(QDir().mkpath(updatesDir() + QStringLiteral("/velmar-1.9.20-90.exe.release")));

        const auto file = await(svc->downloadUpdate(info, {}));
        QVERIFY2(file.ok(), qPrintable(file.error ? file.error->message : QString()));
        const auto failure = await(svc->installDownloaded(file.value, info));
        QVERIFY(failure);
        QVERIFY2(failure->message.startsWith(QStringLiteral("启动安装程序失败: ") + reason), qPrintable(failure->message));
        QTest::qWait(300);
        QVERIFY(!QFile::exists(markerPath()));
        QCOMPARE(updatesEntries(), QStringList());
    }

    void postponedReleaseSurvivesRestart()
    {
        auto svc = makeService();
        QVERIFY(!svc->isReleaseDismissed(QStringLiteral("1.9.20+90")));
        svc->rememberDismissedRelease(QStringLiteral("1.9.20+90"));
        QVERIFY(svc->isReleaseDismissed(QStringLiteral("1.9.20+90")));
        QVERIFY(!svc->isReleaseDismissed(QStringLiteral("1.9.20")));

        auto restarted = makeService();
        QVERIFY(restarted->isReleaseDismissed(QStringLiteral("1.9.20+90")));
        restarted->rememberDismissedRelease(QStringLiteral("1.9.21"));
        QVERIFY(!restarted->isReleaseDismissed(QStringLiteral("1.9.20+90")));
        QVERIFY(restarted->isReleaseDismissed(QStringLiteral("1.9.21")));
        restarted->clearDismissedRelease();
        QVERIFY(!makeService()->isReleaseDismissed(QStringLiteral("1.9.21")));
        // Kept inside the client's own support directory.
        QVERIFY(QFile::exists(m_env->config().supportDir + QStringLiteral("/preferences.ini")));
    }
};

QTEST_GUILESS_MAIN(AppUpdateServiceTest)
#include "app_update_service_test.moc"
