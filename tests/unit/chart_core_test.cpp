// The numbers behind the charts: regression, scales, tick texts, funding carry-over,
// reading bar rows (missing, non-finite and absurd values) and the spot-flow decision.

#include "utils/charts/chart_models.h"
#include "utils/formatters.h"
#include "widgets/charts/chart_canvas.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>
#include <cmath>
#include <limits>

using namespace velmar;
using namespace velmar::charts;

using Doubles = std::vector<double>;
// Registers std::vector<double> with the meta-type system, so QTest::addColumn and QFETCH can
// carry it.
Q_DECLARE_METATYPE(Doubles)

namespace {

// Quiet NaN marks a missing value throughout these fixtures.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Bars are 300,000 ms apart, the OI rises by 1 per row, and di1h cycles -1, 0, 1. For example, i =
// 4 gives ts 1,700,001,200,000, oiQty 1004 and di1h 0. The ll suffix keeps i * 300'000 in 64 bits.
QJsonObject barRow(int i, double close)
{
    return QJsonObject{{"ts", double(1'700'000'000'000 + i * 300'000ll)}, {"close", close},
                       {"oiQty", 1000.0 + i}, {"di1h", i % 3 - 1.0}};
}

// Row i closes at 100 + i, so barRows(10) closes from 100 to 109.
QJsonArray barRows(int n)
{
    QJsonArray rows;
    for (int i = 0; i < n; ++i)
        rows.append(barRow(i, 100 + i));
    return rows;
}

} // namespace

// Checks of the pure chart computations and of the parsing that feeds them. No widget is shown,
// and each slot asserts numbers or texts directly.
class ChartCoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected values are ordinary least squares. In "noise around a line" the means are 2.5
    // and 5, Sxy is 9 and Sxx is 5, so the slope is 1.8 and the intercept is 5 - 4.5 = 0.5. The
    // residuals ±0.3 and ±0.9 give an SSE of 1.8 against an SST of 18, so R² is 0.9. Pairs holding
    // NaN are dropped.
    void linReg_data()
    {
        QTest::addColumn<Doubles>("xs");
        QTest::addColumn<Doubles>("ys");
        QTest::addColumn<double>("slope");
        QTest::addColumn<double>("intercept");
        QTest::addColumn<double>("r2");
        QTest::newRow("clean line") << Doubles{1, 2, 3, 4, 5} << Doubles{3, 5, 7, 9, 11} << 2.0 << 1.0 << 1.0;
        QTest::newRow("noise around a line") << Doubles{1, 2, 3, 4} << Doubles{2, 5, 5, 8} << 1.8 << 0.5 << 0.9;
        QTest::newRow("two points") << Doubles{10, 20} << Doubles{100, 50} << -5.0 << 150.0 << 1.0;
        QTest::newRow("one point") << Doubles{7} << Doubles{9} << 0.0 << 0.0 << 0.0;
        QTest::newRow("no points") << Doubles{} << Doubles{} << 0.0 << 0.0 << 0.0;
        // With every x the same the slope is set to 0, and the intercept is the mean of y:
        // (1+2+3+6)/4 = 3. A single point gives all zeros instead.
        QTest::newRow("all x equal") << Doubles{5, 5, 5, 5} << Doubles{1, 2, 3, 6} << 0.0 << 3.0 << 0.0;
        QTest::newRow("flat y") << Doubles{1, 2, 3} << Doubles{4, 4, 4} << 0.0 << 4.0 << 0.0;
        QTest::newRow("missing values skipped") << Doubles{1, kNaN, 2, 3} << Doubles{2, 9, 4, 6} << 2.0 << 0.0 << 1.0;
    }
    void linReg()
    {
        QFETCH(Doubles, xs);
        QFETCH(Doubles, ys);
        QFETCH(double, slope);
        QFETCH(double, intercept);
        QFETCH(double, r2);
        const LinReg r = LinReg::compute(xs, ys);
        QVERIFY2(std::fabs(r.slope - slope) < 1e-9, qPrintable(QString::number(r.slope)));
        QVERIFY2(std::fabs(r.intercept - intercept) < 1e-9, qPrintable(QString::number(r.intercept)));
        QVERIFY2(std::fabs(r.r2 - r2) < 1e-9, qPrintable(QString::number(r.r2)));
    }

    // 720 prices of 0.15 that differ only by rounding: plain sums leave a tiny
    // denominator and a slope in the millions; the spread is no spread at all.
    void linRegNearlyEqualXIsDegenerate()
    {
        // Each x is one of three ways of writing 0.15, whose bits may differ slightly. Each y
        // cycles through seven values near 1e8, so only the tiny x spread could produce a slope.
        Doubles xs, ys;
        for (int i = 0; i < 720; ++i) {
            xs.push_back(i % 3 == 0 ? 0.15 : (i % 3 == 1 ? 0.05 * 3 : 0.1 + 0.05));
            ys.push_back(1e8 + (i % 7) * 1e5);
        }
        QVERIFY(xs[0] != xs[1] || xs[0] != xs[2]);  // the fixture really has unequal bits
        const LinReg r = LinReg::compute(xs, ys);
        QCOMPARE(r.slope, 0.0);
        QCOMPARE(r.r2, 0.0);
        // The mean is built as a sum of y/720 terms, keeping each term near 1e5 rather than
        // summing to 7e10 first.
        double mean = 0;
        for (double y : ys)
            mean += y / 720;
        QVERIFY(std::fabs(r.intercept - mean) < 1e-3);
    }

    void linRegR2StaysInUnitRange()
    {
        // Large offsets with a perfect fit: rounding must not push R² over 1.
        Doubles xs, ys;
        for (int i = 0; i < 500; ++i) {
            // x runs from 65000 to 65049.9, and y lies exactly on a line with slope 3.3 and offset
            // 9e10. Such large values make sums of squares lose precision.
            xs.push_back(65000 + i * 0.1);
            ys.push_back(9e10 + 3.3 * (65000 + i * 0.1));
        }
        const LinReg r = LinReg::compute(xs, ys);
        QVERIFY(r.r2 >= 0 && r.r2 <= 1);
        QVERIFY(r.r2 > 0.999);
    }

    // The fit line keeps its own slope on screen: where it leaves the value
    // range it is cut there, not pinned to the plot's edge.
    void fitLineKeepsItsSlope_data()
    {
        QTest::addColumn<double>("slope");
        QTest::addColumn<double>("intercept");
        // The range columns match padded ranges computed elsewhere in this test: 100..200 padded
        // by 5% of 100 gives 95..205, and the y range used here is 94..206.
        QTest::addColumn<double>("cutAtX");  // where it should end on the right; NaN: never shown
        // x over 1..3, y over 94..206 (the padded range of 100, 200, 200).
        QTest::newRow("inside all the way") << 40.0 << 60.0 << 3.0;
        // At x = 3 this line reaches 216.67, above the top at 206. It ends where 50x + 66.67 =
        // 206, at about x = 2.787.
        QTest::newRow("leaves the top") << 50.0 << 66.6666666667 << (206 - 66.6666666667) / 50;
        // This line starts at 220 when x = 1, above 206, so its left end is cut too, at x = 1.175.
        // Its right end is cut at the bottom, at x = 2.575.
        QTest::newRow("leaves the bottom, falling") << -80.0 << 300.0 << (300.0 - 94) / 80;
        QTest::newRow("flat, inside") << 0.0 << 150.0 << 3.0;
        QTest::newRow("flat, above") << 0.0 << 300.0 << std::nan("");
        // y runs from 510 to 530, entirely above 206, so no segment is drawn and the line is null.
        QTest::newRow("wholly above") << 10.0 << 500.0 << std::nan("");
    }
    void fitLineKeepsItsSlope()
    {
        QFETCH(double, slope);
        QFETCH(double, intercept);
        QFETCH(double, cutAtX);
        // The margins are left 60, right 20, top 10 and bottom 30, around a 480 by 340 area. Every
        // row maps its x and y through this same box.
        PlotBox box;
        box.left = 60;
        box.right = 20;
        box.top = 10;
        box.bottom = 30;
        box.size = QSizeF(480, 340);
        const Range xr{1, 3}, yr{94, 206};
        const QLineF line = box.fitLine(slope, intercept, 1, 3, xr, yr);
        if (std::isnan(cutAtX)) {
            QVERIFY(line.isNull());
            return;
        }
        QVERIFY(!line.isNull());
        QCOMPARE(line.p2().x(), box.xOf(cutAtX, xr));
        // Pixels per unit on both axes give the slope back.
        const double pxPerX = box.plotW() / xr.span(), pxPerY = box.plotH() / yr.span();
        // Screen y grows downward, so the pixel rise is negated before it is turned back into data
        // units.
        const double drawn = -(line.dy() / pxPerY) / (line.dx() / pxPerX);
        QVERIFY2(std::abs(drawn - slope) < 1e-6, qPrintable(QString::number(drawn)));
        // Both ends lie inside the plot.
        for (const QPointF& end : {line.p1(), line.p2()})
            QVERIFY(end.y() >= box.top - 1e-9 && end.y() <= box.plotBottom() + 1e-9);
    }

    void ranges_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Doubles>("values");
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        // Equal values are treated as a span of 1, so 5% padding adds 0.05 on each side:
        // 0.10..0.20. Rows holding only NaN or infinity fall back to 0..1.
        QTest::newRow("padded equal values take range 1") << "padded" << Doubles{0.15, 0.15} << 0.10 << 0.20;
        QTest::newRow("padded") << "padded" << Doubles{10, 20} << 9.5 << 20.5;
        QTest::newRow("padded ignores NaN and inf")
            << "padded" << Doubles{10, kNaN, 20, std::numeric_limits<double>::infinity()} << 9.5 << 20.5;
        QTest::newRow("padded nothing") << "padded" << Doubles{kNaN} << 0.0 << 1.0;
        // upper 10, lower -1, range 11, 5 % margins.
        QTest::newRow("zero anchored all positive") << "zero" << Doubles{2, 10} << -1.55 << 10.55;
        // upper 0.4 (a tenth of |-4|), lower -4, range 4.4.
        QTest::newRow("zero anchored all negative") << "zero" << Doubles{-4, -1} << -4.22 << 0.62;
        // Mixed signs keep the real extremes. Here the span is 10, so the margin is 0.5 on each
        // side.
        QTest::newRow("zero anchored mixed") << "zero" << Doubles{-2, 8} << -2.5 << 8.5;
        // All zero is treated as a span of 1 around zero, giving ±0.05.
        QTest::newRow("zero anchored all zero") << "zero" << Doubles{0, 0} << -0.05 << 0.05;
    }
    void ranges()
    {
        QFETCH(QString, kind);
        QFETCH(Doubles, values);
        QFETCH(double, lo);
        QFETCH(double, hi);
        const MinMax m = MinMax::of(values);
        const Range r = kind == u"padded" ? paddedRange(m, 0.05) : zeroAnchoredRange(m);
        QVERIFY2(std::fabs(r.lo - lo) < 1e-9 && std::fabs(r.hi - hi) < 1e-9,
                 qPrintable(QStringLiteral("%1 .. %2").arg(r.lo, 0, 'g', 12).arg(r.hi, 0, 'g', 12)));
        // Every row must also yield a range whose hi is above its lo.
        QVERIFY(r.hi > r.lo);
    }

