/*
 * Builds the research panel's chart models from RowTables. A RowTable holds JSON rows as one
 * column of doubles per key in a fixed list, beside a millisecond ts column, with NaN for any
 * absent cell. RowTable::apply keeps a table in step with a row list, patching one row when the
 * SeriesChange matches the held size and converting everything otherwise. Each chart builder keeps
 * only rows with a positive time, reads columns by position, derives a scale and fills
 * kValueLabels value texts plus time labels over the kept rows. The gamma model reads its strikes
 * straight from the JSON object, with no table involved.
 */
#include "utils/charts/research_chart_models.h"

#include "services/json_util.h"
#include "utils/charts/bar_series.h"

#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <limits>

namespace velmar::charts::research {

namespace {

// The marker for an absent cell. It fails isValue, so it never reaches a MinMax or a range.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Used where a gap should draw as zero rather than break a line.
double orZero(double v)
{
    return isValue(v) ? v : 0.0;
}

// A range from two ends that the caller has already made distinct.
Range spanOf(double lo, double hi)
{
    return exactRange(lo, hi);
}

template <typename F>
ValueTexts valueTexts(const Range& r, F&& f)
{
    // Entry j holds f(valueAt(r, j)), so the texts run from hi at j = 0 down to lo.
    ValueTexts out;
    for (int j = 0; j < kValueLabels; ++j)
        out[size_t(j)] = f(valueAt(r, j));
    return out;
}

} // namespace

double valueAt(const Range& r, int j)
{
    // With kValueLabels labels, j = 0 gives hi, j = kValueLabels - 1 gives lo, and the rest are
    // evenly spaced between them.
    return r.hi - (r.hi - r.lo) * j / (kValueLabels - 1);
}

// Non-finite values read "--". Each unit is picked from the magnitude before rounding, so
// 1,234,567 reads "1.23M", 0.5 reads "0.5000" and 999,999 reads "1000.0K".
QString fmtNum(double x)
{
    if (!isValue(x))
        return QStringLiteral("--");
    const double a = std::fabs(x);
    if (a >= 1e9)
        return fixedText(x / 1e9, 2) + QLatin1Char('B');
    if (a >= 1e6)
        return fixedText(x / 1e6, 2) + QLatin1Char('M');
    if (a >= 1e3)
        return fixedText(x / 1e3, 1) + QLatin1Char('K');
    if (a >= 1)
        return fixedText(x, 2);
    return fixedText(x, 4);
}

// An unreadable or missing time becomes 0, which rowsWithTime then drops.
qint64 tsMs(const QJsonValue& v)
{
    // The same reading as the research state, so a row it holds is drawn too.
    return json::timeMs(v).value_or(0);
}

// Both an absent key and a value that wireValue cannot read give NaN.
double fieldValue(const QJsonObject& row, QLatin1StringView key)
{
    const auto it = row.constFind(key);
    if (it == row.constEnd())
        return kMissing;
    return wireValue(*it).value_or(kMissing);
}

// --- RowTable ---

RowTable::RowTable(std::vector<QLatin1StringView> keys) : m_keys(std::move(keys)), m_columns(m_keys.size()) {}

// The caller must make i a valid row of every column. It rewrites ts and each column at i from the
// row.
void RowTable::convertAt(size_t i, const QJsonObject& row)
{
    m_ts[i] = tsMs(row.value(QLatin1StringView("ts")));
    for (size_t c = 0; c < m_keys.size(); ++c)
        m_columns[c][i] = fieldValue(row, m_keys[c]);
}

// Every column is refilled with NaN before conversion, so no stale value survives a row whose key
// is absent.
void RowTable::convertAll(const QList<QJsonObject>& rows)
{
    const size_t n = size_t(rows.size());
    m_ts.assign(n, 0);
    for (auto& col : m_columns)
        col.assign(n, kMissing);
    for (size_t i = 0; i < n; ++i)
        convertAt(i, rows[qsizetype(i)]);
}

// Returns false only for a None change whose row count is unchanged, and true whenever anything
// was converted. A Replaced change reconverts one row when the count matches. An Appended change
// must satisfy held - dropped + 1 == rows.size(): for example, 100 held, 1 dropped and 100 rows
// erases the oldest and converts the last one. Any mismatch falls through to a full conversion.
bool RowTable::apply(const QList<QJsonObject>& rows, SeriesChange change)
{
    const qsizetype held = qsizetype(m_ts.size());
    switch (change.kind) {
    case SeriesChange::Kind::None:
        if (held == rows.size())
            return false;
        break;
    case SeriesChange::Kind::Replaced:
        if (held == rows.size() && change.index >= 0 && change.index < held) {
            convertAt(size_t(change.index), rows[change.index]);
            return true;
        }
        break;
    case SeriesChange::Kind::Appended:
        if (change.dropped >= 0 && change.dropped <= held && held - change.dropped + 1 == rows.size()) {
            const auto d = std::ptrdiff_t(change.dropped);
            // ts and every column lose the same leading rows and gain one slot, so they stay the
            // same length and aligned.
            m_ts.erase(m_ts.begin(), m_ts.begin() + d);
            m_ts.push_back(0);
            for (auto& col : m_columns) {
                col.erase(col.begin(), col.begin() + d);
                col.push_back(kMissing);
            }
            convertAt(m_ts.size() - 1, rows.last());
            return true;
        }
        break;
    case SeriesChange::Kind::Reset:
        break;
    }
    // A reset, or a change that does not describe these rows: take them whole.
    convertAll(rows);
    return true;
}

// Keys are not compared, only the timestamps, the column count and the values.
bool RowTable::sameValues(const RowTable& o) const
{
    if (m_ts != o.m_ts || m_columns.size() != o.m_columns.size())
        return false;
    for (size_t c = 0; c < m_columns.size(); ++c) {
        const auto& a = m_columns[c];
        const auto& b = o.m_columns[c];
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            // NaN marks absence on both sides.
            if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
                return false;
        }
    }
    return true;
}

