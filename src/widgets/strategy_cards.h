#pragma once

// The two strategy cards of the symbol detail screen. Each is fed the detail
// record, turns it into its view once (pure functions in states/), and only
// draws that view when painting.

#include "states/symbol_detail_model.h"

#include <QFont>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace velmar {

// Drawing pieces shared by the detail screen's cards.
namespace cardpaint {
constexpr int kPadding = 14;
constexpr qreal kRadius = 12;
// The card background with a 3-wide left edge in `edge`.
void card(QPainter& p, const QRect& r, quint32 edge);
// Text 9 semi-bold on its colour at 15 %, corner radius 4, right-aligned at `right`.
void badge(QPainter& p, int right, int top, int height, const QString& text, quint32 colour);
// Caption over value, left-aligned, in a box of the given width.
void metric(QPainter& p, int x, int top, int width, const symbol::MetricView& m);
// One condition line and its 5-high bar.
void condition(QPainter& p, int x, int top, int width, const symbol::ConditionView& c);
constexpr int kMetricHeight = 34;
constexpr int kConditionHeight = 24;
} // namespace cardpaint

// `LiqFade`: phase badge, five measurements, two trigger conditions.
class LiqFadeCard : public QWidget {
    Q_OBJECT
public:
    explicit LiqFadeCard(QWidget* parent = nullptr);
    void setRecord(const QJsonObject& record);
    const symbol::LiqFadeView& view() const { return m_view; }
    int paintCount() const { return m_paintCount; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    symbol::LiqFadeView m_view;
    int m_paintCount = 0;
};

// `LiqPulse`: phase badge, three measurements, three conditions; hidden when
// the record has no data. While the badge depends on the clock ("刚触发",
// "冷却中") it refreshes itself once a second, and only then.
class LiqPulseCard : public QWidget {
    Q_OBJECT
public:
    explicit LiqPulseCard(QWidget* parent = nullptr);
    // firstSeenMs: when the client first saw the record's trigger time (0 unknown).
    void setRecord(const QJsonObject& record, qint64 firstSeenMs);
    const symbol::LiqPulseView& view() const { return m_view; }
    bool isTicking() const { return m_tick.isActive(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void recompute();
    void updateTimer();

    QJsonObject m_record;
    qint64 m_firstSeenMs = 0;
    symbol::LiqPulseView m_view;
    QTimer m_tick;
};

} // namespace velmar