    // The number of decimals grows as the span shrinks. Thousands get 2, a span of 0.001 near 1.1
    // gets 5, 0.14..0.16 gets 6, and a span of 0.000004 gets 8.
    void priceLabels_data()
    {
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        QTest::addColumn<QString>("top");
        QTest::addColumn<QString>("bottom");
        QTest::newRow("thousands") << 64000.0 << 66000.0 << "66000.00" << "64000.00";
        QTest::newRow("above one") << 140.0 << 160.0 << "160.00" << "140.00";
        QTest::newRow("tight above one") << 1.0995 << 1.1005 << "1.10050" << "1.09950";
        QTest::newRow("cents band") << 0.14 << 0.16 << "0.160000" << "0.140000";
        QTest::newRow("tiny price") << 0.000318 << 0.000322 << "0.00032200" << "0.00031800";
        QTest::newRow("negatives") << -2.0 << 3.0 << "3.00" << "-2.00";
    }
    void priceLabels()
    {
        QFETCH(double, lo);
        QFETCH(double, hi);
        QFETCH(QString, top);
        QFETCH(QString, bottom);
        const TickTexts labels = priceTickLabels(Range{lo, hi});
        QCOMPARE(labels.front(), top);
        QCOMPARE(labels.back(), bottom);
        // Neighbouring ticks always read differently.
        const QSet<QString> distinct(labels.begin(), labels.end());
        // Tick labels must never repeat, so every tick yields its own text and the set keeps all
        // kTickCount of them.
        QCOMPARE(distinct.size(), kTickCount);
    }

