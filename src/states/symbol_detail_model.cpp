/*
 * Turns the symbol detail record and position rows into ready-to-paint view structs of texts and
 * colours. Numbers are read through the finite and whole helpers, so a missing, non-finite or
 * unreadable field falls back to a default instead of reaching a formatter, and derived results
 * pass through finiteOrZero. buildInfo derives the OI and CVD change rows from the bar arrays; the
 * strategy cards build their progress rows through progressValue and conditionBar; freshness turns
 * channel state and push age into the status line. No function keeps state: the clock enters only
 * through liqPulseCard's arguments.
 */
#include "states/symbol_detail_model.h"

#include "services/json_util.h"
#include "utils/formatters.h"

#include <QJsonArray>
#include <cmath>
#include <optional>

namespace velmar::symbol {

namespace {

std::optional<double> num(const QJsonObject& o, const char* key)
{
    return json::finiteNumber(o.value(QLatin1String(key)));
}

double numOr(const QJsonObject& o, const char* key, double fallback)
{
    return num(o, key).value_or(fallback);
}

// Integer fields (milliseconds, counts): out of range or unreadable is missing.
std::optional<qint64> whole(const QJsonObject& o, const char* key)
{
    return json::wholeNumber(o.value(QLatin1String(key)));
}

// A result too large for a double (inf) is no result.
double finiteOrZero(double x)
{
    return std::isfinite(x) ? x : 0.0;
}

QString f2(double x)
{
    // -0.0 compares equal to 0.0 and is replaced, so a negative zero prints "0.00" rather than
    // "-0.00".
    return QString::number(x == 0.0 ? 0.0 : x, 'f', 2);
}

QString pct2(double x)
{
    return f2(x) + QLatin1Char('%');
}

constexpr qint64 kMinuteMs = 60'000;
// Window after lastTriggeredAt during which the pulse badge reads as just triggered.
constexpr qint64 kJustTriggeredMs = 30'000;

} // namespace

QList<QJsonObject> bars(const QJsonObject& record, QLatin1StringView key)
{
    QList<QJsonObject> out;
    const QJsonValue v = record.value(key);
    if (!v.isArray())
        return out;
    const QJsonArray list = v.toArray();
    out.reserve(list.size());
    for (const QJsonValue& e : list)
        if (e.isObject())
            out.append(e.toObject());
    return out;
}

double calcOIChange(const QList<QJsonObject>& rows, int minutes)
{
    if (rows.isEmpty())
        return 0;
    // The window is measured back from the last row's ts (0 when unreadable); e.g. a last ts of
    // 3,600,000 with minutes 5 gives from = 3,300,000. Start is the first row in the window with
    // positive OI.
    const qint64 lastTs = whole(rows.last(), "ts").value_or(0);
    const double from = double(lastTs) - double(minutes) * kMinuteMs;
    auto positiveOi = [](const QJsonObject& r) { return numOr(r, "oiQty", 0) > 0; };
    const QJsonObject* start = nullptr;
    for (const QJsonObject& r : rows) {
        const auto ts = whole(r, "ts");
        if (ts && double(*ts) >= from && positiveOi(r)) {
            start = &r;
            break;
        }
    }
    // With no positive-OI row inside the window, the earliest positive row anywhere serves as the
    // start.
    if (!start) {
        for (const QJsonObject& r : rows)
            if (positiveOi(r)) {
                start = &r;
                break;
            }
    }
    if (!start)
        return 0;
    // End is the newest row with positive OI, which may be the start row itself, giving 0.
    const QJsonObject* end = nullptr;
    for (auto it = rows.crbegin(); it != rows.crend(); ++it)
        if (positiveOi(*it)) {
            end = &*it;
            break;
        }
    const double a = numOr(*start, "oiQty", 0);
    if (!end || a <= 0)
        return 0;
    // E.g. start OI 1000 and end OI 1050 give (1050 - 1000) / 1000 * 100 = 5.0.
    return finiteOrZero((numOr(*end, "oiQty", 0) - a) / a * 100);
}

double calcCVDDelta(const QList<QJsonObject>& rows, int minutes)
{
    if (rows.isEmpty())
        return 0;
    const qint64 lastTs = whole(rows.last(), "ts").value_or(0);
    const double from = double(lastTs) - double(minutes) * kMinuteMs;
    // Start is the first in-window row with a readable cvdCum; unlike the OI change there is no
    // fallback to rows before the window.
    std::optional<double> start;
    for (const QJsonObject& r : rows) {
        const auto ts = whole(r, "ts");
        const auto cvd = num(r, "cvdCum");
        if (ts && double(*ts) >= from && cvd) {
            start = cvd;
            break;
        }
    }
    if (!start)
        return 0;
    std::optional<double> end;
    double oi = 0;
    // Scanning from the newest row, end takes the latest readable cvdCum and oi the latest
    // positive OI; the two may come from different rows.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        if (!end)
            end = num(*it, "cvdCum");
        if (oi <= 0)
            oi = numOr(*it, "oiQty", 0);
        if (end && oi > 0)
            break;
    }
    if (!end || oi <= 0)
        return 0;
    // E.g. cvdCum from -200 to 300 with OI 10,000 gives 500 / 10,000 * 100 = 5.0.
    return finiteOrZero((*end - *start) / oi * 100);
}

