// ResearchWS against the in-process sandbox over a real socket: authentication
// then subscription, each push kind to its callback, refused and failed
// authentication, the growing delays and their reset, lost and silent links,
// oversized frames, disconnect and destruction while work is pending, and log
// lines that carry no secret.

#include "services/research_ws.h"
#include "services/ws_channel.h"
#include "support/test_env.h"

#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/research_backend.h"
#include "sandbox/sandbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTest>

using namespace velmar;

namespace {

constexpr int kWait = 10000;

QStringList linesWith(const test::MessageRecorder& rec, const QString& needle)
{
    QStringList out;
    for (const QString& m : rec.messages())
        if (m.contains(needle))
            out << m;
    return out;
}

// What the callbacks received.
struct Calls {
    QList<QPair<bool, bool>> status;
    int authenticated = 0;
    QList<QJsonObject> research, options;
    QList<std::optional<QJsonObject>> flow, liq;

    ResearchWS::Callbacks callbacks()
    {
        return {
            [this](bool c, bool a) { status.append({c, a}); },
            [this] { ++authenticated; },
            [this](const QJsonObject& d) { research.append(d); },
            [this](const std::optional<QJsonObject>& b) { flow.append(b); },
            [this](const std::optional<QJsonObject>& b) { liq.append(b); },
            [this](const QJsonObject& d) { options.append(d); },
        };
    }
};

} // namespace

class ResearchWSTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_key;
    Calls m_calls;
    std::unique_ptr<ResearchWS> m_ws;
    QList<QJsonObject> m_sent;  // what the backend received on the channel, in order

    sandbox::ResearchBackend* research() { return m_env->sandbox().research(); }
    sandbox::HttpServer& server() { return m_env->sandbox().server(); }

    std::unique_ptr<ResearchWS> make(Calls& calls)
    {
        auto ws = std::make_unique<ResearchWS>(m_ctx->api(), m_key, calls.callbacks());
        WSChannel& ch = ws->channel();
        ch.setBackoffUnitMs(20);
        ch.setPingIntervalMs(200);
        ch.setPongTimeoutMs(500);
        ch.setHandshakeTimeoutMs(3000);
        ch.setStableAfterMs(300);
        return ws;
    }

    bool authenticate()
    {
        m_ws->connect();
        return QTest::qWaitFor([this] { return m_ws->isAuthenticated() && research()->subscribedCount() == 1; }, kWait);
    }

    int authsSent() const
    {
        return int(std::count_if(m_sent.begin(), m_sent.end(), [](const QJsonObject& m) { return m.value("type") == "auth"; }));
    }

