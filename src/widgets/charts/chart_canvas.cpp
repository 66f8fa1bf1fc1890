#include "widgets/charts/chart_canvas.h"

#include "theme/app_theme.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <memory>

namespace velmar::charts {

QColor argb(quint32 value, double opacity)
{
    QColor c = QColor::fromRgba(value);
    if (opacity < 1.0)
        c.setAlphaF(c.alphaF() * opacity);
    return c;
}

namespace {

struct FontEntry {
    QFont font;
    std::unique_ptr<QFontMetricsF> metrics;
};

FontEntry& fontEntry(int pixelSize, int weight, bool mono)
{
    // Fonts live for the program: painters keep pointers to them. The cache is
    // never destroyed either, so nothing is torn down under a painter at exit.
    static auto* cache = new QHash<int, FontEntry*>;
    const int key = (pixelSize << 12) | (weight << 1) | (mono ? 1 : 0);
    FontEntry*& e = (*cache)[key];
    if (!e) {
        e = new FontEntry;
        e->font = mono ? theme::monoFont(pixelSize) : theme::font(pixelSize, weight);
        if (mono)
            e->font.setWeight(static_cast<QFont::Weight>(weight));
        e->metrics = std::make_unique<QFontMetricsF>(e->font);
    }
    return *e;
}

} // namespace

const QFont& chartFont(int pixelSize, int weight, bool mono)
{
    return fontEntry(pixelSize, weight, mono).font;
}

qreal textWidth(const QFont& font, const QString& text)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

ChartText::ChartText(const QString& text, const QFont& font, QColor color)
    : m_string(text), m_font(&font), m_color(color)
{
    m_text.setText(text);
    m_text.setTextFormat(Qt::PlainText);
    m_text.setPerformanceHint(QStaticText::AggressiveCaching);
    m_text.prepare(QTransform(), font);
    m_width = m_text.size().width();
}

void ChartText::place(QPointF anchor, Align align)
{
    qreal x = anchor.x();
    if (align == Align::Center)
        x -= m_width / 2;
    else if (align == Align::Right)
        x -= m_width;
    m_topLeft = QPointF(x, anchor.y());
}

QRectF ChartText::rect() const
{
    return QRectF(m_topLeft, m_text.size());
}

void ChartText::draw(QPainter& p) const
{
    if (m_string.isEmpty() || !m_font)
        return;
    // The static text keeps its layout only while the painter's font matches.
    if (p.font() != *m_font)
        p.setFont(*m_font);
    if (p.pen().color() != m_color || p.pen().style() != Qt::SolidLine)
        p.setPen(m_color);
    p.drawStaticText(m_topLeft, m_text);
}

void drawText(QPainter& p, const QString& text, QPointF pos, QColor color, Align align, int fontSize)
{
    ChartText t(text, chartFont(fontSize), color);
    t.place(pos, align);
    t.draw(p);
}

qreal PlotBox::yAt(double v, const Range& r) const
{
    const double y = top + r.fromTop(v) * plotH();
    if (!isValue(y))
        return top + plotH() / 2;
    return std::clamp<qreal>(y, top - 1, plotBottom() + 1);
}

qreal PlotBox::xOf(double v, const Range& r) const
{
    const double x = left + r.fromLeft(v) * plotW();
    if (!isValue(x))
        return left;
    return std::clamp<qreal>(x, left - 1, plotRight() + 1);
}

void LabelSet::draw(QPainter& p) const
{
    for (const ChartText& t : texts)
        t.draw(p);
}

LabelSet axisLabels(const PlotBox& box, const TickTexts& texts, QColor color, bool rightSide)
{
    return axisLabels(box, std::span<const QString>(texts), color, rightSide, 4);
}

LabelSet axisLabels(const PlotBox& box, std::span<const QString> texts, QColor color, bool rightSide, qreal gap,
                    int fontSize)
{
    LabelSet set;
    const QFont& font = chartFont(fontSize);
    const int n = int(texts.size());
    for (int i = 0; i < n; ++i) {
        ChartText t(texts[size_t(i)], font, color);
        const qreal y = box.top + box.plotH() * i / std::max(n - 1, 1) - 5;
        if (rightSide)
            t.place(QPointF(box.plotRight() + gap, y), Align::Left);
        else
            t.place(QPointF(box.left - gap, y), Align::Right);
        set.texts.push_back(std::move(t));
    }
    return set;
}

void placeCentredInside(ChartText& t, QPointF anchor, qreal canvasWidth)
{
    // Centred under its point, but never cut off by the canvas edge.
    const qreal x = std::clamp(anchor.x(), t.width() / 2, std::max(t.width() / 2, canvasWidth - t.width() / 2));
    t.place(QPointF(x, anchor.y()), Align::Center);
}

LabelSet timeLabelSet(const PlotBox& box, const std::vector<TimeLabel>& labels, int count, qreal gap, QColor color)
{
    LabelSet set;
    const QFont& font = chartFont(9);
    for (const TimeLabel& l : labels) {
        ChartText t(l.text, font, color);
        placeCentredInside(t, QPointF(box.xAt(l.index, count), box.size.height() - box.bottom + gap), box.size.width());
        set.texts.push_back(std::move(t));
    }
    return set;
}

std::vector<QLineF> gridLines(const PlotBox& box, int count)
{
    std::vector<QLineF> lines;
    for (int i = 0; i < count; ++i) {
        const qreal y = box.top + box.plotH() * i / std::max(count - 1, 1);
        lines.emplace_back(box.left, y, box.plotRight(), y);
    }
    return lines;
}

ChartText noDataText(QSizeF size, const QString& text, int fontSize, QColor color)
{
    ChartText t(text, chartFont(fontSize), color);
    t.place(QPointF(size.width() / 2, size.height() / 2), Align::Center);
    return t;
}

void paintCardFrame(QPainter& p, const QRectF& rect)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    QPen border(argb(colors::kWhite, 0.06), 1);
    border.setCosmetic(true);
    p.setPen(border);
    p.setBrush(argb(colors::kCardFill, 0.6));
    p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.restore();
}

ChartText cardTitle(const QString& title, QPointF cardTopLeft, QPointF offset)
{
    ChartText t(title, chartFont(12, QFont::DemiBold), argb(colors::kWhite, 0.7));
    t.place(cardTopLeft + offset);
    return t;
}

} // namespace velmar::charts