RowTable feature::table()
{
    // Columns are read by position, so this key order sets the index each column() lookup uses.
    return RowTable({QLatin1StringView("perpClose"), QLatin1StringView("oi"), QLatin1StringView("fundingRate"),
                     QLatin1StringView("leverageStressScore"), QLatin1StringView("rv1h"), QLatin1StringView("rv4h"),
                     QLatin1StringView("rv24h")});
}

RowTable flow::table()
{
    return RowTable({QLatin1StringView("callBuyPremiumUsd"), QLatin1StringView("putBuyPremiumUsd"),
                     QLatin1StringView("callSellPremiumUsd"), QLatin1StringView("putSellPremiumUsd"),
                     QLatin1StringView("netDeltaFlowUsd"), QLatin1StringView("netVegaFlow")});
}

RowTable liq::table()
{
    return RowTable({QLatin1StringView("longLiqUsd"), QLatin1StringView("shortLiqUsd")});
}

std::vector<int> rowsWithTime(const RowTable& t)
{
    // Keeps the indices of rows whose time is positive, in table order.
    std::vector<int> out;
    out.reserve(size_t(t.size()));
    for (int i = 0; i < t.size(); ++i) {
        if (t.ts()[size_t(i)] > 0)
            out.push_back(i);
    }
    return out;
}

std::vector<TimeLabel> researchTimeLabels(const RowTable& t, const std::vector<int>& kept)
{
    // TimeLabel indices count positions among the kept rows, not table rows, matching the filtered
    // value vectors. Six parts are used.
    std::vector<qint64> ts;
    ts.reserve(kept.size());
    for (int i : kept)
        ts.push_back(t.ts()[size_t(i)]);
    return labelTimes(ts, 6);
}

// --- line chart ---

LineChartStyle LineChartStyle::leverageStress()
{
    LineChartStyle s;
    // A single unscaled line on a fixed 0..100 scale, with guides at 30, 50, 70 and 85.
    s.lines = {{feature::Stress, colors::kStress, QStringLiteral("杠杆压力"), 1}};
    s.fixedMin = 0;
    s.fixedMax = 100;
    s.guides = {30, 50, 70, 85};
    return s;
}

LineChartStyle LineChartStyle::realisedVolatility()
{
    LineChartStyle s;
    // Values are multiplied by 100 and labelled with a percent sign, so 0.034 draws as 3.4 and
    // reads "3.4%".
    s.lines = {{feature::Rv1h, colors::kRv1h, QStringLiteral("1时"), 100},
               {feature::Rv4h, colors::kRv4h, QStringLiteral("4时"), 100},
               {feature::Rv24h, colors::kRv24h, QStringLiteral("24时"), 100}};
    s.percent = true;
    return s;
}

