#pragma once

// Bar rows of a detail record read once into typed columns, so that charts never
// touch JSON while they draw.

#include <QJsonValue>
#include <QtGlobal>
#include <optional>
#include <vector>

namespace velmar::charts {

// Wire values beyond this magnitude are garbage, not market data (1e300 would
// overflow every sum and scale it enters).
inline constexpr double kMaxAbsValue = 1e15;

// A finite number within kMaxAbsValue; nullopt for missing, non-finite or absurd.
std::optional<double> wireValue(const QJsonValue& v);

// One column per field, oldest first; NaN marks a missing value, 0 a missing "ts".
struct BarSeries {
    std::vector<qint64> ts;
    std::vector<double> close, oiQty, cvdCum, fundingRate, liqShortVal, liqLongVal, di1h;

    int size() const { return int(ts.size()); }
    void reserve(size_t n);
    // The JSON-object elements of a list (anything else is skipped); a non-list is empty.
    static BarSeries fromJson(const QJsonValue& list);
};

} // namespace velmar::charts
