#pragma once

// Bars and series lines written straight into the image a painter draws on. Thousands
// of thin bars cost the raster engine about half a microsecond each in call overhead,
// an antialiased stroke's spans go in batches to its thread pool, and a 1.5-wide
// stroke goes through the general stroker; here a bar or a line costs its pixels.
// Where the painter is not on a premultiplied ARGB32 image with a plain scale and
// offset, everything goes through the painter instead.

#include <QColor>
#include <QPolygonF>
#include <QRect>
#include <QRectF>

#include <span>
#include <vector>

class QImage;
class QPainter;

namespace velmar::charts {

struct LabelSet;
class ChartText;

// The device pixels a drawing touched, as rectangles, so that a layer drawn over a
// copy of its base can be restored from the base there only.
class Damage {
public:
    // A logical rectangle through the painter's transform, widened by two device
    // pixels for antialiasing and glyph overhang.
    void add(const QPainter& p, const QRectF& logical);
    void add(const QPainter& p, const ChartText& text);
    void add(const QPainter& p, const LabelSet& labels);
    void addDevice(const QRect& r) { m_rects.push_back(r); }
    const std::vector<QRect>& rects() const { return m_rects; }
    void clear() { m_rects.clear(); }

private:
    std::vector<QRect> m_rects;
};

// Copies the pixels of `base` inside `rects` into `layer` (same size and format).
void restoreFrom(QImage& layer, const QImage& base, const std::vector<QRect>& rects);

class PixelDraw {
public:
    // Bars of one colour, for fillSets.
    struct BarSet {
        const std::vector<QRectF>* bars;
        QColor color;
    };

    // Draws through `p`, held inside `clip` (logical coordinates) and the painter's
    // own clip rectangle; what it draws is added to `damage` when given.
    PixelDraw(QPainter& p, const QRectF& clip, Damage* damage = nullptr);
    // A rectangle filled with the pixels fillRect gives (source-over, the engine's
    // rounding of edges and of the blend).
    void fill(const QRectF& rect, QColor color);
    // Every bar of every set filled in order, with exactly the pixels of filling them
    // one by one; but thin overlapping bars (several minutes to a pixel column) are
    // composed per column first, so each pixel is read and written once.
    void fillSets(std::span<const BarSet> sets);
    // An antialiased line `width` thick through points in increasing x (a series over
    // time): each pixel column is covered from the lowest to the highest point of the
    // line within it, widened by half the width on each side, with partial coverage
    // at the edges, so joins are never blended twice. A two-point line steeper than
    // 45 degrees is drawn by rows instead.
    void line(const QPolygonF& points, QColor color, qreal width = 1);
    // True when drawing goes straight into the image.
    bool direct() const { return m_image != nullptr; }

private:
    void columns(const QPolygonF& device, quint32 color, qreal width, bool byRows);

    QPainter& m_p;
    Damage* m_damage;
    QImage* m_image = nullptr;
    qreal m_sx = 1, m_sy = 1, m_dx = 0, m_dy = 0;
    QRectF m_logicalClip;
    QRect m_clip;  // device pixels
};

// x * a / 255 per byte, rounded the raster engine's way.
inline quint32 byteMul(quint32 x, quint32 a)
{
    quint32 t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

// Source-over of a premultiplied colour on a premultiplied pixel, as the raster
// engine computes it.
inline quint32 blendOver(quint32 dst, quint32 src)
{
    return src + byteMul(dst, 255 - (src >> 24));
}

} // namespace velmar::charts