private Q_SLOTS:
    void init()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        research()->setPushIntervalMs(50);
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        m_key = m_env->sandbox().gateway().addCredential("alice", "research", "AKRS5f01c2d9e8", "rs-secret-7a1b");
        m_calls = Calls{};
        m_sent.clear();
        connect(research(), &sandbox::ResearchBackend::channelMessage, this,
                [this](const QJsonObject& m) { m_sent.append(m); });
        m_ws = make(m_calls);
    }

    void cleanup()
    {
        m_ws.reset();
        m_ctx.reset();
        m_env.reset();
    }

    void addressFollowsTheServiceAddress_data()
    {
        QTest::addColumn<QUrl>("service");
        QTest::addColumn<QUrl>("expected");
        QTest::newRow("http") << QUrl("http://127.0.0.1:18080") << QUrl("ws://127.0.0.1:18080/btc-research/ws");
        QTest::newRow("https") << QUrl("https://svc.example:8443") << QUrl("wss://svc.example:8443/btc-research/ws");
        QTest::newRow("trailing slash") << QUrl("https://svc.example/") << QUrl("wss://svc.example/btc-research/ws");
    }
    void addressFollowsTheServiceAddress()
    {
        QFETCH(QUrl, service);
        QFETCH(QUrl, expected);
        QCOMPARE(ResearchWS::wsUrlFor(service), expected);
    }

    void authenticatesThenSubscribesAndDispatchesEveryKind()
    {
        QVERIFY(authenticate());
        QCOMPARE(m_calls.status.mid(0, 2), (QList<QPair<bool, bool>>{{true, false}, {true, true}}));
        QCOMPARE(m_calls.authenticated, 1);
        QCOMPARE(m_sent.size(), 2);
        QCOMPARE(m_sent.at(0).value("type").toString(), QStringLiteral("auth"));
        QVERIFY(m_sent.at(0).value("signed").isObject());
        QCOMPARE(m_sent.at(1), (QJsonObject{{"type", "subscribe"}, {"channel", "btc_research"}, {"symbol", "BTCUSDT"}}));

        QTRY_VERIFY_WITH_TIMEOUT(m_calls.research.size() >= 3 && m_calls.options.size() >= 2, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!m_calls.flow.isEmpty() && !m_calls.liq.isEmpty(), kWait);
        const QJsonObject r = m_calls.research.first();
        QCOMPARE(r.value("kind").toString(), QStringLiteral("research_1m"));
        QVERIFY(r.value("feature").toObject().contains("leverageStressScore"));
        QCOMPARE(r.value("signals").toArray().size(), 4);
        QVERIFY(m_calls.flow.first() && m_calls.flow.first()->contains("callBuyPremiumUsd"));
        QVERIFY(m_calls.liq.first() && m_calls.liq.first()->contains("longLiqUsd"));
        QVERIFY(m_calls.options.first().value("gamma").toObject().value("strikes").toArray().size() >= 30);
        QVERIFY(m_calls.options.first().contains("volState"));
        // The forming minute comes again with the same "ts" (a minute is long at speed 1).
        const QJsonValue ts0 = m_calls.research.at(0).value("feature").toObject().value("ts");
        const QJsonValue ts1 = m_calls.research.at(1).value("feature").toObject().value("ts");
        QVERIFY(ts0.isDouble());
        QVERIFY(ts0 == ts1 || ts1.toDouble() == ts0.toDouble() + 60000);
    }

    // Dispatch rules, frame by frame: what reaches which callback.
    void pushesReachTheirCallback_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QList<int>>("counts");  // research, flow, liq, options
        QTest::addColumn<bool>("barPresent");    // for a flow or liquidation call
        QTest::newRow("research") << R"({"type":"push","data":{"kind":"research_1m","feature":{"ts":1}}})"
                                  << QList<int>{1, 0, 0, 0} << false;
        QTest::newRow("flow") << R"({"type":"push","data":{"kind":"option_flow_1m","flowBar":{"ts":1}}})"
                              << QList<int>{0, 1, 0, 0} << true;
        QTest::newRow("flow without flowBar") << R"({"type":"push","data":{"kind":"option_flow_1m"}})"
                                              << QList<int>{0, 1, 0, 0} << false;
        QTest::newRow("flowBar a list") << R"({"type":"push","data":{"kind":"option_flow_1m","flowBar":[1]}})"
                                        << QList<int>{0, 1, 0, 0} << false;
        QTest::newRow("liq") << R"({"type":"push","data":{"kind":"liquidation_1m","liqBar":{"ts":1}}})"
                             << QList<int>{0, 0, 1, 0} << true;
        QTest::newRow("liqBar a number") << R"({"type":"push","data":{"kind":"liquidation_1m","liqBar":3}})"
                                         << QList<int>{0, 0, 1, 0} << false;
        QTest::newRow("options") << R"({"type":"push","data":{"kind":"options_state","gamma":{}}})"
                                 << QList<int>{0, 0, 0, 1} << false;
        QTest::newRow("no data") << R"({"type":"push"})" << QList<int>{0, 0, 0, 0} << false;
        QTest::newRow("data not an object") << R"({"type":"push","data":[{"kind":"research_1m"}]})"
                                            << QList<int>{0, 0, 0, 0} << false;
        QTest::newRow("unknown kind") << R"({"type":"push","data":{"kind":"research_5m"}})" << QList<int>{0, 0, 0, 0}
                                      << false;
        QTest::newRow("not json") << R"({"type":"push",)" << QList<int>{0, 0, 0, 0} << false;
        QTest::newRow("not an object") << R"([{"type":"push"}])" << QList<int>{0, 0, 0, 0} << false;
    }
    void pushesReachTheirCallback()
    {
        QFETCH(QString, frame);
        QFETCH(QList<int>, counts);
        QFETCH(bool, barPresent);
        test::MessageRecorder rec;
        m_ws->handleTextFrame(frame);
        QCOMPARE((QList<int>{int(m_calls.research.size()), int(m_calls.flow.size()), int(m_calls.liq.size()),
                             int(m_calls.options.size())}),
                 counts);
        if (!m_calls.flow.isEmpty())
            QCOMPARE(m_calls.flow.first().has_value(), barPresent);
        if (!m_calls.liq.isEmpty())
            QCOMPARE(m_calls.liq.first().has_value(), barPresent);
        QVERIFY(linesWith(rec, ResearchWS::kLogPrefix).isEmpty());  // dropped without a line
    }

    // The same frames over the socket: nothing breaks the channel.
    void malformedFramesLeaveTheChannelUp()
    {
        QVERIFY(authenticate());
        research()->setPushIntervalMs(60'000);
        QTest::qWait(100);
        const int flowBefore = int(m_calls.flow.size());
        research()->sendMalformedFrames();
        QTRY_VERIFY_WITH_TIMEOUT(m_calls.flow.size() == flowBefore + 1 && m_calls.liq.size() >= 1, kWait);
        QVERIFY(!m_calls.flow.last().has_value());
        QVERIFY(m_ws->isAuthenticated());
        QCOMPARE(authsSent(), 1);
    }

    // "ok" must be the boolean true: the text "true" is a refusal, which drops
    // the connection and authenticates afresh.
    void okAsTextIsAFailureAndLeadsToAReconnect()
    {
        QVERIFY(authenticate());
        test::MessageRecorder rec;
        research()->sendRawFrame(R"({"type":"auth_result","ok":"true","msg":"odd server"})");
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[research-ws] auth failed: odd server"), kWait);
        QVERIFY(m_calls.status.contains(QPair<bool, bool>{true, false}));
        QTRY_VERIFY_WITH_TIMEOUT(authsSent() == 2 && m_ws->isAuthenticated(), kWait);
        QCOMPARE(m_calls.authenticated, 2);
    }

    // Failed handshakes and refused authentications alike: the delays grow
    // 1, 2, 4, 8, 15, 30 s; after a good authentication they start over.
    void backoffGrowsAndResetsAfterAGoodAuth_data()
    {
        QTest::addColumn<bool>("refuseHandshake");
        QTest::newRow("handshake refused") << true;
        QTest::newRow("authentication refused") << false;
    }
    void backoffGrowsAndResetsAfterAGoodAuth()
    {
        QFETCH(bool, refuseHandshake);
        test::MessageRecorder rec;
        if (refuseHandshake)
            server().setFailure("/btc-research/ws", 503, R"({"error":"maintenance"})");
        else
            research()->setRefuseAuth(true);
        m_ws->connect();
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("(attempt 7)"), kWait);
        QCOMPARE(linesWith(rec, "reconnect in").mid(0, 7),
                 (QStringList{"[research-ws] reconnect in 1s (attempt 1)", "[research-ws] reconnect in 2s (attempt 2)",
                              "[research-ws] reconnect in 4s (attempt 3)", "[research-ws] reconnect in 8s (attempt 4)",
                              "[research-ws] reconnect in 15s (attempt 5)", "[research-ws] reconnect in 30s (attempt 6)",
                              "[research-ws] reconnect in 30s (attempt 7)"}));
        QVERIFY(!m_calls.status.contains(QPair<bool, bool>{true, true}));
        if (!refuseHandshake) {
            QVERIFY(rec.contains("[research-ws] auth failed: auth refused"));
            QVERIFY(authsSent() >= 7);
        }

        server().clearFaults();
        research()->clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(m_ws->isAuthenticated(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_ws->reconnectAttempts(), 0, kWait);
        const int before = int(linesWith(rec, "reconnect in").size());
        research()->dropAllSockets();
        QTRY_VERIFY_WITH_TIMEOUT(linesWith(rec, "reconnect in").size() > before, kWait);
        QCOMPARE(linesWith(rec, "reconnect in").at(before), QStringLiteral("[research-ws] reconnect in 1s (attempt 1)"));
    }

    // An aborted socket reports an error and then its end: one reconnection.
    void oneReconnectForAnErrorFollowedByAClose()
    {
        QVERIFY(authenticate());
        test::MessageRecorder rec;
        m_ws->channel().setBackoffUnitMs(300);
        research()->dropAllSockets();
        QTRY_VERIFY_WITH_TIMEOUT(m_ws->isAuthenticated() && authsSent() == 2, kWait);
        QTest::qWait(700);
        QCOMPARE(linesWith(rec, "reconnect in").size(), 1);
        QCOMPARE(authsSent(), 2);
        QCOMPARE(research()->connectedCount(), 1);
    }

    void disconnectWithATimerPendingStopsEverything()
    {
        QVERIFY(authenticate());
        m_ws->channel().setBackoffUnitMs(200);
        research()->dropAllSockets();
        QTRY_VERIFY_WITH_TIMEOUT(m_ws->isReconnectPending(), kWait);
        m_ws->disconnect();
        QVERIFY(!m_ws->isReconnectPending());
        QCOMPARE(m_calls.status.last(), (QPair<bool, bool>{false, false}));
        m_ws->connect();  // closed for good
        QTest::qWait(600);
        QCOMPARE(research()->connectedCount(), 0);
        QCOMPARE(authsSent(), 1);
    }

    // The signature is on its way when the channel is stopped or destroyed
    // (a credential switch): nothing is sent, nothing runs on a dead object.
    void stoppedWhileSigningSendsNothing_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("disconnect") << false;
        QTest::newRow("destroyed") << true;
    }
    void stoppedWhileSigningSendsNothing()
    {
        QFETCH(bool, destroy);
        server().setDelay("/azelapi/velmar/sign", 300);
        m_ws->connect();
        QTRY_VERIFY_WITH_TIMEOUT(m_ws->isConnected() && research()->connectedCount() == 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(server().requestCount("/azelapi/velmar/sign"), 1, kWait);
        const int statusCalls = int(m_calls.status.size());
        if (destroy)
            m_ws.reset();
        else
            m_ws->disconnect();
        QTest::qWait(700);  // the signature arrives meanwhile
        QCOMPARE(authsSent(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(research()->connectedCount(), 0, kWait);
        QCOMPARE(m_calls.status.size(), statusCalls + (destroy ? 0 : 1));
    }

    // A signature asked for a connection that was lost meanwhile is not sent on
    // the next one, which asks for its own: one "auth" per connection.
    void signatureForALostConnectionIsDropped()
    {
        server().setDelay("/azelapi/velmar/sign", 400);
        m_ws->connect();
        QTRY_COMPARE_WITH_TIMEOUT(server().requestCount("/azelapi/velmar/sign"), 1, kWait);
        research()->dropAllSockets();
        QTRY_VERIFY_WITH_TIMEOUT(m_ws->isAuthenticated(), kWait);
        QTest::qWait(500);
        QCOMPARE(authsSent(), 1);
        QCOMPARE(server().requestCount("/azelapi/velmar/sign"), 2);
    }

    void silenceIsDetectedAndLeft()
    {
        QVERIFY(authenticate());
        test::MessageRecorder rec;
        research()->setSilent(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[research-ws] no frame or pong within 500ms"), kWait);
        QVERIFY(m_calls.status.contains(QPair<bool, bool>{false, false}));
        research()->clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(m_ws->isAuthenticated() && authsSent() >= 2, kWait);
    }

    void oversizedMessageIsRefusedAndTheChannelRecovers()
    {
        QVERIFY(authenticate());
        test::MessageRecorder rec;
        research()->sendOversizedFrame(WSChannel::kMaxIncomingMessageBytes + 1024);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[research-ws] message too large"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(authsSent() == 2 && m_ws->isAuthenticated(), kWait);
        for (const QJsonObject& r : std::as_const(m_calls.research))
            QVERIFY(!r.contains("pad"));
    }

    void serverErrorIsLogged()
    {
        QVERIFY(authenticate());
        test::MessageRecorder rec;
        research()->sendRawFrame(R"({"type":"error","msg":"rate limited"})");
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[research-ws] server error: rate limited"), kWait);
        QVERIFY(m_ws->isAuthenticated());
    }

    // A failed signing closes and retries with the growing delays; the log
    // carries the gateway's error, never a signed object, cookie or API key.
    void signingFailureReconnectsAndLogsNoSecret()
    {
        test::MessageRecorder rec;
        server().setFailure("/azelapi/velmar/sign", 500, R"({"error":"sign refused","signed":{"sig":"SECRETSIG"}})");
        m_ws->connect();
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("(attempt 3)"), kWait);
        QVERIFY(rec.contains("[research-ws] auth sign failed: sign refused"));
        QCOMPARE(authsSent(), 0);
        QVERIFY(!m_calls.status.contains(QPair<bool, bool>{true, true}));

        server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(m_ws->isAuthenticated(), kWait);
        const QString signedText = QString::fromUtf8(
            QJsonDocument(m_sent.first().value("signed").toObject()).toJson(QJsonDocument::Compact));
        for (const QString& line : rec.messages()) {
            QVERIFY2(!line.contains("SECRETSIG") && !line.contains(signedText), qPrintable(line));
            QVERIFY2(!line.contains("AKRS5f01c2d9e8") && !line.contains("rs-secret-7a1b"), qPrintable(line));
            QVERIFY2(!line.contains(sandbox::Gateway::kCookieName), qPrintable(line));
        }
    }

    void warmUpSendsNoResearchUntilReady()
    {
        // Warming up for longer than the test runs: it ends only when switched off.
        research()->setWarmUpMs(24 * 3600 * 1000);
        QVERIFY(authenticate());
        QTest::qWait(300);  // several push intervals
        QVERIFY(m_calls.research.isEmpty());
        QVERIFY(m_calls.options.isEmpty());
        research()->setWarmUpMs(0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_calls.research.isEmpty(), kWait);
    }
};

QTEST_GUILESS_MAIN(ResearchWSTest)
#include "research_ws_test.moc"
