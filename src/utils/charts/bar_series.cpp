#include "utils/charts/bar_series.h"

#include "services/json_util.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <limits>

namespace velmar::charts {

std::optional<double> wireValue(const QJsonValue& v)
{
    const auto d = json::finiteNumber(v);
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

BarSeries BarSeries::fromJson(const QJsonValue& list)
{
    BarSeries s;
    if (!list.isArray())
        return s;
    const QJsonArray rows = list.toArray();
    s.reserve(size_t(rows.size()));
    static constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
    auto value = [](const QJsonObject& o, QLatin1StringView key) {
        const auto it = o.constFind(key);
        if (it == o.constEnd())
            return kMissing;
        return wireValue(*it).value_or(kMissing);
    };
    for (const QJsonValue& row : rows) {
        if (!row.isObject())
            continue;
        const QJsonObject o = row.toObject();
        s.ts.push_back(json::integer(o.value(QLatin1StringView("ts"))).value_or(0));
        s.close.push_back(value(o, QLatin1StringView("close")));
        s.oiQty.push_back(value(o, QLatin1StringView("oiQty")));
        s.cvdCum.push_back(value(o, QLatin1StringView("cvdCum")));
        s.fundingRate.push_back(value(o, QLatin1StringView("fundingRate")));
        s.liqShortVal.push_back(value(o, QLatin1StringView("liqShortVal")));
        s.liqLongVal.push_back(value(o, QLatin1StringView("liqLongVal")));
        s.di1h.push_back(value(o, QLatin1StringView("di1h")));
    }
    return s;
}

} // namespace velmar::charts