    void quantityLabels_data()
    {
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        QTest::addColumn<QString>("top");
        QTest::addColumn<QString>("bottom");
        // Suffixed quantities keep one decimal while the ticks already differ. Tighter spans gain
        // decimals, so 2.8M to 3.05M uses three.
        QTest::newRow("wide range keeps the plain format") << 1e8 << 3e8 << "300.0M" << "100.0M";
        QTest::newRow("tight millions gain decimals") << 2.8e6 << 3.05e6 << "3.050M" << "2.800M";
        QTest::newRow("tight units") << 100.2 << 100.8 << "100.80" << "100.20";
        QTest::newRow("crossing zero") << -1.7e6 << 3.3e6 << "3.3M" << "-1.7M";
    }
    void quantityLabels()
    {
        QFETCH(double, lo);
        QFETCH(double, hi);
        QFETCH(QString, top);
        QFETCH(QString, bottom);
        const TickTexts labels = quantityTickLabels(Range{lo, hi});
        QCOMPARE(labels.front(), top);
        QCOMPARE(labels.back(), bottom);
        const QSet<QString> distinct(labels.begin(), labels.end());
        QCOMPARE(distinct.size(), kTickCount);
    }

    void tickTextsNeverShowMinusZero()
    {
        // Rounding comes first, so -0.0001 at two decimals prints as 0.00, not -0.00, while -0.006
        // rounds to a true -0.01.
        QCOMPARE(fixedText(-0.0001, 2), QStringLiteral("0.00"));
        QCOMPARE(fixedText(-0.006, 2), QStringLiteral("-0.01"));
    }

