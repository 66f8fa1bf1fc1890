// What the symbol detail screen shows, as pure functions of the record: the
// OI / CVD windows, the formatters, positions, and the two strategy cards
// (phases, badges, progress, the clock).

#include "states/symbol_detail_model.h"
#include "utils/formatters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <cmath>

using namespace velmar;
using namespace velmar::symbol;

namespace {

constexpr qint64 kMin = 60'000;

QList<QJsonObject> rows(const char* json)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : QJsonDocument::fromJson(json).array())
        out.append(v.toObject());
    return out;
}

QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class SymbolDetailModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oiAndCvdWindows_data()
    {
        QTest::addColumn<QString>("bars");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<double>("oi");
        QTest::addColumn<double>("cvd");
        // ts in minutes * 60000.
        QTest::newRow("empty") << "[]" << 60 << 0.0 << 0.0;
        QTest::newRow("window start and newest")
            << R"([{"ts":0,"oiQty":50,"cvdCum":0},{"ts":3000000,"oiQty":100,"cvdCum":10},
                  {"ts":3300000,"oiQty":110,"cvdCum":15},{"ts":3600000,"oiQty":120,"cvdCum":22}])"
            << 10 << 20.0 << 10.0;
        // Window 10 min before ts 3600000 starts at 3000000: OI 100 -> 120, CVD 10 -> 22 over OI 120.
        QTest::newRow("no open interest anywhere")
            << R"([{"ts":0,"oiQty":0,"cvdCum":5},{"ts":60000,"oiQty":0,"cvdCum":9}])" << 5 << 0.0 << 0.0;
        QTest::newRow("short history: oldest bar with OI")
            << R"([{"ts":0,"oiQty":0},{"ts":300000,"oiQty":200,"cvdCum":1},{"ts":600000,"oiQty":300,"cvdCum":31}])"
            << 1440 << 50.0 << 10.0;
        QTest::newRow("no cvdCum inside the window")
            << R"([{"ts":0,"oiQty":100,"cvdCum":1},{"ts":60000,"oiQty":100,"cvdCum":50},
                  {"ts":600000,"oiQty":100},{"ts":660000,"oiQty":100}])"
            << 5 << 0.0 << 0.0;
        QTest::newRow("newest bar without OI uses the newest with OI")
            << R"([{"ts":0,"oiQty":100,"cvdCum":0},{"ts":60000,"oiQty":150,"cvdCum":30},{"ts":120000,"cvdCum":45}])"
            << 60 << 50.0 << 30.0;
        QTest::newRow("non-finite and text values are absent")
            << R"([{"ts":0,"oiQty":"x","cvdCum":null},{"ts":60000,"oiQty":100,"cvdCum":2},{"ts":120000,"oiQty":110,"cvdCum":13}])"
            << 60 << 10.0 << 10.0;
    }
    void oiAndCvdWindows()
    {
        QFETCH(QString, bars);
        QFETCH(int, minutes);
        QFETCH(double, oi);
        QFETCH(double, cvd);
        const QList<QJsonObject> b = rows(bars.toUtf8().constData());
        QVERIFY(qAbs(calcOIChange(b, minutes) - oi) < 1e-9);
        QVERIFY2(qAbs(calcCVDDelta(b, minutes) - cvd) < 1e-9, qPrintable(QString::number(calcCVDDelta(b, minutes))));
    }

    // Rows that are not objects are skipped; a missing key gives no rows.
    void barsKeepOnlyObjects()
    {
        const QJsonObject record = obj(R"({"bars1m":[{"ts":1},3,"x",{"ts":2}],"bars5m":"nope"})");
        QCOMPARE(bars(record, QLatin1StringView("bars1m")).size(), 2);
        QVERIFY(bars(record, QLatin1StringView("bars5m")).isEmpty());
        QVERIFY(bars(QJsonObject(), QLatin1StringView("bars1m")).isEmpty());
    }


    void infoBlock()
    {
        const InfoView v = buildInfo(obj(R"({"lastPrice":1.5,"changePct":-3.1,"oiQty":350000000,
                                               "fundingRate":0.0001,"fundingIntervalHours":4})"));
        QCOMPARE(v.price, QStringLiteral("1.5000"));
        QCOMPARE(v.change, QStringLiteral("-3.10%"));
        QCOMPARE(v.changeColor, 0xFFF85149u);
        QCOMPARE(v.oi, QStringLiteral("350.0M"));
        QCOMPARE(v.fundingRate + v.fundingInterval, QStringLiteral("0.0100% / 4h"));
        QCOMPARE(v.oiChanges.size(), 3);
        QCOMPARE(v.oiChanges[0].value, QStringLiteral("0.00%"));
        QCOMPARE(v.oiChanges[0].color, 0xFF8B949Eu);
        // Whole numbers exactly as sent.
        QCOMPARE(buildInfo(obj(R"({"fundingIntervalHours":9007199254740993})")).fundingInterval,
                 QStringLiteral(" / 9007199254740993h"));
        const InfoView empty = buildInfo(QJsonObject());
        QCOMPARE(empty.price, QStringLiteral("0"));
        QCOMPARE(empty.fundingRate + empty.fundingInterval, QStringLiteral("0.0000% / 8h"));
        QVERIFY(!isFavorited(obj(R"({"favorited":"true"})")));
        QVERIFY(isFavorited(obj(R"({"favorited":true})")));
    }

    // A result too large for a double is no result: 0 in the neutral colour,
    // never "inf" or "nan" on screen.
    void overflowingResultsAreNone_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("all at once")
            << QByteArray(R"({"bars1m":[{"ts":1700000000000,"oiQty":1e-300,"cvdCum":-1e308},
                                         {"ts":1700000060000,"oiQty":1e10,"cvdCum":1e308}],
                              "fundingRate":1e307,
                              "liqFadeData":{"avgLiq":1e200,"spikeMultiplier":1e200,"lastLiqShort":5}})");
        QTest::newRow("open interest from almost nothing")
            << QByteArray(R"({"bars1m":[{"ts":1700000000000,"oiQty":1e-300},{"ts":1700000060000,"oiQty":1e10}]})");
        QTest::newRow("cvd swing beyond double")
            << QByteArray(R"({"bars1m":[{"ts":1700000000000,"oiQty":1,"cvdCum":-1e308},
                                         {"ts":1700000060000,"oiQty":1,"cvdCum":1e308}]})");
        QTest::newRow("negative funding overflow") << QByteArray(R"({"fundingRate":-1e307})");
        QTest::newRow("spike threshold overflow")
            << QByteArray(R"({"liqFadeData":{"avgLiq":-1e200,"spikeMultiplier":1e200,"lastLiqShort":5}})");
    }
    void overflowingResultsAreNone()
    {
        QFETCH(QByteArray, record);
        const QJsonObject r = QJsonDocument::fromJson(record).object();
        QVERIFY(!r.isEmpty());
        const InfoView info = buildInfo(r);
        const LiqFadeView fade = liqFadeCard(r);
        QStringList texts{info.price, info.change, info.oi, info.fundingRate, info.fundingInterval, fade.badge};
        for (const StatItem& i : info.oiChanges + info.cvdChanges) {
            texts << i.value;
            // Every window here is either flat or overflowing: none of them is a change.
            QCOMPARE(i.value, QStringLiteral("0.00%"));
            QCOMPARE(i.color, fmt::kSignNeutral);
        }
        for (const MetricView& m : fade.metrics + fade.averages)
            texts << m.value;
        for (const ConditionView& c : fade.conditions) {
            texts << c.label << c.valueText;
            QVERIFY(std::isfinite(c.progress));
        }
        for (const QString& t : texts) {
            QVERIFY2(!t.contains(QLatin1String("inf"), Qt::CaseInsensitive), qPrintable(t));
            QVERIFY2(!t.contains(QLatin1String("nan"), Qt::CaseInsensitive), qPrintable(t));
        }
        QCOMPARE(info.fundingRate, QStringLiteral("0.0000%"));
        QCOMPARE(info.fundingColor, fmt::kSignNeutral);
        if (!fade.waiting) {
            // The threshold is none, so the bar is empty and unmet.
            QCOMPARE(fade.conditions[0].valueText, QStringLiteral("5 / 0"));
            QCOMPARE(fade.conditions[0].progress, 0.0);
            QVERIFY(!fade.conditions[0].met);
        }
    }

    void positions_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("side");
        QTest::addColumn<QString>("orderId");
        QTest::addColumn<QString>("qty");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("strategySource");
        QTest::newRow("manual strategy source")
            << R"({"side":"sell","id":12345,"qty":0.5,"strategyName":"manual","source":"strategy"})" << "做空"
            << "12345" << "0.5" << "策略" << true;
        QTest::newRow("neither") << R"({"side":"buy","idStr":"9007199254740993","id":1})" << "做多"
                                 << "9007199254740993" << "0" << "手动" << false;
        QTest::newRow("own strategy name") << R"({"strategyName":"Grid","id":"A1","qty":"12"})" << "做多" << "A1"
                                           << "12" << "Grid" << true;
        QTest::newRow("LiqPulse, big id kept exact") << R"({"side":"SELL","id":9007199254740993,"strategyName":"LiqPulse"})"
                                                     << "做空" << "9007199254740993" << "0" << "LiqPulse" << true;
        QTest::newRow("no order id") << R"({"side":"BUY","qty":0.00001234})" << "做多" << "" << "0.00001234" << "手动"
                                     << false;
    }
    void positions()
    {
        QFETCH(QString, row);
        QFETCH(QString, side);
        QFETCH(QString, orderId);
        QFETCH(QString, qty);
        QFETCH(QString, source);
        QFETCH(bool, strategySource);
        const PositionView v = buildPosition(obj(row.toUtf8().constData()));
        QCOMPARE(v.sideText, side);
        QCOMPARE(v.orderId, orderId);
        QCOMPARE(v.qty, qty);
        QCOMPARE(v.source, source);
        QCOMPARE(v.sourceColor, strategySource ? kAccent : 0xFF8B949Eu);
    }

    void positionsFilteredBySymbol()
    {
        const QJsonArray list = QJsonDocument::fromJson(
            R"([{"symbol":"SOLUSDT","id":1},{"symbol":"BTCUSDT","id":2},7,{"symbol":"SOLUSDT","id":3},{"id":4}])").array();
        const QList<QJsonObject> sol = positionsFor(list, QStringLiteral("SOLUSDT"));
        QCOMPARE(sol.size(), 2);
        QCOMPARE(orderIdOf(sol[1]), QStringLiteral("3"));
        QVERIFY(positionsFor(list, QStringLiteral("XRPUSDT")).isEmpty());
        const PositionView v = buildPosition(obj(R"({"unRealizedProfit":12.5,"pnlPct":-1,"entryPrice":65000})"));
        QCOMPARE(v.pnl, QStringLiteral("+12.50 USDT"));
        QCOMPARE(v.pnlPct, QStringLiteral("-1.00%"));
        QCOMPARE(v.entryPrice, QStringLiteral("65000.00"));
        QCOMPARE(v.entryTime, QStringLiteral("-"));
    }

    void progress_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<double>("progress");
        QTest::newRow("half") << 1.0 << 2.0 << 0.5;
        QTest::newRow("over") << 5.0 << 2.0 << 1.0;
        QTest::newRow("negative") << -1.0 << 2.0 << 0.0;
        QTest::newRow("zero threshold") << 1.0 << 0.0 << 0.0;
        QTest::newRow("negative threshold") << 1.0 << -2.0 << 0.0;
        QTest::newRow("nan") << qQNaN() << 2.0 << 0.0;
        QTest::newRow("infinite ratio") << qInf() << 2.0 << 0.0;
    }
    void progress()
    {
        QFETCH(double, value);
        QFETCH(double, threshold);
        QFETCH(double, progress);
        QCOMPARE(progressValue(value, threshold), progress);
    }

    void conditionColours_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<bool>("met");
        QTest::addColumn<quint32>("colour");
        QTest::newRow("met") << 1.0 << true << 0xFF3FB950u;
        QTest::newRow("0.51 amber") << 0.51 << false << kAmber;
        QTest::newRow("0.5 blue") << 0.5 << false << kAccent;
        QTest::newRow("nan is 0") << qQNaN() << false << kAccent;
        QTest::newRow("above 1 clamps") << 3.0 << true << 0xFF3FB950u;
    }
    void conditionColours()
    {
        QFETCH(double, progress);
        QFETCH(bool, met);
        QFETCH(quint32, colour);
        const ConditionView c = conditionBar(QStringLiteral("x"), QStringLiteral("y"), progress);
        QCOMPARE(c.met, met);
        QCOMPARE(c.barColor, colour);
        QVERIFY(c.progress >= 0 && c.progress <= 1);
    }

    void liqFade_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("waiting");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<quint32>("badgeColour");
        QTest::addColumn<QString>("spikeLabel");
        QTest::addColumn<QString>("spikeValue");
        QTest::addColumn<double>("ratioProgress");
        QTest::newRow("missing") << "{}" << true << "" << 0u << "" << "" << 0.0;
        QTest::newRow("empty") << R"({"liqFadeData":{}})" << true << "" << 0u << "" << "" << 0.0;
        QTest::newRow("idle defaults") << R"({"liqFadeData":{"lastLiqShort":1500}})" << false << "待机"
                                       << kLiqFadeViolet << "爆仓量 ×5" << "1.5K / 0" << 0.0;
        QTest::newRow("armed counts bars")
            << R"({"liqFadeData":{"phase":"armed","barsWaited":3,"maxArmedBars":30,"avgLiq":1000,"spikeMultiplier":10,
                  "lastLiqShort":5000,"lastLiqRatio":0.8,"minLiqRatio":0.8}})"
            << false << "⚠ 监控中 3/30" << kAmber << "爆仓量 ×10" << "5.0K / 10.0K" << 1.0;
        QTest::newRow("armed, counts exactly as sent")
            << R"({"liqFadeData":{"phase":"armed","barsWaited":9007199254740993,"maxArmedBars":30}})" << false
            << "⚠ 监控中 9007199254740993/30" << kAmber << "爆仓量 ×5" << "0 / 0" << 0.0;
        QTest::newRow("triggered") << R"({"liqFadeData":{"phase":"triggered","lastLiqRatio":0.4}})" << false << "🔥 已触发"
                                   << 0xFFF85149u << "爆仓量 ×5" << "0 / 0" << 0.5;
        QTest::newRow("other case is idle") << R"({"liqFadeData":{"phase":"Armed"}})" << false << "待机"
                                            << kLiqFadeViolet << "爆仓量 ×5" << "0 / 0" << 0.0;
    }
    void liqFade()
    {
        QFETCH(QString, record);
        QFETCH(bool, waiting);
        QFETCH(QString, badge);
        QFETCH(quint32, badgeColour);
        QFETCH(QString, spikeLabel);
        QFETCH(QString, spikeValue);
        QFETCH(double, ratioProgress);
        const LiqFadeView v = liqFadeCard(obj(record.toUtf8().constData()));
        QCOMPARE(v.waiting, waiting);
        if (waiting)
            return;
        QCOMPARE(v.badge, badge);
        QCOMPARE(v.badgeColor, badgeColour);
        QCOMPARE(v.conditions.size(), 2);
        QCOMPARE(v.conditions[0].label, spikeLabel);
        QCOMPARE(v.conditions[0].valueText, spikeValue);
        QCOMPARE(v.conditions[1].progress, ratioProgress);
        QCOMPARE(v.metrics.size(), 3);
        QCOMPARE(v.averages.size(), 2);
    }

    void liqFadeRatioTexts()
    {
        const LiqFadeView v = liqFadeCard(obj(R"({"liqFadeData":{"lastLiqRatio":0.62}})"));
        QCOMPARE(v.conditions[1].label, QStringLiteral("爆仓/OI ≥0.80%"));
        QCOMPARE(v.conditions[1].valueText, QStringLiteral("0.62% / 0.80%"));
        QCOMPARE(v.metrics[2].value, QStringLiteral("0.62%"));
    }

    void liqPulse_data()
    {
        QTest::addColumn<qint64>("triggeredAgo");  // ms before now; 0 = not triggered
        QTest::addColumn<qint64>("cooldownLeft");  // ms after now
        QTest::addColumn<QString>("badge");
        QTest::addColumn<bool>("timeBased");
        QTest::newRow("monitoring") << qint64(0) << qint64(0) << "监控中" << false;
        QTest::newRow("10 s ago, cooling") << qint64(10'000) << qint64(20 * kMin) << "⚡ 刚触发" << true;
        QTest::newRow("40 s ago, cooling") << qint64(40'000) << qint64(90'000) << "⏳ 冷却中 2m" << true;
        QTest::newRow("1 ms of cooldown") << qint64(0) << qint64(1) << "⏳ 冷却中 1m" << true;
        QTest::newRow("cooldown over") << qint64(40 * kMin) << qint64(-1) << "监控中" << false;
        QTest::newRow("just under 30 s") << qint64(29'999) << qint64(0) << "⚡ 刚触发" << true;
        QTest::newRow("30 s exactly") << qint64(30'000) << qint64(0) << "监控中" << false;
    }
    void liqPulse()
    {
        QFETCH(qint64, triggeredAgo);
        QFETCH(qint64, cooldownLeft);
        QFETCH(QString, badge);
        QFETCH(bool, timeBased);
        const qint64 now = 1'700'000'000'000;
        QJsonObject d{{"oneMinPumpPct", -0.5}};
        if (triggeredAgo > 0)
            d.insert("lastTriggeredAt", now - triggeredAgo);
        if (cooldownLeft != 0)
            d.insert("cooldownEndsAt", now + cooldownLeft);
        const LiqPulseView v = liqPulseCard(QJsonObject{{"liqPulseData", d}}, now);
        QVERIFY(v.present);
        QCOMPARE(v.badge, badge);
        QCOMPARE(v.timeBased, timeBased);
        QCOMPARE(v.metrics[0].color, 0xFFF85149u);  // negative pump in red, 0 progress
        QCOMPARE(v.conditions[2].progress, 0.0);
    }

    // A trigger time ahead of the local clock counts from when it was first seen.
    void pulseClockAhead()
    {
        const qint64 now = 1'700'000'000'000;
        const QJsonObject record{{"liqPulseData", QJsonObject{{"lastTriggeredAt", now + 10 * kMin}}}};
        QCOMPARE(liqPulseCard(record, now, now).badge, QStringLiteral("⚡ 刚触发"));
        QCOMPARE(liqPulseCard(record, now + 29'000, now).badge, QStringLiteral("⚡ 刚触发"));
        QCOMPARE(liqPulseCard(record, now + 31'000, now).badge, QStringLiteral("监控中"));
        QCOMPARE(pulseTriggeredAt(record), now + 10 * kMin);
    }

    void pulseDefaultsAndTexts()
    {
        QVERIFY(!liqPulseCard(obj(R"({"liqPulseData":{}})"), 0).present);
        QVERIFY(!liqPulseCard(obj(R"({"liqPulseData":[1]})"), 0).present);
        const LiqPulseView v = liqPulseCard(obj(R"({"liqPulseData":{"fiveMinLiqPct":0.62,"oneMinLiqPct":0.25}})"), 0);
        QCOMPARE(v.conditions[0].label, QStringLiteral("5m 暴仓/OI ≥1.00%"));
        QCOMPARE(v.conditions[0].valueText, QStringLiteral("0.62% / 1.00%"));
        QCOMPARE(v.conditions[1].label, QStringLiteral("1m 暴仓/OI ≥0.50%"));
        QCOMPARE(v.conditions[1].progress, 0.5);
        QCOMPARE(v.conditions[2].label, QStringLiteral("1m 涨幅 ≥30.00%"));
        QCOMPARE(v.metrics[0].color, 0xFF3FB950u);  // 0 pump reads green
    }

    // Worded as the dashboard's connection line.
    void freshnessLine_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("colour");
        QTest::newRow("fresh") << int(ChannelState::Live) << qint64(3400) << "实时 · 3 秒前更新" << 0xFF8B949Eu;
        QTest::newRow("5 s is fine") << int(ChannelState::Live) << qint64(5000) << "实时 · 5 秒前更新" << 0xFF8B949Eu;
        QTest::newRow("amber") << int(ChannelState::Reconnecting) << qint64(5001) << "重连中 · 5 秒前更新" << kAmber;
        QTest::newRow("red") << int(ChannelState::Offline) << qint64(30'001) << "离线 · 30 秒前更新" << 0xFFF85149u;
        QTest::newRow("nothing yet") << int(ChannelState::Live) << qint64(-1) << "实时 · 尚无推送" << 0xFF8B949Eu;
    }
    void freshnessLine()
    {
        QFETCH(int, channel);
        QFETCH(qint64, age);
        QFETCH(QString, text);
        QFETCH(quint32, colour);
        const FreshnessView v = freshness(ChannelState(channel), age);
        QCOMPARE(v.text, text);
        QCOMPARE(v.color, colour);
    }
};

QTEST_GUILESS_MAIN(SymbolDetailModelTest)
#include "symbol_detail_model_test.moc"
