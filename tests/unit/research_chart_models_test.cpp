// The research charts without widgets: the number format, row times, typed columns
// following series changes, row filters, ranges and labels, the regression's
// degenerate case, and the gamma strike list.

#include "utils/charts/research_chart_models.h"

#include "states/btc_research_page_state.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <cmath>

using namespace velmar;
using namespace velmar::charts;
using namespace velmar::charts::research;

namespace {

constexpr qint64 kT0 = 1'765'000'000'000;  // a minute boundary in 2025

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject featureRow(qint64 ts, double close, double oi, double funding = 0.0001, double stress = 40,
                       double rv = 0.5)
{
    return QJsonObject{{"ts", double(ts)},          {"perpClose", close}, {"oi", oi},
                       {"fundingRate", funding},    {"leverageStressScore", stress},
                       {"rv1h", rv},                {"rv4h", rv * 0.9},   {"rv24h", rv * 0.8}};
}

QList<QJsonObject> features(int n)
{
    QList<QJsonObject> rows;
    for (int i = 0; i < n; ++i)
        rows << featureRow(kT0 + i * 60'000, 90000 + 10 * std::sin(i * 0.7) + i, 80000 + 3 * i, 0.0001 * (i % 3),
                           20 + i % 70, 0.3 + 0.01 * (i % 10));
    return rows;
}

RowTable tableOf(const QList<QJsonObject>& rows)
{
    RowTable t = feature::table();
    t.apply(rows, SeriesChange::reset());
    return t;
}

} // namespace

class ResearchChartModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fmtNumTable_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<QString>("text");
        QTest::newRow("1.5e6") << 1.5e6 << "1.50M";
        QTest::newRow("-2500") << -2500.0 << "-2.5K";
        QTest::newRow("0.5") << 0.5 << "0.5000";
        QTest::newRow("12") << 12.0 << "12.00";
        QTest::newRow("zero") << 0.0 << "0.0000";
        QTest::newRow("billions") << 2.345e9 << "2.35B";
        QTest::newRow("just under a thousand") << 999.994 << "999.99";
        QTest::newRow("exactly 1e3") << 1000.0 << "1.0K";
        QTest::newRow("exactly 1") << 1.0 << "1.00";
        QTest::newRow("tiny negative") << -0.00001 << "0.0000";
        QTest::newRow("negative millions") << -3.2e6 << "-3.20M";
    }
    void fmtNumTable()
    {
        QFETCH(double, x);
        QFETCH(QString, text);
        QCOMPARE(fmtNum(x), text);
    }

    void tsMsTable_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("number") << QJsonValue(double(kT0)) << kT0;
        QTest::newRow("fraction truncated") << QJsonValue(1234.9) << qint64(1234);
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qint64(0);
        QTest::newRow("null") << QJsonValue() << qint64(0);
        QTest::newRow("iso utc") << QJsonValue("2025-12-06T05:46:40Z") << kT0;
        QTest::newRow("iso with ms and offset") << QJsonValue("2025-12-06T07:46:40.250+02:00") << kT0 + 250;
        QTest::newRow("not a date") << QJsonValue("yesterday") << qint64(0);
        QTest::newRow("empty text") << QJsonValue("") << qint64(0);
        QTest::newRow("bool") << QJsonValue(true) << qint64(0);
        QTest::newRow("huge number") << QJsonValue(1e300) << qint64(0);
        QTest::newRow("beyond int64") << QJsonValue(1e19) << qint64(0);
    }
    void tsMsTable()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, ms);
        QCOMPARE(tsMs(value), ms);
    }

    // The charts read a row's time as the research state does, so a row the state
    // holds is never dropped by the charts.
    void tsMsAgreesWithTheState_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("ms");  // 0: no time
        QTest::newRow("numeric text") << QJsonValue("1700000060000") << qint64(1700000060000);
        QTest::newRow("number") << QJsonValue(1700000060000.0) << qint64(1700000060000);
        QTest::newRow("integer above 2^53") << QJsonDocument::fromJson("[9007199254740993]").array().at(0)
                                            << qint64(9007199254740993);
        QTest::newRow("iso text") << QJsonValue("2023-11-14T22:14:20Z") << qint64(1700000060000);
        QTest::newRow("junk") << QJsonValue("abc") << qint64(0);
        QTest::newRow("out of range") << QJsonValue(1e300) << qint64(0);
        QTest::newRow("out of range as text") << QJsonValue("1e300") << qint64(0);
    }
    void tsMsAgreesWithTheState()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, ms);
        const std::optional<qint64> state = velmar::research::tsMs(value);
        QCOMPARE(state.value_or(0), ms);
        QCOMPARE(velmar::charts::research::tsMs(value), ms);

        RowTable table({QLatin1StringView("price")});
        table.apply({QJsonObject{{"ts", value}, {"price", 1.0}}}, SeriesChange::reset());
        QCOMPARE(table.ts(), std::vector<qint64>{ms});
    }

    void fieldValuesNonFiniteAreAbsent_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("present");
        QTest::addColumn<double>("value");
        QTest::newRow("number") << QByteArray(R"({"oi": 12.5})") << true << 12.5;
        QTest::newRow("numeric text") << QByteArray(R"({"oi": "12.5"})") << true << 12.5;
        QTest::newRow("empty text") << QByteArray(R"({"oi": ""})") << false << 0.0;
        QTest::newRow("word") << QByteArray(R"({"oi": "abc"})") << false << 0.0;
        QTest::newRow("NaN text") << QByteArray(R"({"oi": "NaN"})") << false << 0.0;
        QTest::newRow("inf text") << QByteArray(R"({"oi": "inf"})") << false << 0.0;
        QTest::newRow("1e300") << QByteArray(R"({"oi": 1e300})") << false << 0.0;
        QTest::newRow("1e400 does not decode") << QByteArray(R"({"oi": 1e400})") << false << 0.0;
        QTest::newRow("null") << QByteArray(R"({"oi": null})") << false << 0.0;
        QTest::newRow("missing") << QByteArray(R"({})") << false << 0.0;
    }
    void fieldValuesNonFiniteAreAbsent()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, present);
        QFETCH(double, value);
        const double v = fieldValue(parse(json.constData()), QLatin1StringView("oi"));
        QCOMPARE(std::isfinite(v), present);
        if (present)
            QCOMPARE(v, value);
        else
            QVERIFY(std::isnan(v));
    }

    // Appending, replacing and dropping from the front must leave exactly the columns
    // that converting the whole series gives.
    void incrementalChangesMatchAReset()
    {
        QList<QJsonObject> rows = features(5);
        RowTable t = feature::table();
        QVERIFY(t.apply(rows, SeriesChange::reset()));

        rows << featureRow(kT0 + 5 * 60'000, 90100, 80100, 0.0002, 150, 0.7);
        QVERIFY(t.apply(rows, SeriesChange::appended(0)));
        QCOMPARE(t, tableOf(rows));

        rows.removeFirst();
        rows.removeFirst();
        rows << featureRow(kT0 + 6 * 60'000, 90200, 80200);
        QVERIFY(t.apply(rows, SeriesChange::appended(2)));
        QCOMPARE(t.size(), 5);
        QCOMPARE(t, tableOf(rows));

        rows[2] = parse(R"({"ts": 1765000300000, "perpClose": "NaN", "oi": "91000.5"})");
        QVERIFY(t.apply(rows, SeriesChange::replaced(2)));
        QCOMPARE(t, tableOf(rows));
        QVERIFY(std::isnan(t.column(feature::PerpClose)[2]));

        QVERIFY(!t.apply(rows, SeriesChange::none()));
        QCOMPARE(t, tableOf(rows));
    }

    // A change record that does not fit the rows (a missed push, say) must not leave
    // the columns out of step with the series: everything is converted again.
    void aChangeThatDoesNotFitConvertsAll_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("arg");
        QTest::newRow("append after a lost row") << int(SeriesChange::Kind::Appended) << 0;
        QTest::newRow("more dropped than held") << int(SeriesChange::Kind::Appended) << 9;
        QTest::newRow("negative drop") << int(SeriesChange::Kind::Appended) << -1;
        QTest::newRow("index past the end") << int(SeriesChange::Kind::Replaced) << 7;
        QTest::newRow("negative index") << int(SeriesChange::Kind::Replaced) << -1;
        QTest::newRow("none while lengths differ") << int(SeriesChange::Kind::None) << 0;
    }
    void aChangeThatDoesNotFitConvertsAll()
    {
        QFETCH(int, kind);
        QFETCH(int, arg);
        RowTable t = tableOf(features(3));
        const QList<QJsonObject> rows = features(5);
        SeriesChange change;
        change.kind = SeriesChange::Kind(kind);
        if (change.kind == SeriesChange::Kind::Appended)
            change.dropped = arg;
        else
            change.index = arg;
        if (change.kind == SeriesChange::Kind::Replaced) {
            // Same length, a row the index does not name has changed: only a
            // full conversion brings it in.
            QList<QJsonObject> same = features(3);
            same[1].insert("perpClose", 1.0);
            QVERIFY(t.apply(same, change));
            QCOMPARE(t, tableOf(same));
        } else {
            QVERIFY(t.apply(rows, change));
            QCOMPARE(t, tableOf(rows));
        }
    }

    void lineChartMessagesAndRange()
    {
        // None, one, two rows; rows without a time do not count.
        QCOMPARE(LineChartModel::build(tableOf({}), LineChartStyle::realisedVolatility()).message.text, kNoDataText);
        QCOMPARE(LineChartModel::build(tableOf(features(1)), LineChartStyle::realisedVolatility()).message.text,
                 kCollectingText);
        QList<QJsonObject> undated = features(2);
        undated[1].insert("ts", "not a time");
        QCOMPARE(LineChartModel::build(tableOf(undated), LineChartStyle::realisedVolatility()).message.text,
                 kCollectingText);
        const LineChartModel two = LineChartModel::build(tableOf(features(2)), LineChartStyle::realisedVolatility());
        QVERIFY(!two.message.shown());
        QCOMPARE(two.n, 2);

        // Every row lacks the key and nothing is fixed: still collecting.
        QList<QJsonObject> bare;
        for (int i = 0; i < 4; ++i)
            bare << QJsonObject{{"ts", double(kT0 + i * 60'000)}, {"rv1h", "NaN"}};
        QCOMPARE(LineChartModel::build(tableOf(bare), LineChartStyle::realisedVolatility()).message.text,
                 kCollectingText);
    }

    void leverageAxisIsFixedWhateverTheValues()
    {
        QList<QJsonObject> rows = features(3);
        rows[0].insert("leverageStressScore", 150);
        rows[1].insert("leverageStressScore", -40);
        const LineChartModel m = LineChartModel::build(tableOf(rows), LineChartStyle::leverageStress());
        QCOMPARE(m.range.lo, 0.0);
        QCOMPARE(m.range.hi, 100.0);
        QCOMPARE(m.labels, (ValueTexts{"100", "75", "50", "25", "0"}));
        QCOMPARE(m.guides, (std::vector<double>{30, 50, 70, 85}));
    }

    void volatilityPlotsPercentWithOneDecimal()
    {
        QList<QJsonObject> rows;
        for (int i = 0; i < 2; ++i)
            rows << QJsonObject{{"ts", double(kT0 + i * 60'000)}, {"rv1h", 0.45}};
        const LineChartModel m = LineChartModel::build(tableOf(rows), LineChartStyle::realisedVolatility());
        QCOMPARE(m.values[0][0], 45.0);
        QVERIFY(std::isnan(m.values[1][0]));  // rv4h absent: skipped, not 0
        // 45 alone: widened to 44..46, then 10 % each side.
        QCOMPARE(m.range.lo, 43.8);
        QCOMPARE(m.range.hi, 46.2);
        QCOMPARE(m.labels[0], "46.2%");
        QCOMPARE(m.labels[4], "43.8%");
    }

    void fundingOfZeroGivesASmallSymmetricRange()
    {
        QList<QJsonObject> rows = features(3);
        for (auto& r : rows)
            r.insert("fundingRate", 0);
        const TwoScaleModel m = TwoScaleModel::oiAndFunding(tableOf(rows));
        QCOMPARE(m.right.range.lo, -0.0001);
        QCOMPARE(m.right.range.hi, 0.0001);
        QCOMPARE(m.right.labels, (ValueTexts{"0.010%", "0.005%", "0.000%", "-0.005%", "-0.010%"}));
        // A constant open interest is widened by one each way.
        for (auto& r : rows)
            r.insert("oi", 5000);
        const TwoScaleModel flat = TwoScaleModel::oiAndFunding(tableOf(rows));
        QCOMPARE(flat.left.range.lo, 4999.0);
        QCOMPARE(flat.left.labels[0], "5.0K");
        QCOMPARE(TwoScaleModel::oiAndFunding(tableOf(features(1))).message.text, kCollectingText);
    }

    void scatterFilterAndDegenerateRegression()
    {
        QList<QJsonObject> rows = features(6);
        rows[1].insert("oi", 0);             // not a point
        rows[2].insert("perpClose", "inf");  // not a point
        rows[3].remove("ts");                // still a point: the scatter does not need a time
        const PriceOIScatterModel m = PriceOIScatterModel::build(tableOf(rows));
        QCOMPARE(m.n, 4);
        QVERIFY(!m.message.shown());

        // Open interest that does not vary: R² 0.000.
        QList<QJsonObject> flat = features(4);
        for (auto& r : flat)
            r.insert("oi", 7000);
        const PriceOIScatterModel f = PriceOIScatterModel::build(tableOf(flat));
        QCOMPARE(f.reg.r2, 0.0);
        QVERIFY(f.caption.endsWith("R² 0.000"));

        // A price that does not vary (or varies below rounding): slope 0 through the
        // mean, never a huge slope from a cancelled denominator.
        QList<QJsonObject> still;
        for (int i = 0; i < 4; ++i)
            still << featureRow(kT0 + i * 60'000, 100000.1 + (i % 2) * 1e-11, 1000 + i);
        const PriceOIScatterModel s = PriceOIScatterModel::build(tableOf(still));
        QCOMPARE(s.reg.slope, 0.0);
        QCOMPARE(s.reg.intercept, 1001.5);
        QVERIFY2(s.caption.startsWith("斜率 0.00 · R² 0.000"), qPrintable(s.caption));
        QVERIFY(s.xRange.hi > s.xRange.lo);

        QCOMPARE(PriceOIScatterModel::build(tableOf(features(2))).message.text, kCollectingText);
    }

    void liquidationScaleNeverBelowOne()
    {
        QList<QJsonObject> rows;
        for (int i = 0; i < 3; ++i)
            rows << QJsonObject{{"ts", double(kT0 + i * 60'000)}, {"longLiqUsd", 0}, {"shortLiqUsd", "NaN"}};
        RowTable t = liq::table();
        t.apply(rows, SeriesChange::reset());
        const LiqModel m = LiqModel::build(t);
        QCOMPARE(m.scale, 1.0);
        QCOMPARE(m.topLabel, "$1.00");
        QCOMPARE(m.shortUsd, (std::vector<double>{0, 0, 0}));
        t.apply({}, SeriesChange::reset());
        QCOMPARE(LiqModel::build(t).message.text, kCollectingText);
    }

    void flowCharts()
    {
        QList<QJsonObject> rows{
            parse(R"({"ts": 1765000000000, "callBuyPremiumUsd": 2000000, "putBuyPremiumUsd": "1e300",
                      "netDeltaFlowUsd": -500, "netVegaFlow": 30})"),
        };
        RowTable t = flow::table();
        t.apply(rows, SeriesChange::reset());
        const PremiumFlowModel one = PremiumFlowModel::build(t);
        QVERIFY(!one.message.shown());  // a single row is drawn
        QCOMPARE(one.scale, 2e6);
        QCOMPARE(one.labels, (ValueTexts{"$2.00M", "$1.50M", "$1.00M", "$500.0K", "$0.0000"}));
        QCOMPARE(TwoScaleModel::deltaAndVega(t).message.text, kNoDataText);

        rows << parse(R"({"ts": 1765000060000})");
        t.apply(rows, SeriesChange::appended(0));
        const TwoScaleModel dv = TwoScaleModel::deltaAndVega(t);
        QCOMPARE(dv.left.values, (std::vector<double>{-500, 0}));
        QCOMPARE(dv.left.range.lo, -500.0);
        QCOMPARE(dv.left.range.hi, 0.0);
        QCOMPARE(dv.right.range.hi, 30.0);
        QCOMPARE(dv.left.labels[0], "$0.0000");

        QList<QJsonObject> quiet{parse(R"({"ts": 1765000000000})"), parse(R"({"ts": 1765000060000})")};
        t.apply(quiet, SeriesChange::reset());
        QCOMPARE(TwoScaleModel::deltaAndVega(t).right.range.lo, -1.0);
        QCOMPARE(TwoScaleModel::deltaAndVega(t).right.range.hi, 1.0);
    }

    void gammaStrikeList()
    {
        QJsonArray strikes;
        for (int i = 0; i < 30; ++i)
            strikes.append(QJsonObject{{"strike", 80000 + i * 500}, {"callOi", i}, {"putOi", 1}});
        strikes.append("not an object");
        strikes.append(QJsonObject{{"strike", 70000}, {"callOi", "NaN"}, {"putOi", 1e300}});
        const QJsonObject gamma{{"strikes", strikes}, {"underlyingPrice", 87000}, {"nearestGammaWall", 88000}};
        const GammaModel m = GammaModel::build(gamma);
        // The 20 heaviest (i = 10 … 29), by strike.
        QCOMPARE(int(m.strikes.size()), 20);
        QCOMPARE(m.strikes.front().strike, 85000.0);
        QCOMPARE(m.strikes.back().strike, 94500.0);
        for (size_t j = 1; j < m.strikes.size(); ++j)
            QVERIFY(m.strikes[j - 1].strike < m.strikes[j].strike);
        QCOMPARE(m.scale, 30.0);
        QVERIFY(m.isWall[6]);  // 88000
        QCOMPARE(m.strikeLabels[6], "88000");
        QVERIFY(m.indexLine);
        QCOMPARE(m.indexText, "Index 87000");
        QCOMPARE(m.indexShare, 2000.0 / 9500.0);

        // Outside the strikes shown: no index line; absent state or strikes: the message.
        QJsonObject away = gamma;
        away.insert("underlyingPrice", 70000);
        QVERIFY(!GammaModel::build(away).indexLine);
        QCOMPARE(GammaModel::build(std::nullopt).message.text, kGammaCollectingText);
        QCOMPARE(GammaModel::build(QJsonObject{{"strikes", "many"}}).message.text, kGammaCollectingText);
        QVERIFY(gammaStrikes(QJsonObject{{"strikes", "many"}}).empty());
        // Missing values count as 0.
        const auto bad = gammaStrikes(QJsonObject{{"strikes", QJsonArray{QJsonObject{{"strike", "x"}}}}});
        QCOMPARE(bad.size(), size_t(1));
        QCOMPARE(bad[0], (GammaStrike{0, 0, 0}));
    }

    void timeLabelsEverySixth()
    {
        const RowTable t = tableOf(features(13));
        const auto labels = researchTimeLabels(t, rowsWithTime(t));
        std::vector<int> idx;
        for (const auto& l : labels)
            idx.push_back(l.index);
        QCOMPARE(idx, (std::vector<int>{0, 2, 4, 6, 8, 10, 12}));
        QCOMPARE(labels[1].text, QDateTime::fromMSecsSinceEpoch(kT0 + 120'000).toString("HH:mm"));
    }
};

QTEST_GUILESS_MAIN(ResearchChartModelsTest)
#include "research_chart_models_test.moc"
