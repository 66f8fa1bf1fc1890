#pragma once

// The two strategy cards of the symbol detail screen. Each is fed the detail
// record, turns it into its view once (pure functions in states/), and only
// draws that view when painting.

#include "states/symbol_detail_model.h"

#include "widgets/charts/chart_canvas.h"

#include <QBrush>
#include <QFont>
#include <QPainterPath>
#include <QPen>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace velmar {

class ScreenPresence;

// Drawing pieces shared by the detail screen's cards. A card is laid out into a
// PreparedCard when its data or size changes; a paint only draws what it holds.
namespace cardpaint {
constexpr int kPadding = 14;
constexpr int kRadius = 12;
constexpr int kMetricHeight = 34;
constexpr int kConditionHeight = 24;

class PreparedCard {
public:
    // Starts over with the card background: a 3-wide left edge in `edge`.
    void start(const QRect& frame, quint32 edge, qreal dpr);
    // A text placed like drawText(box, align | Qt::AlignVCenter). It is cut to
    // `clip`, or to the box when it is wider than the box and no clip is given.
    // Returns its width.
    qreal text(const QString& text, const QFont& font, quint32 colour, const QRect& box,
               Qt::Alignment align = Qt::AlignLeft, const QRect& clip = QRect());
    // An antialiased shape, filled and/or stroked.
    void shape(QPainterPath path, const QBrush& brush, const QPen& pen = QPen(Qt::NoPen));
    // Text 9 semi-bold on its colour at 15 %, corner radius 4, right-aligned at `right`.
    void badge(int right, int top, int height, const QString& text, quint32 colour);
    // Caption over value, left-aligned, in a box of the given width.
    void metric(int x, int top, int width, const symbol::MetricView& m);
    // One condition line and its 5-high bar.
    void condition(int x, int top, int width, const symbol::ConditionView& c);

    // Whether it was laid out for this size and pixel ratio.
    bool preparedFor(QSize size, qreal dpr) const { return m_size == size && m_frame.dpr() == dpr; }
    void setSize(QSize size) { m_size = size; }
    // Draws what meets the exposed rectangle.
    void paint(QPainter& p, const QRect& exposed) const;

private:
    struct Text {
        charts::ChartText text;
        QRect clip;  // null: not cut
    };
    struct Shape {
        QPainterPath path;
        QRectF bounds;
        QBrush brush;
        QPen pen;
    };
    charts::PreparedCardFrame m_frame;
    QRect m_frameRect;
    std::vector<Shape> m_shapes;
    std::vector<Text> m_texts;
    QSize m_size;
};
} // namespace cardpaint

// A card drawn from a PreparedCard: laid out (layOut) when its data or size
// changes; a paint only draws the exposed part of what was laid out.
class CardWidget : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    int paintCount() const { return m_paintCount; }
    // How many times it was laid out.
    int preparedCount() const { return m_prepared; }

protected:
    // Lays the current view out into `card` (starting with card.start) for the widget's size.
    virtual void layOut(cardpaint::PreparedCard& card) = 0;
    void prepare();
    // Whether it is laid out for the current size and pixel ratio.
    bool isPrepared() const;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    cardpaint::PreparedCard m_card;
    int m_paintCount = 0;
    int m_prepared = 0;
};

// `LiqFade`: phase badge, five measurements, two trigger conditions.
class LiqFadeCard : public CardWidget {
    Q_OBJECT
public:
    explicit LiqFadeCard(QWidget* parent = nullptr);
    void setRecord(const QJsonObject& record);
    const symbol::LiqFadeView& view() const { return m_view; }

protected:
    void layOut(cardpaint::PreparedCard& card) override;

private:
    symbol::LiqFadeView m_view;
};

// `LiqPulse`: phase badge, three measurements, three conditions; hidden when
// the record has no data. While the badge depends on the clock ("刚触发",
// "冷却中") it refreshes itself once a second, and only then.
class LiqPulseCard : public CardWidget {
    Q_OBJECT
public:
    explicit LiqPulseCard(QWidget* parent = nullptr);
    // firstSeenMs: when the client first saw the record's trigger time (0 unknown).
    void setRecord(const QJsonObject& record, qint64 firstSeenMs);
    const symbol::LiqPulseView& view() const { return m_view; }
    bool isTicking() const { return m_tick.isActive(); }

protected:
    void layOut(cardpaint::PreparedCard& card) override;

private:
    // Builds the view for the clock now; repaints only when it changed.
    void recompute();
    void updateTimer();

    QJsonObject m_record;
    qint64 m_firstSeenMs = 0;
    symbol::LiqPulseView m_view;
    QTimer m_tick;
    // The tick runs only while the card can be seen (a minimised window counts as not).
    ScreenPresence* m_presence;
};

} // namespace velmar
