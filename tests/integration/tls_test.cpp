// TLS is verified, never weakened: an unknown CA fails, a CA added with the
// run-time option is trusted.

#include "app/config.h"
#include "services/api_client.h"
#include "support/test_certs.h"
#include "support/test_env.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace velmar;
using velmar::test::await;

class TlsTest : public QObject {
    Q_OBJECT

    QTemporaryDir certs;

    sandbox::Sandbox::Options tlsOptions()
    {
        auto opts = test::TestEnv::defaultOptions(nullptr);
        opts.tlsCertFile = certs.filePath(QStringLiteral("server.pem"));
        opts.tlsKeyFile = certs.filePath(QStringLiteral("server.key"));
        return opts;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl command not available");
        test::TestCertificates files;
        QVERIFY(test::makeTestCertificates(certs.path(), &files));
    }

    void extraCaIsTrusted()
    {
        test::TestEnv env(tlsOptions());
        QVERIFY(env.ok());
        QCOMPARE(env.sandbox().baseUrl().scheme(), QStringLiteral("https"));
        AppConfig cfg = env.config();
        cfg.extraCaFiles = {certs.filePath(QStringLiteral("ca.pem"))};
        ApiClient client(cfg);
        QVERIFY(client.init().isEmpty());
        const QJsonObject r = await(client.request(QStringLiteral("GET"), QStringLiteral("/azelapi/captcha")));
        QVERIFY2(r.contains(QLatin1String("token")), qPrintable(r.value(QLatin1String("error")).toString()));
    }

    void untrustedCertificateFails()
    {
        test::TestEnv env(tlsOptions());
        QVERIFY(env.ok());
        ApiClient client(env.config());
        QVERIFY(client.init().isEmpty());
        const QJsonObject r = await(client.request(QStringLiteral("GET"), QStringLiteral("/azelapi/captcha")));
        QCOMPARE(r.value(QLatin1String("error")).toString(), QStringLiteral("证书不受信任"));
        QVERIFY(!r.contains(QLatin1String("token")));
    }

    void extraCaOptionIsParsed()
    {
        const AppConfig c = AppConfig::fromArguments({QStringLiteral("velmar"), QStringLiteral("--extra-ca"), QStringLiteral("/x/ca.pem"),
                                                      QStringLiteral("--service-url"), QStringLiteral("https://svc.test:8443"),
                                                      QStringLiteral("--update-url"), QStringLiteral("https://dl.test/rel")});
        QCOMPARE(c.extraCaFiles, QStringList{QStringLiteral("/x/ca.pem")});
        QCOMPARE(c.serviceUrl, QUrl(QStringLiteral("https://svc.test:8443")));
        QCOMPARE(c.updateUrl, QUrl(QStringLiteral("https://dl.test/rel/")));
    }
};

QTEST_GUILESS_MAIN(TlsTest)
#include "tls_test.moc"
