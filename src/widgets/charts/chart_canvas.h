#pragma once

// Drawing pieces shared by every chart: prepared texts, the plot box, axis and time
// labels, the card frame. Everything here is built when data or size changes; the
// paint functions only draw what was built.

#include "utils/charts/chart_models.h"

#include <QColor>
#include <QFont>
#include <QLineF>
#include <QImage>
#include <QRectF>
#include <QStaticText>
#include <span>
#include <vector>

class QPainter;

namespace velmar::charts {

enum class Align { Left, Center, Right };

QColor argb(quint32 value, double opacity = 1.0);
// The chart face at a pixel size and weight; the same QFont object for equal requests.
const QFont& chartFont(int pixelSize, int weight = QFont::Normal, bool mono = false);
qreal textWidth(const QFont& font, const QString& text);

// Laid-out texts are kept (per thread) so that pushes repeating a label do
// not lay it out again. Sign-out forgets them: the previous user's figures
// must not stay behind. ChartTexts already made keep their own copies.
void forgetPreparedTexts();
// How many laid-out texts this thread keeps.
int preparedTextCount();

// One line of text laid out once (QStaticText) and placed by an anchor: its top at
// the anchor's y, its left edge at x (left), x - width / 2 (centre) or x - width (right).
class ChartText {
public:
    ChartText() = default;
    ChartText(const QString& text, const QFont& font, QColor color);
    void place(QPointF anchor, Align align = Align::Left);
    void draw(QPainter& p) const;
    qreal width() const { return m_width; }
    qreal height() const { return m_text.size().height(); }
    QRectF rect() const;
    const QString& text() const { return m_string; }
    bool isEmpty() const { return m_string.isEmpty(); }

private:
    QString m_string;
    QStaticText m_text;
    const QFont* m_font = nullptr;
    QColor m_color;
    QPointF m_topLeft;
    qreal m_width = 0;
};

// A prepared line whose top is placed so that it sits centred on the line
// [top, top + lineHeight), as a vertically centred drawText would put it.
ChartText centredLine(const QString& text, const QFont& font, QColor color, qreal x, qreal top, qreal lineHeight,
                      Align align = Align::Left);

// Immediate form for one-off texts (tests, rarely drawn texts).
void drawText(QPainter& p, const QString& text, QPointF pos, QColor color, Align align = Align::Left,
              int fontSize = 10);

// The plot rectangle inside a canvas and the mapping of points and values into it.
struct PlotBox {
    qreal left = 0, right = 0, top = 0, bottom = 0;
    QSizeF size;

    qreal plotW() const { return size.width() - left - right; }
    qreal plotH() const { return size.height() - top - bottom; }
    qreal plotRight() const { return size.width() - right; }
    qreal plotBottom() const { return size.height() - bottom; }
    QRectF rect() const { return QRectF(left, top, plotW(), plotH()); }
    bool usable() const { return plotW() > 1 && plotH() > 1; }
    // Point i of n, a single point at the left edge.
    qreal xAt(int i, int n) const { return left + qreal(i) / qreal(std::max(n - 1, 1)) * plotW(); }
    // Value on a scale, held within one pixel of the plot so no coordinate runs away.
    qreal yAt(double v, const Range& r) const;
    qreal xOf(double v, const Range& r) const;
    // The line y = slope * x + intercept over [x0, x1], cut where it leaves the
    // value range so that its drawn slope stays its own (clamping an end to the
    // plot's edge would tilt it); null when none of it is inside.
    QLineF fitLine(double slope, double intercept, double x0, double x1, const Range& xr, const Range& yr) const;
};

// Prepared label sets.
struct LabelSet {
    std::vector<ChartText> texts;
    void draw(QPainter& p) const;
};
// Six tick labels down the left (right-aligned at left - 4) or right (at plotRight + 4).
LabelSet axisLabels(const PlotBox& box, const TickTexts& texts, QColor color, bool rightSide);
// Any number of labels spread evenly from the plot's top (first) to its bottom (last),
// `gap` left of the plot (right-aligned) or right of it (left-aligned).
LabelSet axisLabels(const PlotBox& box, std::span<const QString> texts, QColor color, bool rightSide, qreal gap,
                    int fontSize = 9);
// Centres a text on the anchor's x, moved inwards where the canvas would cut it.
void placeCentredInside(ChartText& t, QPointF anchor, qreal canvasWidth);
// Time labels centred under their points, top at height - bottom + gap.
LabelSet timeLabelSet(const PlotBox& box, const std::vector<TimeLabel>& labels, int count, qreal gap = 6,
                      QColor color = QColor::fromRgba(colors::kAxisLabel));
// Horizontal grid lines at the tick heights (six by default).
std::vector<QLineF> gridLines(const PlotBox& box, int count = kTickCount);
// fillRect in bands of at most 64 rows. The raster engine hands a fill of 96 rows or
// more to its thread pool, and the hand-over costs far more than the fill itself
// (a one-pixel-wide 216-row line: 30 µs instead of 2).
void fillBands(QPainter& p, const QRectF& rect, const QColor& color);
// Draws an image (at its own device pixel ratio) with its top-left at `at`, in bands of
// at most 64 device rows, for the same reason as fillBands.
void drawImageBands(QPainter& p, QPointF at, const QImage& image);
// Draws horizontal and vertical lines one device pixel thick as rectangle fills:
// the raster engine's thin-line path costs about 0.1 ms per full-width line, a fill
// almost nothing. Other lines are drawn as lines.
void drawHairlines(QPainter& p, const QLineF* lines, int count, QColor color);
// "Too little data" text centred in the canvas.
ChartText noDataText(QSizeF size, const QString& text, int fontSize = 10,
                     QColor color = QColor::fromRgba(colors::kNoData));

// Places a text like drawText(box, align | Qt::AlignVCenter): centred on the line
// [top, top + height), left- or right-aligned at x or centred on it.
void placeOnLine(ChartText& t, qreal x, qreal top, qreal height, Align align = Align::Left);

// Card frame: fill, 1-wide border, radius 12, title at (16, 14) unless told otherwise.
void paintCardFrame(QPainter& p, const QRectF& rect);
// The same frame in other colours: a transparent border draws none (the fill then
// reaches the box's edge), an edge stripe runs down the left side inside the corners.
struct CardFrameStyle {
    QColor fill;
    QColor border;
    int radius = 12;
    QColor edge = {};
    int edgeWidth = 0;
    // The straight parts as a 1-wide pen half a pixel inside the box leaves them (the
    // look of QPainter::drawRoundedRect with a pen): the outermost pixels half filled.
    bool halfPixelEdge = false;
};
void paintCardFrame(QPainter& p, const QRectF& rect, const CardFrameStyle& style);
// The same frame with its corners looked up once, when the card is laid out,
// for cards that paint often.
class PreparedCardFrame {
public:
    void prepare(const CardFrameStyle& style, qreal dpr);
    void paint(QPainter& p, const QRect& rect) const;
    // The ratio it was prepared for; 0 before it is.
    qreal dpr() const { return m_corners.isNull() ? 0 : m_corners.devicePixelRatio(); }

private:
    CardFrameStyle m_style;
    QImage m_corners;
};
ChartText cardTitle(const QString& title, QPointF cardTopLeft, QPointF offset = QPointF(16, 14));

} // namespace velmar::charts