bool isFavorited(const QJsonObject& record)
{
    const QJsonValue v = record.value(QLatin1String("favorited"));
    // Only a JSON true counts; a string "true" or the number 1 reads as not favorited.
    return v.isBool() && v.toBool();
}

InfoView buildInfo(const QJsonObject& record)
{
    InfoView v;
    v.price = fmt::fmtPrice(numOr(record, "lastPrice", 0));
    const double change = numOr(record, "changePct", 0);
    v.change = fmt::formatPercent(change);
    v.changeColor = fmt::signColor(change);
    v.oi = fmt::fmtOI(numOr(record, "oiQty", 0));
    // The rate is a fraction: 0.0001 becomes 0.01 and is shown as "0.0100%". The zero test strips
    // a negative zero as f2 does.
    const double ratePct = finiteOrZero(numOr(record, "fundingRate", 0) * 100);
    v.fundingRate = QString::number(ratePct == 0.0 ? 0.0 : ratePct, 'f', 4) + QLatin1Char('%');
    v.fundingColor = fmt::signColor(ratePct);
    // A missing or unreadable interval is shown as 8 h.
    const qint64 hours = whole(record, "fundingIntervalHours").value_or(8);
    v.fundingInterval = QStringLiteral(" / ") + QString::number(hours) + QLatin1Char('h');

    const QList<QJsonObject> b5 = bars(record, QLatin1StringView("bars5m"));
    const QList<QJsonObject> b1 = bars(record, QLatin1StringView("bars1m"));
    const struct {
        const char* label;
        const QList<QJsonObject>* rows;
        int minutes;
    } windows[] = {{"24h", &b5, 1440}, {"1h", &b1, 60}, {"5m", &b1, 5}};
    for (const auto& w : windows) {
        const double oi = calcOIChange(*w.rows, w.minutes);
        const double cvd = calcCVDDelta(*w.rows, w.minutes);
        v.oiChanges.append({QString::fromLatin1(w.label), fmt::formatPercent(oi), fmt::signColor(oi)});
        v.cvdChanges.append({QString::fromLatin1(w.label), fmt::formatPercent(cvd), fmt::signColor(cvd)});
    }
    return v;
}

QString orderIdOf(const QJsonObject& position)
{
    if (json::hasValue(position, QLatin1StringView("idStr")))
        return json::text(position.value(QLatin1String("idStr")));
    return json::text(position.value(QLatin1String("id")));
}

QPair<QString, bool> sourceLabel(const QJsonObject& position)
{
    const QString strategy = json::text(position.value(QLatin1String("strategyName")));
    // Any strategy name other than "manual" is shown as it stands.
    if (!strategy.isEmpty() && strategy != u"manual")
        return {strategy, true};  // "LiqFade", "LiqPulse" or another strategy's own name
    if (json::text(position.value(QLatin1String("source"))) == u"strategy")
        return {QStringLiteral("策略"), true};
    return {QStringLiteral("手动"), false};
}