// No timed row shows the no-data text, and one timed row shows the collecting text. When both ends
// are fixed, the data is not scanned for the range. When only one end is fixed, the data can push
// the other end, or the fixed one, outward.
LineChartModel LineChartModel::build(const RowTable& features, const LineChartStyle& style)
{
    LineChartModel m;
    const std::vector<int> kept = rowsWithTime(features);
    m.n = int(kept.size());
    if (m.n == 0) {
        m.message.text = kNoDataText;
        return m;
    }
    if (m.n == 1) {
        m.message.text = kCollectingText;
        return m;
    }
    double lo = style.fixedMin.value_or(std::numeric_limits<double>::infinity());
    double hi = style.fixedMax.value_or(-std::numeric_limits<double>::infinity());
    const bool fixedBoth = style.fixedMin && style.fixedMax;
    for (const LineStyle& line : style.lines) {
        std::vector<double> values;
        values.reserve(kept.size());
        const auto& col = features.column(line.column);
        for (int i : kept) {
            // NaN times the scale stays NaN, and an overflow to infinity is also stored as
            // missing.
            const double v = col[size_t(i)] * line.scale;
            values.push_back(isValue(v) ? v : kMissing);
            if (!fixedBoth && isValue(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        m.values.push_back(std::move(values));
        m.colors.push_back(line.color);
        m.legends.push_back(line.label);
    }
    // Reached when no end is fixed and no value is finite, so there is no range to draw on.
    if (!isValue(lo) || !isValue(hi)) {
        m.message.text = kCollectingText;
        return m;
    }
    // Equal ends widen by 1 each way, which also covers a fixed scale whose two ends are the same
    // value.
    if (hi == lo) {
        hi += 1;
        lo -= 1;
    }
    if (!style.fixedMin && !style.fixedMax) {
        // With neither end fixed, the range gains 10 % on each side, so values 10..20 give a 9..21
        // scale.
        const double pad = (hi - lo) * 0.1;
        hi += pad;
        lo -= pad;
    }
    m.range = spanOf(lo, hi);
    m.guides = style.guides;
    m.labels = valueTexts(m.range, [&style](double v) {
        return style.percent ? fixedText(v, 1) + QLatin1Char('%') : fixedText(v, 0);
    });
    m.timeLabels = researchTimeLabels(features, kept);
    return m;
}

// --- two scales ---

TwoScaleModel TwoScaleModel::oiAndFunding(const RowTable& features)
{
    TwoScaleModel m;
    const std::vector<int> kept = rowsWithTime(features);
    m.n = int(kept.size());
    if (m.n < 2) {
        m.message.text = kCollectingText;
        return m;
    }
    MinMax oi;
    // The funding range starts at 0..0, so zero is always on the scale, and a missing rate counts
    // as 0 for the range while staying NaN in the drawn values.
    double fLo = 0, fHi = 0;
    for (int i : kept) {
        const double o = features.column(feature::Oi)[size_t(i)];
        const double f = features.column(feature::FundingRate)[size_t(i)];
        m.left.values.push_back(o);
        m.right.values.push_back(f);
        oi.add(o);
        fLo = std::min(fLo, orZero(f));
        fHi = std::max(fHi, orZero(f));
    }
    // Needs at least one finite OI. Missing OI cells stay NaN in the left values.
    if (!oi.valid) {
        m.message.text = kCollectingText;
        return m;
    }
    double oLo = oi.min, oHi = oi.max;
    if (oLo == oHi) {
        oLo -= 1;
        oHi += 1;
    }
    // This can only happen when every rate is zero or missing, which gives ±0.0001 around zero.
    if (fLo == fHi) {
        fLo -= 0.0001;
        fHi += 0.0001;
    }
    m.left.range = spanOf(oLo, oHi);
    m.right.range = spanOf(fLo, fHi);
    m.left.labels = valueTexts(m.left.range, [](double v) { return fmtNum(v); });
    // Funding is a fraction shown as a percent with three decimals, so 0.0001 reads "0.010%".
    m.right.labels = valueTexts(m.right.range, [](double v) { return fixedText(v * 100, 3) + QLatin1Char('%'); });
    m.left.lineColor = colors::kOi;
    m.left.labelColor = colors::kOiLabel;
    m.left.legend = QStringLiteral("持仓(BTC)");
    m.left.legendOffset = 200;
    m.right.lineColor = colors::kFunding;
    m.right.labelColor = colors::kFundingLabel;
    m.right.legend = QStringLiteral("资金费");
    m.right.legendOffset = 90;
    m.timeLabels = researchTimeLabels(features, kept);
    return m;
}

TwoScaleModel TwoScaleModel::deltaAndVega(const RowTable& bars)
{
    TwoScaleModel m;
    const std::vector<int> kept = rowsWithTime(bars);
    m.n = int(kept.size());
    if (m.n < 2) {
        m.message.text = kNoDataText;
        return m;
    }
    // Both ranges start at 0, so zero is always included, and missing cells become 0 in the values
    // as well as the range.
    double dLo = 0, dHi = 0, vLo = 0, vHi = 0;
    for (int i : kept) {
        const double d = orZero(bars.column(flow::NetDelta)[size_t(i)]);
        const double v = orZero(bars.column(flow::NetVega)[size_t(i)]);
        m.left.values.push_back(d);
        m.right.values.push_back(v);
        dLo = std::min(dLo, d);
        dHi = std::max(dHi, d);
        vLo = std::min(vLo, v);
        vHi = std::max(vHi, v);
    }
    // Because zero is included, equal ends mean every value is 0, which falls back to a -1..1
    // scale.
    m.left.range = dLo == dHi ? Range{-1, 1} : spanOf(dLo, dHi);
    m.right.range = vLo == vHi ? Range{-1, 1} : spanOf(vLo, vHi);
    m.left.labels = valueTexts(m.left.range, [](double v) { return QLatin1Char('$') + fmtNum(v); });
    m.right.labels = valueTexts(m.right.range, [](double v) { return fmtNum(v); });
    m.left.lineColor = colors::kDelta;
    m.left.labelColor = colors::kDeltaLabel;
    m.left.legend = QStringLiteral("净Delta");
    m.left.legendOffset = 130;
    m.right.lineColor = colors::kVega;
    m.right.labelColor = colors::kVegaLabel;
    m.right.legend = QStringLiteral("净Vega");
    m.right.legendOffset = 60;
    m.zeroLine = true;
    m.timeLabels = researchTimeLabels(bars, kept);
    return m;
}

// --- scatter ---

PriceOIScatterModel PriceOIScatterModel::build(const RowTable& features)
{
    PriceOIScatterModel m;
    const auto& close = features.column(feature::PerpClose);
    const auto& oi = features.column(feature::Oi);
    // Scans every row, timed or not, and keeps pairs where both price and OI are finite and
    // positive.
    for (int i = 0; i < features.size(); ++i) {
        const double x = close[size_t(i)], y = oi[size_t(i)];
        if (isValue(x) && isValue(y) && x > 0 && y > 0) {
            m.xs.push_back(x);
            m.ys.push_back(y);
        }
    }
    m.n = int(m.xs.size());
    // At least three points are needed.
    if (m.n < 3) {
        m.message.text = kCollectingText;
        return m;
    }
    const MinMax mx = MinMax::of(m.xs), my = MinMax::of(m.ys);
    // An equal maximum adds 1 to the top end. All prices at 100 give a 100..101 span and, after 5
    // % padding, a 99.95..101.05 scale; y is padded by 8 %.
    const double xLo = mx.min, xHi = mx.max > mx.min ? mx.max : mx.max + 1;
    const double yLo = my.min, yHi = my.max > my.min ? my.max : my.max + 1;
    m.xRange = spanOf(xLo - (xHi - xLo) * 0.05, xHi + (xHi - xLo) * 0.05);
    m.yRange = spanOf(yLo - (yHi - yLo) * 0.08, yHi + (yHi - yLo) * 0.08);
    m.reg = LinReg::compute(m.xs, m.ys);
    m.caption = QStringLiteral("斜率 ") + fixedText(m.reg.slope, 2) + QStringLiteral(" · R² ") + fixedText(m.reg.r2, 3);
    m.yLabels = valueTexts(m.yRange, [](double v) { return fmtNum(v); });
    // Left to right, each under its own place on the widened price scale.
    for (int k = 0; k < kValueLabels; ++k)
        m.xLabels[size_t(k)] = QLatin1Char('$') + fmtNum(m.xRange.lo + m.xRange.span() * k / (kValueLabels - 1));
    return m;
}

// --- liquidations ---

LiqModel LiqModel::build(const RowTable& bars)
{
    // No timed row shows the collecting text.
    LiqModel m;
    const std::vector<int> kept = rowsWithTime(bars);
    m.n = int(kept.size());
    if (m.n == 0) {
        m.message.text = kCollectingText;
        return m;
    }
    m.longUsd.reserve(kept.size());
    m.shortUsd.reserve(kept.size());
    // The scale starts at 1, so a run of tiny or zero amounts still has a positive top.
    double top = 1;
    for (int i : kept) {
        // A negative amount is not a liquidation on the other side: nothing to draw.
        const double l = std::max(0.0, orZero(bars.column(liq::Long)[size_t(i)]));
        const double s = std::max(0.0, orZero(bars.column(liq::Short)[size_t(i)]));
        m.longUsd.push_back(l);
        m.shortUsd.push_back(s);
        top = std::max({top, l, s});
    }
    m.scale = top;
    m.topLabel = QLatin1Char('$') + fmtNum(top);
    m.timeLabels = researchTimeLabels(bars, kept);
    return m;
}

// --- premium flow ---

PremiumFlowModel PremiumFlowModel::build(const RowTable& bars)
{
    PremiumFlowModel m;
    const std::vector<int> kept = rowsWithTime(bars);
    m.n = int(kept.size());
    if (m.n == 0) {
        m.message.text = kNoDataText;
        return m;
    }
    // premiums[k] follows this order: call buy, put buy, call sell, put sell. All four share one
    // scale, which is at least 1.
    static constexpr std::array<int, 4> kColumns{flow::CallBuy, flow::PutBuy, flow::CallSell, flow::PutSell};
    double top = 1;
    for (size_t k = 0; k < kColumns.size(); ++k) {
        auto& out = m.premiums[k];
        out.reserve(kept.size());
        for (int i : kept) {
            const double v = std::max(0.0, orZero(bars.column(kColumns[k])[size_t(i)]));
            out.push_back(v);
            top = std::max(top, v);
        }
    }
    m.scale = top;
    for (int j = 0; j < kValueLabels; ++j)
        m.labels[size_t(j)] = QLatin1Char('$') + fmtNum(top * (1 - double(j) / (kValueLabels - 1)));
    m.timeLabels = researchTimeLabels(bars, kept);
    return m;
}

// --- gamma ---

std::vector<GammaStrike> gammaStrikes(const std::optional<QJsonObject>& gamma)
{
    // An absent object or a "strikes" that is not an array gives no strikes. Entries that are not
    // objects are skipped, and unreadable numbers become 0.
    std::vector<GammaStrike> out;
    if (!gamma)
        return out;
    const QJsonValue list = gamma->value(QLatin1StringView("strikes"));
    if (!list.isArray())
        return out;
    const QJsonArray rows = list.toArray();
    out.reserve(size_t(rows.size()));
    for (const QJsonValue& v : rows) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        out.push_back({orZero(fieldValue(o, QLatin1StringView("strike"))),
                       orZero(fieldValue(o, QLatin1StringView("callOi"))),
                       orZero(fieldValue(o, QLatin1StringView("putOi")))});
    }
    return out;
}

std::vector<GammaStrike> processRows(std::vector<GammaStrike> strikes)
{
    // Ranks by total call plus put OI. The stable sort keeps input order among ties, so the same
    // rows survive the cut to 20.
    std::stable_sort(strikes.begin(), strikes.end(), [](const GammaStrike& a, const GammaStrike& b) {
        return a.callOi + a.putOi > b.callOi + b.putOi;
    });
    if (strikes.size() > 20)
        strikes.resize(20);
    // The surviving strikes are then put in ascending strike order for drawing.
    std::stable_sort(strikes.begin(), strikes.end(),
                     [](const GammaStrike& a, const GammaStrike& b) { return a.strike < b.strike; });
    return strikes;
}

GammaModel GammaModel::build(const std::optional<QJsonObject>& gamma)
{
    GammaModel m;
    // Strikes are processed before the underlying and wall prices are read, and all three are read
    // before the empty check.
    m.strikes = processRows(gammaStrikes(gamma));
    if (gamma) {
        m.underlying = orZero(fieldValue(*gamma, QLatin1StringView("underlyingPrice")));
        m.nearestWall = orZero(fieldValue(*gamma, QLatin1StringView("nearestGammaWall")));
    }
    if (m.strikes.empty()) {
        m.message.text = kGammaCollectingText;
        return m;
    }
    double top = 1;
    for (const GammaStrike& s : m.strikes) {
        top = std::max(top, s.callOi + s.putOi);
        m.strikeLabels.push_back(fixedText(s.strike, 0));
        // Exact equality flags the wall, and a missing nearest wall reads as 0, which matches only
        // a strike of 0.
        m.isWall.push_back(s.strike == m.nearestWall);
    }
    m.scale = top;
    const double s0 = m.strikes.front().strike, s1 = m.strikes.back().strike;
    const double u = m.underlying;
    // The index line needs two distinct end strikes and a positive underlying between them. For
    // example, strikes 60000..70000 with underlying 62500 give indexShare 0.25.
    if (m.strikes.size() >= 2 && u > 0 && s0 < s1 && s0 <= u && u <= s1) {
        m.indexLine = true;
        m.indexShare = (u - s0) / (s1 - s0);
        m.indexText = QStringLiteral("Index ") + fixedText(u, 0);
    }
    return m;
}

} // namespace velmar::charts::research
