/*
 * Fills rectangles and strokes thin lines by writing straight into the premultiplied ARGB32 QImage
 * a painter draws on. It falls back to ordinary QPainter calls when the device, transform,
 * composition mode, opacity or clip is more than a plain scale and rectangle. PixelDraw's
 * constructor makes that choice once: it either records the scale, offset and a device clip, or
 * leaves m_image null. fill handles one rectangle, fillSets sorts many bars into columns, and line
 * with columns walks a polyline one pixel column at a time with partial coverage. Damage collects
 * the device rectangles touched, and restoreFrom copies those rectangles back from a base image
 * into a layer.
 */
#include "widgets/charts/pixel_fill.h"

#include "widgets/charts/chart_painters.h"

#include <cstring>

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace velmar::charts {

namespace {

// The engine's rounding of an aliased fill's edges.
inline int edge(qreal v)
{
    // Rounds half up: 2.5 becomes 3 and -0.5 becomes 0.
    return int(std::floor(v + 0.5));
}

QRect deviceRect(const QRectF& r, qreal sx, qreal sy, qreal dx, qreal dy)
{
    const int x1 = edge(r.left() * sx + dx), x2 = edge(r.right() * sx + dx);
    const int y1 = edge(r.top() * sy + dy), y2 = edge(r.bottom() * sy + dy);
    // QRect's corners are inclusive, hence the -1. Logical edges 10.2 and 20.6 round to 10 and 21,
    // covering columns 10 to 20. Equal edges give an empty rect.
    return QRect(QPoint(x1, y1), QPoint(x2 - 1, y2 - 1));
}

// floor and ceil without a call into the maths library (baseline x86-64 has no
// rounding instruction).
inline int floorInt(qreal v)
{
    const int i = int(v);
    // int() truncates toward zero, so a negative non-integer needs one more step down: -1.5
    // becomes -1 and then -2.
    return i - (v < i);
}

inline int ceilInt(qreal v)
{
    const int i = int(v);
    // 1.2 becomes 2, and 2.0 stays 2.
    return i + (v > i);
}

Q_ALWAYS_INLINE void blendCovered(quint32* px, quint32 color, int coverage)
{
    // Full coverage blends the colour as it is, partial coverage blends the colour scaled by the
    // coverage, and zero or negative coverage leaves the pixel untouched.
    if (coverage >= 255)
        *px = blendOver(*px, color);
    else if (coverage > 0)
        *px = blendOver(*px, byteMul(color, quint32(coverage)));
}

// Length of [a, b] inside [c, c + 1].
inline qreal overlap(qreal a, qreal b, qreal c)
{
    // For example, [2.3, 3.6] inside [3, 4] gives min(3.6, 4) - max(2.3, 3) = 0.6.
    return std::max<qreal>(0, std::min(b, c + 1) - std::max(a, c));
}

} // namespace

void Damage::add(const QPainter& p, const QRectF& logical)
{
    if (!logical.isEmpty())
        m_rects.push_back(p.deviceTransform().mapRect(logical).toAlignedRect().adjusted(-2, -2, 2, 2));
}

void Damage::add(const QPainter& p, const ChartText& text)
{
    if (!text.isEmpty())
        add(p, text.rect());
}

void Damage::add(const QPainter& p, const LabelSet& labels)
{
    for (const ChartText& t : labels.texts)
        add(p, t);
}

void restoreFrom(QImage& layer, const QImage& base, const std::vector<QRect>& rects)
{
    // Layer and base must share size, format and stride, because the same byte offset is used in
    // both.
    const qsizetype stride = base.bytesPerLine();
    uchar* to = layer.bits();
    const uchar* from = base.constBits();
    for (const QRect& r : rects) {
        // Each rectangle is cut to the image. Parts outside are skipped.
        const QRect c = r & base.rect();
        if (c.isEmpty())
            continue;
        const size_t bytes = size_t(c.width()) * 4;
        for (int y = c.top(); y <= c.bottom(); ++y) {
            const qsizetype at = y * stride + c.left() * 4;
            std::memcpy(to + at, from + at, bytes);
        }
    }
}

PixelDraw::PixelDraw(QPainter& p, const QRectF& clip, Damage* damage) : m_p(p), m_damage(damage), m_logicalClip(clip)
{
    QPaintDevice* device = p.device();
    const QTransform t = p.deviceTransform();
    // Any of these conditions leaves m_image null, and every later call goes through the painter
    // instead.
    if (!device || device->devType() != QInternal::Image || t.type() > QTransform::TxScale
        || p.compositionMode() != QPainter::CompositionMode_SourceOver || p.opacity() != 1.0)
        return;
    auto* image = static_cast<QImage*>(device);
    // A shared image would detach on writing, away from the buffer the painter fills.
    if (image->format() != QImage::Format_ARGB32_Premultiplied || !image->isDetached())
        return;
    // With no rotation or shear, the scale and offset are the whole transform.
    m_sx = t.m11();
    m_sy = t.m22();
    m_dx = t.dx();
    m_dy = t.dy();
    QRect c = deviceRect(clip, m_sx, m_sy, m_dx, m_dy) & image->rect();
    if (p.hasClipping()) {
        // Only a rectangle clip is followed; anything else goes through the painter.
        const QRegion region = p.clipRegion();
        // A clip made of more than one rectangle makes the whole PixelDraw fall back to the
        // painter.
        if (region.rectCount() > 1)
            return;
        c &= deviceRect(QRectF(region.boundingRect()), m_sx, m_sy, m_dx, m_dy);
    }
    m_clip = c;
    m_image = image;
}

void PixelDraw::fill(const QRectF& rect, QColor color)
{
    // Damage is recorded in both paths, cut to the logical clip.
    if (m_damage)
        m_damage->add(m_p, rect & m_logicalClip);
    if (!m_image) {
        // The fallback adds the logical clip on top of the painter's own and restores the painter
        // state afterwards.
        m_p.save();
        m_p.setClipRect(m_logicalClip, Qt::IntersectClip);
        m_p.fillRect(rect, color);
        m_p.restore();
        return;
    }
    const QRect r = deviceRect(rect, m_sx, m_sy, m_dx, m_dy) & m_clip;
    if (r.isEmpty())
        return;
    const quint32 src = qPremultiply(color.rgba());
    const int alpha = qAlpha(src);
    // A fully transparent colour changes nothing.
    if (alpha == 0)
        return;
    const qsizetype stride = m_image->bytesPerLine();
    uchar* row = m_image->bits() + r.top() * stride + r.left() * 4;
    for (int y = r.top(); y <= r.bottom(); ++y, row += stride) {
        auto* px = reinterpret_cast<quint32*>(row);
        // An opaque colour simply overwrites the span. Anything else is blended over each pixel.
        if (alpha == 255) {
            std::fill(px, px + r.width(), src);
        } else {
            for (int x = 0; x < r.width(); ++x)
                px[x] = blendOver(px[x], src);
        }
    }
}


void PixelDraw::fillSets(std::span<const BarSet> sets)
{
    if (!m_image) {
        // The fallback fills set by set, rect by rect, keeping the same drawing order.
        for (const BarSet& set : sets) {
            for (const QRectF& r : *set.bars)
                fill(r, set.color);
        }
        return;
    }
    const int x0 = m_clip.left(), cols = m_clip.width();
    if (cols <= 0)
        return;
    // Spans by column, in drawing order: counted, then placed (a counting sort).
    struct Bar {
        QRect r;
        quint32 src;
    };
    std::vector<Bar> bars;
    // Each bar adds one to start[column + 1] for every column it covers. The prefix sum then turns
    // start[c] into the first slot of column c. Bars over columns 0–1 and 1–2 count [0,1,2,1],
    // which sums to [0,1,3,4].
    std::vector<int> start(size_t(cols) + 1, 0);
    for (const BarSet& set : sets) {
        const quint32 src = qPremultiply(set.color.rgba());
        if (qAlpha(src) == 0)
            continue;
        for (const QRectF& rect : *set.bars) {
            const QRect r = deviceRect(rect, m_sx, m_sy, m_dx, m_dy) & m_clip;
            if (r.isEmpty())
                continue;
            bars.push_back({r, src});
            if (m_damage)
                m_damage->addDevice(r);
            for (int x = r.left(); x <= r.right(); ++x)
                ++start[size_t(x - x0 + 1)];
        }
    }
    for (int c = 0; c < cols; ++c)
        start[size_t(c) + 1] += start[size_t(c)];
    struct Span {
        int top, bottom;
        quint32 src;
    };
    std::vector<Span> spans(static_cast<size_t>(start.back()));
    // Placing the bars in the order they came keeps drawing order inside each column, so later
    // sets blend over earlier ones.
    std::vector<int> at(start.begin(), start.end() - 1);
    for (const Bar& b : bars) {
        for (int x = b.r.left(); x <= b.r.right(); ++x)
            spans[size_t(at[size_t(x - x0)]++)] = {b.r.top(), b.r.bottom(), b.src};
    }

    const qsizetype stride = m_image->bytesPerLine();
    uchar* const bits = m_image->bits();
    constexpr int kMaxComposed = 16;
    for (int c = 0; c < cols; ++c) {
        const Span* first = spans.data() + start[size_t(c)];
        const int k = start[size_t(c) + 1] - start[size_t(c)];
        if (k == 0)
            continue;
        uchar* const column = bits + qsizetype(x0 + c) * 4;
        auto pixel = [column, stride](int y) { return reinterpret_cast<quint32*>(column + y * stride); };
        // A single span, or more spans than the edge buffer holds, is blended pixel by pixel.
        if (k == 1 || k > kMaxComposed) {
            // Bar by bar, as fill does.
            for (const Span* s = first; s != first + k; ++s) {
                for (int y = s->top; y <= s->bottom; ++y)
                    *pixel(y) = blendOver(*pixel(y), s->src);
            }
            continue;
        }
        // Rows where the set of covering bars changes, then each stretch between them
        // composed once per distinct destination pixel (the base is mostly one colour).
        std::array<int, 2 * kMaxComposed> edges;
        int m = 0;
        for (const Span* s = first; s != first + k; ++s) {
            edges[size_t(m++)] = s->top;
            edges[size_t(m++)] = s->bottom + 1;
        }
        // Sorted and de-duplicated edges split the column into stretches [y0, y1), each with a
        // constant set of covering bars.
        std::sort(edges.begin(), edges.begin() + m);
        m = int(std::unique(edges.begin(), edges.begin() + m) - edges.begin());
        std::array<quint32, kMaxComposed> cover;
        for (int e = 0; e + 1 < m; ++e) {
            const int y0 = edges[size_t(e)], y1 = edges[size_t(e) + 1];
            int n = 0;
            for (const Span* s = first; s != first + k; ++s) {
                // Testing y0 is enough, since no edge falls inside the stretch. cover stays in
                // drawing order and holds at most k ≤ 16 colours.
                if (s->top <= y0 && s->bottom >= y0)
                    cover[size_t(n++)] = s->src;
            }
            if (n == 0)
                continue;
            auto compose = [&cover, n](quint32 d) {
                for (int j = 0; j < n; ++j)
                    d = blendOver(d, cover[size_t(j)]);
                return d;
            };
            // The composed result is reused down the stretch and recomputed only when the
            // destination pixel changes.
            quint32 before = *pixel(y0), after = compose(before);
            for (int y = y0; y < y1; ++y) {
                quint32* px = pixel(y);
                if (*px != before) {
                    before = *px;
                    after = compose(before);
                }
                *px = after;
            }
        }
    }
}


void PixelDraw::line(const QPolygonF& points, QColor color, qreal width)
{
    if (points.size() < 2)
        return;
    if (!m_image) {
        // The stroke's bounds are not worked out on this path, so the whole clip is marked
        // damaged.
        if (m_damage)
            m_damage->add(m_p, m_logicalClip);
        m_p.save();
        m_p.setClipRect(m_logicalClip, Qt::IntersectClip);
        drawPolyline(m_p, points, color, width);
        m_p.restore();
        return;
    }
    QPolygonF device(points.size());
    for (qsizetype i = 0; i < points.size(); ++i)
        device[i] = QPointF(points[i].x() * m_sx + m_dx, points[i].y() * m_sy + m_dy);
    const QPointF d = device.back() - device.front();
    // Only a two-point line steeper than 45° is walked by rows. It is turned to run top to bottom
    // with its axes swapped, so columns always walks increasing x. Other polylines must already
    // have x non-decreasing along their points.
    const bool byRows = points.size() == 2 && std::abs(d.y()) > std::abs(d.x());
    if (byRows) {
        if (d.y() < 0)
            std::swap(device[0], device[1]);
        for (QPointF& pt : device)
            pt = QPointF(pt.y(), pt.x());
    }
    // The width is a device width: the strokes are cosmetic.
    columns(device, qPremultiply(color.rgba()), width, byRows);
}

// The line over the major axis (x, or y when by rows), one pass per pixel column.
void PixelDraw::columns(const QPolygonF& pts, quint32 color, qreal width, bool byRows)
{
    const int n = int(pts.size());
    const qreal first = pts.front().x(), last = pts.back().x();
    // When walking by rows, the clip is transposed too.
    const QRect clip = byRows ? QRect(m_clip.y(), m_clip.x(), m_clip.height(), m_clip.width()) : m_clip;
    const int c0 = std::max(floorInt(first), clip.left());
    // Columns from the one holding the first x to the last one the line enters, cut to the clip.
    const int c1 = std::min(ceilInt(last) - 1, clip.right());
    const qreal half = width / 2;
    // Steps between neighbouring pixels along a column (major step) and along the minor axis.
    uchar* const bits = m_image->bits();
    const qsizetype stride = m_image->bytesPerLine();
    // Stepping along the walked axis moves 4 bytes per column, or one stride per row when
    // transposed.
    const qsizetype majorStep = byRows ? stride : 4, minorStep = byRows ? 4 : stride;
    // Damage in boxes of 16 columns: few rectangles, little more than the line.
    constexpr int kChunk = 16;
    int boxFrom = c0, boxLo = INT_MAX, boxHi = INT_MIN;
    auto flush = [&](int upTo) {
        if (m_damage && boxLo <= boxHi) {
            // A box covers columns boxFrom..upTo and the rows met in them. It is transposed back
            // when walking by rows.
            const QRect box(QPoint(boxFrom, boxLo), QPoint(upTo, boxHi));
            m_damage->addDevice(byRows ? QRect(box.y(), box.x(), box.height(), box.width()) : box);
        }
        boxFrom = upTo + 1;
        boxLo = INT_MAX;
        boxHi = INT_MIN;
    };
    quint32 cachedDst = 0, cachedSrc = 0, cachedFrom = 0;  // one blend remembered
    int seg = 0;  // the segment holding the column's left edge
    int carriedSeg = -1;
    qreal carriedX = 0, carriedY = 0;
    auto yAt = [&pts](int i, qreal x) {
        const QPointF a = pts[i], b = pts[i + 1];
        return b.x() == a.x() ? a.y() : a.y() + (b.y() - a.y()) * (x - a.x()) / (b.x() - a.x());
    };
    for (int c = c0; c <= c1; ++c) {
        // The part of column [c, c+1] inside the line's x extent. End columns are only partly
        // covered.
        const qreal left = std::max<qreal>(c, first), right = std::min<qreal>(c + 1, last);
        if (right <= left)
            continue;
        // seg only moves forward, which is why points must come in x order.
        while (seg < n - 2 && pts[seg + 1].x() <= left)
            ++seg;
        // A column starts where the last one ended, on the same segment mostly.
        qreal lo = seg == carriedSeg && left == carriedX ? carriedY : yAt(seg, left), hi = lo;
        int i = seg;
        // Vertices inside the column widen lo and hi, so a zigzag within one column fills its
        // whole vertical range.
        while (i < n - 2 && pts[i + 1].x() < right) {
            ++i;
            lo = std::min(lo, pts[i].y());
            hi = std::max(hi, pts[i].y());
        }
        const qreal end = yAt(i, right);
        carriedSeg = i;
        carriedX = right;
        carriedY = end;
        // Widening by half the width on both sides turns the centre line into a stroke of that
        // width.
        lo = std::min(lo, end) - half;
        hi = std::max(hi, end) + half;
        const qreal share = right - left;  // the line's own ends cover part of a column
        // lo 10.3 and hi 12.6 give rows 10 to 12.
        const int rowFirst = floorInt(lo), rowLast = ceilInt(hi) - 1;  // rows the line meets
        const int r0 = std::max(rowFirst, clip.top()), r1 = std::min(rowLast, clip.bottom());
        if (r0 <= r1) {
            boxLo = std::min(boxLo, r0);
            boxHi = std::max(boxHi, r1);
        }
        // Damage is flushed every 16 columns.
        if (c - boxFrom + 1 >= kChunk)
            flush(c);
        if (r0 > r1)
            continue;
        uchar* px = bits + c * majorStep + r0 * minorStep;
        const qreal scale = share * 255;
        // A column the line covers for less than half of 1/255 of its width is skipped.
        const int full = int(scale + 0.5);
        if (full <= 0)
            continue;
        const quint32 fullSrc = full >= 255 ? color : byteMul(color, quint32(full));
        // A new source colour invalidates the remembered blend, which is then recomputed for the
        // last destination colour.
        if (fullSrc != cachedSrc) {
            cachedSrc = fullSrc;
            cachedFrom = blendOver(cachedDst, fullSrc);
        }
        // The first and last rows the line meets are covered in part; the rows
        // between fully.
        auto edgeRow = [&](int r, qreal cover) {
            blendCovered(reinterpret_cast<quint32*>(bits + c * majorStep + r * minorStep), color,
                         int(cover * scale + 0.5));
        };
        int from = r0, to = r1;
        if (rowFirst == rowLast) {
            // A line within one row covers only the overlap of [lo, hi] with that row.
            if (r0 == rowFirst)
                edgeRow(r0, overlap(lo, hi, rowFirst));
            continue;
        }
        if (r0 == rowFirst) {
            // With lo 10.3, row 10 is covered 0.7; with hi 12.6, row 12 is covered 0.6. A row cut
            // off by the clip is treated as fully covered.
            edgeRow(r0, (qreal(rowFirst) + 1) - lo);
            ++from;
            px += minorStep;
        }
        // The r1 ≥ from test keeps a single row left after the first edge from being blended
        // twice.
        if (r1 == rowLast && r1 >= from) {
            edgeRow(r1, hi - qreal(rowLast));
            --to;
        }
        // Inside the line every pixel takes the same colour over it; the plot under it
        // is mostly one colour, so the blend is mostly looked up.
        for (int r = from; r <= to; ++r, px += minorStep) {
            auto* pixel = reinterpret_cast<quint32*>(px);
            if (*pixel != cachedDst) {
                cachedDst = *pixel;
                cachedFrom = blendOver(cachedDst, fullSrc);
            }
            *pixel = cachedFrom;
        }
    }
    // Flushes the damage box still open.
    flush(c1);
}

} // namespace velmar::charts
