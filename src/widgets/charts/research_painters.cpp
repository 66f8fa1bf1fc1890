/*
 * Turns each research chart model into drawing geometry and paints it in two passes. layout()
 * first clears the previous geometry; if beginLayout returns false it stops there, otherwise it
 * computes positions for legends, guides, lines, bars and labels from the card size and the model.
 * paintBase() draws the parts kept in the card's cached base image, and paintSeries() draws the
 * data over it. When a Damage is given, paintSeries also records the rectangles it touched, so the
 * layer can be restored from the base there only. Bars are snapped to whole pixels and filled
 * through PixelDraw, series lines go through PixelDraw, and scatter markers are blitted from
 * cached stamps.
 */
#include "widgets/charts/research_painters.h"

#include "widgets/charts/pixel_fill.h"

#include <QPaintDevice>
#include <QPainter>
#include <cmath>
#include <map>

namespace velmar::charts::research {

namespace {

// Height above the plot box, left for the title and legend; the gamma index line also starts here.
constexpr qreal kTitleSpace = 36;
constexpr qreal kLegendY = 15;
constexpr qreal kLabelGap = 5;
constexpr qreal kTimeGap = 4;
constexpr qreal kLineWidth = 1.0;

QColor label()
{
    return argb(colors::kLabel);
}

// The 8 x 8 swatch at (x, y) and its name 11 to the right, 1 higher.
LegendItem legendAt(quint32 color, const QString& name, qreal x)
{
    return legendItem(QRectF(x, kLegendY, 8, 8), argb(color), name, QPointF(x + 11, kLegendY - 1), 10,
                      argb(colors::kLegendText));
}

// A dashed 1-wide pen: dashes 3 long every 6.
QPen dashPen(quint32 color)
{
    QPen pen = linePen(argb(color), 1);
    pen.setDashPattern({3, 3});
    return pen;
}

// A bar on whole pixels, so that filling it takes the raster engine's plain
// rectangle path; empty when it rounds to no height.
QRectF pixelBar(qreal x, qreal y, qreal w, qreal h)
{
    // The left and top edges round to whole pixels, and the right edge is at least one pixel past
    // the left. For example, x = 10.4 with w = 0.3 gives left 10 and right max(11, 11) = 11, a
    // 1-wide bar. The height can round to zero: y = 50.2 with h = 0.2 gives 50 - 50 = 0.
    const qreal left = std::round(x), top = std::round(y);
    const qreal right = std::max(left + 1, std::round(x + w));
    return QRectF(left, top, right - left, std::round(y + h) - top);
}

void addBar(std::vector<QRectF>& bars, qreal x, qreal y, qreal w, qreal h)
{
    const QRectF r = pixelBar(x, y, w, h);
    // Zero-height bars are dropped here.
    if (r.height() > 0)
        bars.push_back(r);
}

// Points of the values that are present, in order; absent ones are joined over.
QPolygonF presentPoints(const PlotBox& box, const std::vector<double>& values, const Range& r)
{
    QPolygonF out;
    out.reserve(qsizetype(values.size()));
    // Skipped values leave gaps: each point keeps its x from its own index i out of n, so later
    // points do not shift left.
    const int n = int(values.size());
    for (int i = 0; i < n; ++i) {
        if (isValue(values[size_t(i)]))
            out.append(QPointF(box.xAt(i, n), box.yAt(values[size_t(i)], r)));
    }
    return out;
}

LabelSet valueLabels(const PlotBox& box, const ValueTexts& texts, QColor color, bool rightSide)
{
    return axisLabels(box, std::span<const QString>(texts), color, rightSide, kLabelGap);
}

LabelSet timeLabels(const PlotBox& box, const std::vector<TimeLabel>& labels, int n)
{
    return timeLabelSet(box, labels, n, kTimeGap, label());
}

void fillBars(PixelDraw& draw, const std::vector<QRectF>& bars, quint32 color)
{
    const QColor c = argb(color);
    for (const QRectF& r : bars)
        draw.fill(r, c);
}

void noteLabels(Damage* damage, const QPainter& p, std::initializer_list<const LabelSet*> sets)
{
    // With no Damage, there is nothing to record.
    if (!damage)
        return;
    for (const LabelSet* s : sets)
        damage->add(p, *s);
}

// Scatter markers stamped from pre-rendered images, one per age level, so that 720
// points cost 720 blits instead of 720 antialiased ellipses.
constexpr int kAgeLevels = 32;
// kAgeLevels + 1 stamps are made, for levels 0 through 32.
constexpr qreal kPointRadius = 3;

QColor pointColor(double f)
{
    // f runs from 0 to 1. The colour goes from (139, 92, 246) to (167, 243, 208) and the alpha
    // from 0.35 to 0.8.
    QColor c(qRound(139 + 28 * f), qRound(92 + 151 * f), qRound(246 - 38 * f));
    c.setAlphaF(0.35 + 0.45 * f);
    return c;
}

const std::array<QImage, kAgeLevels + 1>& pointStamps(qreal dpr)
{
    // Kept for the program's life: the images must not outlive the application object.
    static auto* cache = new std::map<int, std::array<QImage, kAgeLevels + 1>>;
    // Keyed by the ratio times 100, rounded, so ratios 1.5 and 2 each get their own set, built
    // once.
    auto& stamps = (*cache)[qRound(dpr * 100)];
    // A null first stamp means this ratio's set has not been built yet.
    if (stamps[0].isNull()) {
        for (int k = 0; k <= kAgeLevels; ++k)
            stamps[size_t(k)] = markerStamp(dpr, kPointRadius, pointColor(double(k) / kAgeLevels));
    }
    return stamps;
}

} // namespace

PlotBox plotBox(QSizeF size, qreal left, qreal right, qreal bottom)
{
    // The plot's top is always kTitleSpace; the caller supplies the side and bottom margins.
    return PlotBox{left, right, kTitleSpace, bottom, size};
}

ChartText messageText(QSizeF size, const QString& text)
{
    ChartText t = noDataText(size, text, 13, argb(colors::kNoData));
    // Centred at mid-width. Its top sits half its height above mid-height, so the text's middle is
    // at the card's centre.
    t.place(QPointF(size.width() / 2, size.height() / 2 - t.height() / 2), Align::Center);
    return t;
}

// --- LinePainter ---

void LinePainter::layout(QSizeF size)
{
    // Everything is cleared first, so an early return leaves nothing from a previous layout to
    // paint.
    m_guides.clear();
    m_lines.clear();
    m_legend.clear();
    m_labels = m_timeLabels = {};
    if (!beginLayout(size, 56, 16))
        return;
    const PlotBox& b = m_box;
    qreal x = b.plotRight();
    // Legends are placed right to left from the plot's right edge, each taking 13 per character
    // plus 24. A 4-character legend takes 76, so its swatch starts at plotRight - 76. The reverse
    // loop makes the last legend the rightmost.
    for (size_t k = m_model.legends.size(); k-- > 0;) {
        x -= m_model.legends[k].size() * 13 + 24;
        m_legend.push_back(legendAt(m_model.colors[k], m_model.legends[k], x));
    }
    for (double g : m_model.guides) {
        // fromTop gives the guide's share of the plot height from the top; guides that fall
        // outside the plot are skipped.
        const double y = b.top + m_model.range.fromTop(g) * b.plotH();
        if (y >= b.top && y <= b.plotBottom()) {
            m_guides.emplace_back(b.left, y, b.plotRight(), y);
            // Guide positions are passed to addToKey, since paintBase draws the guides.
            addToKey(y);
        }
    }
    for (const auto& values : m_model.values)
        m_lines.push_back(presentPoints(b, values, m_model.range));
    m_labels = valueLabels(b, m_model.labels, label(), false);
    m_timeLabels = timeLabels(b, m_model.timeLabels, m_model.n);
}

void LinePainter::paintBase(QPainter& p) const
{
    // When beginBase returns false, none of this base is drawn.
    if (!beginBase(p))
        return;
    drawLegend(p, m_legend);
    if (!m_guides.empty()) {
        p.setPen(dashPen(colors::kGuide));
        p.drawLines(m_guides.data(), int(m_guides.size()));
    }
}

void LinePainter::paintSeries(QPainter& p, Damage* damage) const
{
    if (!drawsChart())
        return;
    {
        // Lines are clipped to the plot rectangle, and their pixels go into the damage.
        PixelDraw draw(p, m_box.rect(), damage);
        for (size_t k = 0; k < m_lines.size(); ++k)
            draw.line(m_lines[k], argb(m_model.colors[k]), kLineWidth);
    }
    m_labels.draw(p);
    m_timeLabels.draw(p);
    // Labels lie outside the plot, so their areas are recorded separately.
    noteLabels(damage, p, {&m_labels, &m_timeLabels});
}

// --- TwoScalePainter ---

void TwoScalePainter::layout(QSizeF size)
{
    m_left.clear();
    m_right.clear();
    m_legend.clear();
    m_zero = QLineF();
    m_leftLabels = m_rightLabels = m_timeLabels = {};
    // Wide margins on both sides make room for the left and right scale labels.
    if (!beginLayout(size, 60, 60))
        return;
    const PlotBox& b = m_box;
    for (const ScaleSide* side : {&m_model.left, &m_model.right})
        m_legend.push_back(legendAt(side->lineColor, side->legend, b.plotRight() - side->legendOffset));
    if (m_model.zeroLine) {
        // The zero line is at value 0 on the left scale's range.
        const qreal zy = b.yAt(0, m_model.left.range);
        m_zero = QLineF(b.left, zy, b.plotRight(), zy);
    }
    m_left = presentPoints(b, m_model.left.values, m_model.left.range);
    m_right = presentPoints(b, m_model.right.values, m_model.right.range);
    m_leftLabels = valueLabels(b, m_model.left.labels, argb(m_model.left.labelColor), false);
    m_rightLabels = valueLabels(b, m_model.right.labels, argb(m_model.right.labelColor), true);
    m_timeLabels = timeLabels(b, m_model.timeLabels, m_model.n);
}

void TwoScalePainter::paintBase(QPainter& p) const
{
    if (beginBase(p))
        drawLegend(p, m_legend);
}

void TwoScalePainter::paintSeries(QPainter& p, Damage* damage) const
{
    if (!drawsChart())
        return;
    {
        PlotClip clip(p, m_box);
        if (!m_zero.isNull()) {
            drawHairlines(p, &m_zero, 1, argb(colors::kDeltaZero));
            if (damage)
                damage->add(p, QRectF(m_zero.p1(), m_zero.p2()).adjusted(0, -1, 0, 1));
        }
        PixelDraw draw(p, m_box.rect(), damage);
        draw.line(m_left, argb(m_model.left.lineColor), kLineWidth);
        draw.line(m_right, argb(m_model.right.lineColor), kLineWidth);
    }
    m_leftLabels.draw(p);
    m_rightLabels.draw(p);
    m_timeLabels.draw(p);
    noteLabels(damage, p, {&m_leftLabels, &m_rightLabels, &m_timeLabels});
}

// --- ScatterPainter ---

void ScatterPainter::layout(QSizeF size)
{
    m_grid.clear();
    m_points.clear();
    m_stamp.clear();
    m_xLabels = m_yLabels = {};
    m_caption = ChartText();
    if (!beginLayout(size, 64, 16))
        return;
    const PlotBox& b = m_box;
    const int n = m_model.n;
    m_grid = gridLines(b, kValueLabels);
    const Range& xr = m_model.xRange;
    const LinReg& reg = m_model.reg;
    // The fitted line spans the x range from xr.lo to xr.hi, in both ranges' coordinates.
    m_fit = b.fitLine(reg.slope, reg.intercept, xr.lo, xr.hi, xr, m_model.yRange);
    m_points.reserve(size_t(n));
    m_stamp.reserve(size_t(n));
    for (int k = 0; k < n; ++k) {
        m_points.emplace_back(b.xOf(m_model.xs[size_t(k)], xr), b.yAt(m_model.ys[size_t(k)], m_model.yRange));
        // Point k of n takes stamp round(k / (n - 1) * 32), so the first point uses 0 and the last
        // uses 32. With n = 720, point 359 gets round(15.98) = 16. The max keeps a single point
        // from dividing by zero.
        m_stamp.push_back(qRound(double(k) / std::max(n - 1, 1) * kAgeLevels));
    }
    m_caption = ChartText(m_model.caption, chartFont(9), argb(colors::kFitCaption));
    m_caption.place(QPointF(b.plotRight(), 14), Align::Right);
    m_yLabels = valueLabels(b, m_model.yLabels, label(), false);
    const QFont& font = chartFont(9);
    for (int k = 0; k < kValueLabels; ++k) {
        ChartText t(m_model.xLabels[size_t(k)], font, label());
        // X labels are spaced evenly from the plot's left edge to its right edge, and are kept
        // inside the card's width.
        placeCentredInside(t, QPointF(b.left + b.plotW() * k / (kValueLabels - 1), b.plotBottom() + kTimeGap),
                           size.width());
        m_xLabels.texts.push_back(std::move(t));
    }
}

void ScatterPainter::paintBase(QPainter& p) const
{
    if (beginBase(p))
        drawHairlines(p, m_grid.data(), int(m_grid.size()), argb(colors::kScatterGrid));
}

void ScatterPainter::paintSeries(QPainter& p, Damage* damage) const
{
    if (!drawsChart())
        return;
    {
        PlotClip clip(p, m_box);
        const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        const auto& stamps = pointStamps(dpr);
        for (size_t k = 0; k < m_points.size(); ++k) {
            const QImage& s = stamps[size_t(m_stamp[k])];
            // Half the stamp's logical width: device pixels divided by the stamp's pixel ratio.
            const qreal half = s.width() / s.devicePixelRatio() / 2;
            // Whole-pixel positions keep the blit off the transformed path.
            p.drawImage(QPointF(std::round(m_points[k].x() - half), std::round(m_points[k].y() - half)), s);
        }
        // Only the ring around the last point is antialiased; antialiasing is turned off again
        // right after.
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setBrush(Qt::NoBrush);
        p.setPen(linePen(argb(colors::kRing), 2));
        p.drawEllipse(m_points.back(), 6, 6);
        p.setRenderHint(QPainter::Antialiasing, false);
        if (!m_fit.isNull())
            PixelDraw(p, m_box.rect()).line(QPolygonF{m_fit.p1(), m_fit.p2()}, argb(colors::kFit), 1.5);
    }
    m_caption.draw(p);
    m_yLabels.draw(p);
    m_xLabels.draw(p);
    if (damage) {
        // Points, ring and line spread over the plot anyway.
        damage->add(p, m_box.rect());
        damage->add(p, m_caption);
    }
    noteLabels(damage, p, {&m_yLabels, &m_xLabels});
}

// --- LiqPainter ---

void LiqPainter::layout(QSizeF size)
{
    m_short.clear();
    m_long.clear();
    m_legend.clear();
    m_topLabel = m_zeroLabel = ChartText();
    m_timeLabels = {};
    if (!beginLayout(size, 64, 16))
        return;
    const PlotBox& b = m_box;
    const int n = m_model.n;
    // The two legends sit at fixed offsets of 200 and 100 from the plot's right edge.
    m_legend.push_back(legendAt(colors::kShortLegend, QStringLiteral("空头爆仓"), b.plotRight() - 200));
    m_legend.push_back(legendAt(colors::kLongLegend, QStringLiteral("多头爆仓"), b.plotRight() - 100));
    // The zero line splits the plot: short liquidations rise above it and long ones hang below,
    // each up to half the height.
    const qreal half = b.plotH() / 2;
    m_zeroY = b.top + half;
    addToKey(m_zeroY);
    // Each bar takes 60% of its minute's slot, and at least 1. For example, plotW 600 with n 1440
    // gives 0.25, which becomes 1.
    const qreal w = std::max<qreal>(1, b.plotW() / n * 0.6);
    m_short.reserve(size_t(n));
    m_long.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const qreal x = b.xAt(i, n) - w / 2;
        // The share of scale is capped at 1, so a value at or above scale fills the whole half.
        // Zero or negative shares give no bar.
        const qreal up = std::min<qreal>(m_model.shortUsd[size_t(i)] / m_model.scale, 1) * half;
        const qreal down = std::min<qreal>(m_model.longUsd[size_t(i)] / m_model.scale, 1) * half;
        if (up > 0)
            addBar(m_short, x, m_zeroY - up, w, up);
        if (down > 0)
            addBar(m_long, x, m_zeroY, w, down);
    }
    const QFont& font = chartFont(9);
    ChartText top(m_model.topLabel, font, label());
    // Right-aligned just left of the plot, at y 40 near its top.
    top.place(QPointF(b.left - kLabelGap, 40), Align::Right);
    ChartText zero(QStringLiteral("0"), font, label());
    zero.place(QPointF(b.left - kLabelGap, m_zeroY - 5), Align::Right);
    m_topLabel = std::move(top);
    m_zeroLabel = std::move(zero);
    m_timeLabels = timeLabels(b, m_model.timeLabels, n);
}

