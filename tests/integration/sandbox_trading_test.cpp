// The stand-in trading backend: reply shapes of the signed operations, the apiKey
// rule, positions and history, the simulated market, and the push channel over a
// real WebSocket.

#include "sandbox/sandbox.h"
#include "sandbox/trading_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>

using sandbox::Market;
using sandbox::Reply;
using sandbox::SignedPayload;
using sandbox::TradingBackend;

namespace {

struct Cred {
    QString userId, keyId, apiKey;
};
const Cred kAlice1{QStringLiteral("u-alice"), QStringLiteral("k1"), QStringLiteral("ALICEKEY1")};
const Cred kAlice2{QStringLiteral("u-alice"), QStringLiteral("k2"), QStringLiteral("ALICEKEY2")};
const Cred kBob{QStringLiteral("u-bob"), QStringLiteral("k3"), QStringLiteral("BOBKEY")};

// Stands in for the gateway: a "signed" object is valid when it carries sig "ok".
std::optional<SignedPayload> fakeVerify(const QJsonValue& v, QByteArrayView)
{
    const QJsonObject o = v.toObject();
    if (o.value(QStringLiteral("sig")).toString() != u"ok")
        return std::nullopt;
    return SignedPayload{o.value(QStringLiteral("userId")).toString(), o.value(QStringLiteral("keyId")).toString(),
                         o.value(QStringLiteral("apiKey")).toString(), o.value(QStringLiteral("data")).toObject()};
}

QJsonObject signedFor(const Cred& c, const QJsonObject& data, bool valid = true)
{
    return QJsonObject{{QStringLiteral("userId"), c.userId}, {QStringLiteral("keyId"), c.keyId},
                       {QStringLiteral("apiKey"), c.apiKey}, {QStringLiteral("data"), data},
                       {QStringLiteral("sig"), valid ? QStringLiteral("ok") : QStringLiteral("forged")}};
}

SignedPayload payload(const Cred& c, const QJsonObject& data)
{
    return SignedPayload{c.userId, c.keyId, c.apiKey, data};
}

QJsonObject body(const Reply& r)
{
    return QJsonDocument::fromJson(r.body).object();
}

bool isSuccess(const QJsonObject& o)
{
    return o.value(QStringLiteral("code")).isDouble() && o.value(QStringLiteral("code")).toInt() == 200;
}

bool isRefusal(const QJsonObject& o)
{
    return o.value(QStringLiteral("code")).isDouble() && o.value(QStringLiteral("code")).toInt() != 200
        && !o.value(QStringLiteral("msg")).toString().isEmpty();
}

QStringList missingKeys(const QJsonObject& o, const QStringList& keys)
{
    QStringList missing;
    for (const QString& k : keys)
        if (!o.contains(k))
            missing << k;
    return missing;
}

const QStringList kBarKeys{"ts", "close", "oiQty", "cvdCum", "fundingRate", "liqShortVal", "liqLongVal", "di1h"};

// A client end of the push channel that records what it receives.
class ChannelClient : public QObject {
public:
    explicit ChannelClient(const QUrl& url)
    {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& t) {
            raw << t;
            messages << QJsonDocument::fromJson(t.toUtf8()).object();
        });
        ws.open(url);
    }
    bool waitConnected() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 5000); }
    void send(const QJsonObject& o) { ws.sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact))); }

    // Index of the first message from `from` on matching type/channel (and symbol), or -1 after a wait.
    int waitFor(const QString& type, const QString& channel = {}, int from = 0, const QString& symbol = {})
    {
        int found = -1;
        (void)QTest::qWaitFor([&] {
            for (int i = from; i < messages.size(); ++i) {
                const QJsonObject& m = messages[i];
                if (m.value("type").toString() == type && (channel.isEmpty() || m.value("channel").toString() == channel)
                    && (symbol.isEmpty() || m.value("symbol").toString() == symbol)) {
                    found = i;
                    return true;
                }
            }
            return false;
        }, 5000);
        return found;
    }
    bool authenticate(const Cred& c)
    {
        const int from = messages.size();
        send({{"type", "auth"}, {"signed", signedFor(c, {{"keyId", c.keyId}})}});
        const int i = waitFor("auth_result", {}, from);
        return i >= 0 && messages[i].value("ok").toBool();
    }

    QWebSocket ws;
    QList<QJsonObject> messages;
    QStringList raw;
};

} // namespace

class SandboxTradingTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TradingBackend> backend;
    std::unique_ptr<QTcpServer> tcpServer;
    std::unique_ptr<QWebSocketServer> wsServer;
    QList<QPointer<QTcpSocket>> upgrading;

    QJsonObject call(const QString& op, const Cred& c, const QJsonObject& data)
    {
        return body(backend->handle(op, payload(c, data)));
    }
    std::unique_ptr<ChannelClient> connectClient()
    {
        auto client = std::make_unique<ChannelClient>(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/velmar/ws").arg(tcpServer->serverPort())));
        if (!client->waitConnected())
            return nullptr;
        if (!QTest::qWaitFor([this] { return backend->connectedCount() > 0; }, 2000))
            return nullptr;
        return client;
    }

private Q_SLOTS:
    void init()
    {
        // Speed 0: the market stands still unless a test advances it.
        backend = std::make_unique<TradingBackend>(&fakeVerify, 0.0, quint64(42));
        // Upgrades go through a plain TCP server, as in the sandbox, so the backend gets the raw socket.
        tcpServer = std::make_unique<QTcpServer>();
        wsServer = std::make_unique<QWebSocketServer>(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        QVERIFY(tcpServer->listen(QHostAddress::LocalHost, 0));
        connect(tcpServer.get(), &QTcpServer::newConnection, wsServer.get(), [this] {
            while (QTcpSocket* tcp = tcpServer->nextPendingConnection()) {
                upgrading << tcp;
                wsServer->handleConnection(tcp);
            }
        });
        connect(wsServer.get(), &QWebSocketServer::newConnection, backend.get(), [this] {
            while (QWebSocket* ws = wsServer->nextPendingConnection()) {
                QTcpSocket* tcp = nullptr;
                for (QTcpSocket* t : std::as_const(upgrading))
                    if (t && t->peerPort() == ws->peerPort())
                        tcp = t;
                backend->acceptSocket(ws, tcp);
            }
        });
    }
    void cleanup()
    {
        wsServer.reset();
        tcpServer.reset();
        backend.reset();
        upgrading.clear();
    }

    void operationShapes_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<bool>("list");
        QTest::addColumn<QStringList>("keys");  // of the object, or of the list's first element

        const QString key = kAlice1.apiKey;
        QTest::newRow("tickers") << "/v1/tickers" << QJsonObject{} << true
                                 << QStringList{"symbol", "changePct", "lastPrice", "quoteVol", "active", "favorited",
                                                "fiveMinLiqPct", "oneMinLiqPct", "oneMinPumpPct", "liqPhase",
                                                "liqBarsWaited", "liqMaxBars"};
        QTest::newRow("positions") << "/v1/positions" << QJsonObject{{"apiKey", key}} << true
                                   << QStringList{"symbol", "side", "unRealizedProfit", "pnlPct", "qty", "entryPrice",
                                                  "markPrice", "entryTime", "strategyName", "source", "idStr", "id"};
        QTest::newRow("detail") << "/v1/symbol/detail" << QJsonObject{{"symbol", "BTCUSDT"}} << false
                                << QStringList{"favorited", "lastPrice", "changePct", "oiQty", "fundingRate",
                                               "fundingIntervalHours", "bars5m", "bars1m", "spotFlow", "liqPulseData",
                                               "liqFadeData"};
        QTest::newRow("stats") << "/v1/stats" << QJsonObject{{"apiKey", key}} << false
                               << QStringList{"totalPnl", "totalTrades", "winRate"};
        QTest::newRow("history") << "/v1/history" << QJsonObject{{"apiKey", key}, {"limit", 20}, {"cursor", ""}} << true
                                 << QStringList{"symbol", "side", "pnlUSDT", "pnlPct", "qty", "entryPrice", "closePrice",
                                                "entryTime", "closeTime", "source", "strategyName", "openReason",
                                                "closeReason"};
        QTest::newRow("settings") << "/v1/settings" << QJsonObject{} << false << QStringList{"topN", "minTurnover"};
        QTest::newRow("config") << "/v1/config/get" << QJsonObject{{"apiKey", key}} << false
                                << QStringList{"leverage", "orderAmount", "stopLoss", "takeProfitTrigger",
                                               "trailingCallback", "takeProfitPct", "liqFade", "liqPulse"};
    }
    void operationShapes()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, data);
        QFETCH(bool, list);
        QFETCH(QStringList, keys);

        const Reply r = backend->handle(op, payload(kAlice1, data));
        QCOMPARE(r.status, 200);
        const QJsonObject o = body(r);
        QVERIFY2(isSuccess(o), r.body.constData());
        const QJsonValue d = o.value("data");
        QCOMPARE(d.isArray(), list);
        QJsonObject sample = d.toObject();
        if (list) {
            QVERIFY(!d.toArray().isEmpty());
            for (const QJsonValue& item : d.toArray())
                QVERIFY(item.isObject());
            sample = d.toArray().first().toObject();
        }
        QCOMPARE(missingKeys(sample, keys), QStringList{});
    }

    void detailRecord()
    {
        const QJsonObject d = call("/v1/symbol/detail", kAlice1, {{"symbol", "BTCUSDT"}}).value("data").toObject();
        const QJsonArray b5 = d.value("bars5m").toArray(), b1 = d.value("bars1m").toArray();
        QCOMPARE(b5.size(), Market::kBars5m);
        QCOMPARE(b1.size(), Market::kBars1m);
        for (const auto& [bars, step] : {std::pair{b5, 300000LL}, std::pair{b1, 60000LL}}) {
            for (int i = 0; i < bars.size(); ++i) {
                const QJsonObject row = bars[i].toObject();
                QCOMPARE(missingKeys(row, kBarKeys), QStringList{});
                QVERIFY(row.value("close").toDouble() > 0);
                QVERIFY(row.value("oiQty").toDouble() > 0);
                if (i > 0)
                    QCOMPARE(row.value("ts").toInteger() - bars[i - 1].toObject().value("ts").toInteger(), step);
            }
        }
        QCOMPARE(missingKeys(d.value("liqFadeData").toObject(),
                             {"lastLiqShort", "lastLiqLong", "lastLiqRatio", "avgLiq", "vol24h", "spikeMultiplier",
                              "minLiqRatio", "phase", "barsWaited", "maxArmedBars"}),
                 QStringList{});
        QCOMPARE(missingKeys(d.value("liqPulseData").toObject(),
                             {"fiveMinLiqPct", "oneMinLiqPct", "oneMinPumpPct", "fiveMinLiqPctCfg", "oneMinLiqPctCfg",
                              "oneMinPumpPctCfg", "lastTriggeredAt", "cooldownEndsAt"}),
                 QStringList{});
        const QJsonObject spot = d.value("spotFlow").toObject();
        QCOMPARE(spot.value("source").toString(), QStringLiteral("spot"));
        QCOMPARE(spot.value("bars1m").toArray().size(), Market::kBars1m);

        // A scaled contract and one without a spot market.
        const QJsonObject pepe = call("/v1/symbol/detail", kAlice1, {{"symbol", "1000PEPEUSDT"}}).value("data").toObject();
        QCOMPARE(pepe.value("spotFlow").toObject().value("priceScale").toDouble(), 1000.0);
        const QJsonObject none = call("/v1/symbol/detail", kAlice1, {{"symbol", "MYROUSDT"}}).value("data").toObject();
        QCOMPARE(none.value("spotFlow").toObject().value("source").toString(), QStringLiteral("none"));
        QVERIFY(!none.value("spotFlow").toObject().value("reason").toString().isEmpty());

        QVERIFY(isRefusal(call("/v1/symbol/detail", kAlice1, {{"symbol", "NOPEUSDT"}})));
    }

    void wrongApiKeyRefused_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("extra");
        QTest::newRow("positions") << "/v1/positions" << QJsonObject{};
        QTest::newRow("open_long") << "/v1/open_long" << QJsonObject{{"symbol", "ETHUSDT"}};
        QTest::newRow("open_short") << "/v1/open_short" << QJsonObject{{"symbol", "ETHUSDT"}};
        QTest::newRow("close_position") << "/v1/close_position" << QJsonObject{{"orderId", "1"}, {"symbol", "BTCUSDT"}};
        QTest::newRow("stats") << "/v1/stats" << QJsonObject{};
        QTest::newRow("history") << "/v1/history" << QJsonObject{{"limit", 20}, {"cursor", ""}};
        QTest::newRow("config/get") << "/v1/config/get" << QJsonObject{};
        QTest::newRow("config/save") << "/v1/config/save" << QJsonObject{{"config", QJsonObject{{"leverage", 3}}}};
    }
    void wrongApiKeyRefused()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, extra);
        // Another credential's key, and no key at all.
        for (const QJsonValue& key : {QJsonValue(kBob.apiKey), QJsonValue(QJsonValue::Undefined)}) {
            QJsonObject data = extra;
            if (!key.isUndefined())
                data.insert("apiKey", key);
            const QJsonObject o = call(op, kAlice1, data);
            QVERIFY2(isRefusal(o), QJsonDocument(o).toJson());
            QCOMPARE(o.value("code").toInt(), 403);
        }
        // Nothing happened on the account.
        const QJsonObject cfg = call("/v1/config/get", kAlice1, {{"apiKey", kAlice1.apiKey}}).value("data").toObject();
        QCOMPARE(cfg.value("leverage").toInt(), 20);
        QCOMPARE(call("/v1/positions", kAlice1, {{"apiKey", kAlice1.apiKey}}).value("data").toArray().size(), 2);
    }

    void unknownOperation()
    {
        const Reply r = backend->handle("/v1/withdraw", payload(kAlice1, {}));
        QCOMPARE(r.status, 404);
        QVERIFY(isRefusal(body(r)));
    }

    void openAndCloseBecomesClosedTrade()
    {
        const QJsonObject key{{"apiKey", kAlice1.apiKey}};
        const int tradesBefore = call("/v1/stats", kAlice1, key).value("data").toObject().value("totalTrades").toInt();

        const QJsonObject opened = call("/v1/open_short", kAlice1, {{"apiKey", kAlice1.apiKey}, {"symbol", "ETHUSDT"}});
        QVERIFY(isSuccess(opened));
        const QString id = opened.value("data").toObject().value("idStr").toString();
        QVERIFY(!id.isEmpty());

        QJsonObject pos;
        for (const QJsonValue v : call("/v1/positions", kAlice1, key).value("data").toArray())
            if (v.toObject().value("idStr").toString() == id)
                pos = v.toObject();
        QCOMPARE(pos.value("symbol").toString(), QStringLiteral("ETHUSDT"));
        QCOMPARE(pos.value("side").toString(), QStringLiteral("SELL"));
        QCOMPARE(pos.value("strategyName").toString(), QStringLiteral("manual"));
        QVERIFY(pos.value("qty").toDouble() > 0);

        // The order id must match the symbol; an unknown id is refused.
        QVERIFY(isRefusal(call("/v1/close_position", kAlice1, {{"apiKey", kAlice1.apiKey}, {"orderId", id}, {"symbol", "BTCUSDT"}})));
        QVERIFY(isRefusal(call("/v1/close_position", kAlice1, {{"apiKey", kAlice1.apiKey}, {"orderId", "999"}, {"symbol", "ETHUSDT"}})));

        QVERIFY(isSuccess(call("/v1/close_position", kAlice1, {{"apiKey", kAlice1.apiKey}, {"orderId", id}, {"symbol", "ETHUSDT"}})));
        for (const QJsonValue v : call("/v1/positions", kAlice1, key).value("data").toArray())
            QVERIFY(v.toObject().value("idStr").toString() != id);
        // Closing twice is refused.
        QVERIFY(isRefusal(call("/v1/close_position", kAlice1, {{"apiKey", kAlice1.apiKey}, {"orderId", id}, {"symbol", "ETHUSDT"}})));

        const QJsonObject newest = call("/v1/history", kAlice1, {{"apiKey", kAlice1.apiKey}, {"limit", 20}, {"cursor", ""}})
                                       .value("data").toArray().first().toObject();
        QCOMPARE(newest.value("orderId").toString(), id);
        QCOMPARE(newest.value("openReason").toString(), QStringLiteral("manual_click"));
        QCOMPARE(newest.value("closeReason").toString(), QStringLiteral("manual_close"));
        QCOMPARE(newest.value("side").toString(), QStringLiteral("SELL"));
        QCOMPARE(call("/v1/stats", kAlice1, key).value("data").toObject().value("totalTrades").toInt(), tradesBefore + 1);

        QVERIFY(isRefusal(call("/v1/open_long", kAlice1, {{"apiKey", kAlice1.apiKey}, {"symbol", "NOPEUSDT"}})));
    }

    void historyPaging()
    {
        QSet<QString> seen;
        QString cursor;
        qint64 lastClose = std::numeric_limits<qint64>::max();
        int pages = 0;
        do {
            const QJsonObject o = call("/v1/history", kAlice1, {{"apiKey", kAlice1.apiKey}, {"limit", 20}, {"cursor", cursor}});
            QVERIFY(isSuccess(o));
            const QJsonArray page = o.value("data").toArray();
            QVERIFY(page.size() <= 20);
            for (const QJsonValue v : page) {
                const QJsonObject t = v.toObject();
                QVERIFY2(!seen.contains(t.value("id").toString()), "duplicate across pages");
                seen.insert(t.value("id").toString());
                QVERIFY(t.value("closeTime").toInteger() <= lastClose);  // newest first
                lastClose = t.value("closeTime").toInteger();
            }
            cursor = o.value("nextCursor").toString();
            QVERIFY(o.contains("nextCursor") ? page.size() == 20 : true);
            QVERIFY(++pages < 20);
        } while (!cursor.isEmpty());
        QVERIFY(pages >= 2);

        const QJsonObject stats = call("/v1/stats", kAlice1, {{"apiKey", kAlice1.apiKey}}).value("data").toObject();
        QCOMPARE(stats.value("totalTrades").toInt(), seen.size());
        const double winRate = stats.value("winRate").toDouble();
        QVERIFY(winRate > 0 && winRate < 100);  // a percentage, not a fraction

        QVERIFY(isRefusal(call("/v1/history", kAlice1, {{"apiKey", kAlice1.apiKey}, {"limit", 20}, {"cursor", "abc"}})));
    }

    void favoritesPerCredential()
    {
        auto detailFav = [this](const Cred& c) {
            return call("/v1/symbol/detail", c, {{"symbol", "SOLUSDT"}}).value("data").toObject().value("favorited").toBool();
        };
        QVERIFY(!detailFav(kAlice1));
        QVERIFY(isSuccess(call("/v1/favorites/add", kAlice1, {{"symbol", "SOLUSDT"}})));
        QVERIFY(detailFav(kAlice1));
        QVERIFY(!detailFav(kAlice2));  // favourites belong to the credential

        bool listed = false;
        for (const QJsonValue v : call("/v1/tickers", kAlice1, {}).value("data").toArray())
            if (v.toObject().value("symbol").toString() == u"SOLUSDT")
                listed = v.toObject().value("favorited").toBool();
        QVERIFY(listed);

        QVERIFY(isRefusal(call("/v1/favorites/add", kAlice1, {{"symbol", "SOLUSDT"}})));   // duplicate
        QVERIFY(isRefusal(call("/v1/favorites/add", kAlice1, {{"symbol", "NOPEUSDT"}})));  // unknown
        QVERIFY(isSuccess(call("/v1/favorites/remove", kAlice1, {{"symbol", "SOLUSDT"}})));
        QVERIFY(!detailFav(kAlice1));
    }

    void settingsAndConfigAreKept()
    {
        const QJsonObject settings{{"topN", 5}, {"minTurnover", 200000000.0}};
        QVERIFY(isSuccess(call("/v1/settings/save", kAlice1, settings)));
        QCOMPARE(call("/v1/settings", kBob, {}).value("data").toObject(), settings);  // global
        // The board follows the settings: at most 5 plus the credential's favourites.
        const QJsonArray board = call("/v1/tickers", kBob, {}).value("data").toArray();
        int unfavoured = 0;
        for (const QJsonValue v : board)
            if (!v.toObject().value("favorited").toBool()) {
                ++unfavoured;
                QVERIFY(v.toObject().value("quoteVol").toDouble() >= 200000000.0);
            }
        QVERIFY(unfavoured <= 5);

        const QJsonObject cfg{{"leverage", 5}, {"orderAmount", 250.0}, {"liqFade", QJsonObject{{"enabled", false}}}};
        QVERIFY(isSuccess(call("/v1/config/save", kAlice1, {{"apiKey", kAlice1.apiKey}, {"config", cfg}})));
        QCOMPARE(call("/v1/config/get", kAlice1, {{"apiKey", kAlice1.apiKey}}).value("data").toObject(), cfg);
        QCOMPARE(call("/v1/config/get", kAlice2, {{"apiKey", kAlice2.apiKey}}).value("data").toObject().value("leverage").toInt(), 20);
        QVERIFY(isRefusal(call("/v1/config/save", kAlice1, {{"apiKey", kAlice1.apiKey}, {"config", "x"}})));

        // Manual orders use the saved configuration.
        const QJsonObject pos = call("/v1/open_long", kAlice1, {{"apiKey", kAlice1.apiKey}, {"symbol", "BTCUSDT"}})
                                    .value("data").toObject();
        QCOMPARE(pos.value("leverage").toInt(), 5);
        const double notional = pos.value("qty").toDouble() * pos.value("entryPrice").toDouble();
        QVERIFY(qAbs(notional - 1250.0) < 100.0);

        // Integers beyond an int (the form accepts up to 2^53) are bounded, not overflowed.
        QVERIFY(isSuccess(call("/v1/settings/save", kAlice1, {{"topN", 9007199254740992.0}, {"minTurnover", 0}})));
        QVERIFY(call("/v1/tickers", kBob, {}).value("data").toArray().size() <= 500);
        const QJsonObject huge{{"leverage", 9007199254740992.0}, {"orderAmount", 250.0}};
        QVERIFY(isSuccess(call("/v1/config/save", kAlice1, {{"apiKey", kAlice1.apiKey}, {"config", huge}})));
        QVERIFY(isRefusal(call("/v1/open_long", kAlice1, {{"apiKey", kAlice1.apiKey}, {"symbol", "BTCUSDT"}})));
    }

    void marketMovesAndIsDeterministic()
    {
        const qint64 start = 1'700'000'000'000;
        Market a(7, 0, start), b(7, 0, start);
        QCOMPARE(a.detail("SOLUSDT", false), b.detail("SOLUSDT", false));

        const double before = a.lastPrice("SOLUSDT");
        const qint64 lastTs = a.detail("SOLUSDT", false).value("bars1m").toArray().last().toObject().value("ts").toInteger();
        a.advance(10 * 60'000);
        QVERIFY(a.lastPrice("SOLUSDT") != before);
        const QJsonArray bars = a.detail("SOLUSDT", false).value("bars1m").toArray();
        QCOMPARE(bars.size(), Market::kBars1m);
        QCOMPARE(bars.last().toObject().value("ts").toInteger(), lastTs + 10 * 60'000);
    }

    void strategiesArmAndOpenShorts()
    {
        // The account must be known before the strategy fires.
        QCOMPARE(backend->positionsOf(kAlice1.apiKey).size(), 0);
        QVERIFY(isSuccess(call("/v1/positions", kAlice1, {{"apiKey", kAlice1.apiKey}})));

        Market& m = backend->market();
        m.forceLiqFade("ETHUSDT", "armed", 3);
        QJsonObject eth;
        for (const QJsonValue v : call("/v1/tickers", kAlice1, {}).value("data").toArray())
            if (v.toObject().value("symbol").toString() == u"ETHUSDT")
                eth = v.toObject();
        QCOMPARE(eth.value("liqPhase").toString(), QStringLiteral("armed"));
        QCOMPARE(eth.value("liqBarsWaited").toInt(), 3);
        QCOMPARE(eth.value("liqMaxBars").toInt(), 30);

        // A squeeze on SOL: heavy short liquidations and a fast pump fire LiqPulse.
        QSignalSpy fired(&m, &Market::strategyTriggered);
        m.forceBurst("SOLUSDT", +1, 3.0, 8.0, 120);
        m.advance(90'000);
        // ETH, armed above, may confirm its LiqFade in the same stretch of bars
        // (the market starts from the wall clock): which fires first varies.
        QStringList pulses;
        for (const QList<QVariant>& args : std::as_const(fired))
            if (args.at(0).toString() == u"LiqPulse")
                pulses << args.at(1).toString();
        QVERIFY2(pulses.contains(QStringLiteral("SOLUSDT")), qPrintable(pulses.join(u',')));

        const QJsonObject pulse = call("/v1/symbol/detail", kAlice1, {{"symbol", "SOLUSDT"}})
                                      .value("data").toObject().value("liqPulseData").toObject();
        QVERIFY(pulse.value("lastTriggeredAt").toInteger() > 0);
        QVERIFY(pulse.value("cooldownEndsAt").toInteger() > pulse.value("lastTriggeredAt").toInteger());

        // The short is open, or already closed by its stop if the squeeze ran on.
        QJsonArray records = backend->positionsOf(kAlice1.apiKey);
        for (const QJsonValue v : call("/v1/history", kAlice1, {{"apiKey", kAlice1.apiKey}, {"limit", 5}, {"cursor", ""}})
                                      .value("data").toArray())
            records.append(v);
        bool opened = false;
        for (const QJsonValue v : records) {
            const QJsonObject p = v.toObject();
            if (p.value("symbol").toString() == u"SOLUSDT" && p.value("strategyName").toString() == u"LiqPulse") {
                opened = true;
                QCOMPARE(p.value("side").toString(), QStringLiteral("SELL"));
                QCOMPARE(p.value("source").toString(), QStringLiteral("strategy"));
                QCOMPARE(p.value("openReason").toString(), QStringLiteral("liqpulse_trigger"));
            }
        }
        QVERIFY(opened);
    }

    // --- push channel ---

    void channelAuthenticatesAndPushes()
    {
        auto c = connectClient();
        QVERIFY(c);
        c->send({{"type", "subscribe"}, {"channel", "detail"}, {"symbol", "BTCUSDT"}});
        QVERIFY(c->waitFor("error") >= 0);  // nothing before authentication
        QCOMPARE(backend->detailSubscriptions(), QStringList{});

        c->send({{"type", "auth"}, {"signed", signedFor(kAlice1, {{"keyId", kAlice1.keyId}}, false)}});
        int i = c->waitFor("auth_result");
        QVERIFY(i >= 0);
        QCOMPARE(c->messages[i].value("ok").toBool(true), false);
        QCOMPARE(backend->authenticatedCount(), 0);

        const int from = c->messages.size();
        QVERIFY(c->authenticate(kAlice1));
        i = c->waitFor("auth_result", {}, from);
        QCOMPARE(c->messages[i].value("keyId").toString(), kAlice1.keyId);
        QCOMPARE(backend->authenticatedCount(), 1);

        i = c->waitFor("push", "tickers", from);
        QVERIFY(i >= 0);
        QVERIFY(!c->messages[i].value("data").toArray().isEmpty());

        c->send({{"type", "subscribe"}, {"channel", "positions"}, {"apiKey", kAlice1.apiKey}});
        i = c->waitFor("push", "positions", from);
        QVERIFY(i >= 0);
        QCOMPARE(c->messages[i].value("data").toArray(), backend->positionsOf(kAlice1.apiKey));

        c->send({{"type", "subscribe"}, {"channel", "detail"}, {"symbol", "BTCUSDT"}});
        i = c->waitFor("push", "detail", from, "BTCUSDT");
        QVERIFY(i >= 0);
        QCOMPARE(c->messages[i].value("data").toObject().value("bars5m").toArray().size(), Market::kBars5m);
        QCOMPARE(backend->detailSubscriptions(), QStringList{"BTCUSDT"});

        // After the unsubscription, timer pushes carry tickers and positions but no detail.
        c->send({{"type", "unsubscribe"}, {"channel", "detail"}, {"symbol", "BTCUSDT"}});
        QTRY_COMPARE(backend->detailSubscriptions(), QStringList{});
        backend->sendRawFrame(R"({"type":"marker"})");
        const int marker = c->waitFor("marker");
        QVERIFY(marker >= 0);
        backend->pushNow();
        backend->sendRawFrame(R"({"type":"marker2"})");
        const int end = c->waitFor("marker2", {}, marker + 1);
        QVERIFY(end >= 0);
        QStringList channels;
        for (int k = marker + 1; k < end; ++k)
            channels << c->messages[k].value("channel").toString();
        QCOMPARE(channels, (QStringList{"tickers", "positions"}));
    }

    void channelRefusalsAndBounds()
    {
        auto c = connectClient();
        QVERIFY(c);
        backend->setRefuseAuth(true);
        c->send({{"type", "auth"}, {"signed", signedFor(kAlice1, {{"keyId", kAlice1.keyId}})}});
        int i = c->waitFor("auth_result");
        QVERIFY(i >= 0);
        QCOMPARE(c->messages[i].value("ok").toBool(true), false);
        QVERIFY(!c->messages[i].value("msg").toString().isEmpty());
        backend->setRefuseAuth(false);

        // A signed object made for another payload is no channel authentication.
        int from = c->messages.size();
        c->send({{"type", "auth"}, {"signed", signedFor(kAlice1, {{"symbol", "BTCUSDT"}})}});
        i = c->waitFor("auth_result", {}, from);
        QCOMPARE(c->messages[i].value("ok").toBool(true), false);

        // Garbage from the client is answered with an error; the channel stays usable.
        from = c->messages.size();
        c->ws.sendTextMessage("not json");
        QVERIFY(c->waitFor("error", {}, from) >= 0);
        QVERIFY(c->authenticate(kAlice1));

        // Following another credential of the same user is allowed once it is known; another user's is not.
        call("/v1/positions", kAlice2, {{"apiKey", kAlice2.apiKey}});
        call("/v1/positions", kBob, {{"apiKey", kBob.apiKey}});
        from = c->messages.size();
        c->send({{"type", "subscribe"}, {"channel", "positions"}, {"apiKey", kBob.apiKey}});
        QVERIFY(c->waitFor("error", {}, from) >= 0);
        QCOMPARE(backend->positionSubscriptions(), QStringList{});
        c->send({{"type", "subscribe"}, {"channel", "positions"}, {"apiKey", kAlice2.apiKey}});
        i = c->waitFor("push", "positions", from);
        QVERIFY(i >= 0);
        QCOMPARE(c->messages[i].value("data").toArray(), backend->positionsOf(kAlice2.apiKey));

        // An oversized message closes the connection.
        QSignalSpy closed(&c->ws, &QWebSocket::disconnected);
        c->ws.sendTextMessage(QString(TradingBackend::kMaxIncomingMessageBytes + 10, QLatin1Char('x')));
        QVERIFY(closed.wait(5000));
        QTRY_COMPARE(backend->connectedCount(), 0);
    }

    void channelFaultSwitches()
    {
        auto c = connectClient();
        QVERIFY(c);
        QVERIFY(c->authenticate(kAlice1));

        int from = c->raw.size();
        backend->sendNonJsonFrame();
        backend->sendWrongTypedFrames();
        backend->sendOversizedFrame(256 * 1024);
        QTRY_VERIFY(c->raw.size() >= from + 12);
        QJsonParseError err{};
        QJsonDocument::fromJson(c->raw[from].toUtf8(), &err);
        QVERIFY(err.error != QJsonParseError::NoError);
        QVERIFY(c->messages[from + 1].value("data").isDouble());
        QVERIFY(c->raw.last().size() >= 256 * 1024);
        QVERIFY(QJsonDocument::fromJson(c->raw.last().toUtf8()).isObject());

        // Silent: the socket stays open but nothing comes back, not even a pong.
        backend->setSilent(true);
        QSignalSpy pong(&c->ws, &QWebSocket::pong);
        from = c->messages.size();
        c->ws.ping();
        c->send({{"type", "subscribe"}, {"channel", "detail"}, {"symbol", "BTCUSDT"}});
        backend->pushNow();
        QTest::qWait(700);
        QCOMPARE(pong.size(), 0);
        QCOMPARE(c->messages.size(), from);
        QCOMPARE(c->ws.state(), QAbstractSocket::ConnectedState);
        backend->clearFaults();
        c->ws.ping();
        QVERIFY(pong.wait(3000));

        QSignalSpy closed(&c->ws, &QWebSocket::disconnected);
        backend->dropAllSockets();
        QCOMPARE(backend->connectedCount(), 0);
        QVERIFY(closed.wait(5000));
    }

    // Through the sandbox's own server the backend holds the raw socket, so silence covers pongs too.
    void silenceThroughSandboxServer()
    {
        sandbox::Sandbox::Options options;
        options.users = {{QStringLiteral("alice"), QStringLiteral("pw-%1").arg(QRandomGenerator::global()->generate())}};
        sandbox::Sandbox sb(options);
        QVERIFY(sb.start());
        TradingBackend* trading = sb.trading();
        QVERIFY(trading);

        QWebSocket ws;
        QSignalSpy pong(&ws, &QWebSocket::pong);
        ws.open(QUrl(sb.webSocketBaseUrl().toString() + QStringLiteral("/velmar/ws")));
        QTRY_COMPARE(trading->connectedCount(), 1);
        ws.ping();
        QVERIFY(pong.wait(3000));

        trading->setSilent(true);
        ws.ping();
        QTest::qWait(700);
        QCOMPARE(pong.size(), 1);
        QCOMPARE(ws.state(), QAbstractSocket::ConnectedState);
        trading->clearFaults();
        QTRY_COMPARE(pong.size(), 2);  // the held ping is answered once reading resumes

        QSignalSpy closed(&ws, &QWebSocket::disconnected);
        trading->dropAllSockets();
        QVERIFY(closed.wait(5000));
    }
};

QTEST_GUILESS_MAIN(SandboxTradingTest)
#include "sandbox_trading_test.moc"
