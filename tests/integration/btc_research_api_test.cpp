// BtcResearchApi against the in-process sandbox over a real socket: every
// operation is signed by the gateway and reaches the research backend with its
// exact payload; warm-up replies pass through untouched; signing failures never
// reach the backend; the backend refuses tampered and foreign signed objects.

#include "services/btc_research_api.h"
#include "services/signed_envelope.h"
#include "support/test_env.h"

#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/research_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <functional>

using namespace velmar;
using velmar::test::await;

namespace {

QJsonObject parse(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

struct OpCase {
    const char* name;
    QString path;  // after "/btc-research"
    std::function<QCoro::Task<QJsonObject>(BtcResearchApi&, QString keyId)> call;
    QJsonObject payload;
    QString dataKey;  // a key the reply's "data" must hold
};

const QString kSign = QStringLiteral("/azelapi/velmar/sign");

const std::vector<OpCase>& opCases()
{
    static const std::vector<OpCase> cases{
        {"getState", "/api/v1/state/latest", [](BtcResearchApi& a, QString k) { return a.getState(k); },
         {{"symbol", "BTCUSDT"}, {"interval", "1m"}}, "positionState"},
        {"getSignals", "/api/v1/signals/latest", [](BtcResearchApi& a, QString k) { return a.getSignals(k); },
         {{"symbol", "BTCUSDT"}, {"interval", "1m"}}, "signals"},
        {"getFeatures 60", "/api/v1/features", [](BtcResearchApi& a, QString k) { return a.getFeatures(k, 60); },
         {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 60}}, "rows"},
        {"getFeatures 720", "/api/v1/features", [](BtcResearchApi& a, QString k) { return a.getFeatures(k, 720); },
         {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 720}}, "rows"},
        {"getIvRv", "/api/v1/options/iv-rv", [](BtcResearchApi& a, QString k) { return a.getIvRv(k); },
         {{"currency", "BTC"}}, "atmIv30d"},
        {"getFlow 240", "/api/v1/options/flow", [](BtcResearchApi& a, QString k) { return a.getFlow(k, 240); },
         {{"currency", "BTC"}, {"limit", 240}}, "bars"},
        {"getGamma", "/api/v1/options/gamma-wall", [](BtcResearchApi& a, QString k) { return a.getGamma(k); },
         {{"currency", "BTC"}}, "strikes"},
        {"getLiquidations 60", "/api/v1/liquidations", [](BtcResearchApi& a, QString k) { return a.getLiquidations(k, 60); },
         {{"symbol", "BTCUSDT"}, {"limit", 60}}, "bars"},
    };
    return cases;
}

} // namespace

class BtcResearchApiTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_keyId, m_bobKeyId;

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    sandbox::ResearchBackend& research() { return *m_env->sandbox().research(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        m_keyId = m_env->sandbox().gateway().addCredential("alice", "main", "AKALICE0r1", "alice-secret-r1");
        m_bobKeyId = m_env->sandbox().gateway().addCredential("bob", "bob", "AKBOB0r2", "bob-secret-r2");
        QVERIFY(!m_keyId.isEmpty() && !m_bobKeyId.isEmpty());
    }

    void init()
    {
        server().clearFaults();
        server().resetObservations();
        research().clearFaults();
    }

    // The gateway signs exactly {"key_id", "data": payload}; the backend gets one
    // request on the operation's path, with the signed object, and answers with data.
    void operationSendsItsPayloadThroughTheEnvelope_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(opCases().size()); ++i)
            QTest::newRow(opCases()[i].name) << i;
    }
    void operationSendsItsPayloadThroughTheEnvelope()
    {
        QFETCH(int, index);
        const OpCase& c = opCases()[index];
        BtcResearchApi api(m_ctx->api());
        const QJsonObject reply = await(c.call(api, m_keyId));

        const QJsonObject signBody = parse(server().lastBody(kSign));
        QCOMPARE(signBody.keys(), (QStringList{"data", "key_id"}));
        QCOMPARE(signBody.value("key_id").toString(), m_keyId);
        QCOMPARE(signBody.value("data").toObject(), c.payload);
        QCOMPARE(server().requestCount("/btc-research" + c.path), 1);
        QCOMPARE(server().requestCount("/btc-research"), 1);
        QCOMPARE(server().requestCount("/velmar"), 0);
        const QJsonObject posted = parse(server().lastBody("/btc-research" + c.path));
        QVERIFY(!posted.isEmpty());
        QVERIFY(posted != c.payload);  // the signed object, not the bare payload

        QCOMPARE(reply.value("code"), QJsonValue(200));
        const QJsonObject data = reply.value("data").toObject();
        QVERIFY2(data.contains(c.dataKey), qPrintable(QJsonDocument(reply).toJson(QJsonDocument::Compact).left(300)));
        if (c.payload.contains("limit") && data.value(c.dataKey).isArray())
            QCOMPARE(data.value(c.dataKey).toArray().size(), c.payload.value("limit").toInt());
    }

    void notReadyIsPassedThroughUntouched()
    {
        research().setWarmUpMs(60'000);
        BtcResearchApi api(m_ctx->api());
        for (const OpCase& c : opCases()) {
            const QJsonObject reply = await(c.call(api, m_keyId));
            QCOMPARE(reply, (QJsonObject{{"code", 200}, {"msg", "warming up"}, {"data", QJsonObject{{"status", "not_ready"}}}}));
        }
    }

    void signFailureNeverReachesTheBackend_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("signed is missing") << 200 << QByteArray(R"({"ok":true})") << QJsonObject{{"error", "Sign failed"}};
        QTest::newRow("signed is a list") << 200 << QByteArray(R"({"signed":[1,2]})")
                                          << QJsonObject{{"error", "Sign failed"}};
        QTest::newRow("error key next to a signed object")
            << 200 << QByteArray(R"({"error":null,"signed":{"sig":"00"}})")
            << QJsonObject{{"error", "Sign failed"}, {"signed", QJsonObject{{"sig", "00"}}}};
        QTest::newRow("gateway refuses") << 500 << QByteArray(R"({"error":"sign failed"})")
                                         << QJsonObject{{"error", "sign failed"}, {"statusCode", 500}};
    }
    void signFailureNeverReachesTheBackend()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QJsonObject, expected);
        server().setFailure(kSign, status, body);
        BtcResearchApi api(m_ctx->api());
        QCOMPARE(await(api.getFeatures(m_keyId, 60)), expected);
        QCOMPARE(server().requestCount(kSign), 1);
        QCOMPARE(server().requestCount("/btc-research"), 0);
    }

    void foreignCredentialIsRefusedByTheGateway()
    {
        BtcResearchApi api(m_ctx->api());
        const QJsonObject reply = await(api.getGamma(m_bobKeyId));
        QCOMPARE(reply.value("statusCode").toInt(), 403);
        QVERIFY(reply.contains("error"));
        QCOMPARE(server().requestCount("/btc-research"), 0);
    }

    // The backend checks the gateway's signature itself: an altered payload is refused.
    void tamperedSignedObjectIsRefusedByTheBackend()
    {
        AzelApi gateway(m_ctx->api());
        const ApiClient::TextReply sign = await(gateway.sign(m_keyId, {{"symbol", "BTCUSDT"}, {"limit", 60}}));
        const QByteArray signedText = SignedEnvelope::decide(sign.folded, sign.body).signedText;
        QVERIFY(signedText.contains("\"limit\":60"));
        const QJsonObject good =
            await(m_ctx->api()->requestJsonText("POST", "/btc-research/api/v1/liquidations", signedText));
        QCOMPARE(good.value("code"), QJsonValue(200));

        // Change what the signed object carries besides its signature.
        QByteArray tampered = signedText;
        tampered.replace("\"limit\":60", "\"limit\":720");
        const QJsonObject bad = await(m_ctx->api()->requestJsonText("POST", "/btc-research/api/v1/liquidations", tampered));
        QCOMPARE(bad.value("statusCode").toInt(), 401);
        QVERIFY(!bad.contains("data"));
    }

    // Fault switches of the HTTP front apply per operation: one fails, the others answer.
    void oneOperationFailsTheOthersAnswer()
    {
        server().setFailure("/btc-research/api/v1/options/flow", 503, R"({"detail":"flow store down"})");
        BtcResearchApi api(m_ctx->api());
        const QJsonObject flow = await(api.getFlow(m_keyId, 60));
        QCOMPARE(flow.value("statusCode").toInt(), 503);
        QVERIFY(!flow.value("error").toString().isEmpty());
        QVERIFY(!isBackendSuccess(flow));
        QVERIFY(isBackendSuccess(await(api.getLiquidations(m_keyId, 60))));
    }
};

QTEST_GUILESS_MAIN(BtcResearchApiTest)
#include "btc_research_api_test.moc"
