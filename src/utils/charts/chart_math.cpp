/*
 * Turns column values into axis ranges, tick labels, a least-squares line, time labels and a
 * carried funding series for the charts. Ranges go from MinMax through paddedRange or
 * zeroAnchoredRange into exactRange, which returns a range with hi above lo whenever both ends are
 * values and {0, 1} otherwise. ticks and the label functions sample that range at kTickCount
 * points. fmtTime keeps a bounded text memory per thread.
 */
#include "utils/charts/chart_math.h"

#include "utils/formatters.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>

namespace velmar::charts {

MinMax MinMax::of(std::span<const double> values)
{
    MinMax m;
    for (double v : values)
        m.add(v);
    return m;
}

Range exactRange(double lo, double hi)
{
    if (!isValue(lo) || !isValue(hi))
        return {0, 1};
    if (hi > lo)
        return {lo, hi};
    // Equal (or reversed) ends: a unit range around the value keeps divisions finite.
    const double mid = (lo + hi) / 2;
    // Example: lo = hi = 5 gives {4.5, 5.5}.
    return {mid - 0.5, mid + 0.5};
}

Range paddedRange(const MinMax& m, double p)
{
    if (!m.valid)
        return {0, 1};
    // Flat data pads by p of a unit span: min = max = 10 with p = 0.1 gives {9.9, 10.1}.
    const double range = m.max > m.min ? m.max - m.min : 1.0;
    return exactRange(m.min - range * p, m.max + range * p);
}

Range zeroAnchoredRange(const MinMax& m)
{
    const double mn = m.valid ? m.min : 0;
    const double mx = m.valid ? m.max : 0;
    // Zero always lies inside the result. Example: values in [2, 8] give upper 8, lower -0.8,
    // range 8.8, result {-1.24, 8.44}; values in [-5, -1] give upper 0.5, lower -5, result
    // {-5.275, 0.775}; no values give {-0.05, 0.05}.
    const double upper = mx > 0 ? mx : std::fabs(mn) * 0.1;
    const double lower = mn < 0 ? mn : -upper * 0.1;
    double range = upper - lower;
    if (range == 0)
        range = 1;
    return exactRange(lower - range * 0.05, upper + range * 0.05);
}

std::array<double, kTickCount> ticks(const Range& r)
{
    std::array<double, kTickCount> out{};
    for (int i = 0; i < kTickCount; ++i)
        out[size_t(i)] = r.tick(i);
    return out;
}

QString fixedText(double v, int decimals)
{
    // A value that rounds to zero must not keep its sign ("-0.00").
    if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals))
        v = 0;
    return QString::number(v, 'f', decimals);
}

int priceDecimals(const Range& r)
{
    const double top = std::max(std::fabs(r.lo), std::fabs(r.hi));
    int decimals = top >= 1 ? 2 : top >= 0.01 ? 6 : 8;
    // The tick step must show: six labels of one value say nothing about the scale.
    const double step = r.span() / (kTickCount - 1);
    if (step > 0 && isValue(step)) {
        // One digit past the step's leading digit: a step of 0.1 needs 2 decimals, 0.0004 needs 5;
        // the 1e-9 keeps an exact power of ten from gaining a digit through log rounding.
        const int needed = int(std::ceil(-std::log10(step) - 1e-9)) + 1;
        decimals = std::max(decimals, needed);
    }
    return std::clamp(decimals, 0, 12);
}

std::array<QString, kTickCount> priceTickLabels(const Range& r)
{
    const int decimals = priceDecimals(r);
    return tickLabels(r, [decimals](double v) { return fixedText(v, decimals); });
}

