#include "widgets/charts/chart_canvas.h"

#include "theme/app_theme.h"

#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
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

namespace {

struct TextKey {
    const QFont* font;
    int pixelSize;
    int weight;
    QString text;
    bool operator==(const TextKey& o) const
    {
        return font == o.font && pixelSize == o.pixelSize && weight == o.weight && text == o.text;
    }
};

size_t qHash(const TextKey& k, size_t seed = 0)
{
    return qHashMulti(seed, k.font, k.pixelSize, k.weight, k.text);
}

// Laid-out texts by font and string. A push lays the charts out again with mostly
// the same labels; a QStaticText copy shares its layout. Bounded, one per thread.
QHash<TextKey, QStaticText>& preparedTexts()
{
    // Never destroyed, like the fonts: laid-out texts hold font engines, which must
    // not be torn down after the application at exit.
    thread_local auto* prepared = new QHash<TextKey, QStaticText>;
    return *prepared;
}

const QStaticText& preparedText(const QString& text, const QFont& font)
{
    // The font's address is its identity (ChartText keeps it too); size and weight
    // guard against a different font at a reused address.
    QHash<TextKey, QStaticText>* prepared = &preparedTexts();
    const TextKey key{&font, font.pixelSize(), font.weight(), text};
    if (const auto it = prepared->constFind(key); it != prepared->constEnd())
        return *it;
    if (prepared->size() >= 2048)
        prepared->clear();
    QStaticText t(text);
    t.setTextFormat(Qt::PlainText);
    t.setPerformanceHint(QStaticText::AggressiveCaching);
    t.prepare(QTransform(), font);
    return *prepared->insert(key, t);
}

} // namespace

void forgetPreparedTexts()
{
    preparedTexts().clear();
}

int preparedTextCount()
{
    return int(preparedTexts().size());
}