    // A zero or NaN rate takes the next newer usable rate, and trailing gaps take the current
    // rate. With {0.0002, 0, NaN, 0.0003, 0} and current 0.0001, the second and third take 0.0003
    // and the last takes 0.0001. An input with no zeros is left as is.
    void fundingCarryOver_data()
    {
        QTest::addColumn<Doubles>("rates");
        QTest::addColumn<double>("current");
        QTest::addColumn<Doubles>("expected");
        QTest::newRow("all zero take the current rate") << Doubles{0, 0, 0} << 0.0001 << Doubles{0.0001, 0.0001, 0.0001};
        QTest::newRow("gaps take the newer rate")
            << Doubles{0.0002, 0, kNaN, 0.0003, 0} << 0.0001 << Doubles{0.0002, 0.0003, 0.0003, 0.0003, 0.0001};
        QTest::newRow("no gaps") << Doubles{0.1, -0.2} << 0.5 << Doubles{0.1, -0.2};
        QTest::newRow("empty") << Doubles{} << 0.0001 << Doubles{};
    }
    void fundingCarryOver()
    {
        QFETCH(Doubles, rates);
        QFETCH(double, current);
        QFETCH(Doubles, expected);
        QCOMPARE(carryFunding(rates, current), expected);
    }

    // Four bars give three changes. After carry-over every funding rate equals the current 0.0001,
    // yet the scale still spans -0.00002..0.00022, centred on it.
    void fundingScaleWidensFlatRates()
    {
        QJsonArray rows;
        for (int i = 0; i < 4; ++i)
            rows.append(QJsonObject{{"ts", 1000 * i}, {"oiQty", 100 + i}, {"fundingRate", 0}});
        const OIBarModel m = OIBarModel::build(BarSeries::fromJson(rows), 0.0001);
        QVERIFY(!m.tooFew);
        QCOMPARE(m.m, 3);
        QVERIFY(std::fabs(m.fundingRange.lo - -0.00002) < 1e-12);
        QVERIFY(std::fabs(m.fundingRange.hi - 0.00022) < 1e-12);
        // All changes positive: the lower end is a tenth of the largest, below zero.
        QVERIFY(m.changeRange.lo < 0 && m.changeRange.lo > -0.2 * m.changeRange.hi);
    }