void LiqPainter::paintBase(QPainter& p) const
{
    if (!beginBase(p))
        return;
    drawLegend(p, m_legend);
    {
        PlotClip clip(p, m_box);
        const QLineF zero(m_box.left, m_zeroY, m_box.plotRight(), m_zeroY);
        drawHairlines(p, &zero, 1, argb(colors::kLiqZero));
    }
    m_zeroLabel.draw(p);
}

void LiqPainter::paintSeries(QPainter& p, Damage* damage) const
{
    if (!drawsChart())
        return;
    // Short bars come first; fillSets fills the sets in this order.
    const std::array<PixelDraw::BarSet, 2> sets{{{&m_short, argb(colors::kShortLiq)}, {&m_long, argb(colors::kLongLiq)}}};
    PixelDraw(p, m_box.rect(), damage).fillSets(sets);
    m_topLabel.draw(p);
    m_timeLabels.draw(p);
    if (damage)
        damage->add(p, m_topLabel);
    noteLabels(damage, p, {&m_timeLabels});
}

// --- PremiumFlowPainter ---

namespace {
constexpr std::array<quint32, 4> kPremiumColors{colors::kCallBuy, colors::kPutBuy, colors::kCallSell,
                                                colors::kPutSell};
}

void PremiumFlowPainter::layout(QSizeF size)
{
    for (auto& bars : m_bars)
        bars.clear();
    m_legend.clear();
    m_labels = m_timeLabels = {};
    if (!beginLayout(size, 64, 16))
        return;
    const PlotBox& b = m_box;
    const int n = m_model.n;
    static const std::array<QString, 4> kNames{QStringLiteral("C买"), QStringLiteral("P买"), QStringLiteral("C卖"),
                                               QStringLiteral("P卖")};
    static constexpr std::array<qreal, 4> kOffsets{220, 165, 110, 55};
    for (size_t k = 0; k < 4; ++k)
        m_legend.push_back(legendAt(kPremiumColors[k], kNames[k], b.plotRight() - kOffsets[k]));
    // A minute's slot is split into fifths: four bars and one gap. For example, plotW 600 with n
    // 60 gives a slot of 10 and w = 2, so a group spans 8.
    const qreal w = std::max<qreal>(1, b.plotW() / n / 5);
    for (size_t k = 0; k < 4; ++k) {
        auto& bars = m_bars[k];
        bars.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            const qreal h = std::min<qreal>(m_model.premiums[k][size_t(i)] / m_model.scale, 1) * b.plotH();
            // The first and last minutes sit on the plot's edges: their groups
            // are kept inside it, or half their bars would be clipped away.
            const qreal group = std::clamp(b.xAt(i, n) - 2 * w, b.left, std::max(b.left, b.plotRight() - 4 * w));
            if (h > 0)
                addBar(bars, group + qreal(k) * w, b.plotBottom() - h, w, h);
        }
    }
    m_labels = valueLabels(b, m_model.labels, label(), false);
    m_timeLabels = timeLabels(b, m_model.timeLabels, n);
}