PositionView buildPosition(const QJsonObject& position)
{
    PositionView v;
    v.orderId = orderIdOf(position);
    const QJsonValue side = position.value(QLatin1String("side"));
    // A missing side counts as long; any present side other than BUY, in any letter case, is
    // short.
    const bool isLong = !json::hasValue(position, QLatin1StringView("side"))
        || json::text(side).compare(QLatin1String("BUY"), Qt::CaseInsensitive) == 0;
    v.sideText = isLong ? QStringLiteral("做多") : QStringLiteral("做空");
    v.sideColor = isLong ? fmt::kSignPositive : fmt::kSignNegative;
    const double pnl = numOr(position, "unRealizedProfit", 0);
    v.pnl = fmt::formatSigned2(pnl) + QStringLiteral(" USDT");
    v.pnlColor = fmt::signColor(pnl);
    const double pct = numOr(position, "pnlPct", 0);
    v.pnlPct = fmt::formatPercent(pct);
    v.pnlPctColor = fmt::signColor(pct);
    v.entryPrice = fmt::fmtPrice(numOr(position, "entryPrice", 0));
    v.markPrice = fmt::fmtPrice(numOr(position, "markPrice", 0));
    const QJsonValue qty = position.value(QLatin1String("qty"));
    // Missing quantity shows "0"; a fractional double goes through plainNumber; integers and
    // strings are shown as json::text gives them.
    if (!json::hasValue(position, QLatin1StringView("qty")))
        v.qty = QStringLiteral("0");
    else if (qty.isDouble() && !json::integer(qty))
        v.qty = fmt::plainNumber(qty.toDouble());  // never exponent notation
    else
        v.qty = json::text(qty);
    const auto entry = whole(position, "entryTime");
    v.entryTime = entry ? fmt::formatMonthDayTime(*entry) : QStringLiteral("-");
    const auto [label, strategy] = sourceLabel(position);
    v.source = label;
    v.sourceColor = strategy ? kAccent : fmt::kSignNeutral;
    return v;
}

QList<QJsonObject> positionsFor(const QJsonValue& list, const QString& symbol)
{
    QList<QJsonObject> out;
    if (!list.isArray())
        return out;
    for (const QJsonValue& e : list.toArray()) {
        if (!e.isObject())
            continue;
        const QJsonObject row = e.toObject();
        const QJsonValue s = row.value(QLatin1String("symbol"));
        // Only a string symbol equal to `symbol`, case included, matches; rows without one are
        // skipped.
        if (s.isString() && s.toString() == symbol)
            out.append(row);
    }
    return out;
}

double progressValue(double value, double threshold)
{
    // E.g. value 3 with threshold 4 gives 0.75, value 8 is clamped to 1. A tiny threshold whose
    // ratio overflows to infinity gives 0.
    if (std::isnan(value) || std::isnan(threshold) || threshold <= 0)
        return 0;
    const double ratio = value / threshold;
    if (!std::isfinite(ratio))
        return 0;
    return std::clamp(ratio, 0.0, 1.0);
}

ConditionView conditionBar(const QString& label, const QString& valueText, double progress)
{
    ConditionView c;
    c.label = label;
    c.valueText = valueText;
    // Progress is clamped again so callers passing raw ratios still land in [0, 1].
    c.progress = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    c.met = c.progress >= 1;
    // Met at full progress; otherwise above one half is amber, e.g. 0.75, and 0.5 or less is the
    // accent colour.
    c.barColor = c.met ? fmt::kSignPositive : (c.progress > 0.5 ? kAmber : kAccent);
    return c;
}

