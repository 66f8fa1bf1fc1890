#include "widgets/strategy_cards.h"

#include "theme/app_theme.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

namespace velmar {

namespace {

constexpr int kHeaderHeight = 20;
constexpr int kFadeHeight = cardpaint::kPadding * 2 + kHeaderHeight + 10 + cardpaint::kMetricHeight + 8 +
                            cardpaint::kMetricHeight + 10 + cardpaint::kConditionHeight * 2 + 6;
constexpr int kFadeWaitingHeight = cardpaint::kPadding * 2 + kHeaderHeight;
constexpr int kPulseGapAbove = 8;
constexpr int kPulseHeight = kPulseGapAbove + cardpaint::kPadding * 2 + kHeaderHeight + 10 + cardpaint::kMetricHeight +
                             10 + cardpaint::kConditionHeight * 3 + 12;

struct Fonts {
    QFont title = theme::font(13, QFont::Bold);
    QFont badge = theme::font(9, QFont::DemiBold);
    QFont caption = theme::font(10);
    QFont value = [] {
        QFont f = theme::monoFont(12);
        f.setWeight(QFont::DemiBold);
        return f;
    }();
    QFont barValue = theme::monoFont(9);
    QFont waiting = theme::font(12);
};
const Fonts& fonts()
{
    static const Fonts f;
    return f;
}

void bolt(QPainter& p, const QRectF& box, quint32 colour)
{
    QPainterPath path;
    const qreal x = box.left(), y = box.top(), w = box.width(), h = box.height();
    path.moveTo(x + w * 0.58, y);
    path.lineTo(x + w * 0.15, y + h * 0.58);
    path.lineTo(x + w * 0.48, y + h * 0.58);
    path.lineTo(x + w * 0.38, y + h);
    path.lineTo(x + w * 0.85, y + h * 0.40);
    path.lineTo(x + w * 0.52, y + h * 0.40);
    path.closeSubpath();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::color(colour));
    p.drawPath(path);
    p.restore();
}

void waves(QPainter& p, const QRectF& box, quint32 colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(theme::color(colour), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    for (int row = 0; row < 3; ++row) {
        const qreal y = box.top() + box.height() * (0.25 + 0.25 * row);
        QPainterPath path;
        path.moveTo(box.left(), y);
        const qreal step = box.width() / 4;
        for (int i = 0; i < 4; ++i)
            path.quadTo(box.left() + step * (i + 0.5), y + (i % 2 ? 2.5 : -2.5), box.left() + step * (i + 1), y);
        p.drawPath(path);
    }
    p.restore();
}

void header(QPainter& p, const QRect& inner, bool isFade, const QString& title, const QString& badgeText,
            quint32 badgeColour)
{
    const QRectF icon(inner.left(), inner.top() + 2, 16, 16);
    if (isFade)
        bolt(p, icon, symbol::kLiqFadeViolet);
    else
        waves(p, icon, symbol::kLiqPulseBlue);
    p.setFont(fonts().title);
    p.setPen(theme::color(theme::kText));
    p.drawText(QRect(inner.left() + 22, inner.top(), inner.width() - 22, kHeaderHeight), Qt::AlignLeft | Qt::AlignVCenter,
               title);
    if (!badgeText.isEmpty())
        cardpaint::badge(p, inner.right(), inner.top() + 1, 18, badgeText, badgeColour);
}

// Equal columns of metrics across the inner width.
void metricsRow(QPainter& p, const QRect& inner, int top, const QList<symbol::MetricView>& metrics)
{
    if (metrics.isEmpty())
        return;
    const int w = inner.width() / int(metrics.size());
    for (int i = 0; i < metrics.size(); ++i)
        cardpaint::metric(p, inner.left() + i * w, top, w - 4, metrics[i]);
}

} // namespace

namespace cardpaint {

void card(QPainter& p, const QRect& r, quint32 edge)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(r), kRadius, kRadius);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipPath(path);
    p.fillRect(r, theme::color(theme::kCard));
    p.fillRect(QRect(r.left(), r.top(), 3, r.height()), theme::color(edge));
    p.restore();
}

void badge(QPainter& p, int right, int top, int height, const QString& text, quint32 colour)
{
    const QFontMetrics fm(fonts().badge);
    const int w = fm.horizontalAdvance(text) + 12;
    const QRect box(right - w, top, w, height);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::withOpacity(colour, 0.15));
    p.drawRoundedRect(QRectF(box), 4, 4);
    p.setFont(fonts().badge);
    p.setPen(theme::color(colour));
    p.drawText(box, Qt::AlignCenter, text);
    p.restore();
}

void metric(QPainter& p, int x, int top, int width, const symbol::MetricView& m)
{
    p.setFont(fonts().caption);
    p.setPen(theme::color(theme::kSecondaryText));
    p.drawText(QRect(x, top, width, 14), Qt::AlignLeft | Qt::AlignVCenter, m.label);
    p.setFont(fonts().value);
    p.setPen(theme::color(m.color));
    p.drawText(QRect(x, top + 16, width, 18), Qt::AlignLeft | Qt::AlignVCenter, m.value);
}

