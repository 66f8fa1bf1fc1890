/*
 * Draws an indeterminate spinner as a 270-degree arc that turns while the widget is shown. A timer
 * advances the angle and requests a repaint, and paintEvent draws the arc at that angle.
 */
#include "widgets/spinner.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QTimer>

namespace velmar {

Spinner::Spinner(int diameter, qreal strokeWidth, QWidget* parent)
    : QWidget(parent), m_timer(new QTimer(this)), m_stroke(strokeWidth), m_color(theme::color(theme::kAccent))
{
    setFixedSize(diameter, diameter);
    // At 16 ms per tick and 6 degrees per tick, a full turn takes 60 ticks, about 0.96 s.
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // The modulo keeps the angle in 0..354, so it never grows without bound.
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

void Spinner::setColor(const QColor& c)
{
    m_color = c;
    update();
}

void Spinner::showEvent(QShowEvent*)
{
    m_timer->start();
}

void Spinner::hideEvent(QHideEvent*)
{
    m_timer->stop();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, m_stroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Insets by half the stroke plus 1 so the round caps stay inside the widget. For example, a 36
    // diameter with stroke 4 gives a margin of 3 and a 30-wide arc box.
    const qreal m = m_stroke / 2 + 1;
    const QRectF r = QRectF(rect()).adjusted(m, m, -m, -m);
    // Qt measures arc angles in sixteenths of a degree, and a negative start turns the arc
    // clockwise as m_angle grows. The 270-degree span leaves a 90-degree gap.
    p.drawArc(r, -m_angle * 16, 270 * 16);
}

} // namespace velmar