LiqFadeView liqFadeCard(const QJsonObject& record)
{
    LiqFadeView v;
    const QJsonValue dv = record.value(QLatin1String("liqFadeData"));
    // Without data only `waiting` stays true and every other field is left empty.
    if (!dv.isObject() || dv.toObject().isEmpty())
        return v;
    const QJsonObject d = dv.toObject();
    v.waiting = false;
    const double lastShort = numOr(d, "lastLiqShort", 0);
    const double lastLong = numOr(d, "lastLiqLong", 0);
    const double ratio = numOr(d, "lastLiqRatio", 0);
    const double avg = numOr(d, "avgLiq", 0);
    const double vol = numOr(d, "vol24h", 0);
    // Missing settings fall back to a spike multiplier of 5, a minimum ratio of 0.8 and 30 armed
    // bars.
    const double spike = numOr(d, "spikeMultiplier", 5);
    const double minRatio = numOr(d, "minLiqRatio", 0.8);
    const qint64 waited = whole(d, "barsWaited").value_or(0);
    const qint64 maxBars = whole(d, "maxArmedBars").value_or(30);
    const QJsonValue phaseValue = d.value(QLatin1String("phase"));
    // A non-string phase counts as idle; any unknown phase string also gets the standby badge.
    const QString phase = phaseValue.isString() ? phaseValue.toString() : QStringLiteral("idle");

    if (phase == u"armed") {
        v.badge = QStringLiteral("⚠ 监控中 ") + QString::number(waited) + QLatin1Char('/') + QString::number(maxBars);
        v.badgeColor = kAmber;
    } else if (phase == u"triggered") {
        v.badge = QStringLiteral("🔥 已触发");
        v.badgeColor = fmt::kSignNegative;
    } else {
        v.badge = QStringLiteral("待机");
        v.badgeColor = kLiqFadeViolet;
    }
    v.metrics = {{QStringLiteral("空爆仓"), fmt::fmtOI(lastShort), fmt::kSignPositive},
                 {QStringLiteral("多爆仓"), fmt::fmtOI(lastLong), fmt::kSignNegative},
                 {QStringLiteral("爆仓/OI"), pct2(ratio), fmt::signColor(ratio)}};
    v.averages = {{QStringLiteral("10周期均值"), fmt::fmtOI(avg), kValueText},
                  {QStringLiteral("24h 成交额"), fmt::fmtOI(vol), kValueText}};
    // E.g. an average of 1,000,000 with multiplier 5 gives a threshold of 5,000,000; an average of
    // 0 gives 0, and progressValue then reports 0.
    const double spikeThreshold = finiteOrZero(avg * spike);
    v.conditions = {
        conditionBar(QStringLiteral("爆仓量 ×") + QString::number(spike, 'f', 0),
                     fmt::fmtOI(lastShort) + QStringLiteral(" / ") + fmt::fmtOI(spikeThreshold),
                     progressValue(lastShort, spikeThreshold)),
        conditionBar(QStringLiteral("爆仓/OI ≥") + pct2(minRatio), pct2(ratio) + QStringLiteral(" / ") + pct2(minRatio),
                     progressValue(ratio, minRatio)),
    };
    return v;
}

qint64 pulseTriggeredAt(const QJsonObject& record)
{
    const QJsonValue dv = record.value(QLatin1String("liqPulseData"));
    // Missing data, a non-object value or an unreadable time all give 0.
    return dv.isObject() ? whole(dv.toObject(), "lastTriggeredAt").value_or(0) : 0;
}