void condition(QPainter& p, int x, int top, int width, const symbol::ConditionView& c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF icon(x, top + 2, 12, 12);
    if (c.met) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(theme::kProfit));
        p.drawEllipse(icon);
        QPen tick(theme::color(theme::kCard), 1.6);
        tick.setCapStyle(Qt::RoundCap);
        p.setPen(tick);
        p.drawLine(QPointF(icon.left() + 3, icon.center().y()), QPointF(icon.left() + 5.2, icon.bottom() - 3.2));
        p.drawLine(QPointF(icon.left() + 5.2, icon.bottom() - 3.2), QPointF(icon.right() - 2.8, icon.top() + 3.5));
    } else {
        p.setPen(QPen(theme::color(symbol::kUnmetIcon), 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(icon.adjusted(0.7, 0.7, -0.7, -0.7));
    }
    p.setFont(fonts().caption);
    p.setPen(theme::color(theme::kSecondaryText));
    p.drawText(QRect(x + 16, top, width - 16, 16), Qt::AlignLeft | Qt::AlignVCenter, c.label);
    p.setFont(fonts().barValue);
    p.drawText(QRect(x, top, width, 16), Qt::AlignRight | Qt::AlignVCenter, c.valueText);

    const QRectF track(x, top + 19, width, 5);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::withOpacity(theme::kWhite, 0.05));
    p.drawRoundedRect(track, 3, 3);
    if (c.progress > 0) {
        p.setBrush(theme::color(c.barColor));
        p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * c.progress, track.height()), 3, 3);
    }
    p.restore();
}

} // namespace cardpaint

// ---------------------------------------------------------------------------

LiqFadeCard::LiqFadeCard(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(kFadeWaitingHeight);
}

void LiqFadeCard::setRecord(const QJsonObject& record)
{
    m_view = symbol::liqFadeCard(record);
    setFixedHeight(m_view.waiting ? kFadeWaitingHeight : kFadeHeight);
    update();
}

void LiqFadeCard::paintEvent(QPaintEvent*)
{
    ++m_paintCount;
    QPainter p(this);
    cardpaint::card(p, rect(), symbol::kLiqFadeViolet);
    const QRect inner = rect().adjusted(cardpaint::kPadding + 3, cardpaint::kPadding, -cardpaint::kPadding,
                                        -cardpaint::kPadding);
    if (m_view.waiting) {
        bolt(p, QRectF(inner.left(), inner.top() + 2, 16, 16), symbol::kLiqFadeViolet);
        p.setFont(fonts().waiting);
        p.setPen(theme::color(theme::kSecondaryText));
        p.drawText(QRect(inner.left() + 22, inner.top(), inner.width() - 22, kHeaderHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("自动做空策略 — 等待数据..."));
        return;
    }
    header(p, inner, true, QStringLiteral("LiqFade 自动做空"), m_view.badge, m_view.badgeColor);
    int y = inner.top() + kHeaderHeight + 10;
    metricsRow(p, inner, y, m_view.metrics);
    y += cardpaint::kMetricHeight + 8;
    metricsRow(p, inner, y, m_view.averages);
    y += cardpaint::kMetricHeight + 10;
    for (const auto& c : std::as_const(m_view.conditions)) {
        cardpaint::condition(p, inner.left(), y, inner.width(), c);
        y += cardpaint::kConditionHeight + 6;
    }
}

// ---------------------------------------------------------------------------

LiqPulseCard::LiqPulseCard(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(kPulseHeight);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        recompute();
        update();
    });
    QWidget::setVisible(false);
}

void LiqPulseCard::setRecord(const QJsonObject& record, qint64 firstSeenMs)
{
    m_record = record;
    m_firstSeenMs = firstSeenMs;
    recompute();
    setVisible(m_view.present);
    update();
}

void LiqPulseCard::recompute()
{
    m_view = symbol::liqPulseCard(m_record, QDateTime::currentMSecsSinceEpoch(), m_firstSeenMs);
    updateTimer();
}

void LiqPulseCard::updateTimer()
{
    const bool want = m_view.present && m_view.timeBased && isVisible();
    if (want && !m_tick.isActive())
        m_tick.start();
    else if (!want)
        m_tick.stop();
}

void LiqPulseCard::showEvent(QShowEvent*)
{
    recompute();  // the clock moved on while hidden
}

void LiqPulseCard::hideEvent(QHideEvent*)
{
    m_tick.stop();
}

void LiqPulseCard::paintEvent(QPaintEvent*)
{
    if (!m_view.present)
        return;
    QPainter p(this);
    const QRect box = rect().adjusted(0, kPulseGapAbove, 0, 0);
    cardpaint::card(p, box, symbol::kLiqPulseBlue);
    const QRect inner = box.adjusted(cardpaint::kPadding + 3, cardpaint::kPadding, -cardpaint::kPadding,
                                     -cardpaint::kPadding);
    header(p, inner, false, QStringLiteral("LiqPulse 爆仓脉冲"), m_view.badge, m_view.badgeColor);
    int y = inner.top() + kHeaderHeight + 10;
    metricsRow(p, inner, y, m_view.metrics);
    y += cardpaint::kMetricHeight + 10;
    for (const auto& c : std::as_const(m_view.conditions)) {
        cardpaint::condition(p, inner.left(), y, inner.width(), c);
        y += cardpaint::kConditionHeight + 6;
    }
}

} // namespace velmar
