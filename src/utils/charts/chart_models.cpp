/*
 * Turns the bar series of one detail record into ready-to-draw chart models. Each static builder
 * filters the rows it can use, derives its values, takes a scale from the chart_math range helpers
 * and fills tick and time texts. SymbolChartsBuilder::build converts the record's 5m and 1m bar
 * lists through its caches and hands the same BarSeries to every builder. SpotFlowSection::decide
 * then chooses whether the spot bar lists become two more price/CVD models. The four caches are
 * member state, so a builder reused across records keeps its rows between calls, while
 * SymbolChartsModel::build starts from a fresh builder every time.
 */
#include "utils/charts/chart_models.h"

#include "services/json_util.h"
#include "utils/formatters.h"

#include <QJsonObject>
#include <algorithm>

namespace velmar::charts {

// Indices come from timeLabelIndices, so 12 points with parts 5 give step 2 and labels at 0, 2, 4,
// 6, 8 and 10. A timestamp of 0 gets an empty text rather than an epoch time.
std::vector<TimeLabel> labelTimes(const std::vector<qint64>& ts, int parts)
{
    std::vector<TimeLabel> out;
    for (int i : timeLabelIndices(int(ts.size()), parts))
        out.push_back({i, ts[size_t(i)] != 0 ? fmtTime(ts[size_t(i)]) : QString()});
    return out;
}

namespace {

// NaN and infinities fail isValue, so a missing value never counts as positive.
bool positive(double v)
{
    return isValue(v) && v > 0;
}

QString percentTick(double v, int decimals)
{
    return fixedText(v, decimals) + QLatin1Char('%');
}

} // namespace

// Left values, right values and ts are pushed together, so index i means the same bar in all
// three. A bar that is dropped disappears from every series.
TimeSeriesModel TimeSeriesModel::priceAndCvd(const BarSeries& bars, bool compact)
{
    TimeSeriesModel m;
    m.compact = compact;
    m.left.color = colors::kPrice;
    m.left.legend = QStringLiteral("Price");
    m.right.color = colors::kCvd;
    m.right.legend = QStringLiteral("CVD");
    std::vector<qint64> ts;
    for (int i = 0; i < bars.size(); ++i) {
        // A missing, zero or negative close drops the whole row, CVD and time included.
        if (!positive(bars.close[size_t(i)]))
            continue;
        m.left.values.push_back(bars.close[size_t(i)]);
        const double cvd = bars.cvdCum[size_t(i)];
        // A missing CVD becomes 0 instead of dropping the row, which keeps the right line as long
        // as the price line and all its values finite.
        m.right.values.push_back(isValue(cvd) ? cvd : 0.0);
        ts.push_back(bars.ts[size_t(i)]);
    }
    m.n = int(ts.size());
    m.ts = ts;
    m.left.range = paddedRange(MinMax::of(m.left.values), 0.05);
    m.right.range = paddedRange(MinMax::of(m.right.values), 0.05);
    m.left.labels = priceTickLabels(m.left.range);
    m.right.labels = quantityTickLabels(m.right.range);
    // Compact models leave timeLabels empty.
    if (!compact)
        m.timeLabels = labelTimes(ts);
    return m;
}

// Only rows with positive OI take part, and fewer than two such rows leave tooFew true with every
// vector empty. Change i is the percent move from kept row i-1 to row i: OI 200 then 210 gives 5.
// Its funding is the carried rate of row i.
OIBarModel OIBarModel::build(const BarSeries& bars, double currentFundingRate)
{
    OIBarModel m;
    std::vector<double> oi, rates;
    std::vector<qint64> ts;
    for (int i = 0; i < bars.size(); ++i) {
        if (!positive(bars.oiQty[size_t(i)]))
            continue;
        oi.push_back(bars.oiQty[size_t(i)]);
        rates.push_back(bars.fundingRate[size_t(i)]);
        ts.push_back(bars.ts[size_t(i)]);
    }
    const int n = int(oi.size());
    if (n < 2)
        return m;
    m.tooFew = false;
    // The carried rates cover all kept rows, so carried[i] lines up with oi[i]. The walk runs from
    // the newest row, so gaps at the newest end take currentFundingRate.
    const std::vector<double> carried = carryFunding(rates, currentFundingRate);
    m.m = n - 1;
    std::vector<qint64> changeTs;
    for (int i = 1; i < n; ++i) {
        const double prev = oi[size_t(i - 1)];
        // A change that overflows (a tiny earlier OI) has no scale to be drawn on:
        // none, as for an earlier OI of zero.
        const double change = prev > 0 ? (oi[size_t(i)] - prev) / prev * 100 : 0.0;
        // A change that overflows to infinity is stored as 0, so it cannot stretch the
        // zero-anchored range.
        m.change.push_back(isValue(change) ? change : 0.0);
        m.funding.push_back(carried[size_t(i)]);
        changeTs.push_back(ts[size_t(i)]);  // a change belongs to the later bar of its pair
    }
    m.changeRange = zeroAnchoredRange(MinMax::of(m.change));
    const MinMax fr = MinMax::of(m.funding);
    // With no finite funding both ends start at 0. Equal ends are widened by 0.0001 each side and
    // then padded by a tenth of the span. For example, all rates at 0.0001 give 0 and 0.0002,
    // which pad to -0.00002 and 0.00022.
    double frMin = fr.valid ? fr.min : 0, frMax = fr.valid ? fr.max : 0;
    if (frMin == frMax) {
        frMax += 0.0001;
        frMin -= 0.0001;
    }
    double frRange = frMax - frMin;
    if (frRange == 0)
        frRange = 0.0002;
    m.fundingRange = exactRange(frMin - frRange * 0.1, frMax + frRange * 0.1);
    m.changeLabels = tickLabels(m.changeRange, [](double v) { return percentTick(v, 2); });
    // Funding is held as a fraction and shown as a percent with four decimals, so 0.0001 reads
    // "0.0100%".
    m.fundingLabels = tickLabels(m.fundingRange, [](double v) { return percentTick(v * 100, 4); });
    m.timeLabels = labelTimes(changeTs);
    m.ts = std::move(changeTs);
    return m;
}

// Unlike the other builders, this one keeps every row, so n equals bars.size() and ts is the
// unfiltered list. Rows without a positive OI draw a zero ratio on both sides.
LiqBarModel LiqBarModel::build(const BarSeries& bars)
{
    LiqBarModel m;
    m.n = bars.size();
    double maxShort = 0, maxLong = 0;
    for (int i = 0; i < m.n; ++i) {
        const double oi = bars.oiQty[size_t(i)];
        double s = 0, l = 0;
        if (positive(oi)) {
            const double sv = bars.liqShortVal[size_t(i)], lv = bars.liqLongVal[size_t(i)];
            s = isValue(sv) ? sv / oi : 0;
            l = isValue(lv) ? lv / oi : 0;
            // A ratio that is not finite (a tiny OI) or negative has nothing to draw.
            if (!isValue(s) || s < 0)
                s = 0;
            if (!isValue(l) || l < 0)
                l = 0;
        }
        m.shortRatio.push_back(s);
        m.longRatio.push_back(l);
        maxShort = std::max(maxShort, s);
        maxLong = std::max(maxLong, l);
    }
    // Long liquidations lie below zero and short ones above it. Each side is at least 0.001 and
    // then grows by 10 %. For example, maxShort 0.02 and no longs give -0.0011..0.022, and the top
    // label reads "2.20%".
    m.range = exactRange(-std::max(maxLong, 0.001) * 1.1, std::max(maxShort, 0.001) * 1.1);
    m.labels = tickLabels(m.range, [](double v) { return percentTick(v * 100, 2); });
    m.timeLabels = labelTimes(bars.ts);
    m.ts = bars.ts;
    return m;
}

// Values above 2 get the strong up colour, values in (0, 2] plain up, (-2, 0] plain down, and -2
// or less strong down. Exactly 2 is kUp, and 0 counts as down.
quint32 DIBarModel::colorFor(double v)
{
    if (v > 2)
        return colors::kDiStrongUp;
    if (v > 0)
        return colors::kUp;
    if (v > -2)
        return colors::kDown;
    return colors::kDiStrongDown;
}

DIBarModel DIBarModel::build(const BarSeries& bars)
{
    DIBarModel m;
    std::vector<qint64> ts;
    for (int i = 0; i < bars.size(); ++i) {
        const double di = bars.di1h[size_t(i)];
        // A row needs both a positive close and a finite DI to become a bar.
        if (!positive(bars.close[size_t(i)]) || !isValue(di))
            continue;
        m.values.push_back(di);
        m.colors.push_back(colorFor(di));
        ts.push_back(bars.ts[size_t(i)]);
    }
    m.n = int(m.values.size());
    m.range = zeroAnchoredRange(MinMax::of(m.values));
    m.labels = tickLabels(m.range, [](double v) { return fixedText(v, 2); });
    m.timeLabels = labelTimes(ts);
    m.ts = std::move(ts);
    return m;
}

// Each point pairs a bar's close (x) with its OI (y). minX and maxX keep the unpadded extremes of
// x, while xRange is padded by 6 %. With fewer than two points only n and the point lists are
// filled.
ScatterModel ScatterModel::oiVsPrice(const BarSeries& bars)
{
    ScatterModel m;
    for (int i = 0; i < bars.size(); ++i) {
        const double x = bars.close[size_t(i)], y = bars.oiQty[size_t(i)];
        if (!positive(x) || !positive(y))
            continue;
        m.xs.push_back(x);
        m.ys.push_back(y);
        m.ts.push_back(bars.ts[size_t(i)]);
    }
    m.n = int(m.xs.size());
    if (m.n < 2)
        return m;
    m.tooFew = false;
    const MinMax mx = MinMax::of(m.xs);
    m.minX = mx.min;
    m.maxX = mx.max;
    m.xRange = paddedRange(mx, 0.06);
    m.yRange = paddedRange(MinMax::of(m.ys), 0.06);
    m.reg = LinReg::compute(m.xs, m.ys);
    // The caption writes the regression slope in the OI format and R² with three decimals.
    m.caption = QStringLiteral("斜率: ") + fmt::fmtOI(m.reg.slope) + QStringLiteral("/1 R²: ")
        + fixedText(m.reg.r2, 3);
    // The x labels use the price decimals of the padded scale and run from lo upward, the reverse
    // of Range::tick's top-down order.
    const int decimals = priceDecimals(m.xRange);
    for (int i = 0; i < kTickCount; ++i)
        m.xLabels[size_t(i)] = fixedText(m.xRange.lo + m.xRange.span() * i / (kTickCount - 1), decimals);
    m.yLabels = quantityTickLabels(m.yRange);
    return m;
}

// A value that is not an object, or has no "source", gives Kind::Nothing with every text empty. A
// "none" source gives banner-only text, with any reason appended after a dash. Any other source
// gives charts.
SpotFlowSection SpotFlowSection::decide(const QJsonValue& spotFlow)
{
    SpotFlowSection s;
    const auto obj = json::asMap(spotFlow);
    if (!obj || !json::hasValue(*obj, QLatin1StringView("source")))
        return s;
    const QString source = json::text(obj->value(QLatin1StringView("source")));
    if (source == u"none") {
        s.kind = Kind::BannerOnly;
        s.tag = QStringLiteral("无现货");
        s.noneLine = QStringLiteral("🌐 现货流向: 无对应市场");
        const QString reason = json::text(obj->value(QLatin1StringView("reason")));
        if (!reason.isEmpty())
            s.noneLine += QStringLiteral(" — ") + reason;
        return s;
    }
    s.kind = Kind::BannerAndCharts;
    // Any source other than "spot", an unknown one included, gets the "Alpha" prefix.
    s.prefix = source == u"spot" ? QStringLiteral("现货") : QStringLiteral("Alpha");
    if (source == u"spot") {
        s.tag = QStringLiteral("Spot");
        s.tagColor = colors::kSpotTag;
    } else if (source == u"alpha") {
        s.tag = QStringLiteral("Alpha");
        s.tagColor = colors::kAlphaTag;
    } else {
        s.tag = QStringLiteral("无现货");
    }
    s.sourceSymbol = json::text(obj->value(QLatin1StringView("sourceSymbol")));
    const double scale = wireValue(obj->value(QLatin1StringView("priceScale"))).value_or(1.0);
    // Only a scale above 1 is shown, so 1000 reads "×1000" and a missing scale (taken as 1) shows
    // nothing.
    if (scale > 1)
        s.scaleText = QStringLiteral("×") + fixedText(scale, 0);
    const double premium = wireValue(obj->value(QLatin1StringView("premiumPct"))).value_or(0.0);
    s.premiumText = fixedText(premium, 3) + QLatin1Char('%');
    // A premium of exactly 0 takes the up colour.
    s.premiumColor = premium >= 0 ? colors::kPremiumUp : colors::kPremiumDown;
    return s;
}

SymbolChartsModel SymbolChartsModel::build(const QJsonObject& record)
{
    // A fresh builder has empty caches, so every row is converted and nothing carries over to a
    // later call.
    SymbolChartsBuilder builder;
    return builder.build(record);
}

int SymbolChartsBuilder::lastConvertedRows() const
{
    // Counts from all four caches, the spot ones included, even when their lists were emptied.
    return m_5m.lastConverted() + m_1m.lastConverted() + m_spot5m.lastConverted() + m_spot1m.lastConverted();
}

SymbolChartsModel SymbolChartsBuilder::build(const QJsonObject& record)
{
    SymbolChartsModel m;
    // The references point into the member caches and stay valid until the next convert on the
    // same cache.
    const BarSeries& b5 = m_5m.convert(record.value(QLatin1StringView("bars5m")));
    const BarSeries& b1 = m_1m.convert(record.value(QLatin1StringView("bars1m")));
    const double funding = wireValue(record.value(QLatin1StringView("fundingRate"))).value_or(0.0);
    m.scatter5m = ScatterModel::oiVsPrice(b5);
    m.scatter1m = ScatterModel::oiVsPrice(b1);
    m.oi5m = OIBarModel::build(b5, funding);
    m.oi1m = OIBarModel::build(b1, funding);
    m.liq5m = LiqBarModel::build(b5);
    m.liq1m = LiqBarModel::build(b1);
    m.series5m = TimeSeriesModel::priceAndCvd(b5, true);
    m.di5m = DIBarModel::build(b5);
    m.series1m = TimeSeriesModel::priceAndCvd(b1, false);
    const QJsonValue spotFlow = record.value(QLatin1StringView("spotFlow"));
    m.spot = SpotFlowSection::decide(spotFlow);
    // Only read when charts is true; a spotFlow that is not an object gives an empty object here.
    const QJsonObject o = spotFlow.toObject();
    const bool charts = m.spot.kind == SpotFlowSection::Kind::BannerAndCharts;
    // Converted (or emptied) either way, so the caches follow the record.
    const BarSeries& s5 = m_spot5m.convert(charts ? o.value(QLatin1StringView("bars5m")) : QJsonValue());
    const BarSeries& s1 = m_spot1m.convert(charts ? o.value(QLatin1StringView("bars1m")) : QJsonValue());
    if (charts) {
        m.spot5m = TimeSeriesModel::priceAndCvd(s5, false);
        m.spot1m = TimeSeriesModel::priceAndCvd(s1, false);
    }
    return m;
}

} // namespace velmar::charts