LiqPulseView liqPulseCard(const QJsonObject& record, qint64 nowMs, qint64 firstSeenMs)
{
    LiqPulseView v;
    const QJsonValue dv = record.value(QLatin1String("liqPulseData"));
    if (!dv.isObject() || dv.toObject().isEmpty())
        return v;
    const QJsonObject d = dv.toObject();
    v.present = true;
    qint64 triggered = whole(d, "lastTriggeredAt").value_or(0);
    // A trigger time later than when this client first saw it is pulled back to firstSeenMs, so a
    // remote clock running ahead cannot stretch the just-triggered window.
    if (triggered > 0 && firstSeenMs > 0)
        triggered = std::min(triggered, firstSeenMs);
    const qint64 cooldownEnds = whole(d, "cooldownEndsAt").value_or(0);
    // A fresh trigger takes precedence over the cooldown badge.
    const bool justTriggered = triggered > 0 && nowMs - triggered < kJustTriggeredMs;
    const bool inCooldown = nowMs < cooldownEnds;
    if (justTriggered) {
        v.badge = QStringLiteral("⚡ 刚触发");
        v.badgeColor = fmt::kSignNegative;
    } else if (inCooldown) {
        const qint64 left = cooldownEnds - nowMs;
        // Rounds up to whole minutes: 61,000 ms left gives (61,000 + 59,999) / 60,000 = 2, shown
        // "2m"; exactly 60,000 gives 1.
        const qint64 minutes = (left + kMinuteMs - 1) / kMinuteMs;
        v.badge = QStringLiteral("⏳ 冷却中 ") + QString::number(minutes) + QLatin1Char('m');
        v.badgeColor = fmt::kSignNeutral;
    } else {
        v.badge = QStringLiteral("监控中");
        v.badgeColor = kLiqPulseBlue;
    }
    // Tells the caller the badge depends on the clock and must be rebuilt as time passes.
    v.timeBased = justTriggered || inCooldown;

    const double pump = numOr(d, "oneMinPumpPct", 0);
    const double oneMin = numOr(d, "oneMinLiqPct", 0);
    const double fiveMin = numOr(d, "fiveMinLiqPct", 0);
    // Missing thresholds fall back to 1% for five minutes, 0.5% for one minute and 30% for the
    // pump.
    const double fiveCfg = numOr(d, "fiveMinLiqPctCfg", 1);
    const double oneCfg = numOr(d, "oneMinLiqPctCfg", 0.5);
    const double pumpCfg = numOr(d, "oneMinPumpPctCfg", 30);
    v.metrics = {{QStringLiteral("1m 涨幅"), pct2(pump), pump >= 0 ? fmt::kSignPositive : fmt::kSignNegative},
                 {QStringLiteral("1m 暴仓/OI"), pct2(oneMin), fmt::kSignPositive},
                 {QStringLiteral("5m 暴仓/OI"), pct2(fiveMin), fmt::kSignPositive}};
    auto condition = [](const QString& label, double value, double threshold) {
        return conditionBar(label + pct2(threshold), pct2(value) + QStringLiteral(" / ") + pct2(threshold),
                            progressValue(value, threshold));
    };
    v.conditions = {condition(QStringLiteral("5m 暴仓/OI ≥"), fiveMin, fiveCfg),
                    condition(QStringLiteral("1m 暴仓/OI ≥"), oneMin, oneCfg),
                    condition(QStringLiteral("1m 涨幅 ≥"), pump, pumpCfg)};
    return v;
}

FreshnessView freshness(ChannelState channel, qint64 ageMs)
{
    FreshnessView v;
    switch (channel) {
    case ChannelState::Live:
        v.text = QStringLiteral("实时");
        break;
    case ChannelState::Reconnecting:
        v.text = QStringLiteral("重连中");
        break;
    case ChannelState::Offline:
        v.text = QStringLiteral("离线");
        break;
    }
    // A negative age means no push yet: neutral while live, amber otherwise.
    if (ageMs < 0) {
        v.text += QStringLiteral(" · 尚无推送");
        v.color = channel == ChannelState::Live ? fmt::kSignNeutral : kAmber;
        return v;
    }
    // Seconds are truncated while colours use milliseconds, so 5,999 ms reads "5" yet is already
    // amber; above 30,000 ms the line turns negative.
    const qint64 seconds = ageMs / 1000;
    v.text += QStringLiteral(" · %1 秒前更新").arg(seconds);
    if (ageMs > 30'000)
        v.color = fmt::kSignNegative;
    else if (ageMs > 5'000)
        v.color = kAmber;
    else
        v.color = fmt::kSignNeutral;
    return v;
}

} // namespace velmar::symbol
