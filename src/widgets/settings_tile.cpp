/*
 * Draws settings tiles and the line icons they and other widgets use. paintIcon strokes each icon
 * on a 24-unit grid centred in its box. drawIcon passes it through drawCached keyed by icon and
 * colour, so each look, size and offset is rendered once. SettingsTile is a hand-painted
 * QAbstractButton: prepareTexts lays out the elided title and subtitle only when text, size,
 * checkability or tappability changed. paintEvent draws the card, the leading icon and the texts,
 * then a switch if checkable or a chevron if tappable.
 */
#include "widgets/settings_tile.h"

#include "theme/app_theme.h"
#include "widgets/paint_cache.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace velmar {

namespace {

void paintIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(box.width(), box.height());
    p.translate(box.center());
    // The grid runs about -12..12 around the centre. A 20 px box scales by 0.833, so the 2-unit
    // pen is about 1.67 px wide.
    p.scale(side / 24.0, side / 24.0);
    QPen pen(colour, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // There is no default case: an icon value outside these draws nothing.
    switch (icon) {
    case Icon::Person:
        // The person is filled rather than stroked.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(0, -4.5), 4.2, 4.2);
        {
            QPainterPath body;
            body.moveTo(-8, 9);
            body.cubicTo(-8, 2.5, 8, 2.5, 8, 9);
            body.closeSubpath();
            p.drawPath(body);
        }
        break;
    case Icon::Key:
        p.drawEllipse(QPointF(-5, 0), 4, 4);
        p.drawLine(QPointF(-1, 0), QPointF(9, 0));
        p.drawLine(QPointF(6, 0), QPointF(6, 3.5));
        p.drawLine(QPointF(9, 0), QPointF(9, 3.5));
        break;
    case Icon::Add:
        p.drawLine(QPointF(-7, 0), QPointF(7, 0));
        p.drawLine(QPointF(0, -7), QPointF(0, 7));
        break;
    case Icon::Close:
        p.drawLine(QPointF(-6, -6), QPointF(6, 6));
        p.drawLine(QPointF(6, -6), QPointF(-6, 6));
        break;
    case Icon::Delete:
        p.drawLine(QPointF(-8, -6), QPointF(8, -6));
        p.drawLine(QPointF(-3, -6), QPointF(-2, -9));
        p.drawLine(QPointF(-2, -9), QPointF(2, -9));
        p.drawLine(QPointF(2, -9), QPointF(3, -6));
        p.drawRoundedRect(QRectF(-6, -6, 12, 15), 1.5, 1.5);
        p.drawLine(QPointF(-2, -2), QPointF(-2, 5));
        p.drawLine(QPointF(2, -2), QPointF(2, 5));
        break;
    case Icon::Tune:
        p.drawLine(QPointF(-9, -6), QPointF(9, -6));
        p.drawLine(QPointF(-9, 0), QPointF(9, 0));
        p.drawLine(QPointF(-9, 6), QPointF(9, 6));
        // The knobs are filled over their lines.
        p.setBrush(colour);
        p.drawEllipse(QPointF(3, -6), 2.2, 2.2);
        p.drawEllipse(QPointF(-4, 0), 2.2, 2.2);
        p.drawEllipse(QPointF(5, 6), 2.2, 2.2);
        break;
    case Icon::Chevron:
        p.drawLine(QPointF(-2.5, -6), QPointF(3.5, 0));
        p.drawLine(QPointF(3.5, 0), QPointF(-2.5, 6));
        break;
    case Icon::Back:
        p.drawLine(QPointF(3, -7), QPointF(-4, 0));
        p.drawLine(QPointF(-4, 0), QPointF(3, 7));
        break;
    case Icon::Info:
        p.drawEllipse(QPointF(0, 0), 9, 9);
        p.drawLine(QPointF(0, -1), QPointF(0, 5));
        // The dot is filled, not stroked.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(0, -5), 1.3, 1.3);
        break;
    case Icon::SystemUpdate:
        // A handset with a download arrow on its screen.
        p.drawRoundedRect(QRectF(-6.5, -10, 13, 20), 2.5, 2.5);
        p.drawLine(QPointF(0, -5), QPointF(0, 3));
        p.drawLine(QPointF(-3, 0), QPointF(0, 3));
        p.drawLine(QPointF(3, 0), QPointF(0, 3));
        p.drawLine(QPointF(-2, 7), QPointF(2, 7));
        break;
    case Icon::Bell: {
        QPainterPath bell;
        bell.moveTo(-7, 5);
        bell.lineTo(-7, -1);
        bell.cubicTo(-7, -6, -4, -8.5, 0, -8.5);
        bell.cubicTo(4, -8.5, 7, -6, 7, -1);
        bell.lineTo(7, 5);
        bell.lineTo(8.5, 6.5);
        bell.lineTo(-8.5, 6.5);
        bell.closeSubpath();
        p.drawPath(bell);
        p.drawLine(QPointF(-2, 9), QPointF(2, 9));
        break;
    }
    }
    // Restores the caller's transform, pen and brush.
    p.restore();
}

} // namespace

void drawIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& colour)
{
    // The key holds the icon's number and the colour's ARGB in hex, so one icon in two colours
    // gives two images; drawCached adds the box size and offset.
    drawCached(p, QStringLiteral("icon:%1:%2").arg(int(icon)).arg(colour.rgba(), 0, 16), box,
               [&](QPainter& ip, const QRectF& at) { paintIcon(ip, icon, at, colour); });
}

void paintCard(QPainter& p, const QRectF& r, qreal radius, const QColor& fill, const QColor& border, qreal borderWidth)
{
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half the pen so the whole border stays inside r: a 1 px border insets 0.5.
    const qreal inset = borderWidth / 2;
    p.setPen(QPen(border, borderWidth));
    p.setBrush(fill);
    p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), radius, radius);
}

SettingsTile::SettingsTile(Icon icon, const QString& title, bool tappable, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon)
{
    setText(title);
    // 52 px tall without a subtitle; setSubtitle makes it 62 with one.
    setFixedHeight(52);
    setTappable(tappable);
}

void SettingsTile::setSubtitle(const QString& subtitle)
{
    m_subtitle = subtitle;
    setFixedHeight(subtitle.isEmpty() ? 52 : 62);
    // The subtitle also serves as the accessible description.
    setAccessibleDescription(subtitle);
    update();
}

void SettingsTile::setTappable(bool tappable)
{
    m_tappable = tappable;
    // A tile that is not tappable is disabled, so it does not react to clicks.
    setEnabled(tappable);
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void SettingsTile::prepareTexts()
{
    // Everything the layout depends on. An equal key keeps the earlier layout, and m_textLayouts
    // counts how often a layout was actually done.
    const TextKey key{text(), m_subtitle, width(), height(), isCheckable(), m_tappable};
    if (key == m_textKey)
        return;
    m_textKey = key;
    ++m_textLayouts;
    // Kept for the life of the program: a ChartText refers to its font.
    static const QFont titleFont = theme::font(14);
    static const QFont subtitleFont = theme::font(12);
    // 16 margin, 20 icon, 16 gap: texts start at 52.
    const qreal left = 16 + 20 + 16;
    // Leaves room for the trailing part: 36 switch, 8 gap and 16 margin, or 18 chevron, 8 gap and
    // 16 margin, or just the margin. A tappable tile 300 wide gives a right edge of 258 and room
    // 206.
    const qreal right = width() - (isCheckable() ? 16 + 36 + 8 : m_tappable ? 16 + 18 + 8 : 16);
    // Clamped at 0 so a very narrow tile elides to nothing instead of getting a negative width.
    const int room = std::max(0, int(right - left));
    const QString title = QFontMetrics(titleFont).elidedText(text(), Qt::ElideRight, room);
    m_titleText = charts::ChartText(title, titleFont, theme::color(theme::kText));
    if (m_subtitle.isEmpty()) {
        // With no subtitle the title is placed against the whole height, and any earlier subtitle
        // layout is cleared.
        charts::placeOnLine(m_titleText, left, 0, height());
        m_subtitleText = charts::ChartText();
        return;
    }
    // With a subtitle the title and subtitle get the fixed bands 12/20 and 33/16 of the 62 px
    // tile.
    charts::placeOnLine(m_titleText, left, 12, 20);
    const QString shown = QFontMetrics(subtitleFont).elidedText(m_subtitle, Qt::ElideRight, room);
    m_subtitleText = charts::ChartText(shown, subtitleFont, theme::color(theme::kHint));
    charts::placeOnLine(m_subtitleText, left, 33, 16);
}

void SettingsTile::paintEvent(QPaintEvent*)
{
    // Done at paint time, so any change of text or size is caught by the key before drawing.
    prepareTexts();
    QPainter p(this);
    paintCard(p, QRectF(rect()), 10, theme::color(theme::kCard), theme::color(theme::kHairline), 1);
    // A 20 px icon 16 from the left, centred vertically: a 62 px tile puts its top at 21.
    drawIcon(p, m_icon, QRectF(16, (height() - 20) / 2.0, 20, 20), theme::color(theme::kSecondaryText));
    m_titleText.draw(p);
    if (!m_subtitleText.isEmpty())
        m_subtitleText.draw(p);
    if (isCheckable()) {
        // A switch instead of the chevron: accent track when on.
        p.setRenderHint(QPainter::Antialiasing);
        // A 36x20 track 16 from the right edge. The 7 px knob is centred 10 from the end it sits
        // at: right when on, left when off.
        const QRectF track(width() - 16 - 36, (height() - 20) / 2.0, 36, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(isChecked() ? theme::kAccent : theme::kInputFill));
        p.drawRoundedRect(track, 10, 10);
        p.setBrush(theme::color(isChecked() ? theme::kWhite : theme::kSecondaryText));
        p.drawEllipse(QPointF(isChecked() ? track.right() - 10 : track.left() + 10, track.center().y()), 7, 7);
        // Checkable tiles never draw the chevron.
        return;
    }
    if (m_tappable)
        drawIcon(p, Icon::Chevron, QRectF(width() - 16 - 18, (height() - 18) / 2.0, 18, 18), theme::color(theme::kHint));
}

} // namespace velmar
