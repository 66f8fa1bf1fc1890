// WSService against the in-process sandbox over a real socket: authentication
// and subscriptions in order, shared detail streams, bad frames, reconnection
// after drops, restarts and silence, the backoff schedule and credential switches.

#include "services/azel_api.h"
#include "services/json_util.h"
#include "services/ws_service.h"
#include "support/test_env.h"

#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/sandbox.h"
#include "sandbox/trading_backend.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace velmar;
using velmar::test::await;

namespace {

// Upper bound in milliseconds (10 s) for every QTRY_*_WITH_TIMEOUT and qWaitFor in this file; the
// delays and timeouts that tune() sets are small enough that each awaited event falls well inside
// it.
constexpr int kWait = 10000;

// Builds a compact key from "type", then "channel" and "symbol" when present, joined by ':'. For
// example {"type":"subscribe","channel":"detail","symbol":"BTCUSDT"} gives
// "subscribe:detail:BTCUSDT", and an auth message with neither field gives plain "auth", because
// absent keys add no separator.
QString typeOf(const QJsonObject& m)
{
    QString t = m.value("type").toString();
    if (m.contains("channel"))
        t += ':' + m.value("channel").toString();
    if (m.contains("symbol"))
        t += ':' + m.value("symbol").toString();
    return t;
}

// Collects the "idStr" text of each position object and sorts it, so two position lists compare
// equal whatever order the backend or the push listed them in.
QStringList ids(const QJsonArray& positions)
{
    QStringList out;
    for (const QJsonValue& p : positions)
        out << json::text(p.toObject().value("idStr"));
    out.sort();
    return out;
}

// Messages whose text contains `needle`.
QStringList linesWith(const test::MessageRecorder& rec, const QString& needle)
{
    // Keeps the recorder's order, so callers can count matches with size() or check a sequence
    // with mid() and at().
    QStringList out;
    for (const QString& m : rec.messages())
        if (m.contains(needle))
            out << m;
    return out;
}

// Signs a user in over a bare client (the fixture's sign-in needs its own sandbox).
bool signInDirect(ApiClient* client, const QString& user, const QString& password, const QString& captchaCode)
{
    AzelApi api(client);
    const QJsonObject captcha = await(api.getCaptcha());
    const QJsonObject login = await(api.login(user, password, captcha.value("token").toString(), captchaCode));
    // The login reply alone is enough when it carries "uid"; otherwise a follow-up me() call
    // decides, so either reply shape counts as signed in.
    return login.contains("uid") || await(api.me()).contains("uid");
}

bool openssl(const QStringList& args, const QString& dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    // True only if the process finished within 30 s, exited normally and returned code 0; a
    // missing executable or a hang yields false rather than a partial result.
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A throw-away CA and a server certificate for 127.0.0.1 signed by it.
bool makeCertificates(const QString& dir)
{
    QFile ext(dir + "/san.ext");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=IP:127.0.0.1\n");
    ext.close();
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=WS Test CA"}, dir)
        && openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}, dir)
        && openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                    "-out", "server.pem", "-days", "2", "-extfile", "san.ext"}, dir);
}

} // namespace

// Each test function gets a fresh sandbox and an app context signed in as alice, with two gateway
// credentials for her; m_sent captures what the backend receives so tests can check message order
// and content.
class WSServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    // Signed-in context whose ws() is the service under test; it is released before m_env in
    // cleanup().
    std::unique_ptr<AppContext> m_ctx;
    // Key ids returned by the gateway for alice's two credentials; m_api1 and m_api2 are the
    // matching API key values sent in subscriptions.
    QString m_key1, m_key2;
    const QString m_api1 = QStringLiteral("AKWS1a7c93be0f5512");
    const QString m_api2 = QStringLiteral("AKWS2d40e6c1a98b77");
    QList<QJsonObject> m_sent;  // what the backend received on the channel, in order

    sandbox::TradingBackend* trading() { return m_env->sandbox().trading(); }
    WSService* ws() { return m_ctx->ws(); }

    // Shrinks the service's timings so reconnects, heartbeats and the stability window play out
    // within kWait: pings every 200 ms, a 500 ms pong timeout, and a connection counted as stable
    // after 300 ms.
    void tune(WSService* s)
    {
        s->setBackoffUnitMs(20);
        s->setPingIntervalMs(200);
        s->setPongTimeoutMs(500);
        s->setHandshakeTimeoutMs(3000);
        s->setStableAfterMs(300);
    }

    // Opens the channel with the first credential and waits for authentication; it returns false
    // on timeout so callers can wrap it in QVERIFY.
    bool authenticate()
    {
        ws()->connectAndAuth(m_key1, m_api1);
        return QTest::qWaitFor([this] { return ws()->isAuthenticated(); }, kWait);
    }

