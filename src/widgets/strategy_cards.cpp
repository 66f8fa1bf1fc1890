/*
 * Lays out and paints the symbol detail screen's two strategy cards. Each card widget turns its
 * current view into a PreparedCard of culling-ready shapes and placed texts in layOut. Layout is
 * redone on a data change, on a resize, or when the size or pixel ratio no longer matches;
 * paintEvent then only draws what meets the exposed rectangle. Every layOut begins with
 * PreparedCard::start, which clears the earlier shapes and texts. LiqPulseCard rebuilds its view
 * from the stored record and the current clock, hides itself when the view is not present, and
 * ticks once a second only while the view is time-based and on screen.
 */
#include "widgets/strategy_cards.h"

#include "theme/app_theme.h"
#include "widgets/screen_presence.h"

#include <QDateTime>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace velmar {

namespace {

constexpr int kHeaderHeight = 20;
// Padding above and below, header, 10 gap, two metric rows with an 8 gap, a 10 gap, then two
// conditions plus 6. That is 28+20+10+34+8+34+10+48+6 = 198, matching the y steps in
// LiqFadeCard::layOut.
constexpr int kFadeHeight = cardpaint::kPadding * 2 + kHeaderHeight + 10 + cardpaint::kMetricHeight + 8 +
                            cardpaint::kMetricHeight + 10 + cardpaint::kConditionHeight * 2 + 6;
// The waiting state holds only the header row: 28+20 = 48.
constexpr int kFadeWaitingHeight = cardpaint::kPadding * 2 + kHeaderHeight;
constexpr int kPulseGapAbove = 8;
// Includes the 8-pixel gap because LiqPulseCard::layOut moves its frame down by it. The total is
// 8+28+20+10+34+10+72+12 = 194 for one metric row and three conditions.
constexpr int kPulseHeight = kPulseGapAbove + cardpaint::kPadding * 2 + kHeaderHeight + 10 + cardpaint::kMetricHeight +
                             10 + cardpaint::kConditionHeight * 3 + 12;

struct Fonts {
    QFont title = theme::font(13, QFont::Bold);
    QFont badge = theme::font(9, QFont::DemiBold);
    QFont caption = theme::font(10);
    QFont value = theme::monoFont(12, QFont::DemiBold);
    QFont barValue = theme::monoFont(9);
    QFont waiting = theme::font(12);
};
const Fonts& fonts()
{
    // Built on the first call and then shared by every card.
    static const Fonts f;
    return f;
}

QPainterPath boltPath(const QRectF& box)
{
    QPainterPath path;
    const qreal x = box.left(), y = box.top(), w = box.width(), h = box.height();
    // Bolt corners as fractions of the box, so the shape scales with any box size.
    path.moveTo(x + w * 0.58, y);
    path.lineTo(x + w * 0.15, y + h * 0.58);
    path.lineTo(x + w * 0.48, y + h * 0.58);
    path.lineTo(x + w * 0.38, y + h);
    path.lineTo(x + w * 0.85, y + h * 0.40);
    path.lineTo(x + w * 0.52, y + h * 0.40);
    path.closeSubpath();
    return path;
}

QPainterPath wavesPath(const QRectF& box)
{
    QPainterPath path;
    for (int row = 0; row < 3; ++row) {
        // Three rows at 25 %, 50 % and 75 % of the height. Each row has four quadratic segments
        // whose control points alternate 2.5 above and below the line, which gives the wave.
        const qreal y = box.top() + box.height() * (0.25 + 0.25 * row);
        path.moveTo(box.left(), y);
        const qreal step = box.width() / 4;
        for (int i = 0; i < 4; ++i)
            path.quadTo(box.left() + step * (i + 0.5), y + (i % 2 ? 2.5 : -2.5), box.left() + step * (i + 1), y);
    }
    return path;
}

QPen roundPen(quint32 colour, qreal width)
{
    QPen pen(theme::color(colour), width);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

void icon(cardpaint::PreparedCard& card, const QRectF& box, bool isFade)
{
    // Fade gets a filled violet bolt; Pulse gets unfilled waves stroked in blue.
    if (isFade)
        card.shape(boltPath(box), theme::color(symbol::kLiqFadeViolet));
    else
        card.shape(wavesPath(box), Qt::NoBrush, roundPen(symbol::kLiqPulseBlue, 1.6));
}

void header(cardpaint::PreparedCard& card, const QRect& inner, bool isFade, const QString& title,
            const QString& badgeText, quint32 badgeColour)
{
    // The 16x16 icon sits 2 down in the 20-high header, and the title starts 22 in (16 icon plus a
    // 6 gap).
    icon(card, QRectF(inner.left(), inner.top() + 2, 16, 16), isFade);
    card.text(title, fonts().title, theme::kText,
              QRect(inner.left() + 22, inner.top(), inner.width() - 22, kHeaderHeight));
    // With no badge text, no badge shape is added at all.
    if (!badgeText.isEmpty())
        card.badge(inner.right(), inner.top() + 1, 18, badgeText, badgeColour);
}

// Equal columns of metrics across the inner width.
void metricsRow(cardpaint::PreparedCard& card, const QRect& inner, int top, const QList<symbol::MetricView>& metrics)
{
    if (metrics.isEmpty())
        return;
    // Integer split: a 300-wide inner area with 5 metrics gives 60 per column, each drawn 56 wide.
    // The leftover pixels stay unused on the right. The empty check above avoids dividing by zero.
    const int w = inner.width() / int(metrics.size());
    for (int i = 0; i < metrics.size(); ++i)
        card.metric(inner.left() + i * w, top, w - 4, metrics[i]);
}

QPainterPath roundedRect(const QRectF& r, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

} // namespace

namespace cardpaint {

void PreparedCard::start(const QRect& frame, quint32 edge, qreal dpr)
{
    // The frame is prepared at the given pixel ratio. Clearing both lists stops a repeated layOut
    // from stacking old shapes and texts.
    m_frame.prepare({theme::color(theme::kCard), QColor(Qt::transparent), kRadius, theme::color(edge), 3}, dpr);
    m_frameRect = frame;
    m_shapes.clear();
    m_texts.clear();
}

qreal PreparedCard::text(const QString& text, const QFont& font, quint32 colour, const QRect& box,
                         Qt::Alignment align, const QRect& clip)
{
    Text t{charts::ChartText(text, font, theme::color(colour)), clip};
    // Measured before placing; this is the width returned to the caller.
    const qreal w = t.text.width();
    // Right alignment anchors at the box's right edge, HCenter at its middle, and anything else at
    // its left edge.
    if (align & Qt::AlignRight)
        charts::placeOnLine(t.text, box.left() + box.width(), box.top(), box.height(), charts::Align::Right);
    else if (align & Qt::AlignHCenter)
        charts::placeOnLine(t.text, box.left() + box.width() / 2.0, box.top(), box.height(), charts::Align::Center);
    else
        charts::placeOnLine(t.text, box.left(), box.top(), box.height());
    // A text only gets an automatic clip when none was passed and it overflows. For example, a
    // 120-wide text in a 100-wide box is cut to the box.
    if (t.clip.isNull() && w > box.width())
        t.clip = box;
    m_texts.push_back(std::move(t));
    return w;
}

void PreparedCard::shape(QPainterPath path, const QBrush& brush, const QPen& pen)
{
    // Grows the bounds by the pen width plus 1 (or by 1 with no pen). The stroke and the
    // antialiased edge then lie inside the rectangle paint uses to skip shapes outside the exposed
    // area.
    const qreal grow = pen.style() == Qt::NoPen ? 1 : pen.widthF() + 1;
    const QRectF bounds = path.boundingRect().adjusted(-grow, -grow, grow, grow);
    m_shapes.push_back({std::move(path), bounds, brush, pen});
}

void PreparedCard::badge(int right, int top, int height, const QString& text, quint32 colour)
{
    const charts::ChartText measured(text, fonts().badge, theme::color(colour));
    // Six pixels of padding on each side. A 30-wide label gives a 42-wide badge that spans
    // right-42 to right.
    const int w = int(measured.width()) + 12;
    const QRect box(right - w, top, w, height);
    // The tint goes into the shapes and the label into the texts. Because paint draws all shapes
    // before any text, the label always lands on top.
    shape(roundedRect(QRectF(box), 4), theme::withOpacity(colour, 0.15));
    this->text(text, fonts().badge, colour, box, Qt::AlignHCenter);
}

void PreparedCard::metric(int x, int top, int width, const symbol::MetricView& m)
{
    // A 14-high label, then an 18-high value 16 below, which fills kMetricHeight (34).
    text(m.label, fonts().caption, theme::kSecondaryText, QRect(x, top, width, 14));
    text(m.value, fonts().value, m.color, QRect(x, top + 16, width, 18));
}

void PreparedCard::condition(int x, int top, int width, const symbol::ConditionView& c)
{
    // A 12x12 icon 2 down inside the 16-high text line.
    const QRectF icon(x, top + 2, 12, 12);
    if (c.met) {
        QPainterPath dot;
        dot.addEllipse(icon);
        shape(dot, theme::color(theme::kProfit));
        // The tick as two strokes, like two drawn lines.
        QPainterPath tick;
        // The second moveTo makes two separate strokes: left-middle down to near the bottom, then
        // up to the upper right. They are drawn in the card colour so the tick reads as cut out of
        // the green dot.
        tick.moveTo(icon.left() + 3, icon.center().y());
        tick.lineTo(icon.left() + 5.2, icon.bottom() - 3.2);
        tick.moveTo(icon.left() + 5.2, icon.bottom() - 3.2);
        tick.lineTo(icon.right() - 2.8, icon.top() + 3.5);
        shape(tick, Qt::NoBrush, roundPen(theme::kCard, 1.6));
    } else {
        QPainterPath ring;
        // Inset by half the 1.4 pen so the ring's stroke stays within the 12x12 box.
        ring.addEllipse(icon.adjusted(0.7, 0.7, -0.7, -0.7));
        shape(ring, Qt::NoBrush, QPen(theme::color(symbol::kUnmetIcon), 1.4));
    }
    // The label starts 16 in to clear the icon; the value below is right-aligned across the full
    // width.
    text(c.label, fonts().caption, theme::kSecondaryText, QRect(x + 16, top, width - 16, 16));
    text(c.valueText, fonts().barValue, theme::kSecondaryText, QRect(x, top, width, 16), Qt::AlignRight);

    // The track starts 19 down and is 5 high, ending at 24 (kConditionHeight). The fill scales
    // with progress: 0.5 on a 300-wide track gives 150. A progress of 0 or less adds no fill.
    const QRectF track(x, top + 19, width, 5);
    shape(roundedRect(track, 3), theme::withOpacity(theme::kWhite, 0.05));
    if (c.progress > 0)
        shape(roundedRect(QRectF(track.left(), track.top(), track.width() * c.progress, track.height()), 3),
              theme::color(c.barColor));
}

void PreparedCard::paint(QPainter& p, const QRect& exposed) const
{
    // The frame is drawn whole on every paint, whatever the exposed area.
    m_frame.paint(p, m_frameRect);
    const QRectF dirty(exposed);
    // Antialiasing is switched on once, with a save, only when some shape meets the dirty area.
    // The matching restore after the loop returns the texts to the painter's earlier hints.
    bool antialiased = false;
    for (const Shape& s : m_shapes) {
        if (!s.bounds.intersects(dirty))
            continue;
        if (!antialiased) {
            p.save();
            p.setRenderHint(QPainter::Antialiasing);
            antialiased = true;
        }
        p.setPen(s.pen);
        p.setBrush(s.brush);
        p.drawPath(s.path);
    }
    if (antialiased)
        p.restore();
    for (const Text& t : m_texts) {
        // Texts are skipped by their placed rectangle, as shapes are by their grown bounds.
        if (!t.text.rect().intersects(dirty))
            continue;
        if (t.clip.isNull()) {
            t.text.draw(p);
            continue;
        }
        p.save();
        // Intersects with the clip the paint event already set. The save/restore keeps each cut
        // from reaching later texts.
        p.setClipRect(t.clip, Qt::IntersectClip);
        t.text.draw(p);
        p.restore();
    }
}

} // namespace cardpaint

// ---------------------------------------------------------------------------

void CardWidget::prepare()
{
    // Lays out first, then records the size, so preparedFor matches both this size and the pixel
    // ratio the frame was prepared at.
    ++m_prepared;
    layOut(m_card);
    m_card.setSize(size());
}

bool CardWidget::isPrepared() const
{
    // False after any resize or pixel-ratio change since the last prepare.
    return m_card.preparedFor(size(), devicePixelRatioF());
}

void CardWidget::resizeEvent(QResizeEvent*)
{
    prepare();  // right-aligned texts, elisions and the frame follow the width
}

void CardWidget::paintEvent(QPaintEvent* event)
{
    ++m_paintCount;
    // Laid out already, except for an image at another pixel ratio (grab, render).
    if (!isPrepared())
        prepare();
    QPainter p(this);
    // The exposed rectangle lets PreparedCard skip shapes and texts outside it.
    m_card.paint(p, event->rect());
}

// ---------------------------------------------------------------------------

LiqFadeCard::LiqFadeCard(QWidget* parent) : CardWidget(parent)
{
    // Starts at the waiting height until a record says otherwise.
    setFixedHeight(kFadeWaitingHeight);
}

void LiqFadeCard::setRecord(const QJsonObject& record)
{
    symbol::LiqFadeView view = symbol::liqFadeCard(record);
    // Skips the work only when the view is unchanged and the layout still fits the current size
    // and pixel ratio.
    if (view == m_view && isPrepared())
        return;
    m_view = std::move(view);
    // The height is set before prepare because layOut reads rect().
    setFixedHeight(m_view.waiting ? kFadeWaitingHeight : kFadeHeight);
    prepare();
    update();
}

void LiqFadeCard::layOut(cardpaint::PreparedCard& card)
{
    card.start(rect(), symbol::kLiqFadeViolet, devicePixelRatioF());
    // The extra 3 on the left clears the 3-wide coloured edge that start draws.
    const QRect inner = rect().adjusted(cardpaint::kPadding + 3, cardpaint::kPadding, -cardpaint::kPadding,
                                        -cardpaint::kPadding);
    // The waiting state has only the icon and a waiting text: no badge, metrics or conditions.
    if (m_view.waiting) {
        icon(card, QRectF(inner.left(), inner.top() + 2, 16, 16), true);
        card.text(QStringLiteral("自动做空策略 — 等待数据..."), fonts().waiting, theme::kSecondaryText,
                  QRect(inner.left() + 22, inner.top(), inner.width() - 22, kHeaderHeight));
        return;
    }
    header(card, inner, true, QStringLiteral("LiqFade 自动做空"), m_view.badge, m_view.badgeColor);
    // These y steps must stay in line with kFadeHeight, or the last condition is cut off or leaves
    // empty space.
    int y = inner.top() + kHeaderHeight + 10;
    metricsRow(card, inner, y, m_view.metrics);
    y += cardpaint::kMetricHeight + 8;
    metricsRow(card, inner, y, m_view.averages);
    y += cardpaint::kMetricHeight + 10;
    for (const auto& c : std::as_const(m_view.conditions)) {
        card.condition(inner.left(), y, inner.width(), c);
        y += cardpaint::kConditionHeight + 6;
    }
}

// ---------------------------------------------------------------------------

LiqPulseCard::LiqPulseCard(QWidget* parent) : CardWidget(parent), m_presence(new ScreenPresence(this))
{
    // Shown only once recompute finds a present view.
    setFixedHeight(kPulseHeight);
    // Ticks once a second; updateTimer alone decides when it runs.
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &LiqPulseCard::recompute);
    // The clock moved on while it could not be seen.
    connect(m_presence, &ScreenPresence::cameOnScreen, this, &LiqPulseCard::recompute);
    // Leaving the screen only stops the tick. Coming back calls recompute, which restarts it if
    // still wanted.
    connect(m_presence, &ScreenPresence::wentOffScreen, &m_tick, &QTimer::stop);
    // Hidden from construction until the first record has data.
    QWidget::setVisible(false);
}

void LiqPulseCard::setRecord(const QJsonObject& record, qint64 firstSeenMs)
{
    m_record = record;
    m_firstSeenMs = firstSeenMs;
    recompute();
}

void LiqPulseCard::recompute()
{
    // The clock is read here, so a view can change with time alone, for example the badge.
    symbol::LiqPulseView view = symbol::liqPulseCard(m_record, QDateTime::currentMSecsSinceEpoch(), m_firstSeenMs);
    // A stale layout also forces this path, so a resize while hidden is caught up on the next
    // recompute.
    if (view != m_view || !isPrepared()) {
        m_view = std::move(view);
        // Laid out before it is shown, so that showing it finds nothing to do.
        if (m_view.present) {
            prepare();
            update();
        }
        // Shown or hidden only after the layout is ready, so a first paint never sees an empty
        // card.
        setVisible(m_view.present);
    }
    // Runs even when the view is unchanged, because on-screen status can change independently of
    // it.
    updateTimer();
}

void LiqPulseCard::updateTimer()
{
    // Runs only for a present, time-based view that can be seen. start is skipped while active
    // because QTimer::start would restart the one-second interval.
    const bool want = m_view.present && m_view.timeBased && m_presence->onScreen();
    if (want && !m_tick.isActive())
        m_tick.start();
    else if (!want)
        m_tick.stop();
}

void LiqPulseCard::layOut(cardpaint::PreparedCard& card)
{
    // The frame begins 8 below the widget's top; that gap belongs to the widget's fixed height.
    const QRect box = rect().adjusted(0, kPulseGapAbove, 0, 0);
    card.start(box, symbol::kLiqPulseBlue, devicePixelRatioF());
    // For an absent view only the cleared frame is laid out; the widget is hidden anyway.
    if (!m_view.present)
        return;
    const QRect inner = box.adjusted(cardpaint::kPadding + 3, cardpaint::kPadding, -cardpaint::kPadding,
                                     -cardpaint::kPadding);
    header(card, inner, false, QStringLiteral("LiqPulse 爆仓脉冲"), m_view.badge, m_view.badgeColor);
    // Header, 10 gap, one metric row, 10 gap, then conditions at 30 each, as in kPulseHeight.
    int y = inner.top() + kHeaderHeight + 10;
    metricsRow(card, inner, y, m_view.metrics);
    y += cardpaint::kMetricHeight + 10;
    for (const auto& c : std::as_const(m_view.conditions)) {
        card.condition(inner.left(), y, inner.width(), c);
        y += cardpaint::kConditionHeight + 6;
    }
}

} // namespace velmar
