#pragma once

// Numbers behind every chart, independent of any widget: value ranges, tick
// values and their texts, least squares, time labels and the funding carry-over.
// Missing values are NaN throughout and never enter a range.

#include <QString>
#include <QtGlobal>
#include <array>
#include <cmath>
#include <span>
#include <vector>

namespace velmar::charts {

inline constexpr int kTickCount = 6;

inline bool isValue(double v)
{
    return std::isfinite(v);
}

// Smallest and largest finite value; `valid` is false when there is none.
struct MinMax {
    double min = 0;
    double max = 0;
    bool valid = false;
    void add(double v)
    {
        if (!isValue(v))
            return;
        if (!valid) {
            min = max = v;
            valid = true;
        } else {
            min = std::min(min, v);
            max = std::max(max, v);
        }
    }
    static MinMax of(std::span<const double> values);
};

// A value scale [lo, hi] with hi > lo guaranteed by every constructor below.
struct Range {
    double lo = 0;
    double hi = 1;
    double span() const { return hi - lo; }
    // 0 at hi, 1 at lo: the share of the plot height above v.
    double fromTop(double v) const { return (hi - v) / (hi - lo); }
    // 0 at lo, 1 at hi.
    double fromLeft(double v) const { return (v - lo) / (hi - lo); }
    // Tick i of six, i = 0 at the top (hi) down to 5 (lo).
    double tick(int i) const { return hi - (hi - lo) * i / (kTickCount - 1); }
};

// min - range * p .. max + range * p, range = max - min or 1 when they are equal.
Range paddedRange(const MinMax& m, double p);
// Zero included: the upper end is the maximum (or a tenth of |min| when nothing is
// above zero), the lower the minimum (or a tenth below zero), then 5 % each side.
Range zeroAnchoredRange(const MinMax& m);
// lo..hi as given, widened to a unit range around them when equal or not finite.
Range exactRange(double lo, double hi);

// Six tick values from top to bottom.
std::array<double, kTickCount> ticks(const Range& r);

// Decimals for price-like labels of a scale: 2 from 1 up, the price format's bands
// below 1 (6 from 0.01, else 8), raised until neighbouring ticks read differently.
int priceDecimals(const Range& r);
// The six tick texts of a scale in that format.
std::array<QString, kTickCount> priceTickLabels(const Range& r);
// Quantity ticks (OI, CVD) in the K/M/B format; when neighbours would read the same,
// the same unit with as many decimals as the step needs.
std::array<QString, kTickCount> quantityTickLabels(const Range& r);
// Six labels of any format: f(tick value).
template <typename F>
std::array<QString, kTickCount> tickLabels(const Range& r, F&& f)
{
    std::array<QString, kTickCount> out;
    for (int i = 0; i < kTickCount; ++i)
        out[size_t(i)] = f(r.tick(i));
    return out;
}
// Fixed-point text without a "-0.00".
QString fixedText(double v, int decimals);

// Least squares of y on x over the pairs where both are finite.
struct LinReg {
    double slope = 0;
    double intercept = 0;
    double r2 = 0;
    // Centred sums; an x spread that is zero or lost in rounding (relative to the
    // mean) gives slope 0 and the mean of y; R² is clamped to [0, 1].
    static LinReg compute(std::span<const double> xs, std::span<const double> ys);
};

// Local "HH:mm" of milliseconds since the epoch.
QString fmtTime(qint64 msSinceEpoch);
// Indices 0, step, 2 step, ... below n with step = max(1, n / parts).
std::vector<int> timeLabelIndices(int n, int parts = 5);

// Funding rate per point: walking from newest to oldest with a carried rate that
// starts as `current`, a missing (NaN) or zero rate takes the carried one, which then
// becomes that point's rate.
std::vector<double> carryFunding(std::span<const double> rates, double current);

} // namespace velmar::charts
