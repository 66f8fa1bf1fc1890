#pragma once

// Bar rows of a detail record read once into typed columns, so that charts never
// touch JSON while they draw.

#include <QJsonArray>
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
    // Appends one row's values (NaN for missing fields).
    void append(const QJsonObject& row);
    // Appends row `i` of another series.
    void appendFrom(const BarSeries& other, int i);
};

// Converts successive versions of one bar list, reusing the rows that did not change:
// a push usually changes only the newest bar, and a new bar shifts the rest by one.
// Equal rows that the push decoder kept share their data, so comparing them is cheap.
class BarSeriesCache {
public:
    // The same series as BarSeries::fromJson(list).
    const BarSeries& convert(const QJsonValue& list);
    // Rows converted afresh (not reused) by the last call.
    int lastConverted() const { return m_lastConverted; }

private:
    QJsonArray m_rows;
    BarSeries m_series;
    std::vector<int> m_seriesIndex;  // per row of m_rows: its index in m_series, -1 if skipped
    int m_lastConverted = 0;
};

} // namespace velmar::charts