private Q_SLOTS:
    // Runs before each test function, so no test sees another's sandbox state, credentials or
    // recorded messages.
    void init()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        QVERIFY(trading());
        // A 50 ms push interval makes periodic tickers, positions and detail pushes arrive quickly
        // once subscribed.
        trading()->setPushIntervalMs(50);
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        // Credentials are registered after sign-in, for the same user "alice" the context is
        // signed in as.
        m_key1 = m_env->sandbox().gateway().addCredential("alice", "one", m_api1, "ws-secret-1");
        m_key2 = m_env->sandbox().gateway().addCredential("alice", "two", m_api2, "ws-secret-2");
        m_sent.clear();
        // Connected before any channel is opened, so m_sent records the very first "auth" message.
        connect(trading(), &sandbox::TradingBackend::channelMessage, this,
                [this](const QJsonObject& m) { m_sent.append(m); });
        tune(ws());
    }

    void cleanup()
    {
        // The context is released before the environment that holds the sandbox it talks to.
        m_ctx.reset();
        m_env.reset();
    }

    void authenticatesThenSubscribesPositionsAndDetailsInOrder()
    {
        test::MessageRecorder rec;
        ws()->subscribeDetail("BTCUSDT");
        ws()->subscribeDetail("ETHUSDT");
        // Requesting detail streams does not by itself open the channel.
        QVERIFY(!ws()->isConnected());
        DetailStream* btc = ws()->detailStream("BTCUSDT");
        QSignalSpy details(btc, &DetailStream::record);
        QSignalSpy tickers(ws(), &WSService::tickersPushed);
        QSignalSpy positions(ws(), &WSService::positionsPushed);

        ws()->connectAndAuth(m_key1, m_api1);
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
        // At least four messages, since further messages may follow the initial four.
        QTRY_VERIFY_WITH_TIMEOUT(m_sent.size() >= 4, kWait);
        QStringList order;
        for (const auto& m : m_sent)
            order << typeOf(m);
        QCOMPARE(order.mid(0, 4), (QStringList{"auth", "subscribe:positions", "subscribe:detail:BTCUSDT",
                                               "subscribe:detail:ETHUSDT"}));
        // The second message, the positions subscription, carries the API key value of the
        // credential that authenticated.
        QCOMPARE(m_sent.at(1).value("apiKey").toString(), m_api1);

        QTRY_VERIFY_WITH_TIMEOUT(!details.isEmpty() && !tickers.isEmpty() && !positions.isEmpty(), kWait);
        QVERIFY(details.last().at(0).toJsonObject().value("bars5m").isArray());
        QVERIFY(!tickers.last().at(0).toJsonArray().isEmpty());
        // The market is live (strategies may open positions), so compare the newest push.
        QTRY_COMPARE_WITH_TIMEOUT(ids(positions.last().at(0).toJsonArray()), ids(trading()->positionsOf(m_api1)), kWait);

        // The connecting log line is expected to show the URL derived from the sandbox base URL.
        const QString url = WSService::wsUrlFor(m_env->sandbox().baseUrl()).toString();
        QVERIFY(rec.contains("[ws] 正在连接: " + url));
        QVERIFY(rec.contains("[ws] 已连接"));
        QVERIFY(rec.contains("[ws] 认证成功: keyId=" + m_key1));
        // Neither the signed object nor the API key value reaches a log line.
        const QJsonObject signedObject = m_sent.at(0).value("signed").toObject();
        QVERIFY(!signedObject.isEmpty());
        for (auto it = signedObject.begin(); it != signedObject.end(); ++it) {
            const QString v = json::text(it.value());
            // Only values of 16 or more characters are searched for, so short fields do not match
            // unrelated log text; the failing field's key is reported.
            if (v.size() >= 16)
                QVERIFY2(linesWith(rec, v).isEmpty(), qPrintable(it.key()));
        }
        // The API key value never appears in a log line, although the key id is logged on success.
        QVERIFY(linesWith(rec, m_api1).isEmpty());
    }

    void detailStreamIsSharedAndEndedForAllByOneUnsubscribe()
    {
        QVERIFY(authenticate());
        ws()->subscribeDetail("BTCUSDT");
        QPointer<DetailStream> stream = ws()->detailStream("BTCUSDT");
        QCOMPARE(ws()->detailStream("BTCUSDT"), stream.data());  // one source per symbol
        // Plain objects serve as receiver contexts for the lambdas, standing in for two
        // independent listeners of the same stream.
        QObject first, second;
        int records1 = 0, records2 = 0, ended1 = 0, ended2 = 0;
        connect(stream, &DetailStream::record, &first, [&] { ++records1; });
        connect(stream, &DetailStream::ended, &first, [&] { ++ended1; });
        connect(stream, &DetailStream::record, &second, [&] { ++records2; });
        connect(stream, &DetailStream::ended, &second, [&] { ++ended2; });
        QTRY_VERIFY_WITH_TIMEOUT(records1 > 0 && records2 > 0, kWait);

        ws()->unsubscribeDetail("BTCUSDT");
        // Checked right after the call with no wait, so both listeners receive "ended" before
        // unsubscribeDetail returns.
        QCOMPARE(ended1, 1);
        QCOMPARE(ended2, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!trading()->detailSubscriptions().contains("BTCUSDT"), kWait);
        // The QPointer turns null once the stream object is destroyed.
        QTRY_VERIFY(stream.isNull());
        QVERIFY(!ws()->detailSymbols().contains("BTCUSDT"));

        // Late pushes (for this or an unrequested symbol) reach none of the old listeners.
        const int before1 = records1, before2 = records2;
        QSignalSpy tickers(ws(), &WSService::tickersPushed);
        // A one-minute push interval stops periodic pushes, so only the two hand-made frames below
        // matter.
        trading()->setPushIntervalMs(60000);
        trading()->sendRawFrame(R"({"type":"push","channel":"detail","symbol":"ETHUSDT","data":{"late":1}})");
        trading()->sendRawFrame(R"({"type":"push","channel":"tickers","data":[{"symbol":"MARK"}]})");
        // The tickers frame is sent last and works as a marker: once it is delivered, the earlier
        // detail frame on the same socket has been handled as well.
        QTRY_VERIFY_WITH_TIMEOUT(!tickers.isEmpty(), kWait);
        QCOMPARE(records1, before1);
        QCOMPARE(records2, before2);
    }

    void pushForAnUnrequestedSymbolIsDropped()
    {
        QVERIFY(authenticate());
        trading()->setPushIntervalMs(60000);
        QSignalSpy btc(ws()->detailStream("BTCUSDT"), &DetailStream::record);
        trading()->sendRawFrame(R"({"type":"push","channel":"detail","symbol":"DOGEUSDT","data":{"marker":"doge"}})");
        trading()->sendRawFrame(R"({"type":"push","channel":"detail","symbol":"BTCUSDT","data":{"marker":"btc"}})");
        QTRY_VERIFY_WITH_TIMEOUT(!btc.isEmpty(), kWait);
        // Exactly one record, the hand-made one, which also shows that the DOGEUSDT frame sent
        // just before it did not reach this stream.
        QCOMPARE(btc.size(), 1);
        QCOMPARE(btc.first().at(0).toJsonObject().value("marker").toString(), QStringLiteral("btc"));
        // Nothing was made for the unrequested symbol to carry its record.
        QStringList streams;
        // Detail streams are children of the service, so findChildren lists every stream that
        // exists.
        for (const DetailStream* s : ws()->findChildren<DetailStream*>())
            streams << s->symbol();
        QCOMPARE(streams, QStringList{QStringLiteral("BTCUSDT")});
        QVERIFY(!ws()->detailSymbols().contains(QStringLiteral("DOGEUSDT")));
    }

    void badFramesAreLoggedAndTheChannelStays()
    {
        QVERIFY(authenticate());
        trading()->setPushIntervalMs(60000);
        test::MessageRecorder rec;
        QSignalSpy tickers(ws(), &WSService::tickersPushed);
        QSignalSpy changed(ws(), &WSService::changed);
        QSignalSpy btcDetail(ws()->detailStream("BTCUSDT"), &DetailStream::record);
        trading()->sendNonJsonFrame();
        trading()->sendWrongTypedFrames();
        trading()->sendBinaryFrame("\x01\x02");
        trading()->sendRawFrame(R"({"type":"error","msg":"bad subscription"})");
        trading()->sendRawFrame(R"({"type":"push","channel":"tickers","data":[{"symbol":"MARK"}]})");
        // The MARK tickers frame is sent last, so its arrival means every earlier bad frame has
        // been processed.
        QTRY_VERIFY_WITH_TIMEOUT(!tickers.isEmpty()
                                     && tickers.last().at(0).toJsonArray().at(0).toObject().value("symbol") == "MARK",
                                 kWait);
        // At least four parse failures, one for each kind named here, are logged with the same
        // prefix.
        QVERIFY(linesWith(rec, "[ws] 解析消息失败: ").size() >= 4);  // not JSON, not an object, "type" a number, binary
        QVERIFY(rec.contains("[ws] 服务端错误: bad subscription"));
        // No disconnect line was logged, and the channel is still connected and authenticated.
        QVERIFY(!rec.contains("[ws] 连接断开"));
        QVERIFY(ws()->isConnected() && ws()->isAuthenticated());
        // No "changed" signal fired, since the bad frames left the connection state as it was.
        QVERIFY(changed.isEmpty());
        // Lists are passed on as received (the screens skip odd rows); other kinds are dropped.
        int oddList = 0;
        // Exactly one ticker push contains the number 7: a list of odd rows passed on unfiltered.
        // The MARK push contains no such value.
        for (const auto& call : tickers)
            oddList += call.at(0).toJsonArray().contains(QJsonValue(7)) ? 1 : 0;
        QCOMPARE(oddList, 1);
        // The BTCUSDT detail frame with a list as "data" produced no record.
        QVERIFY(btcDetail.isEmpty());  // its only frame had a list as "data"
    }

    void reconnectsAndResubscribesAfterTheConnectionIsDropped_data()
    {
        QTest::addColumn<bool>("wholeServer");
        QTest::newRow("backend drops the socket") << false;
        QTest::newRow("server closes every connection") << true;
    }
    void reconnectsAndResubscribesAfterTheConnectionIsDropped()
    {
        QFETCH(bool, wholeServer);
        ws()->subscribeDetail("SOLUSDT");
        DetailStream* sol = ws()->detailStream("SOLUSDT");
        int records = 0;
        // The listener is connected once, before any connection exists; records after the
        // reconnect prove the same stream object carries on.
        connect(sol, &DetailStream::record, this, [&] { ++records; });
        QVERIFY(authenticate());
        QTRY_VERIFY_WITH_TIMEOUT(records > 0, kWait);

        // Created after the first connection, so it holds only lines logged from the drop onward.
        test::MessageRecorder rec;
        if (wholeServer)
            m_env->sandbox().server().closeAllConnections();
        else
            trading()->dropAllSockets();
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 连接断开"), kWait);
        // The first reconnect uses the first step of the backoff schedule.
        QVERIFY(rec.contains("[ws] 1s 后重连 (第 1 次)"));
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
        // Exactly two "auth" messages: the first connection's and the reconnect's, with no
        // duplicates.
        QCOMPARE(trading()->authMessagesReceived(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(trading()->detailSubscriptions().contains("SOLUSDT"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(trading()->positionSubscriptions().contains(m_api1), kWait);
        const int afterReconnect = records;
        QTRY_VERIFY_WITH_TIMEOUT(records > afterReconnect, kWait);  // same stream, same listener
        // Once the new connection has stayed authenticated for the 300 ms stability window, the
        // attempt count returns to 0.
        QTRY_COMPARE(ws()->reconnectAttempts(), 0);  // after staying up and authenticated
    }

    // Failed handshakes wait 1, 2, 4, 8, 15, 30 (x unit); a connection that stays
    // up and authenticated for the stability window starts over.
    void backoffGrowsAcrossFailedHandshakes()
    {
        test::MessageRecorder rec;
        // A 503 on the channel path makes every handshake fail, so each attempt adds a step to the
        // schedule.
        m_env->sandbox().server().setFailure("/velmar/ws", 503, R"({"error":"maintenance"})");
        ws()->connectAndAuth(m_key1, m_api1);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("(第 7 次)"), kWait);
        // Steps one to five double up to 8, then 15, then 30, and 30 repeats from then on. The
        // logged numbers are schedule steps; with tune()'s 20 ms unit the first six waits take
        // about 1.2 s, well inside kWait.
        QCOMPARE(linesWith(rec, "后重连").mid(0, 7),
                 (QStringList{"[ws] 1s 后重连 (第 1 次)", "[ws] 2s 后重连 (第 2 次)", "[ws] 4s 后重连 (第 3 次)",
                              "[ws] 8s 后重连 (第 4 次)", "[ws] 15s 后重连 (第 5 次)", "[ws] 30s 后重连 (第 6 次)",
                              "[ws] 30s 后重连 (第 7 次)"}));
        QVERIFY(!ws()->isConnected());
        // After seven failures a further attempt is still scheduled, and no call from the test is
        // needed to trigger it.
        QVERIFY(ws()->isReconnectPending());

        m_env->sandbox().server().clearFaults();
        // With the fault cleared, the attempt already scheduled succeeds by itself.
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(ws()->reconnectAttempts(), 0, kWait);
        const int before = linesWith(rec, "后重连").size();
        trading()->dropAllSockets();
        QTRY_VERIFY_WITH_TIMEOUT(linesWith(rec, "后重连").size() > before, kWait);
        // After a stable connection resets the count, the next drop starts again from the first
        // step.
        QCOMPARE(linesWith(rec, "后重连").at(before), QStringLiteral("[ws] 1s 后重连 (第 1 次)"));
    }

    // A server that accepts the authentication and then breaks every
    // connection: the delays keep growing, because no connection stays up for
    // the stability window.
    void connectionsBrokenRightAfterAuthKeepGrowingTheDelay()
    {
        // A 2 s stability window outlasts each authenticated connection that the backend drops, so
        // no connection ever resets the delays.
        ws()->setStableAfterMs(2000);
        test::MessageRecorder rec;
        trading()->setDropAfterAuth(true);
        ws()->connectAndAuth(m_key1, m_api1);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("(第 4 次)"), kWait);
        // Each connection did authenticate, yet the delays keep growing, so authentication alone
        // does not reset them.
        QVERIFY(trading()->authMessagesReceived() >= 3);  // each one was authenticated
        QVERIFY(linesWith(rec, "[ws] 认证成功").size() >= 3);
        QCOMPARE(linesWith(rec, "后重连").mid(0, 4),
                 (QStringList{"[ws] 1s 后重连 (第 1 次)", "[ws] 2s 后重连 (第 2 次)", "[ws] 4s 后重连 (第 3 次)",
                              "[ws] 8s 后重连 (第 4 次)"}));
    }

    // The documented defaults: a dead link is noticed within 25 s, and only a
    // connection authenticated for 10 s resets the delays.
    void defaultTimingsArePinned()
    {
        // A new service built without tune(), so it shows the built-in defaults. The 25 s bound is
        // the 15 s ping interval plus the 10 s pong timeout.
        WSService fresh(m_ctx->api());
        QCOMPARE(fresh.pingIntervalMs(), 15000);
        QCOMPARE(fresh.pongTimeoutMs(), 10000);
        QCOMPARE(fresh.channel()->stableAfterMs(), 10000);
        QCOMPARE(fresh.channel()->handshakeTimeoutMs(), 15000);
        // The incoming message cap is 4 MiB, that is 4 * 1024 * 1024 = 4194304 bytes.
        QCOMPARE(WSService::kMaxIncomingMessageBytes, qint64(4 * 1024 * 1024));
        QList<int> delays;
        // Delays for attempt indexes 0 to 7: the last three show the cap at 30 holding from index
        // 5 on.
        for (int i = 0; i < 8; ++i)
            delays << WSService::reconnectDelaySeconds(i);
        QCOMPARE(delays, (QList<int>{1, 2, 4, 8, 15, 30, 30, 30}));
    }

    // The answer to this connection's "auth" need not name the credential:
    // without "keyId" it is this connection's, and the positions follow.
    void authResultWithoutKeyIdAuthenticates()
    {
        // The backend then answers "auth" with "ok" alone and no "keyId".
        trading()->setAuthResultWithoutKeyId(true);
        QVERIFY(authenticate());
        // The authenticated key id is taken from the credential this connection sent, m_key1.
        QCOMPARE(ws()->authenticatedKeyId(), std::optional<QString>(m_key1));
        QTRY_VERIFY_WITH_TIMEOUT(trading()->positionSubscriptions().contains(m_api1), kWait);
    }

    // "auth_result" frames that do not name the credential being authenticated
    // confirm nothing: the positions pushed after them are not passed on.
    void authResultCountsOnlyForTheCredentialItNames_data()
    {
        // The placeholders are replaced at the point of use, since the key ids exist only after
        // init().
        QTest::addColumn<QString>("frame");  // {other} / {current}: the two credentials' ids
        // An "ok" for the other credential must not confirm the one being authenticated.
        QTest::newRow("ok for the other credential") << R"({"type":"auth_result","ok":true,"keyId":"{other}"})";
        QTest::newRow("ok without keyId") << R"({"type":"auth_result","ok":true})";
        // "ok" must be a JSON boolean; the string "true" does not count.
        QTest::newRow("ok as text") << R"({"type":"auth_result","ok":"true","keyId":"{current}"})";
        // Before this connection has sent its own "auth", a result answers nothing.
        QTest::newRow("ok for this credential, unasked") << R"({"type":"auth_result","ok":true,"keyId":"{current}"})";
    }
    void authResultCountsOnlyForTheCredentialItNames()
    {
        // QString::replace edits the fetched frame in place and returns it, so the chained calls
        // substitute both placeholders.
        QFETCH(QString, frame);
        QVERIFY(authenticate());
        // Periodic pushes stop, so any positions push after this point is one of the hand-made
        // frames.
        trading()->setPushIntervalMs(60000);
        QSignalSpy positions(ws(), &WSService::positionsPushed);
        // The switch's signature is held back, so the new connection stays unauthenticated.
        m_env->sandbox().server().setDelay("/azelapi/velmar/sign", 1500);
        ws()->connectAndAuth(m_key2, m_api2);
        // One backend connection means the first one was closed and the new one is open, but still
        // waiting for its signature and so unauthenticated.
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isConnected() && trading()->connectedCount() == 1, kWait);
        trading()->sendRawFrame(frame.replace("{other}", m_key1).replace("{current}", m_key2));
        // A positions push naming a foreign id; if the injected result had counted as
        // authentication, it would be passed on.
        trading()->sendRawFrame(R"({"type":"push","channel":"positions","data":[{"idStr":"FOREIGN","symbol":"BTCUSDT"}]})");
        QSignalSpy tickers(ws(), &WSService::tickersPushed);
        trading()->sendRawFrame(R"({"type":"push","channel":"tickers","data":[{"symbol":"MARK"}]})");
        // The tickers frame, sent last, is the marker that both earlier frames were handled.
        QTRY_VERIFY_WITH_TIMEOUT(!tickers.isEmpty(), kWait);
        QVERIFY(!ws()->isAuthenticated());
        QVERIFY(positions.isEmpty());
        m_env->sandbox().server().clearFaults();
        // When the held-back signature arrives, this connection's own "auth" succeeds and names
        // the second credential.
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
        QCOMPARE(ws()->authenticatedKeyId(), std::optional<QString>(m_key2));
    }

    // Sign-out ends the channel and forgets the user's credential: nothing
    // reconnects or authenticates for them afterwards.
    void signOutClosesTheChannelAndForgetsTheCredential()
    {
        ws()->subscribeDetail("BTCUSDT");
        // A detail subscription is made so that signing out has subscriptions and cached rows to
        // discard.
        QVERIFY(authenticate());
        QTRY_COMPARE_WITH_TIMEOUT(trading()->connectedCount(), 1, kWait);
        // A non-zero count first, so that the zero checked after signOut shows a real clearing.
        QTRY_VERIFY_WITH_TIMEOUT(ws()->cachedFrameRows() > 0, kWait);  // bar rows of the detail pushes
        const int auths = trading()->authMessagesReceived();
        ws()->signOut();
        // Checked with no wait: signOut clears the cache, credentials and detail symbols before it
        // returns.
        QCOMPARE(ws()->cachedFrameRows(), 0);
        QVERIFY(!ws()->isAuthenticated());
        QVERIFY(!ws()->isConnected());
        QVERIFY(!ws()->keyId());
        QVERIFY(!ws()->authenticatedKeyId());
        QVERIFY(!ws()->hasApiKey());
        QVERIFY(ws()->detailSymbols().isEmpty());
        QCOMPARE(ws()->channel()->status(), WSChannel::Status::Closed);
        QTRY_COMPARE_WITH_TIMEOUT(trading()->connectedCount(), 0, kWait);
        // 300 ms is 15 units of 20 ms, longer than the first several backoff steps, so a reconnect
        // would have happened by now if one were scheduled.
        QTest::qWait(300);  // several backoff units
        QVERIFY(!ws()->isReconnectPending());
        QCOMPARE(trading()->connectedCount(), 0);
        QCOMPARE(trading()->authMessagesReceived(), auths);
        // The next user starts from scratch.
        ws()->connectAndAuth(m_key2, m_api2);
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
        // The detail subscription made before sign-out is not carried over to the next user.
        QVERIFY(!trading()->detailSubscriptions().contains("BTCUSDT"));
    }

    void handshakeThatNeverCompletesIsGivenUp()
    {
        test::MessageRecorder rec;
        // A 300 ms handshake timeout against a 60 s delay on the channel path keeps the handshake
        // hanging until the timeout abandons it.
        ws()->setHandshakeTimeoutMs(300);
        m_env->sandbox().server().setDelay("/velmar/ws", 60000);
        // connect() without credentials; success below is only "connected", since no credential
        // exists to authenticate.
        ws()->connect();
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 握手超时"), kWait);
        // Giving up on the handshake schedules a reconnect, like any other failed attempt.
        QTRY_VERIFY(ws()->isReconnectPending());
        m_env->sandbox().server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isConnected(), kWait);
    }

    void credentialSwitchAuthenticatesAgain()
    {
        test::MessageRecorder rec;
        QVERIFY(authenticate());
        // Before the switch, the backend holds exactly one positions subscription, for the first
        // key.
        QTRY_VERIFY_WITH_TIMEOUT(trading()->positionSubscriptions() == QStringList{m_api1}, kWait);
        m_sent.clear();
        QSignalSpy positions(ws(), &WSService::positionsPushed);

        QCOMPARE(trading()->connectedCount(), 1);
        // Counted before the switch, so exactly one new "connecting" line shows that the switch
        // opened a connection of its own.
        const int opened = linesWith(rec, "[ws] 正在连接").size();
        ws()->connectAndAuth(m_key2, m_api2);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 认证成功: keyId=" + m_key2), kWait);
        // A connection of its own: the old one is closed, so nothing meant for it arrives here.
        QTRY_COMPARE_WITH_TIMEOUT(trading()->connectedCount(), 1, kWait);
        QCOMPARE(linesWith(rec, "[ws] 正在连接").size(), opened + 1);
        QTRY_VERIFY_WITH_TIMEOUT(trading()->positionSubscriptions() == QStringList{m_api2}, kWait);
        QVERIFY(ws()->isAuthenticated());
        QStringList order;
        for (const auto& m : m_sent)
            order << typeOf(m);
        // The new connection's first two messages are its own "auth" and then the positions
        // subscription for the second key.
        QCOMPARE(order.mid(0, 2), (QStringList{"auth", "subscribe:positions"}));
        QCOMPARE(m_sent.at(1).value("apiKey").toString(), m_api2);
        // No message after the switch subscribes the first key again.
        for (const auto& m : m_sent)
            QVERIFY2(m.value("apiKey").toString() != m_api1, "the old key was subscribed again");

        // From now on the stream carries the second credential's positions only.
        positions.clear();
        // Waits for at least two pushes received after clearing and compares the newest with the
        // second credential's positions.
        QTRY_VERIFY_WITH_TIMEOUT(positions.size() >= 2, kWait);
        QCOMPARE(ids(positions.last().at(0).toJsonArray()), ids(trading()->positionsOf(m_api2)));
        // The two credentials hold different positions, so the comparison above can tell them
        // apart.
        QVERIFY(ids(trading()->positionsOf(m_api2)) != ids(trading()->positionsOf(m_api1)));

        // The same credential again: only the positions subscription moves, no new "auth".
        m_sent.clear();
        const int auths = trading()->authMessagesReceived();
        ws()->connectAndAuth(m_key2, m_api2);
        // Waits for the first message, then allows 100 ms more for an "auth" to arrive if one were
        // sent.
        QTRY_VERIFY_WITH_TIMEOUT(!m_sent.isEmpty(), kWait);
        QTest::qWait(100);
        QCOMPARE(trading()->authMessagesReceived(), auths);
        // The first message is the positions subscription, with no "auth" before it.
        QCOMPARE(typeOf(m_sent.first()), QStringLiteral("subscribe:positions"));
    }

    void silentServerIsDetectedAndLeft()
    {
        QVERIFY(authenticate());
        test::MessageRecorder rec;
        QSignalSpy changed(ws(), &WSService::changed);
        // The backend stops answering, so a pong is missed: a ping after 200 ms plus the 500 ms
        // pong timeout ends the connection.
        trading()->setSilent(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 心跳超时"), kWait);
        QVERIFY(rec.contains("[ws] 连接断开"));
        // The drop is announced through "changed".
        QVERIFY(!changed.isEmpty());
        // With the fault cleared, reconnection happens by itself and authenticates again.
        trading()->clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
    }

    void oversizedMessageIsRefusedAndTheChannelRecovers()
    {
        QVERIFY(authenticate());
        test::MessageRecorder rec;
        QSignalSpy tickers(ws(), &WSService::tickersPushed);
        // 1024 bytes over the cap, so it is refused by size rather than by parsing.
        trading()->sendOversizedFrame(WSService::kMaxIncomingMessageBytes + 1024);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 消息过大"), kWait);
        // Exactly two "auth" messages: the channel was restarted once and authenticated again.
        QTRY_VERIFY_WITH_TIMEOUT(trading()->authMessagesReceived() == 2 && ws()->isAuthenticated(), kWait);
        // No ticker push may carry the oversized frame's content: each has fewer than 1000 rows
        // and no "pad" key in its first row.
        for (const auto& call : tickers)
            QVERIFY(call.at(0).toJsonArray().size() < 1000 && !call.at(0).toJsonArray().at(0).toObject().contains("pad"));
    }

    void signingFailureSendsNoAuthAndLogsNoSignedObject_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Two failing replies: an HTTP 500, and a 200 whose body holds an "error" key, null here,
        // beside a signed object. The key's presence alone counts as failure.
        QTest::newRow("gateway refuses") << 500 << QByteArray(R"({"error":"sign failed"})");
        QTest::newRow("error key beside a signed object")
            << 200 << QByteArray(R"({"error":null,"signed":{"sig":"SIGNEDSECRETc0ffee"}})");
    }
    void signingFailureSendsNoAuthAndLogsNoSignedObject()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        test::MessageRecorder rec;
        m_env->sandbox().server().setFailure("/azelapi/velmar/sign", status, body);
        ws()->connectAndAuth(m_key1, m_api1);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 签名失败: "), kWait);
        QVERIFY(!ws()->isAuthenticated());
        // No "auth" is ever sent without a signature.
        QCOMPARE(trading()->authMessagesReceived(), 0);
        QVERIFY(linesWith(rec, "SIGNEDSECRET").isEmpty());
        // Connected and never authenticated, the channel would receive nothing
        // for good: it starts over by itself and signs again.
        const int signs = m_env->sandbox().server().requestCount("/azelapi/velmar/sign");
        QTRY_VERIFY_WITH_TIMEOUT(m_env->sandbox().server().requestCount("/azelapi/velmar/sign") > signs, kWait);
        QCOMPARE(trading()->authMessagesReceived(), 0);

        // Once the gateway signs again, it authenticates with no call of ours.
        m_env->sandbox().server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
        QVERIFY(linesWith(rec, "SIGNEDSECRET").isEmpty());
    }

    // A refused "auth" (at once, or a revocation later) starts the connection
    // over with growing delays; subscriptions wait for the authentication that
    // follows.
    void refusedAuthenticationStartsOverAndSubscriptionsWait()
    {
        test::MessageRecorder rec;
        // The backend refuses every "auth" until its faults are cleared.
        trading()->setRefuseAuth(true);
        ws()->subscribeDetail("BTCUSDT");
        ws()->connectAndAuth(m_key1, m_api1);
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 认证失败: auth refused"), kWait);
        QVERIFY(!ws()->isAuthenticated());
        // Tried again by itself, on new connections, ever more slowly.
        QTRY_VERIFY_WITH_TIMEOUT(trading()->authMessagesReceived() >= 3, kWait);
        // Refusals count as failed attempts, so the delays grow between them.
        QVERIFY(ws()->reconnectAttempts() >= 2);
        // Every message the backend received was "auth": no subscription is sent before
        // authentication.
        for (const auto& m : m_sent)
            QCOMPARE(m.value("type").toString(), QStringLiteral("auth"));
        trading()->clearFaults();
        // Once authentication succeeds, the pending detail subscription is sent.
        QTRY_VERIFY_WITH_TIMEOUT(trading()->detailSubscriptions().contains("BTCUSDT"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(ws()->channel()->status(), WSChannel::Status::Authenticated, kWait);

        // Refused later on the same connection: no longer live, and it starts over.
        const int auths = trading()->authMessagesReceived();
        // A refusal on a connection that is already authenticated takes it out of the live state
        // and starts a new connection.
        trading()->sendRawFrame(R"({"type":"auth_result","ok":false,"msg":"revoked"})");
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 认证失败: revoked"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(trading()->authMessagesReceived() > auths && ws()->isAuthenticated(), kWait);
    }

    // Tickers that come before the connection has authenticated carry no
    // credential's stars: they are nobody's. After it, they are the credential's.
    void tickersBeforeAuthenticationAreNobodys()
    {
        // A one-hour push interval means only the hand-made frames arrive during this test.
        trading()->setPushIntervalMs(3600 * 1000);
        // A 3 s delay on signing keeps the connection open but unauthenticated long enough to push
        // a frame into it.
        m_env->sandbox().server().setDelay("/azelapi/velmar/sign", 3000);
        QSignalSpy tickers(ws(), &WSService::tickersPushed);
        ws()->connectAndAuth(m_key1, m_api1);
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isConnected(), kWait);
        QVERIFY(!ws()->isAuthenticated());
        trading()->sendRawFrame(R"({"type":"push","channel":"tickers","data":[{"symbol":"MARK"}]})");
        QTRY_COMPARE_WITH_TIMEOUT(tickers.size(), 1, kWait);
        QVERIFY(!ws()->isAuthenticated());
        // The second signal argument is the key id the tickers belong to; it is empty before
        // authentication.
        QCOMPARE(tickers.takeFirst().at(1).toString(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(ws()->isAuthenticated(), kWait);
        tickers.clear();
        trading()->sendRawFrame(R"({"type":"push","channel":"tickers","data":[{"symbol":"MARK"}]})");
        QTRY_VERIFY_WITH_TIMEOUT(!tickers.isEmpty(), kWait);
        // After authentication the same push is attributed to m_key1.
        QCOMPARE(tickers.last().at(1).toString(), m_key1);
    }

    void comesBackAfterTheSandboxRestarts()
    {
        // A sandbox of our own, so it can be stopped and started again on the same port.
        const QString password = QStringLiteral("pw-restart-31");
        sandbox::Sandbox::Options opts;
        opts.users = {{"carol", password}};
        opts.fixedCaptcha = "R3ST";
        auto first = std::make_unique<sandbox::Sandbox>(opts);
        QVERIFY(first->start());
        // The port is kept so the restarted sandbox can be opened at the URL the context already
        // uses.
        const quint16 port = first->port();
        AppConfig config = m_env->config();
        config.serviceUrl = first->baseUrl();
        AppContext ctx(config);
        // The test requires init() to return an empty result before signing in.
        QVERIFY(ctx.api()->init().isEmpty());
        QVERIFY(signInDirect(ctx.api(), "carol", password, "R3ST"));
        const QString apiKey = QStringLiteral("AKCAROL0c4e2f9a");
        const QString keyId = first->gateway().addCredential("carol", "c", apiKey, "carol-secret");
        first->trading()->setPushIntervalMs(50);

        WSService* channel = ctx.ws();
        tune(channel);
        // A 100 ms unit makes the attempts while the sandbox is down slower than tune()'s 20 ms,
        // while three of them still fit in kWait.
        channel->setBackoffUnitMs(100);
        channel->subscribeDetail("ETHUSDT");
        int records = 0;
        connect(channel->detailStream("ETHUSDT"), &DetailStream::record, this, [&] { ++records; });
        channel->connectAndAuth(keyId, apiKey);
        QTRY_VERIFY_WITH_TIMEOUT(records > 0, kWait);

        test::MessageRecorder rec;
        // Destroying the sandbox stops it, and every channel attempt fails until the second one is
        // up.
        first.reset();
        QTRY_VERIFY_WITH_TIMEOUT(rec.contains("(第 3 次)"), kWait);  // attempts fail while it is down

        // Same options and the same port, so the service reconnects to the address it already
        // knows.
        opts.port = port;
        auto second = std::make_unique<sandbox::Sandbox>(opts);
        // The new process refuses the channel until the user's session is back.
        second->server().setFailure("/velmar/ws", 503, R"({"error":"starting"})");
        QVERIFY(second->start());
        second->trading()->setPushIntervalMs(50);
        QVERIFY(signInDirect(ctx.api(), "carol", password, "R3ST"));
        // Re-registering the credential with the explicit key id keeps the id the service holds
        // valid on the new sandbox.
        QCOMPARE(second->gateway().addCredential("carol", "c", apiKey, "carol-secret", "standard", keyId), keyId);
        // With the session and credential back, the next scheduled attempt can connect.
        second->server().clearFaults();

        const int before = records;
        QTRY_VERIFY_WITH_TIMEOUT(channel->isAuthenticated(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(records > before, kWait);
        // The detail subscription was sent again on the new sandbox, and the same stream's
        // listener receives records.
        QVERIFY(second->trading()->detailSubscriptions().contains("ETHUSDT"));
    }

    // wss:// with the same trust as HTTP: the configured CA is accepted, an
    // unknown one is refused and never "fixed" by ignoring the error.
    void channelOverTlsTrustsOnlyTheConfiguredCa()
    {
        if (QStandardPaths::findExecutable("openssl").isEmpty())
            QSKIP("openssl command not available");
        QTemporaryDir certs;
        QVERIFY(makeCertificates(certs.path()));
        QList<test::TestUser> users;
        // The default options, with the users they create written to `users`; only the TLS files
        // are added.
        auto opts = test::TestEnv::defaultOptions(&users);
        opts.tlsCertFile = certs.filePath("server.pem");
        opts.tlsKeyFile = certs.filePath("server.key");
        test::TestEnv env(opts);
        QVERIFY(env.ok());
        const QString keyId = env.sandbox().gateway().addCredential("alice", "tls", m_api1, "tls-secret");

        // Untrusted first: without the CA file the handshake must fail; with it the channel
        // authenticates.
        for (const bool trusted : {false, true}) {
            AppConfig cfg = env.config();
            if (trusted)
                cfg.extraCaFiles = {certs.filePath("ca.pem")};
            AppContext ctx(cfg);
            QVERIFY(ctx.api()->init().isEmpty());
            test::MessageRecorder rec;
            // Only the trusted context signs in; the untrusted one is checked only on its channel
            // attempt.
            if (trusted)
                QVERIFY(signInDirect(ctx.api(), "alice", env.alice().password, test::TestEnv::kCaptcha));
            tune(ctx.ws());
            // The channel URL uses wss because this sandbox serves TLS.
            QCOMPARE(ctx.ws()->wsUrl().scheme(), QStringLiteral("wss"));
            ctx.ws()->connectAndAuth(keyId, m_api1);
            if (trusted) {
                QTRY_VERIFY_WITH_TIMEOUT(ctx.ws()->isAuthenticated(), kWait);
            } else {
                // The certificate error is treated as a failed attempt and schedules a reconnect;
                // it is never ignored, so no "connected" line appears.
                QTRY_VERIFY_WITH_TIMEOUT(rec.contains("[ws] 1s 后重连 (第 1 次)"), kWait);
                QVERIFY(!ctx.ws()->isConnected());
                QVERIFY(!rec.contains("[ws] 已连接"));
            }
        }
    }
};

// QTEST_GUILESS_MAIN runs the test class without a GUI application.
QTEST_GUILESS_MAIN(WSServiceTest)
#include "ws_service_test.moc"
