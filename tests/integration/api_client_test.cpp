// ApiClient and the gateway facade over a real socket to the sandbox.

#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace velmar;
using velmar::test::await;

class ApiClientTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env;

    QJsonObject get(ApiClient& client, const QString& path)
    {
        return await(client.request(QStringLiteral("GET"), path));
    }

private Q_SLOTS:
    void init()
    {
        env = std::make_unique<test::TestEnv>();
        QVERIFY(env->ok());
    }
    void cleanup() { env.reset(); }

    void folding_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("expected");   // exact JSON, or keys to check when "error" is the layer's text
        QTest::addColumn<bool>("layerError");       // "error" must be present with the layer's own text

        QTest::newRow("2xx list wrapped") << 200 << QByteArray("[1, 2]") << QByteArray("application/json")
                                          << QByteArray(R"({"data":[1,2]})") << false;
        QTest::newRow("2xx empty body wrapped") << 200 << QByteArray() << QByteArray("application/json")
                                                << QByteArray(R"({"data":""})") << false;
        QTest::newRow("2xx text body wrapped") << 200 << QByteArray("hello") << QByteArray("text/plain")
                                               << QByteArray(R"({"data":"hello"})") << false;
        QTest::newRow("2xx object untouched, own statusCode kept")
            << 200 << QByteArray(R"({"ok":true,"statusCode":7})") << QByteArray("application/json")
            << QByteArray(R"({"ok":true,"statusCode":7})") << false;
        QTest::newRow("401 keeps its own error") << 401 << QByteArray(R"({"error":"token expired"})")
                                                 << QByteArray("application/json")
                                                 << QByteArray(R"({"error":"token expired","statusCode":401})") << false;
        QTest::newRow("400 msg explains itself") << 400 << QByteArray(R"({"msg":"bad captcha"})")
                                                 << QByteArray("application/json")
                                                 << QByteArray(R"({"msg":"bad captcha","statusCode":400})") << false;
        QTest::newRow("statusCode overwritten on failure")
            << 403 << QByteArray(R"({"message":"no","statusCode":200})") << QByteArray("application/json")
            << QByteArray(R"({"message":"no","statusCode":403})") << false;
        QTest::newRow("500 HTML") << 500 << QByteArray("<html><body>boom</body></html>") << QByteArray("text/html")
                                  << QByteArray(R"({"statusCode":500})") << true;
        QTest::newRow("404 object without text gets the layer's") << 404 << QByteArray(R"({"path":"/x"})")
                                                                  << QByteArray("application/json")
                                                                  << QByteArray(R"({"path":"/x","statusCode":404})") << true;
    }
    void folding()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, expected);
        QFETCH(bool, layerError);
        env->sandbox().server().setFailure(QStringLiteral("/probe"), status, body, contentType);
        auto ctx = env->makeContext();
        QJsonObject result = get(*ctx->api(), QStringLiteral("/probe"));
        if (layerError) {
            QVERIFY2(result.value(QLatin1String("error")).isString(), QJsonDocument(result).toJson());
            QVERIFY(!result.value(QLatin1String("error")).toString().isEmpty());
            result.remove(QStringLiteral("error"));
        }
        QCOMPARE(QJsonDocument(result).toJson(QJsonDocument::Compact),
                 QJsonDocument::fromJson(expected).toJson(QJsonDocument::Compact));
    }

    void timeoutGivesOnlyAnError()
    {
        AppConfig cfg = env->config();
        cfg.receiveTimeoutMs = 800;   // the default is 15 s; the behaviour is the same
        ApiClient client(cfg);
        QVERIFY(client.init().isEmpty());
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/me"), 3000);
        const QJsonObject r = await(client.request(QStringLiteral("GET"), QStringLiteral("/azelapi/me")));
        QCOMPARE(r.keys(), QStringList{QStringLiteral("error")});
        QCOMPARE(r.value(QLatin1String("error")).toString(), QStringLiteral("请求超时"));
    }

    void connectionDroppedIsAnError()
    {
        env->sandbox().server().setDrop(QStringLiteral("/azelapi/me"));
        auto ctx = env->makeContext();
        const QJsonObject r = get(*ctx->api(), QStringLiteral("/azelapi/me"));
        QVERIFY(r.contains(QLatin1String("error")));
        QVERIFY(!r.contains(QLatin1String("statusCode")));
    }

    void unreachableHostIsAnError()
    {
        AppConfig cfg = env->config();
        cfg.serviceUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
        ApiClient client(cfg);
        QVERIFY(client.init().isEmpty());
        const QJsonObject r = await(client.request(QStringLiteral("GET"), QStringLiteral("/azelapi/me")));
        // A short text for users, without the address (that goes to the debug log).
        QCOMPARE(r.value(QLatin1String("error")).toString(), QStringLiteral("无法连接服务器"));
    }

    void initTwiceCreatesNothingNew()
    {
        ApiClient client(env->config());
        QVERIFY(client.init().isEmpty());
        auto* nam = client.httpClient();
        auto* jar = client.cookieJar();
        QVERIFY(client.init().isEmpty());
        QCOMPARE(client.httpClient(), nam);
        QCOMPARE(client.cookieJar(), jar);
    }

    void initFailsWhenTheDocumentsDirectoryIsUnusable()
    {
        AppConfig cfg = env->config();
        const QString blocker = env->dataDir() + QStringLiteral("/not-a-dir");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        cfg.dataDir = blocker;
        ApiClient client(cfg);
        QVERIFY(!client.init().isEmpty());
        QVERIFY(!client.isInitialized());
    }

    void jsonContentTypeAndBodyAreSent()
    {
        auto ctx = env->makeContext();
        AzelApi api(ctx->api());
        await(api.addKey(QStringLiteral("n"), QStringLiteral("k"), QStringLiteral("s"), QStringLiteral("standard")));
        const QJsonObject sent = QJsonDocument::fromJson(env->sandbox().server().lastBody(QStringLiteral("/azelapi/velmar/keys"))).object();
        QCOMPARE(sent.value(QLatin1String("account_type")).toString(), QStringLiteral("standard"));
        QCOMPARE(sent.value(QLatin1String("api_key")).toString(), QStringLiteral("k"));
    }

    void deleteKeyAddressesOneSegment_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("dot sequence") << QStringLiteral("a/../b");
        QTest::newRow("dots and slash") << QStringLiteral("../x");
        QTest::newRow("query and hash") << QStringLiteral("x?y#z");
        QTest::newRow("space and percent") << QStringLiteral("k 1%");
    }
    void deleteKeyAddressesOneSegment()
    {
        QFETCH(QString, id);
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        const QString made = env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("odd"),
                                                                     QStringLiteral("AKEY-odd-123456789"),
                                                                     QStringLiteral("sec"), QStringLiteral("standard"), id);
        QCOMPARE(made, id);
        AzelApi api(ctx->api());
        const QJsonObject r = await(api.deleteKey(id));
        QVERIFY2(!r.contains(QLatin1String("error")), QJsonDocument(r).toJson());
        QVERIFY(!env->sandbox().gateway().credential(id).has_value());
    }

    void deleteKeyRefusesIdsThatAreDotSegments()
    {
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("kept"), QStringLiteral("AKEY-kept-123456789"),
                                               QStringLiteral("sec"));
        env->sandbox().server().resetObservations();
        AzelApi api(ctx->api());
        for (const QString& id : {QStringLiteral(".."), QStringLiteral(".")}) {
            const QJsonObject r = await(api.deleteKey(id));
            QVERIFY(r.contains(QLatin1String("error")));
        }
        QCOMPARE(env->sandbox().server().requestCount(QStringLiteral("/azelapi/")), 0);
        QCOMPARE(env->sandbox().gateway().credentialsOf(env->sandbox().gateway().uidFor(env->alice().name)).size(), 1);
    }

    void listKeysRaisesOnFailureAndKeepsTheRawShape()
    {
        auto ctx = env->makeContext();
        AzelApi api(ctx->api());
        const auto anonymous = await(api.listKeys());
        QVERIFY(!anonymous.ok);
        QCOMPARE(anonymous.statusCode, 401);

        QVERIFY(env->signIn(*ctx, env->alice()));
        auto bare = await(api.listKeys());
        QVERIFY(bare.ok);
        QVERIFY(bare.body.isArray());
        env->sandbox().gateway().switches().keysWrapped = true;
        auto wrapped = await(api.listKeys());
        QVERIFY(wrapped.ok);
        QVERIFY(wrapped.body.toObject().value(QLatin1String("data")).isArray());
    }

    void signForAForeignCredentialIsRefused()
    {
        const QString bobs = env->sandbox().gateway().addCredential(env->bob().name, QStringLiteral("b"),
                                                                     QStringLiteral("BOBKEY-0123456789"), QStringLiteral("s"));
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        AzelApi api(ctx->api());
        const QJsonObject r = await(api.sign(bobs, QJsonObject{{QStringLiteral("symbol"), QStringLiteral("BTCUSDT")}})).folded;
        QVERIFY(r.contains(QLatin1String("error")));
        QVERIFY(!r.contains(QLatin1String("signed")));
    }
};

QTEST_GUILESS_MAIN(ApiClientTest)
#include "api_client_test.moc"
