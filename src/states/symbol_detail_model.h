#pragma once

// Everything the symbol detail screen shows, as pure functions of the detail
// record (and, for the time-based badges, of the clock). The page calls them
// once per record, so painting only draws what they return.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace velmar::symbol {

// Colours of the cards that are not in the shared sign set.
inline constexpr quint32 kAccent = 0xFF58A6FF;
inline constexpr quint32 kAmber = 0xFFD29922;
inline constexpr quint32 kLiqFadeViolet = 0xFF8B5CF6;
inline constexpr quint32 kLiqPulseBlue = 0xFF3B82F6;
inline constexpr quint32 kValueText = 0xFFE6EDF3;
inline constexpr quint32 kUnmetIcon = 0xFF484F58;

// The object elements of "bars5m" / "bars1m" (empty when absent).
QList<QJsonObject> bars(const QJsonObject& record, QLatin1StringView key);

// Open-interest change in percent over the last `minutes` of `bars` (oldest first).
double calcOIChange(const QList<QJsonObject>& bars, int minutes);
// Change of cumulative volume delta over the window, in percent of the current open interest.
double calcCVDDelta(const QList<QJsonObject>& bars, int minutes);

// One cell of an OI/CVD change row.
struct StatItem {
    QString label;
    QString value;
    quint32 color = 0;

    bool operator==(const StatItem&) const = default;
};

// The info block: price, change, open interest, funding, and the two change rows.
struct InfoView {
    QString price;
    QString change;
    quint32 changeColor = 0;
    QString oi;
    QString fundingRate;   // "0.0100%"
    quint32 fundingColor = 0;
    QString fundingInterval;  // " / 8h"
    QList<StatItem> oiChanges;   // 24h, 1h, 5m
    QList<StatItem> cvdChanges;  // 24h, 1h, 5m

    bool operator==(const InfoView&) const = default;
};
InfoView buildInfo(const QJsonObject& record);
bool isFavorited(const QJsonObject& record);

// One position card.
struct PositionView {
    QString orderId;  // "idStr", else "id", as text; empty when neither (no close button then)
    QString sideText;
    quint32 sideColor = 0;
    QString pnl;
    quint32 pnlColor = 0;
    QString pnlPct;
    quint32 pnlPctColor = 0;
    QString entryPrice;
    QString markPrice;
    QString qty;
    QString entryTime;
    QString source;
    quint32 sourceColor = 0;

    bool operator==(const PositionView&) const = default;
};
PositionView buildPosition(const QJsonObject& position);
// "开仓来源": the strategy's name, "策略" or "手动"; second is true for a strategy.
QPair<QString, bool> sourceLabel(const QJsonObject& position);
QString orderIdOf(const QJsonObject& position);
// The object rows of `list` whose "symbol" is `symbol`.
QList<QJsonObject> positionsFor(const QJsonValue& list, const QString& symbol);

// --- strategy cards ---

// value / threshold clamped to [0, 1]; 0 for a threshold <= 0 or anything not a number.
double progressValue(double value, double threshold);

struct ConditionView {
    QString label;
    QString valueText;
    double progress = 0;  // [0, 1]
    bool met = false;
    quint32 barColor = 0;

    bool operator==(const ConditionView&) const = default;
};
ConditionView conditionBar(const QString& label, const QString& valueText, double progress);

struct MetricView {
    QString label;
    QString value;
    quint32 color = 0;

    bool operator==(const MetricView&) const = default;
};

struct LiqFadeView {
    bool waiting = true;  // no data: "自动做空策略 — 等待数据..."
    QString badge;
    quint32 badgeColor = 0;
    QList<MetricView> metrics;      // three
    QList<MetricView> averages;     // two
    QList<ConditionView> conditions;  // two

    bool operator==(const LiqFadeView&) const = default;
};
LiqFadeView liqFadeCard(const QJsonObject& record);

struct LiqPulseView {
    bool present = false;  // no data: no card at all
    QString badge;
    quint32 badgeColor = 0;
    bool timeBased = false;  // the badge depends on the clock ("刚触发", "冷却中")
    QList<MetricView> metrics;        // three
    QList<ConditionView> conditions;  // three

    bool operator==(const LiqPulseView&) const = default;
};
// nowMs is the local clock. firstSeenMs is when this client first saw the
// record's "lastTriggeredAt" (0 when unknown): a trigger time ahead of the local
// clock counts from then, so "刚触发" never lasts longer than 30 s here.
LiqPulseView liqPulseCard(const QJsonObject& record, qint64 nowMs, qint64 firstSeenMs = 0);
// "lastTriggeredAt" of the record (0 when missing).
qint64 pulseTriggeredAt(const QJsonObject& record);

// --- freshness line ---

enum class ChannelState { Live, Reconnecting, Offline };
struct FreshnessView {
    QString text;
    quint32 color = 0;
};
// ageMs < 0: no push yet.
FreshnessView freshness(ChannelState channel, qint64 ageMs);

} // namespace velmar::symbol
