// The stand-in research backend: a simulated day of the BTC research market
// (every stress level, positioning state and signal kind occurs; history deep
// enough for the daily volatility; a wide gamma wall; liquidation bursts and
// quiet minutes), the operations' payload rules and the warm-up switch.

#include "sandbox/research_backend.h"
#include "sandbox/research_market.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>
#include <cmath>
#include <memory>

using sandbox::ResearchBackend;
using sandbox::ResearchMarket;
using sandbox::SignedPayload;

namespace {

std::optional<SignedPayload> acceptAll(const QJsonValue&, QByteArrayView)
{
    return SignedPayload{QStringLiteral("u1"), QStringLiteral("k1"), QStringLiteral("AK1"), {}};
}

QJsonObject call(ResearchBackend& b, const QString& op, const QJsonObject& data)
{
    const sandbox::Reply r = b.handle(op, SignedPayload{QStringLiteral("u1"), QStringLiteral("k1"), QStringLiteral("AK1"), data});
    return QJsonDocument::fromJson(r.body).object();
}

const QJsonObject kSymbol1m{{"symbol", "BTCUSDT"}, {"interval", "1m"}};

} // namespace

class SandboxResearchTest : public QObject {
    Q_OBJECT

    // Building the 48-hour history takes a moment in a debug build: one backend for the table.
    std::unique_ptr<ResearchBackend> m_backend;
    ResearchBackend& backend()
    {
        if (!m_backend)
            m_backend = std::make_unique<ResearchBackend>(&acceptAll, 0.0, 11);
        return *m_backend;
    }

private Q_SLOTS:
    // Over one simulated day, sampled every minute.
    void aSimulatedDayShowsEveryRegime()
    {
        const qint64 start = 1'765'000'000'000;
        ResearchMarket m(7, 0.0, start);
        // 36 hours of closed minutes before the start, enough for 24-hour volatility.
        QVERIFY(m.closedMinutes() >= 36 * 60);
        const QJsonArray history = m.features(2000);
        QCOMPARE(history.size(), 2000);
        QVERIFY(history.first().toObject().value("rv24h").toDouble() > 0);
        for (int i = 1; i < history.size(); ++i)
            QCOMPARE(history[i].toObject().value("ts").toDouble() - history[i - 1].toObject().value("ts").toDouble(),
                     60000.0);

        QSet<int> crossed;  // 30, 50, 70, 85 crossed upwards or downwards
        QSet<QString> states, types, directions;
        double prevStress = -1;
        int quietMinutes = 0, burstMinutes = 0, priceOutsideShown = 0;
        double minPrice = 1e18, maxPrice = 0;
        for (int minute = 0; minute < 24 * 60; ++minute) {
            m.advance(60'000);
            const QJsonObject row = m.features(2).first().toObject();  // the minute just closed
            const double stress = row.value("leverageStressScore").toDouble();
            QVERIFY(stress >= 0 && stress <= 100);
            for (int level : {30, 50, 70, 85})
                if (prevStress >= 0 && (prevStress - level) * (stress - level) < 0)
                    crossed.insert(level);
            prevStress = stress;
            states.insert(row.value("positionState").toString());
            const double price = row.value("perpClose").toDouble();
            minPrice = std::min(minPrice, price);
            maxPrice = std::max(maxPrice, price);
            QVERIFY(row.value("oi").toDouble() > 0);
            QVERIFY(std::isfinite(row.value("fundingRate").toDouble()));

            const QJsonObject liq = m.liquidationBars(2).first().toObject();
            const double liqTotal = liq.value("longLiqUsd").toDouble() + liq.value("shortLiqUsd").toDouble();
            quietMinutes += liqTotal == 0;
            burstMinutes += liqTotal > 2e6;

            for (const QJsonValue& v : m.signalList()) {
                const QJsonObject s = v.toObject();
                types.insert(s.value("signalType").toString());
                directions.insert(s.value("direction").toString());
                const double score = s.value("score").toDouble();
                QVERIFY(score >= 0 && score <= 100);
                QVERIFY(!s.value("state").toString().isEmpty());
                QVERIFY(!s.value("reasons").toArray().isEmpty());
                QVERIFY(!s.value("reasons").toArray().first().toString().isEmpty());
            }

            if (minute % 30 == 0) {
                const QJsonObject g = m.gamma();
                const QJsonArray strikes = g.value("strikes").toArray();
                QVERIFY(strikes.size() >= 30);
                QSet<double> strikeSet;
                QList<QPair<double, double>> byOi;  // total OI, strike
                for (const QJsonValue& s : strikes) {
                    const QJsonObject o = s.toObject();
                    strikeSet.insert(o.value("strike").toDouble());
                    byOi.append({o.value("callOi").toDouble() + o.value("putOi").toDouble(), o.value("strike").toDouble()});
                }
                QVERIFY(strikeSet.contains(g.value("nearestGammaWall").toDouble()));
                QVERIFY(strikeSet.contains(g.value("maxPain").toDouble()));
                // The screen shows the 20 heaviest strikes; the price is sometimes beyond them.
                std::sort(byOi.begin(), byOi.end(), [](auto a, auto b) { return a.first > b.first; });
                double lo = 1e18, hi = 0;
                for (int i = 0; i < 20; ++i) {
                    lo = std::min(lo, byOi[i].second);
                    hi = std::max(hi, byOi[i].second);
                }
                const double under = g.value("underlyingPrice").toDouble();
                priceOutsideShown += under < lo || under > hi;

                const QJsonObject vol = m.volState();
                QVERIFY(vol.value("atmIv30d").toDouble() > 0);
                QVERIFY(vol.value("rv30d").toDouble() > 0);
                QCOMPARE(vol.value("ivRvSpread30d").toDouble(),
                         std::round((vol.value("atmIv30d").toDouble() - vol.value("rv30d").toDouble()) * 1e4) / 1e4);

                const QJsonObject flow = m.flowBars(2).first().toObject();
                for (const char* key : {"callBuyPremiumUsd", "putBuyPremiumUsd", "callSellPremiumUsd", "putSellPremiumUsd"})
                    QVERIFY2(flow.value(key).toDouble() > 0, key);
                QVERIFY(flow.contains("netDeltaFlowUsd") && flow.contains("netVegaFlow"));
            }
        }
        QCOMPARE(crossed, (QSet<int>{30, 50, 70, 85}));
        QCOMPARE(states, (QSet<QString>{"long_build_up_or_trend_leverage", "short_covering_or_position_closing",
                                         "short_build_up_or_long_absorption", "long_liquidation_or_deleveraging",
                                         "neutral"}));
        QCOMPARE(types, (QSet<QString>{"position_state", "liquidation_cascade_risk", "iv_rv", "gamma_expiry"}));
        QVERIFY2(directions.size() >= 6, qPrintable(QStringList(directions.values()).join(',')));
        QVERIFY(quietMinutes > 60);
        QVERIFY(burstMinutes > 0);
        QVERIFY(maxPrice / minPrice > 1.005);  // the market moves
        // Sometimes, not always, the price is beyond the strikes the screen shows.
        QVERIFY(priceOutsideShown > 0 && priceOutsideShown < 24);
    }

    // The forming minute keeps its "ts" until the minute ends, then moves on by one minute.
    void formingMinuteKeepsItsTs()
    {
        ResearchMarket m(3, 0.0, 1'765'000'030'000);
        const qint64 ts = qint64(m.currentFeature().value("ts").toDouble());
        const qint64 left = ts + 60'000 - m.simNow();
        QVERIFY(left > 1000);
        m.advance(left - 1000);
        QCOMPARE(qint64(m.currentFeature().value("ts").toDouble()), ts);
        QCOMPARE(qint64(m.currentFlow().value("ts").toDouble()), ts);
        m.advance(1000);
        QCOMPARE(qint64(m.currentFeature().value("ts").toDouble()), ts + 60'000);
        QCOMPARE(qint64(m.features(2).first().toObject().value("ts").toDouble()), ts);
    }

    void operationsCheckTheirPayload_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<int>("code");
        QTest::newRow("state") << "/api/v1/state/latest" << kSymbol1m << 200;
        QTest::newRow("state, other symbol") << "/api/v1/state/latest"
                                             << QJsonObject{{"symbol", "ETHUSDT"}, {"interval", "1m"}} << 400;
        QTest::newRow("signals, other interval") << "/api/v1/signals/latest"
                                                 << QJsonObject{{"symbol", "BTCUSDT"}, {"interval", "5m"}} << 400;
        QTest::newRow("features") << "/api/v1/features"
                                  << QJsonObject{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 60}} << 200;
        QTest::newRow("features without limit") << "/api/v1/features" << kSymbol1m << 400;
        QTest::newRow("features, fractional limit")
            << "/api/v1/features" << QJsonObject{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 1.5}} << 400;
        QTest::newRow("features, limit as text")
            << "/api/v1/features" << QJsonObject{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", "60"}} << 400;
        QTest::newRow("iv-rv") << "/api/v1/options/iv-rv" << QJsonObject{{"currency", "BTC"}} << 200;
        QTest::newRow("iv-rv, other currency") << "/api/v1/options/iv-rv" << QJsonObject{{"currency", "ETH"}} << 400;
        QTest::newRow("flow") << "/api/v1/options/flow" << QJsonObject{{"currency", "BTC"}, {"limit", 240}} << 200;
        QTest::newRow("gamma") << "/api/v1/options/gamma-wall" << QJsonObject{{"currency", "BTC"}} << 200;
        QTest::newRow("liquidations") << "/api/v1/liquidations" << QJsonObject{{"symbol", "BTCUSDT"}, {"limit", 720}} << 200;
        QTest::newRow("unknown") << "/api/v1/nothing" << kSymbol1m << 404;
    }
    void operationsCheckTheirPayload()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, data);
        QFETCH(int, code);
        const QJsonObject reply = call(backend(), op, data);
        QCOMPARE(reply.value("code").toInt(), code);
        if (code != 200)
            QVERIFY(!reply.value("msg").toString().isEmpty());
    }

    void limitsPickTheNewestRows()
    {
        ResearchBackend& b = backend();
        for (int limit : {1, 60, 720}) {
            const QJsonArray rows = call(b, "/api/v1/features", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", limit}})
                                        .value("data").toObject().value("rows").toArray();
            QCOMPARE(rows.size(), limit);
            QCOMPARE(rows.last().toObject(), b.market().currentFeature());
            const QJsonArray bars = call(b, "/api/v1/liquidations", {{"symbol", "BTCUSDT"}, {"limit", limit}})
                                        .value("data").toObject().value("bars").toArray();
            QCOMPARE(bars.size(), limit);
        }
        const QJsonArray all = call(b, "/api/v1/options/flow", {{"currency", "BTC"}, {"limit", 1e9}})
                                   .value("data").toObject().value("bars").toArray();
        QCOMPARE(all.size(), ResearchBackend::kMaxLimit);
    }

    void warmUpAnswersNotReadyThenData()
    {
        ResearchBackend b(&acceptAll, 0.0, 11);
        b.setWarmUpMs(300);
        const QJsonObject during = call(b, "/api/v1/state/latest", kSymbol1m);
        QCOMPARE(during.value("code").toInt(), 200);
        QCOMPARE(during.value("data").toObject(), (QJsonObject{{"status", "not_ready"}}));
        // Payload rules still apply while warming up.
        QCOMPARE(call(b, "/api/v1/state/latest", {{"symbol", "X"}, {"interval", "1m"}}).value("code").toInt(), 400);
        QTRY_VERIFY_WITH_TIMEOUT(!b.warmingUp(), 2000);
        const QJsonObject after = call(b, "/api/v1/state/latest", kSymbol1m);
        QCOMPARE(after.value("data").toObject().value("status").toString(), QStringLiteral("ready"));
        QVERIFY(after.value("data").toObject().contains("positionState"));
    }
};

QTEST_GUILESS_MAIN(SandboxResearchTest)
#include "sandbox_research_test.moc"