    // A tiny earlier OI makes a change that overflows: drawn as none, not as inf.
    void oiChangeThatOverflowsIsNone()
    {
        // Going from an OI of 1e-300 to 1e9 makes a relative change that is not finite. The third
        // change must then be 0, and every change must stay finite.
        const OIBarModel tiny = OIBarModel::build(
            BarSeries::fromJson(QJsonDocument::fromJson(R"([{"ts":1,"oiQty":100},{"ts":2,"oiQty":90},
                {"ts":3,"oiQty":1e-300},{"ts":4,"oiQty":1e9}])").array()),
            0);
        QCOMPARE(tiny.m, 3);
        for (double c : tiny.change)
            QVERIFY(std::isfinite(c));
        QCOMPARE(tiny.change[2], 0.0);
    }

    void timeLabelSteps()
    {
        // 288 bars place labels every 57 bars, six in all. Four bars get a label each, and no bars
        // get none.
        QCOMPARE(timeLabelIndices(288), (std::vector<int>{0, 57, 114, 171, 228, 285}));
        QCOMPARE(timeLabelIndices(1), (std::vector<int>{0}));
        QCOMPARE(timeLabelIndices(4), (std::vector<int>{0, 1, 2, 3}));
        QVERIFY(timeLabelIndices(0).empty());
    }