ChartText::ChartText(const QString& text, const QFont& font, QColor color)
    : m_string(text), m_text(preparedText(text, font)), m_font(&font), m_color(color)
{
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

ChartText centredLine(const QString& text, const QFont& font, QColor color, qreal x, qreal top, qreal lineHeight,
                      Align align)
{
    ChartText t(text, font, color);
    placeOnLine(t, x, top, lineHeight, align);
    return t;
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

QLineF PlotBox::fitLine(double slope, double intercept, double x0, double x1, const Range& xr, const Range& yr) const
{
    double a = x0, b = x1;
    if (slope != 0) {
        const double atLo = (yr.lo - intercept) / slope, atHi = (yr.hi - intercept) / slope;
        a = std::max(a, std::min(atLo, atHi));
        b = std::min(b, std::max(atLo, atHi));
    } else if (intercept < yr.lo || intercept > yr.hi) {
        return {};
    }
    if (!isValue(a) || !isValue(b) || a > b)
        return {};
    return QLineF(xOf(a, xr), yAt(slope * a + intercept, yr), xOf(b, xr), yAt(slope * b + intercept, yr));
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

void fillBands(QPainter& p, const QRectF& rect, const QColor& color)
{
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const qreal band = 64 / dpr;
    const qreal bottom = rect.bottom();
    for (qreal y = rect.top(); y < bottom; y += band)
        p.fillRect(QRectF(rect.left(), y, rect.width(), std::min(band, bottom - y)), color);
}

void drawImageBands(QPainter& p, QPointF at, const QImage& image)
{
    const qreal dpr = image.devicePixelRatio();
    const int w = image.width();
    for (int y = 0; y < image.height(); y += 64) {
        const int h = std::min(64, image.height() - y);
        p.drawImage(QRectF(at.x(), at.y() + y / dpr, w / dpr, h / dpr), image, QRectF(0, y, w, h));
    }
}

void drawHairlines(QPainter& p, const QLineF* lines, int count, QColor color)
{
    const qreal px = 1.0 / (p.device() ? p.device()->devicePixelRatioF() : 1.0);
    for (int i = 0; i < count; ++i) {
        const QLineF& l = lines[i];
        if (l.y1() == l.y2()) {
            const qreal y = std::floor(l.y1() / px) * px;
            p.fillRect(QRectF(std::min(l.x1(), l.x2()), y, std::abs(l.dx()), px), color);
        } else if (l.x1() == l.x2()) {
            const qreal x = std::floor(l.x1() / px) * px;
            fillBands(p, QRectF(x, std::min(l.y1(), l.y2()), px, std::abs(l.dy())), color);
        } else {
            QPen pen(color, 1);
            pen.setCosmetic(true);
            p.setPen(pen);
            p.drawLine(l);
        }
    }
}

ChartText noDataText(QSizeF size, const QString& text, int fontSize, QColor color)
{
    ChartText t(text, chartFont(fontSize), color);
    t.place(QPointF(size.width() / 2, size.height() / 2), Align::Center);
    return t;
}

namespace {

constexpr int kCardRadius = 12;

// The four rounded corners of a card (fill, edge stripe, border), rendered once per
// style and device pixel ratio with antialiasing: corner k is the k-th quadrant of a
// small card.
struct CornersKey {
    QRgb fill, border, edge;
    int radius, edgeWidth, dprPercent;
    bool operator==(const CornersKey&) const = default;
};

size_t qHash(const CornersKey& k, size_t seed = 0)
{
    return qHashMulti(seed, k.fill, k.border, k.edge, k.radius, k.edgeWidth, k.dprPercent);
}

const QImage& cardCorners(const CardFrameStyle& s, qreal dpr)
{
    // Kept for the program's life, like the fonts: images must not outlive the application.
    static auto* cache = new QHash<CornersKey, QImage>;
    // The corners do not depend on halfPixelEdge: they are always drawn as the stroked shape.
    // A plain key: frames painted directly look their corners up on every paint.
    const CornersKey key{s.fill.rgba(), s.border.rgba(), s.edge.rgba(), s.radius, s.edgeWidth, qRound(dpr * 100)};
    QImage& image = (*cache)[key];
    if (image.isNull()) {
        const int side = 2 * s.radius;
        image = QImage(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, true);
        const bool bordered = s.border.alpha() > 0;
        // A bordered card is stroked half a pixel inside; a borderless one fills the whole box.
        const QRectF box = bordered ? QRectF(0.5, 0.5, side - 1, side - 1) : QRectF(0, 0, side, side);
        QPainterPath shape;
        shape.addRoundedRect(box, s.radius, s.radius);
        p.fillPath(shape, s.fill);
        if (s.edgeWidth > 0) {
            p.save();
            p.setClipPath(shape);
            p.fillRect(QRectF(box.left(), 0, s.edgeWidth, side), s.edge);
            p.restore();
        }
        if (bordered) {
            QPen border(s.border, 1);
            border.setCosmetic(true);
            p.setPen(border);
            p.setBrush(Qt::NoBrush);
            p.drawPath(shape);
        }
    }
    return image;
}

} // namespace

void paintCardFrame(QPainter& p, const QRectF& rect)
{
    paintCardFrame(p, rect, {argb(colors::kCardFill, 0.6), argb(colors::kWhite, 0.06), kCardRadius});
}

namespace {

// An antialiased translucent rounded rectangle of a whole card costs milliseconds;
// only its corners need antialiasing. The straight parts are plain rectangle fills.
void drawCardFrame(QPainter& p, const QRectF& rect, const CardFrameStyle& style, const QImage& corners)
{
    const QRectF r = rect.toAlignedRect();
    const qreal R = style.radius;
    if (r.width() < 2 * R || r.height() < 2 * R || corners.isNull())
        return;
    const qreal dpr = corners.devicePixelRatio();
    const qreal l = r.left(), t = r.top(), w = r.width(), h = r.height();
    const qreal rr = l + w - R, b = t + h - R;
    const bool bordered = style.border.alpha() > 0;
    if (bordered && style.halfPixelEdge) {
        // The outermost pixels half covered by the fill (and the stripe), as a pen
        // centred half a pixel inside the box leaves them; the stripe ends in a half pixel.
        QColor half = style.fill;
        half.setAlphaF(half.alphaF() / 2);
        p.fillRect(QRectF(l + R, t + 1, w - 2 * R, R - 1), style.fill);
        fillBands(p, QRectF(l + 1, t + R, w - 2, h - 2 * R), style.fill);
        p.fillRect(QRectF(l + R, b, w - 2 * R, R - 1), style.fill);
        p.fillRect(QRectF(l + R, t, w - 2 * R, 1), half);
        p.fillRect(QRectF(l + R, t + h - 1, w - 2 * R, 1), half);
        fillBands(p, QRectF(l, t + R, 1, h - 2 * R), half);
        fillBands(p, QRectF(l + w - 1, t + R, 1, h - 2 * R), half);
        if (style.edgeWidth > 0) {
            QColor halfEdge = style.edge;
            halfEdge.setAlphaF(halfEdge.alphaF() / 2);
            fillBands(p, QRectF(l, t + R, 1, h - 2 * R), halfEdge);
            fillBands(p, QRectF(l + 1, t + R, style.edgeWidth - 1, h - 2 * R), style.edge);
            fillBands(p, QRectF(l + style.edgeWidth, t + R, 1, h - 2 * R), halfEdge);
        }
    } else {
        p.fillRect(QRectF(l + R, t, w - 2 * R, R), style.fill);
        fillBands(p, QRectF(l, t + R, w, h - 2 * R), style.fill);
        p.fillRect(QRectF(l + R, b, w - 2 * R, R), style.fill);
        if (style.edgeWidth > 0)
            fillBands(p, QRectF(l, t + R, style.edgeWidth, h - 2 * R), style.edge);
    }
    if (bordered) {
        p.fillRect(QRectF(l + R, t, w - 2 * R, 1), style.border);
        p.fillRect(QRectF(l + R, t + h - 1, w - 2 * R, 1), style.border);
        fillBands(p, QRectF(l, t + R, 1, h - 2 * R), style.border);
        fillBands(p, QRectF(l + w - 1, t + R, 1, h - 2 * R), style.border);
    }
    const int q = qRound(R * dpr);
    p.drawImage(QRectF(l, t, R, R), corners, QRectF(0, 0, q, q));
    p.drawImage(QRectF(rr, t, R, R), corners, QRectF(q, 0, q, q));
    p.drawImage(QRectF(l, b, R, R), corners, QRectF(0, q, q, q));
    p.drawImage(QRectF(rr, b, R, R), corners, QRectF(q, q, q, q));
}

} // namespace

void paintCardFrame(QPainter& p, const QRectF& rect, const CardFrameStyle& style)
{
    drawCardFrame(p, rect, style, cardCorners(style, p.device() ? p.device()->devicePixelRatioF() : 1.0));
}

void PreparedCardFrame::prepare(const CardFrameStyle& style, qreal dpr)
{
    m_style = style;
    m_corners = cardCorners(style, dpr);
}

void PreparedCardFrame::paint(QPainter& p, const QRect& rect) const
{
    drawCardFrame(p, rect, m_style, m_corners);
}

ChartText cardTitle(const QString& title, QPointF cardTopLeft, QPointF offset)
{
    ChartText t(title, chartFont(12, QFont::DemiBold), argb(colors::kWhite, 0.7));
    t.place(cardTopLeft + offset);
    return t;
}

void placeOnLine(ChartText& t, qreal x, qreal top, qreal height, Align align)
{
    t.place(QPointF(x, top + (height - t.height()) / 2), align);
}

} // namespace velmar::charts
