/*
 * Draws five chart kinds with QPainter. Each painter turns its model into pixel geometry in layout
 * and replays only that cached geometry in paint, so layout must run after every setModel or size
 * change. Both methods test the same no-data and too-small conditions, so paint draws nothing that
 * layout did not build. Shared helpers supply cosmetic pens, hairline grid and zero lines,
 * polylines, legends and a scoped plot clip. The ChartPainter base gives hover support: it maps a
 * canvas x to evenly spaced point indices, looks points up by bar time and draws a vertical mark.
 */
#include "widgets/charts/chart_painters.h"

#include "utils/formatters.h"

#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>
#include <array>
#include <cmath>
#include <map>

namespace velmar::charts {

// Series strokes: one device pixel wide and cosmetic. Wider or scaled strokes cost
// milliseconds per thousand antialiased points.
QPen linePen(QColor color, qreal width)
{
    QPen pen(color, width);
    // Cosmetic: the width is in device pixels whatever the painter's transform.
    pen.setCosmetic(true);
    // Flat caps stop the stroke at the first and last point instead of running past them.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

namespace {

// Faint lines at 5% white; the plot's data is drawn over them.
void drawGrid(QPainter& p, const std::vector<QLineF>& lines)
{
    drawHairlines(p, lines.data(), int(lines.size()), argb(colors::kWhite, 0.05));
}

void drawZeroLine(QPainter& p, const PlotBox& box, qreal y)
{
    // Spans only the plot's width, at the y of the value zero, in a stronger 15% white than the
    // grid.
    const QLineF line(box.left, y, box.plotRight(), y);
    drawHairlines(p, &line, 1, argb(colors::kWhite, 0.15));
}

} // namespace

void drawPolyline(QPainter& p, const QPolygonF& line, QColor color, qreal width)
{
    if (line.size() < 2)
        return;
    // Antialiasing is on only for the stroke and is left off afterwards, whatever it was before,
    // so later fills stay aliased.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(linePen(color, width));
    p.drawPolyline(line);
    p.setRenderHint(QPainter::Antialiasing, false);
}

void drawLegend(QPainter& p, const std::vector<LegendItem>& items)
{
    // The swatch is filled first and the name is drawn after it.
    for (const LegendItem& l : items) {
        p.fillRect(l.swatch, l.color);
        l.name.draw(p);
    }
}

PlotClip::PlotClip(QPainter& p, const PlotBox& box) : m_p(p)
{
    // ReplaceClip drops any clip the caller had. The destructor turns clipping off instead of
    // restoring it, so a PlotClip must not sit inside another clip that later drawing still needs.
    p.setClipRect(box.rect(), Qt::ReplaceClip);
}

PlotClip::~PlotClip()
{
    m_p.setClipping(false);
}

namespace {

// One vertex per value. x is spread evenly by index through xAt(i, n), and y is mapped through the
// range.
QPolygonF polyline(const PlotBox& box, const std::vector<double>& values, const Range& r)
{
    QPolygonF out;
    out.reserve(qsizetype(values.size()));
    const int n = int(values.size());
    for (int i = 0; i < n; ++i)
        out.append(QPointF(box.xAt(i, n), box.yAt(values[size_t(i)], r)));
    return out;
}

} // namespace

LegendItem legendItem(QRectF swatch, QColor swatchColor, const QString& name, QPointF at, int size,
                      QColor textColor)
{
    // The text is built first and then placed at its anchor.
    LegendItem item{swatch, swatchColor, ChartText(name, chartFont(size), textColor)};
    item.name.place(at);
    return item;
}

QImage markerStamp(qreal dpr, qreal radius, QColor color)
{
    // One logical pixel of margin on each side leaves room for the antialiased edge. For radius 2
    // at dpr 2 this gives ceil(6 * 2) = 12 device pixels.
    const int side = int(std::ceil((2 * radius + 2) * dpr));
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    img.setDevicePixelRatio(dpr);
    QPainter ip(&img);
    ip.setRenderHint(QPainter::Antialiasing, true);
    ip.setPen(Qt::NoPen);
    ip.setBrush(color);
    // The centre comes from the rounded side, so it stays the image's centre after the ceil. For
    // 12 pixels at dpr 2 it is 3 logical pixels, and the circle of radius 2 sits at (3, 3).
    const qreal half = side / dpr / 2;
    ip.drawEllipse(QPointF(half, half), radius, radius);
    return img;
}

namespace {

// Scatter markers, stamped from small pre-rendered images: one per fade level.
constexpr int kStampLevels = 32;

const std::array<QImage, kStampLevels + 1>& scatterStamps(qreal dpr)
{
    // Kept for the program's life: images must not be freed after the application.
    static auto* cache = new std::map<int, std::array<QImage, kStampLevels + 1>>;
    // Keyed by the ratio in hundredths, so 1.25 becomes 125 and ratios that close round to one
    // set.
    auto& stamps = (*cache)[qRound(dpr * 100)];
    // operator[] makes an empty array for a new ratio, so a null first image means this ratio's
    // stamps are not built yet.
    if (stamps[0].isNull()) {
        for (int k = 0; k <= kStampLevels; ++k) {
            // t runs from 0 at level 0 to 1 at level kStampLevels. Radius grows from 2 to 3.5 and
            // alpha from 0.35 to 1, so newer points come out larger and more opaque.
            const double t = double(k) / kStampLevels;
            QColor c(int(99 + 70 * t), int(102 + 120 * t), int(241 - 40 * t));
            c.setAlphaF(0.35 + 0.65 * t);
            stamps[size_t(k)] = markerStamp(dpr, 2 + 1.5 * t, c);
        }
    }
    return stamps;
}

qreal deviceRatio(const QPainter& p)
{
    // Without a device the ratio falls back to 1.
    return p.device() ? p.device()->devicePixelRatioF() : 1.0;
}

} // namespace

// --- Hover (shared) ---

qint64 ChartPainter::timeOf(int i) const
{
    const std::vector<qint64>* ts = times();
    // Both a missing time list and an out-of-range index give 0, the value pointAt treats as no
    // time.
    return ts && i >= 0 && size_t(i) < ts->size() ? (*ts)[size_t(i)] : 0;
}

QPointF ChartPainter::pointPos(int i) const
{
    const PlotBox b = box();
    // Only x carries meaning for charts over time, so y is just the plot's top.
    return QPointF(b.xAt(i, pointCount()), b.top);
}

int ChartPainter::pointNear(QPointF pos) const
{
    const int n = pointCount();
    const PlotBox b = box();
    // Hover reaches 8 pixels past each side of the plot, and y is not tested.
    if (n <= 0 || !b.usable() || pos.x() < b.left - 8 || pos.x() > b.plotRight() + 8)
        return -1;
    // Points are evenly spread over the plot width.
    const qreal t = (pos.x() - b.left) / b.plotW();
    // For example, with left 56, plotW 400 and n = 5, x = 206 gives t = 0.375 and 0.375 * 4 = 1.5,
    // which lround takes to 2. The clamp maps the 8-pixel reach outside the plot to the end
    // points.
    return std::clamp(int(std::lround(t * (n - 1))), 0, n - 1);
}

int ChartPainter::pointAt(qint64 ts) const
{
    // 0 means an unknown time, so it never matches.
    if (ts == 0)
        return -1;
    // The search runs from the newest point back, so a repeated time resolves to its last index.
    for (int i = pointCount() - 1; i >= 0; --i) {
        if (timeOf(i) == ts)
            return i;
    }
    return -1;
}

QString ChartPainter::valuesText(int) const
{
    return {};
}

void ChartPainter::paintMark(QPainter& p, int i) const
{
    const PlotBox b = box();
    // An index beyond pointCount, or a plot too small to use, draws nothing.
    if (i < 0 || i >= pointCount() || !b.usable())
        return;
    const qreal x = pointPos(i).x();
    const QLineF line(x, b.top, x, b.plotBottom());
    drawHairlines(p, &line, 1, argb(colors::kWhite, 0.45));
}

namespace {

QString percentText(double v, int decimals)
{
    return fixedText(v, decimals) + QLatin1Char('%');
}

} // namespace

// --- TimeSeriesPainter ---

PlotBox TimeSeriesPainter::box() const
{
    return m_box;
}

int TimeSeriesPainter::pointCount() const
{
    // m_empty covers both no data and a plot box too small to use. Either way, hover finds no
    // points.
    return m_empty ? 0 : m_model.n;
}

QString TimeSeriesPainter::valuesText(int i) const
{
    if (i < 0 || i >= m_model.n)
        return {};
    const size_t k = size_t(i);
    // The left value's decimals follow its range through priceDecimals, and the right value is
    // formatted with fmtOI.
    return m_model.left.legend + QLatin1Char(' ') + fixedText(m_model.left.values[k], priceDecimals(m_model.left.range))
        + QStringLiteral("  ") + m_model.right.legend + QLatin1Char(' ') + fmt::fmtOI(m_model.right.values[k]);
}

void TimeSeriesPainter::layout(QSizeF size)
{
    // The fourth margin shrinks from 40 to 10 in compact mode, where no time labels are laid out.
    m_box = PlotBox{56, 56, 36, m_model.compact ? 10.0 : 40.0, size};
    m_empty = m_model.n == 0 || !m_box.usable();
    // Every cached piece is cleared before any early return, so geometry from an earlier size or
    // model never reaches paint.
    m_grid.clear();
    m_legend.clear();
    m_leftLine.clear();
    m_rightLine.clear();
    m_leftLabels = m_rightLabels = m_timeLabels = {};
    // With no data, only the empty-text message is laid out. A plot that is merely too small lays
    // out nothing at all.
    if (m_model.n == 0) {
        m_noData = noDataText(size, m_model.emptyText);
        return;
    }
    if (m_empty)
        return;
    const PlotBox& b = m_box;
    m_grid = gridLines(b);
    m_leftLine = polyline(b, m_model.left.values, m_model.left.range);
    m_rightLine = polyline(b, m_model.right.values, m_model.right.range);
    const qreal pr = b.plotRight();
    // Legends are placed from the plot's right edge, with each name 12 pixels right of its swatch.
    m_legend.push_back(legendItem(QRectF(pr - 95, 16, 8, 8), argb(m_model.left.color), m_model.left.legend,
                                  QPointF(pr - 83, 14), 10, argb(m_model.left.color)));
    m_legend.push_back(legendItem(QRectF(pr - 38, 16, 8, 8), argb(m_model.right.color), m_model.right.legend,
                                  QPointF(pr - 26, 14), 10, argb(m_model.right.color)));
    // Labels use the series colour at 60%. The flag is false for the left axis and true for the
    // right one.
    m_leftLabels = axisLabels(b, m_model.left.labels, argb(m_model.left.color, 0.6), false);
    m_rightLabels = axisLabels(b, m_model.right.labels, argb(m_model.right.color, 0.6), true);
    if (!m_model.compact)
        m_timeLabels = timeLabelSet(b, m_model.timeLabels, m_model.n);
}

void TimeSeriesPainter::paint(QPainter& p) const
{
    // paint follows the same three branches as layout.
    if (m_model.n == 0) {
        m_noData.draw(p);
        return;
    }
    if (m_empty)
        return;
    drawGrid(p, m_grid);
    {
        // The clip lasts only for the data. The legend and axis labels sit outside the plot and
        // are drawn after it is lifted.
        PlotClip clip(p, m_box);
        drawPolyline(p, m_leftLine, argb(m_model.left.color, 0.8));
        drawPolyline(p, m_rightLine, argb(m_model.right.color, 0.8));
    }
    drawLegend(p, m_legend);
    m_leftLabels.draw(p);
    m_rightLabels.draw(p);
    m_timeLabels.draw(p);
}

// --- OIBarPainter ---

PlotBox OIBarPainter::box() const
{
    return m_box;
}

int OIBarPainter::pointCount() const
{
    // Too few points, or a plot too small to use, leaves no hover points.
    return m_model.tooFew || !m_box.usable() ? 0 : m_model.m;
}

QString OIBarPainter::valuesText(int i) const
{
    if (i < 0 || i >= m_model.m)
        return {};
    // Change is already in percent, shown with 2 decimals. Funding is a fraction, so it is scaled
    // by 100 and shown with 4: 0.0001 becomes 0.0100%.
    return QStringLiteral("OI ") + percentText(m_model.change[size_t(i)], 2) + QStringLiteral("  Funding ")
        + percentText(m_model.funding[size_t(i)] * 100, 4);
}

void OIBarPainter::layout(QSizeF size)
{
    m_box = PlotBox{56, 56, 36, 40, size};
    m_bars.clear();
    m_funding.clear();
    m_legend.clear();
    m_leftLabels = m_rightLabels = m_timeLabels = {};
    if (m_model.tooFew) {
        m_noData = noDataText(size, m_model.emptyText);
        return;
    }
    if (!m_box.usable())
        return;
    const PlotBox& b = m_box;
    const int m = m_model.m;
    // The y of zero change is the base every bar grows from.
    m_zeroY = b.yAt(0, m_model.changeRange);
    // Each bar gets its slot width minus a 1-pixel gap, but never less than 1. A plotW of 400 with
    // 50 bars gives 7.
    const qreal w = std::max<qreal>(1, b.plotW() / m - 1);
    const QColor up = argb(colors::kUp, 0.7), down = argb(colors::kDown, 0.7);
    m_bars.reserve(size_t(m));
    for (int j = 0; j < m; ++j) {
        const double c = m_model.change[size_t(j)];
        const qreal x = b.xAt(j, m);
        const qreal y = b.yAt(c, m_model.changeRange);
        // min and max order the rectangle's corners, so a bar below zero still has a positive
        // height. A change of exactly zero counts as up.
        m_bars.push_back({QRectF(QPointF(x - w / 2, std::min(y, m_zeroY)), QPointF(x + w / 2, std::max(y, m_zeroY))),
                          c >= 0 ? up : down});
    }
    // The funding line is mapped through its own range, which belongs to the right axis.
    m_funding = polyline(b, m_model.funding, m_model.fundingRange);
    const qreal pr = b.plotRight();
    m_legend.push_back(legendItem(QRectF(pr - 50, 15, 8, 8), argb(colors::kFunding), QStringLiteral("Funding"),
                                  QPointF(pr - 38, 14), 9, argb(colors::kFunding)));
    m_leftLabels = axisLabels(b, m_model.changeLabels, argb(colors::kAxisLabel), false);
    m_rightLabels = axisLabels(b, m_model.fundingLabels, argb(colors::kFunding, 0.6), true);
    m_timeLabels = timeLabelSet(b, m_model.timeLabels, m);
}

void OIBarPainter::paint(QPainter& p) const
{
    if (m_model.tooFew) {
        m_noData.draw(p);
        return;
    }
    if (!m_box.usable())
        return;
    {
        PlotClip clip(p, m_box);
        drawZeroLine(p, m_box, m_zeroY);
        for (const BarRect& bar : m_bars)
            fillBands(p, bar.rect, bar.color);
        drawPolyline(p, m_funding, argb(colors::kFunding, 0.9));
    }
    drawLegend(p, m_legend);
    m_leftLabels.draw(p);
    m_rightLabels.draw(p);
    m_timeLabels.draw(p);
}

// --- LiqBarPainter ---

PlotBox LiqBarPainter::box() const
{
    return m_box;
}

int LiqBarPainter::pointCount() const
{
    // Unlike the other bar charts, an empty model needs no separate test here, since n is then 0.
    return !m_box.usable() ? 0 : m_model.n;
}

QString LiqBarPainter::valuesText(int i) const
{
    if (i < 0 || i >= m_model.n)
        return {};
    // Both ratios are fractions, shown in percent with 3 decimals.
    return QStringLiteral("空头爆仓 ") + percentText(m_model.shortRatio[size_t(i)] * 100, 3) + QStringLiteral("  多头爆仓 ")
        + percentText(m_model.longRatio[size_t(i)] * 100, 3);
}

void LiqBarPainter::layout(QSizeF size)
{
    m_box = PlotBox{56, 16, 36, 40, size};
    m_up.clear();
    m_down.clear();
    m_legend.clear();
    m_leftLabels = m_timeLabels = {};
    if (m_model.n == 0) {
        m_noData = noDataText(size, m_model.emptyText);
        return;
    }
    if (!m_box.usable())
        return;
    const PlotBox& b = m_box;
    const int n = m_model.n;
    m_zeroY = b.yAt(0, m_model.range);
    // Same width rule as the OI bars: slot width minus 1, at least 1.
    const qreal w = std::max<qreal>(1, b.plotW() / n - 1);
    for (int i = 0; i < n; ++i) {
        const qreal x = b.xAt(i, n);
        // Only positive ratios make bars. Shorts rise from the zero line to their value. Longs are
        // mapped as negative values and hang below it.
        if (const double s = m_model.shortRatio[size_t(i)]; s > 0)
            m_up.emplace_back(QPointF(x - w / 2, b.yAt(s, m_model.range)), QPointF(x + w / 2, m_zeroY));
        if (const double l = m_model.longRatio[size_t(i)]; l > 0)
            m_down.emplace_back(QPointF(x - w / 2, m_zeroY), QPointF(x + w / 2, b.yAt(-l, m_model.range)));
    }
    const qreal pr = b.plotRight();
    const QColor text = argb(colors::kLegendText);
    m_legend.push_back(legendItem(QRectF(pr - 120, 12, 10, 10), argb(colors::kUp, 0.9), QStringLiteral("空头爆仓"),
                                  QPointF(pr - 105, 12), 10, text));
    m_legend.push_back(legendItem(QRectF(pr - 50, 12, 10, 10), argb(colors::kDown, 0.9), QStringLiteral("多头爆仓"),
                                  QPointF(pr - 35, 12), 10, text));
    // This chart has a left axis only.
    m_leftLabels = axisLabels(b, m_model.labels, argb(colors::kAxisLabel), false);
    m_timeLabels = timeLabelSet(b, m_model.timeLabels, n);
}

void LiqBarPainter::paint(QPainter& p) const
{
    if (m_model.n == 0) {
        m_noData.draw(p);
        return;
    }
    if (!m_box.usable())
        return;
    {
        PlotClip clip(p, m_box);
        drawZeroLine(p, m_box, m_zeroY);
        // One colour per direction, so the bars are kept as plain rectangles.
        const QColor up = argb(colors::kUp, 0.7), down = argb(colors::kDown, 0.7);
        for (const QRectF& r : m_up)
            fillBands(p, r, up);
        for (const QRectF& r : m_down)
            fillBands(p, r, down);
    }
    drawLegend(p, m_legend);
    m_leftLabels.draw(p);
    m_timeLabels.draw(p);
}

// --- DIBarPainter ---

PlotBox DIBarPainter::box() const
{
    return m_box;
}

int DIBarPainter::pointCount() const
{
    return !m_box.usable() ? 0 : m_model.n;
}

QString DIBarPainter::valuesText(int i) const
{
    if (i < 0 || i >= m_model.n)
        return {};
    return QStringLiteral("DI ") + fixedText(m_model.values[size_t(i)], 2);
}

void DIBarPainter::layout(QSizeF size)
{
    m_box = PlotBox{56, 56, 10, 36, size};
    m_bars.clear();
    m_leftLabels = m_timeLabels = {};
    // This chart has no empty-text message: an empty model or a box too small to use draws
    // nothing.
    if (m_model.n == 0 || !m_box.usable())
        return;
    const PlotBox& b = m_box;
    const int n = m_model.n;
    m_zeroY = b.yAt(0, m_model.range);
    // The width is held between 1 and 20, so a few bars do not become slabs. A plotW of 400 with
    // 10 bars gives 39, which the clamp cuts to 20.
    const qreal w = std::clamp<qreal>(b.plotW() / n - 1, 1, 20);
    m_bars.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const qreal x = b.xAt(i, n);
        const qreal y = b.yAt(m_model.values[size_t(i)], m_model.range);
        m_bars.push_back({QRectF(QPointF(x - w / 2, std::min(y, m_zeroY)), QPointF(x + w / 2, std::max(y, m_zeroY))),
                          argb(m_model.colors[size_t(i)], 0.8)});
    }
    m_leftLabels = axisLabels(b, m_model.labels, argb(colors::kAxisLabel), false);
    m_timeLabels = timeLabelSet(b, m_model.timeLabels, n);
}

void DIBarPainter::paint(QPainter& p) const
{
    if (m_model.n == 0 || !m_box.usable())
        return;
    {
        PlotClip clip(p, m_box);
        drawZeroLine(p, m_box, m_zeroY);
        for (const BarRect& bar : m_bars)
            fillBands(p, bar.rect, bar.color);
    }
    m_leftLabels.draw(p);
    m_timeLabels.draw(p);
}

// --- ScatterPainter ---

PlotBox ScatterPainter::box() const
{
    return m_box;
}

int ScatterPainter::pointCount() const
{
    // m_points is cleared by layout and filled only when the scatter is drawn, so hover sees
    // points only after a layout that drew them.
    return int(m_points.size());
}

QPointF ScatterPainter::pointPos(int i) const
{
    // An index out of range gives a default point.
    return i >= 0 && size_t(i) < m_points.size() ? m_points[size_t(i)] : QPointF();
}

int ScatterPainter::pointNear(QPointF pos) const
{
    // The nearest point on the plane, within reach of the plot.
    if (m_points.empty() || !m_box.rect().adjusted(-8, -8, 8, 8).contains(pos))
        return -1;
    int best = -1;
    qreal bestD = 0;
    for (size_t i = 0; i < m_points.size(); ++i) {
        const QPointF d = m_points[i] - pos;
        // Squared distance is enough, since only the order of distances matters.
        const qreal dist = d.x() * d.x() + d.y() * d.y();
        if (best < 0 || dist <= bestD) {  // ties go to the newer point
            best = int(i);
            bestD = dist;
        }
    }
    return best;
}

QString ScatterPainter::valuesText(int i) const
{
    if (i < 0 || i >= m_model.n)
        return {};
    return QStringLiteral("Price ") + fixedText(m_model.xs[size_t(i)], priceDecimals(m_model.xRange))
        + QStringLiteral("  OI ") + fmt::fmtOI(m_model.ys[size_t(i)]);
}

void ScatterPainter::paintMark(QPainter& p, int i) const
{
    // The check is made against the laid-out points, not the model. The base vertical line comes
    // first, then a 6-pixel ring clipped to the plot.
    if (i < 0 || size_t(i) >= m_points.size())
        return;
    ChartPainter::paintMark(p, i);
    PlotClip clip(p, m_box);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(linePen(argb(colors::kWhite, 0.9)));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(m_points[size_t(i)], 6, 6);
    p.setRenderHint(QPainter::Antialiasing, false);
}

void ScatterPainter::layout(QSizeF size)
{
    m_box = PlotBox{56, 16, 36, 40, size};
    m_grid.clear();
    m_points.clear();
    m_stamp.clear();
    m_xLabels = m_yLabels = {};
    if (m_model.tooFew) {
        m_noData = noDataText(size, m_model.emptyText);
        return;
    }
    if (!m_box.usable())
        return;
    const PlotBox& b = m_box;
    const int n = m_model.n;
    m_grid = gridLines(b);
    // Adds vertical lines at each x tick, the first at the plot's left and the last at its right,
    // to the lines gridLines gives.
    for (int i = 0; i < kTickCount; ++i) {
        const qreal x = b.left + b.plotW() * i / (kTickCount - 1);
        m_grid.emplace_back(x, b.top, x, b.plotBottom());
    }
    const LinReg& reg = m_model.reg;
    // The regression line is fitted from slope and intercept between the smallest and largest x,
    // then mapped through both ranges.
    m_regression = b.fitLine(reg.slope, reg.intercept, m_model.minX, m_model.maxX, m_model.xRange, m_model.yRange);
    m_points.reserve(size_t(n));
    m_stamp.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        m_points.emplace_back(b.xOf(m_model.xs[size_t(i)], m_model.xRange), b.yAt(m_model.ys[size_t(i)], m_model.yRange));
        // The stamp level rises linearly with index, from 0 for the oldest point to kStampLevels
        // for the newest. With n = 5, point 2 gets 0.5 * 32 = 16.
        m_stamp.push_back(qRound(double(i) / (n - 1) * kStampLevels));
    }
    // This relies on the model having at least one point whenever tooFew is false.
    m_newest = m_points.back();
    m_caption = ChartText(m_model.caption, chartFont(10), argb(colors::kRegression, 0.8));
    // The caption is right-aligned to the plot's right edge.
    m_caption.place(QPointF(b.plotRight(), 14), Align::Right);
    const QFont& font = chartFont(9);
    const QColor label = argb(colors::kAxisLabel);
    for (int i = 0; i < kTickCount; ++i) {
        ChartText t(m_model.xLabels[size_t(i)], font, label);
        // Each x label is centred under its tick, 6 pixels below the bottom margin's line, and
        // kept inside the canvas width. xLabels must hold kTickCount entries.
        placeCentredInside(t, QPointF(b.left + b.plotW() * i / (kTickCount - 1), size.height() - 40 + 6), size.width());
        m_xLabels.texts.push_back(std::move(t));
    }
    m_yLabels = axisLabels(b, m_model.yLabels, label, false);
}