void PremiumFlowPainter::paintBase(QPainter& p) const
{
    if (beginBase(p))
        drawLegend(p, m_legend);
}

void PremiumFlowPainter::paintSeries(QPainter& p, Damage* damage) const
{
    if (!drawsChart())
        return;
    {
        std::array<PixelDraw::BarSet, 4> sets;
        for (size_t k = 0; k < 4; ++k)
            sets[k] = {&m_bars[k], argb(kPremiumColors[k])};
        // No damage is passed here; the whole plot rectangle is added below instead.
        PixelDraw(p, m_box.rect()).fillSets(sets);
    }
    m_labels.draw(p);
    m_timeLabels.draw(p);
    if (damage)
        damage->add(p, m_box.rect());  // thousands of bars: the plot as one
    noteLabels(damage, p, {&m_labels, &m_timeLabels});
}

// --- GammaPainter ---

void GammaPainter::layout(QSizeF size)
{
    m_calls.clear();
    m_puts.clear();
    m_strikeLabels = {};
    m_indexText = ChartText();
    m_index = QLineF();
    m_indexDashes.clear();
    if (!beginLayout(size, 70, 12, 18))
        return;
    const PlotBox& b = m_box;
    const int count = int(m_model.strikes.size());
    // Each strike gets a row of height r, and its bar fills 70% of it, starting 15% down.
    const qreal r = b.plotH() / count;
    const qreal half = b.plotW() / 2;
    // Call bars grow right from the centre line and put bars grow left.
    const qreal cx = b.left + half;
    const QFont& font = chartFont(9);
    for (int j = 0; j < count; ++j) {
        const GammaStrike& s = m_model.strikes[size_t(j)];
        const qreal y = b.top + j * r + 0.15 * r;
        // Clamped to 0 to 1, so a negative value gives no bar and an oversized one stops at the
        // half width.
        const qreal call = std::clamp(s.callOi / m_model.scale, 0.0, 1.0) * half;
        const qreal put = std::clamp(s.putOi / m_model.scale, 0.0, 1.0) * half;
        if (call > 0)
            addBar(m_calls, cx, y, call, 0.7 * r);
        if (put > 0)
            addBar(m_puts, cx - put, y, put, 0.7 * r);
        ChartText t(m_model.strikeLabels[size_t(j)], font,
                    argb(m_model.isWall[size_t(j)] ? colors::kWall : colors::kStrikeLabel));
        // The label is right-aligned left of the plot, 5 above its row's middle.
        t.place(QPointF(b.left - kLabelGap, b.top + j * r + 0.5 * r - 5), Align::Right);
        m_strikeLabels.texts.push_back(std::move(t));
    }
    if (m_model.indexLine) {
        // indexShare places the line as a share of the plot width from its left edge.
        const qreal x = b.left + m_model.indexShare * b.plotW();
        m_index = QLineF(x, kTitleSpace, x, b.plotBottom());
        // Dashes 3 long every 6, as one-pixel fills: a dashed pen costs the engine
        // a stroke through its general path.
        const qreal px = std::floor(x);
        // Dashes start every 6 pixels from the plot top. The last one is cut to what remains: with
        // plotBottom at 446, the last dash starts at 444 and is 2 long.
        for (qreal y = kTitleSpace; y < b.plotBottom(); y += 6)
            m_indexDashes.emplace_back(px, y, 1, std::min<qreal>(3, b.plotBottom() - y));
        m_indexText = ChartText(m_model.indexText, chartFont(10), argb(colors::kWall));
        // Centred over the line, but never past the card's edge (an index at the top strike).
        placeCentredInside(m_indexText, QPointF(x, 23), size.width());
    }
}

void GammaPainter::paintBase(QPainter& p) const
{
    // Nothing is drawn beyond what beginBase draws.
    beginBase(p);
}

void GammaPainter::paintSeries(QPainter& p, Damage* damage) const
{
    if (!drawsChart())
        return;
    {
        // The bars record no damage themselves; the plot rectangle added below covers them.
        PixelDraw fill(p, m_box.rect());
        fillBars(fill, m_calls, colors::kCall);
        fillBars(fill, m_puts, colors::kPut);
    }
    m_strikeLabels.draw(p);
    if (!m_index.isNull()) {
        // The dashes are clipped to the whole card rather than the plot, and they record their own
        // damage.
        PixelDraw dashes(p, QRectF(QPointF(0, 0), m_box.size), damage);
        fillBars(dashes, m_indexDashes, colors::kIndexLine);
        m_indexText.draw(p);
    }
    if (damage) {
        damage->add(p, m_box.rect());
        // The index text sits above the plot, outside the plot rectangle added just before it.
        damage->add(p, m_indexText);
    }
    noteLabels(damage, p, {&m_strikeLabels});
}

} // namespace velmar::charts::research
