/*
 * Reads a JSON list of bar rows into the column-wise BarSeries, passing each number through
 * wireValue so that absent, non-finite or oversized values become NaN. fromJson reads every row
 * afresh. BarSeriesCache::convert keeps the previous list, its series and a row-to-series index,
 * and copies the typed values of a row that still equals its shifted old position instead of
 * reading the JSON again. Each convert replaces all three pieces of state together, so the index
 * always describes the stored series.
 */
#include "utils/charts/bar_series.h"

#include "services/json_util.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <limits>

namespace velmar::charts {

std::optional<double> wireValue(const QJsonValue& v)
{
    const auto d = json::finiteNumber(v);
    // A value finiteNumber rejects, or one of magnitude above kMaxAbsValue (say 2e15), gives
    // nullopt.
    if (!d || std::fabs(*d) > kMaxAbsValue)
        return std::nullopt;
    return d;
}

void BarSeries::reserve(size_t n)
{
    ts.reserve(n);
    for (auto* col : {&close, &oiQty, &cvdCum, &fundingRate, &liqShortVal, &liqLongVal, &di1h})
        col->reserve(n);
}

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// An absent key and a rejected value both give NaN, so a column cannot tell the two apart.
double field(const QJsonObject& o, QLatin1StringView key)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return kMissing;
    return wireValue(*it).value_or(kMissing);
}

} // namespace

void BarSeries::append(const QJsonObject& o)
{
    // When json::integer yields nothing for "ts", 0 is stored, and the row is still appended to
    // every column.
    ts.push_back(json::integer(o.value(QLatin1StringView("ts"))).value_or(0));
    close.push_back(field(o, QLatin1StringView("close")));
    oiQty.push_back(field(o, QLatin1StringView("oiQty")));
    cvdCum.push_back(field(o, QLatin1StringView("cvdCum")));
    fundingRate.push_back(field(o, QLatin1StringView("fundingRate")));
    liqShortVal.push_back(field(o, QLatin1StringView("liqShortVal")));
    liqLongVal.push_back(field(o, QLatin1StringView("liqLongVal")));
    di1h.push_back(field(o, QLatin1StringView("di1h")));
}

void BarSeries::appendFrom(const BarSeries& other, int i)
{
    // i must be a valid row of other; every column is pushed so all columns keep the same length.
    const size_t k = size_t(i);
    ts.push_back(other.ts[k]);
    close.push_back(other.close[k]);
    oiQty.push_back(other.oiQty[k]);
    cvdCum.push_back(other.cvdCum[k]);
    fundingRate.push_back(other.fundingRate[k]);
    liqShortVal.push_back(other.liqShortVal[k]);
    liqLongVal.push_back(other.liqLongVal[k]);
    di1h.push_back(other.di1h[k]);
}

BarSeries BarSeries::fromJson(const QJsonValue& list)
{
    BarSeries s;
    if (!list.isArray())
        return s;
    const QJsonArray rows = list.toArray();
    s.reserve(size_t(rows.size()));
    for (const QJsonValue& row : rows) {
        if (row.isObject())
            s.append(row.toObject());
    }
    return s;
}

const BarSeries& BarSeriesCache::convert(const QJsonValue& list)
{
    const QJsonArray rows = list.toArray();  // empty for anything but a list
    // Where the new first row stood in the previous list (new bars push old ones out).
    qsizetype shift = -1;
    if (!rows.isEmpty()) {
        const QJsonValue first = rows.at(0);
        // Only the first eight old rows are searched: if more than eight bars dropped out, shift
        // stays -1 and every row is read afresh. Example: old rows A B C D, new rows B C D E; B is
        // found at k=1, so shift is 1.
        for (qsizetype k = 0; k < std::min<qsizetype>(m_rows.size(), 8); ++k) {
            if (m_rows.at(k) == first) {
                shift = k;
                break;
            }
        }
    }
    BarSeries s;
    s.reserve(size_t(rows.size()));
    std::vector<int> index;
    index.reserve(size_t(rows.size()));
    m_lastConverted = 0;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonValue row = rows.at(i);
        if (!row.isObject()) {
            index.push_back(-1);
            continue;
        }
        // With shift 1, new row i is compared with old row i+1; E at i=3 maps to j=4, past the old
        // list, so it is read afresh and m_lastConverted ends at 1.
        const qsizetype j = shift < 0 ? -1 : i + shift;
        // Reuse needs the old row to have been an object (index not -1) and to be equal, so a
        // changed newest bar is read again.
        if (j >= 0 && j < m_rows.size() && m_seriesIndex[size_t(j)] >= 0 && m_rows.at(j) == row) {
            s.appendFrom(m_series, m_seriesIndex[size_t(j)]);
        } else {
            s.append(row.toObject());
            ++m_lastConverted;
        }
        index.push_back(s.size() - 1);
    }
    // The list, series and index are replaced together; the next call's shift search and index
    // lookups depend on them matching.
    m_rows = rows;
    m_series = std::move(s);
    m_seriesIndex = std::move(index);
    return m_series;
}

} // namespace velmar::charts
