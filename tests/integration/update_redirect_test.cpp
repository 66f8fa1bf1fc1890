// The installer download over HTTPS may follow a redirect to another https
// host (a CDN), but never carries a cookie there and never drops to http.

#include "services/app_update_service.h"
#include "support/test_certs.h"
#include "support/test_env.h"

#include "sandbox/http_server.h"
#include "sandbox/release_host.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using velmar::AppConfig;
using velmar::AppUpdateInfo;
using velmar::AppUpdateService;
using velmar::test::await;
using velmar::test::TestEnv;

class UpdateRedirectTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_certDir;
    velmar::test::TestCertificates m_certs;

    struct Seen {
        int requests = 0;
        QByteArray cookieHeader;
    };

    // A file host that answers every GET below /cdn/ with `body` and notes what it was sent.
    std::unique_ptr<sandbox::HttpServer> fileHost(bool tls, QByteArray body, Seen* seen)
    {
        auto server = std::make_unique<sandbox::HttpServer>();
        if (tls && !server->setTlsFiles(m_certs.certFile, m_certs.keyFile))
            return nullptr;
        if (!server->listen(QHostAddress::LocalHost, 0))
            return nullptr;
        server->route("GET", QStringLiteral("/cdn/"), [body, seen](const sandbox::Request& r) {
            ++seen->requests;
            seen->cookieHeader += r.header("cookie");
            sandbox::Reply reply;
            reply.contentType = "application/octet-stream";
            reply.body = body;
            return reply;
        });
        return server;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!velmar::test::makeTestCertificates(m_certDir.path(), &m_certs))
            QSKIP("cannot make test certificates (openssl)");
    }

    void redirectsOnlyToHttps_data()
    {
        QTest::addColumn<bool>("targetTls");
        QTest::addColumn<QString>("targetHost");
        QTest::addColumn<bool>("followed");
        QTest::newRow("https on another port") << true << "127.0.0.1" << true;
        QTest::newRow("https on another host name") << true << "localhost" << true;
        QTest::newRow("downgrade to http") << false << "127.0.0.1" << false;
    }
    void redirectsOnlyToHttps()
    {
        QFETCH(bool, targetTls);
        QFETCH(QString, targetHost);
        QFETCH(bool, followed);

        auto options = TestEnv::defaultOptions(nullptr);
        options.tlsCertFile = m_certs.certFile;
        options.tlsKeyFile = m_certs.keyFile;
        TestEnv origin(options);
        QVERIFY(origin.ok());
        auto& release = origin.sandbox().releases().options();
        release.version = QStringLiteral("1.9.20");
        release.buildNumber = 90;
        release.paddingBytes = 16 * 1024;
        const QByteArray installer = origin.sandbox().releases().installer();

        Seen seen;
        auto cdn = fileHost(targetTls, installer, &seen);
        QVERIFY(cdn);
        const QString target = QStringLiteral("%1://%2:%3/cdn/%4")
                                   .arg(targetTls ? QStringLiteral("https") : QStringLiteral("http"), targetHost)
                                   .arg(cdn->port())
                                   .arg(origin.sandbox().releases().installerName());
        release.redirectInstallerTo = target;
        // Cookies are not bound to a port: a cookie jar would hand this one to the CDN.
        release.redirectCookie = "release_session=s3cr3t; Path=/";

        AppConfig config = origin.config();
        config.extraCaFiles = {m_certs.caFile};
        config.publisherKeyPem = QString::fromLatin1(origin.sandbox().releases().publicKeyPem());
        AppUpdateService svc(config);
        const auto check = await(svc.checkForUpdate());
        QVERIFY2(check.ok() && check.value, qPrintable(check.error ? check.error->message : QString()));
        QVERIFY(check.value->downloadUrl.startsWith(QLatin1String("https://")));

        const auto file = await(svc.downloadUpdate(*check.value, {}));
        // The statement comes from the release host itself, so the second
        // download asks the origin again and sends the cookie it was given nowhere.
        const auto again = await(svc.downloadUpdate(*check.value, {}));
        QCOMPARE(file.ok(), followed);
        QCOMPARE(again.ok(), followed);
        QVERIFY(seen.cookieHeader.isEmpty());
        if (!followed) {
            QCOMPARE(seen.requests, 0);
            QVERIFY2(file.error->message.startsWith(QLatin1String("Refused redirect to http://")),
                     qPrintable(file.error->message));
            QCOMPARE(QDir(config.supportDir + QStringLiteral("/updates")).entryList(QDir::Files), QStringList());
            return;
        }
        QCOMPARE(seen.requests, 2);
        QFile f(file.value);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), installer);
        // The file is the signed release, so it passes the whole check.
        const QString marker = config.supportDir + QStringLiteral("/updates/") + sandbox::ReleaseHost::markerFileName();
        const auto failure = await(svc.installDownloaded(file.value, *check.value));
        QVERIFY2(!failure, qPrintable(failure ? failure->message : QString()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 5000);
    }
};

QTEST_GUILESS_MAIN(UpdateRedirectTest)
#include "update_redirect_test.moc"