std::array<QString, kTickCount> quantityTickLabels(const Range& r)
{
    auto labels = tickLabels(r, [](double v) { return fmt::fmtOI(v); });
    bool distinct = true;
    for (int i = 1; i < kTickCount; ++i)
        distinct = distinct && labels[size_t(i)] != labels[size_t(i - 1)];
    // Otherwise neighbouring labels collide, so they are rebuilt with an explicit unit and as many
    // decimals as the step needs.
    if (distinct)
        return labels;
    const double top = std::max(std::fabs(r.lo), std::fabs(r.hi));
    double unit = 1;
    QString suffix;
    if (top >= 1e9) {
        unit = 1e9;
        suffix = QStringLiteral("B");
    } else if (top >= 1e6) {
        unit = 1e6;
        suffix = QStringLiteral("M");
    } else if (top >= 1e3) {
        unit = 1e3;
        suffix = QStringLiteral("K");
    }
    const double step = r.span() / (kTickCount - 1) / unit;
    // Example: a step of 0.01 in the chosen unit gives 3 decimals; at least 1 decimal is always
    // shown.
    const int decimals = std::clamp(int(std::ceil(-std::log10(step) - 1e-9)) + 1, 1, 8);
    return tickLabels(r, [&](double v) { return fixedText(v / unit, decimals) + suffix; });
}

LinReg LinReg::compute(std::span<const double> xs, std::span<const double> ys)
{
    // Pairs with either value not a value are skipped in both passes; the second pass sums
    // deviations from the means rather than raw squares.
    const size_t count = std::min(xs.size(), ys.size());
    double sx = 0, sy = 0;
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!isValue(xs[i]) || !isValue(ys[i]))
            continue;
        sx += xs[i];
        sy += ys[i];
        ++n;
    }
    LinReg out;
    if (n <= 1)
        return out;
    const double mx = sx / double(n);
    const double my = sy / double(n);
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!isValue(xs[i]) || !isValue(ys[i]))
            continue;
        const double dx = xs[i] - mx;
        const double dy = ys[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // Spread of x below what double rounding of the mean can produce: no slope to fit.
    const double spread = std::sqrt(sxx / double(n));
    // The negated test also catches a NaN spread; flat x keeps the default slope and r2 and sets
    // the intercept to the mean of y.
    if (!(spread > 1e-12 * std::max(std::fabs(mx), 1e-300))) {
        out.intercept = my;
        return out;
    }
    out.slope = sxy / sxx;
    out.intercept = my - out.slope * mx;
    if (syy > 0) {
        // Equals sxy squared over sxx times syy; constant y (syy 0) leaves r2 at its default.
        const double r2 = (sxy / sxx) * (sxy / syy);
        out.r2 = isValue(r2) ? std::clamp(r2, 0.0, 1.0) : 0.0;
    }
    // Sums that overflowed fall back to a flat line at the mean of y.
    if (!isValue(out.slope) || !isValue(out.intercept))
        out = LinReg{0, my, 0};
    return out;
}

QString fmtTime(qint64 msSinceEpoch)
{
    // Local-time conversion costs microseconds and every push labels the same bar
    // times again: remember recent texts (bounded, one memory per thread).
    thread_local QHash<qint64, QString> recent;
    if (const auto it = recent.constFind(msSinceEpoch); it != recent.constEnd())
        return *it;
    // The whole memory is dropped at 4096 entries rather than evicting single ones.
    if (recent.size() >= 4096)
        recent.clear();
    const QString text = QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toLocalTime().toString(QStringLiteral("HH:mm"));
    recent.insert(msSinceEpoch, text);
    return text;
}

std::vector<int> timeLabelIndices(int n, int parts)
{
    std::vector<int> out;
    if (n <= 0)
        return out;
    // Example: n = 100, parts = 4 gives 0, 25, 50, 75; n = 3, parts = 4 gives 0, 1, 2; parts of 0
    // or less act as 1, giving only index 0.
    const int step = std::max(1, n / std::max(parts, 1));
    for (int i = 0; i < n; i += step)
        out.push_back(i);
    return out;
}

std::vector<double> carryFunding(std::span<const double> rates, double current)
{
    std::vector<double> out(rates.size());
    double carried = isValue(current) ? current : 0;
    // Walks from newest to oldest, so a missing or zero rate takes the next newer bar's rate, and
    // the newest takes current (or 0). Example: rates [0.01, 0, NaN] with current 0.02 give [0.01,
    // 0.02, 0.02].
    for (size_t k = rates.size(); k-- > 0;) {
        const double r = rates[k];
        const double rate = (!isValue(r) || r == 0) ? carried : r;
        out[k] = rate;
        carried = rate;
    }
    return out;
}

} // namespace velmar::charts