void ScatterPainter::paint(QPainter& p) const
{
    if (m_model.tooFew) {
        m_noData.draw(p);
        return;
    }
    if (!m_box.usable())
        return;
    // The grid is drawn before the clip takes effect.
    drawGrid(p, m_grid);
    {
        PlotClip clip(p, m_box);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(linePen(argb(colors::kRegression, 0.6)));
        if (!m_regression.isNull())
            p.drawLine(m_regression);
        // Antialiasing is turned off before the stamps, which are plain image blits.
        p.setRenderHint(QPainter::Antialiasing, false);
        // The stamps match the device's pixel ratio, so each marker maps one to one onto device
        // pixels.
        const auto& stamps = scatterStamps(deviceRatio(p));
        for (size_t i = 0; i < m_points.size(); ++i) {
            const QImage& s = stamps[size_t(m_stamp[i])];
            // half is in logical units. Rounding the corner to whole logical pixels keeps the blit
            // on the pixel grid.
            const qreal half = s.width() / s.devicePixelRatio() / 2;
            p.drawImage(QPointF(std::round(m_points[i].x() - half), std::round(m_points[i].y() - half)), s);
        }
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(linePen(argb(colors::kRegression)));
        p.setBrush(Qt::NoBrush);
        // The ring round the newest point is drawn after all markers, so it sits on top.
        p.drawEllipse(m_newest, 5, 5);
        p.setRenderHint(QPainter::Antialiasing, false);
    }
    // The caption and labels are drawn after the clip has been lifted.
    m_caption.draw(p);
    m_xLabels.draw(p);
    m_yLabels.draw(p);
}

} // namespace velmar::charts