    // Garbage in any field counts as missing and never reaches a scale.
    void barRowsDropUnusableValues()
    {
        // Entries that are not objects (7, "text", null) are dropped, leaving four bars. Values
        // too large to use, such as 1e300, and text like "NaN" or "inf" become NaN. Numeric text
        // such as "12" is read as a number.
        const QJsonObject record = parse(R"({"bars1m": [
            {"ts": 60000, "close": 10, "oiQty": 100, "cvdCum": 5, "di1h": 3},
            7, "text", null,
            {"ts": 120000, "close": 1e300, "oiQty": "NaN", "cvdCum": "inf", "di1h": "-inf"},
            {"ts": 180000, "close": "12", "oiQty": 1e300, "cvdCum": -5, "liqShortVal": 1e308},
            {"ts": 240000, "close": 11, "oiQty": 110, "cvdCum": 1, "liqShortVal": 2, "liqLongVal": 1e301}
        ]})");
        const BarSeries bars = BarSeries::fromJson(record.value("bars1m"));
        QCOMPARE(bars.size(), 4);
        QVERIFY(std::isnan(bars.close[1]) && std::isnan(bars.oiQty[1]) && std::isnan(bars.cvdCum[1]));
        QVERIFY(std::isnan(bars.di1h[1]));
        QCOMPARE(bars.close[2], 12.0);  // numeric text is a number
        QVERIFY(std::isnan(bars.oiQty[2]) && std::isnan(bars.liqShortVal[2]) && std::isnan(bars.liqLongVal[3]));

        const SymbolChartsModel m = SymbolChartsModel::build(record);
        // Only the first and last bars have both a finite close and a finite OI, so the scatter
        // has two points. Their x range stays between 10 and 11 with padding.
        QCOMPARE(m.scatter1m.n, 2);
        QVERIFY(m.scatter1m.xRange.lo > 9 && m.scatter1m.xRange.hi < 12);
        QCOMPARE(m.series1m.n, 3);  // close 10, "12", 11
        QVERIFY(m.series1m.left.range.hi < 13);
        QVERIFY(m.series1m.right.range.lo > -6 && m.series1m.right.range.hi < 6);
        QCOMPARE(m.liq1m.n, 4);
        QCOMPARE(m.liq1m.longRatio[3], 0.0);
        // The liquidation scale top is 2 / 110 with 10% headroom, from the last bar's short value
        // over its OI. The unusable long value 1e301 reads as 0.
        QVERIFY(std::fabs(m.liq1m.range.hi - 2.0 / 110 * 1.1) < 1e-12);
        QCOMPARE(m.oi1m.m, 1);
    }

    // The source "spot", "alpha" or any other named source gives a banner and charts, with its own
    // prefix and tag. "none" gives only a banner, whose line gains " — reason" when the reason is
    // not empty. A missing value, a non-object or an object without a source gives nothing.
    void spotFlowSection_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("noneLine");
        using K = SpotFlowSection::Kind;
        QTest::newRow("spot") << R"({"spotFlow": {"source": "spot", "sourceSymbol": "BTCUSDT"}})" << int(K::BannerAndCharts)
                              << "现货" << "Spot" << "";
        QTest::newRow("alpha") << R"({"spotFlow": {"source": "alpha"}})" << int(K::BannerAndCharts) << "Alpha" << "Alpha"
                               << "";
        QTest::newRow("other source") << R"({"spotFlow": {"source": "dex"}})" << int(K::BannerAndCharts) << "Alpha"
                                      << "无现货" << "";
        QTest::newRow("none with reason") << R"({"spotFlow": {"source": "none", "reason": "现货未上线"}})"
                                          << int(K::BannerOnly) << "" << "无现货" << "🌐 现货流向: 无对应市场 — 现货未上线";
        QTest::newRow("none without reason") << R"({"spotFlow": {"source": "none", "reason": ""}})" << int(K::BannerOnly)
                                             << "" << "无现货" << "🌐 现货流向: 无对应市场";
        QTest::newRow("missing") << R"({})" << int(K::Nothing) << "" << "" << "";
        QTest::newRow("not an object") << R"({"spotFlow": [1, 2]})" << int(K::Nothing) << "" << "" << "";
        QTest::newRow("no source") << R"({"spotFlow": {"sourceSymbol": "X"}})" << int(K::Nothing) << "" << "" << "";
        QTest::newRow("empty object") << R"({"spotFlow": {}})" << int(K::Nothing) << "" << "" << "";
    }
    void spotFlowSection()
    {
        QFETCH(QString, record);
        QFETCH(int, kind);
        QFETCH(QString, prefix);
        QFETCH(QString, tag);
        QFETCH(QString, noneLine);
        const QJsonObject o = QJsonDocument::fromJson(record.toUtf8()).object();
        const SpotFlowSection s = SpotFlowSection::decide(o.value("spotFlow"));
        QCOMPARE(int(s.kind), kind);
        QCOMPARE(s.prefix, prefix);
        QCOMPARE(s.tag, tag);
        QCOMPARE(s.noneLine, noneLine);
    }

    void spotFlowBannerTexts()
    {
        // A price scale of 1000 is shown as ×1000, while a scale of 1 shows no scale text. The
        // premium is printed with three decimals and a percent sign: negative uses the down
        // colour, missing shows 0.000% with the up colour.
        const auto scaled = SpotFlowSection::decide(
            parse(R"({"source": "spot", "sourceSymbol": "PEPEUSDT", "priceScale": 1000, "premiumPct": -0.0123})"));
        QCOMPARE(scaled.scaleText, QStringLiteral("×1000"));
        QCOMPARE(scaled.premiumText, QStringLiteral("-0.012%"));
        QCOMPARE(scaled.premiumColor, colors::kPremiumDown);
        const auto plain = SpotFlowSection::decide(parse(R"({"source": "spot", "priceScale": 1})"));
        QVERIFY(plain.scaleText.isEmpty());
        QCOMPARE(plain.premiumText, QStringLiteral("0.000%"));
        QCOMPARE(plain.premiumColor, colors::kPremiumUp);
    }

    // Successive versions of a bar list: the reused conversion equals a fresh one,
    // whatever changed, and only changed or new rows are converted again.
    void barSeriesCacheFollowsTheList_data()
    {
        // Each row is a second list handed to a cache that has already converted barRows(10). The
        // count says how many rows that second call had to convert again.
        QTest::addColumn<QJsonArray>("next");
        QTest::addColumn<int>("converted");
        const QJsonArray base = barRows(10);
        QTest::newRow("unchanged") << base << 0;
        QJsonArray last = base;
        last.replace(9, barRow(9, 555));
        QTest::newRow("newest bar moved") << last << 1;
        QJsonArray shifted = base;
        shifted.removeFirst();
        shifted.append(barRow(10, 110));
        QTest::newRow("one bar later") << shifted << 1;
        QJsonArray middle = base;
        middle.replace(4, barRow(4, 444));
        QTest::newRow("a middle bar changed") << middle << 1;
        QJsonArray holes = base;
        holes.replace(2, QJsonValue(7));
        holes.replace(6, barRow(6, std::numeric_limits<double>::infinity()));
        // The row that became the number 7 is dropped rather than converted, so only the changed
        // non-finite row counts, and the series shrinks to nine bars.
        QTest::newRow("a row became a number, one non-finite") << holes << 1;
        QJsonArray jumped;
        for (int i = 40; i < 50; ++i)
            jumped.append(barRow(i, 100 + i));
        // None of the new timestamps overlap the cached ones, so all ten rows are converted.
        QTest::newRow("far later") << jumped << 10;
        QTest::newRow("empty") << QJsonArray() << 0;
    }
    void barSeriesCacheFollowsTheList()
    {
        QFETCH(QJsonArray, next);
        QFETCH(int, converted);
        BarSeriesCache cache;
        cache.convert(barRows(10));
        QCOMPARE(cache.lastConverted(), 10);
        const BarSeries& got = cache.convert(next);
        const BarSeries want = BarSeries::fromJson(next);
        QCOMPARE(cache.lastConverted(), converted);
        QCOMPARE(got.ts, want.ts);
        QCOMPARE(got.size(), want.size());
        for (int i = 0; i < want.size(); ++i) {
            // NaN never equals itself, so two missing values are treated as matching.
            const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
            QVERIFY2(same(got.close[size_t(i)], want.close[size_t(i)]), qPrintable(QString::number(i)));
            QVERIFY(same(got.oiQty[size_t(i)], want.oiQty[size_t(i)]));
            QVERIFY(same(got.di1h[size_t(i)], want.di1h[size_t(i)]));
        }
        // A non-list empties it.
        QCOMPARE(cache.convert(QJsonValue(QStringLiteral("x"))).size(), 0);
    }

    void fmtOI_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<QString>("text");
        // Values below 1000 print as whole numbers. Larger values use K, M or B with one decimal,
        // and a negative value keeps its sign.
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("units") << 987.0 << "987";
        QTest::newRow("just below a thousand") << 999.0 << "999";
        QTest::newRow("thousands") << 1500.0 << "1.5K";
        QTest::newRow("negative millions") << -2.5e6 << "-2.5M";
        QTest::newRow("millions") << 3.5e8 << "350.0M";
        QTest::newRow("billions") << 3e9 << "3.0B";
    }
    void fmtOI()
    {
        QFETCH(double, x);
        QFETCH(QString, text);
        QCOMPARE(fmt::fmtOI(x), text);
    }
};

// QTEST_APPLESS_MAIN creates no application object, which is enough because every check here is a
// pure computation on values.
QTEST_APPLESS_MAIN(ChartCoreTest)
#include "chart_core_test.moc"
