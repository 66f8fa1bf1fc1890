/*
 * Draws small shapes once into pixmaps held in the process-wide QPixmapCache and copies them on
 * later paints. cachedPixmap keys each image by a look name and the pixel ratio. drawCached builds
 * that name from the look, the box size and the box's sub-unit offset, so each offset gets its own
 * image and the copy lands on a whole position. Painters that scale or rotate skip the cache, and
 * a counter records every image actually drawn, so a copy can be told apart from a redraw.
 */
#include "widgets/paint_cache.h"

#include <QPainterPath>
#include <QPixmapCache>

#include <cmath>

namespace velmar {

namespace {
// Counts cache misses in cachedPixmap; cachedLooksDrawn reads it.
int g_looksDrawn = 0;
} // namespace

QPixmap cachedPixmap(const QString& key, QSize size, qreal dpr, const std::function<void(QPainter&)>& draw)
{
    // The ratio is part of the key, so one look shown on screens of ratio 1 and 2 is two images.
    const QString fullKey = QStringLiteral("velmar-look:%1@%2").arg(key).arg(dpr);
    QPixmap pm;
    // On a hit, draw is not called and the counter stays. An image evicted by the cache's size
    // limit is drawn, and counted, again.
    if (QPixmapCache::find(fullKey, &pm))
        return pm;
    ++g_looksDrawn;
    // The size is in device pixels: a 20x20 look at ratio 1.5 gives a 30x30 pixmap, and setting
    // the ratio back lets draw work in logical units.
    pm = QPixmap(size * dpr);
    pm.setDevicePixelRatio(dpr);
    // Starts transparent, so only what draw paints covers the target.
    pm.fill(Qt::transparent);
    {
        // Scoped so the painter has ended on the pixmap before it is cached and returned.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
    }
    QPixmapCache::insert(fullKey, pm);
    return pm;
}

void drawCached(QPainter& p, const QString& key, const QRectF& box, const std::function<void(QPainter&, const QRectF&)>& draw)
{
    // Only a translating transform keeps the image pixel for pixel; scaling or rotation would
    // stretch it. A painter with no device has no ratio to size the image by.
    if (p.worldTransform().type() > QTransform::TxTranslate || !p.device()) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        draw(p, box);
        p.restore();
        return;
    }
    // The image sits on whole device pixels; the box keeps its fraction inside it.
    constexpr int kRoom = 2;
    const QPointF at = box.topLeft() + QPointF(p.worldTransform().dx(), p.worldTransform().dy());
    // Example: box at x 10.3 and 20 wide gives whole 10, fraction 0.3, image width ceil(20.3) + 4
    // = 25 and inner left 2.3.
    const QPoint whole(int(std::floor(at.x())), int(std::floor(at.y())));
    const QPointF fraction = at - QPointF(whole);
    const QSize size(int(std::ceil(box.width() + fraction.x())) + 2 * kRoom,
                     int(std::ceil(box.height() + fraction.y())) + 2 * kRoom);
    const QRectF inner(fraction + QPointF(kRoom, kRoom), box.size());
    const QString fullKey = QStringLiteral("%1|%2x%3+%4+%5")
                                .arg(key)
                                .arg(box.width())
                                .arg(box.height())
                                .arg(fraction.x())
                                .arg(fraction.y());
    const QPixmap pm = cachedPixmap(fullKey, size, p.device()->devicePixelRatioF(), [&](QPainter& ip) {
        ip.translate(inner.topLeft());
        draw(ip, QRectF(QPointF(0, 0), box.size()));
    });
    // The image's corner sits kRoom before the whole position, turned back into the painter's
    // coordinates by removing the translation, so inner falls exactly on box.
    p.drawPixmap(QPointF(whole - QPoint(kRoom, kRoom)) - QPointF(p.worldTransform().dx(), p.worldTransform().dy()), pm);
}

// Ten points alternate between the outer radius and 0.45 of it, 36 degrees apart from straight up.
// All are lowered by 8% of the outer radius. A 20x20 box gives radii 10 and 4.5 and a 0.8 shift.
void drawStar(QPainter& p, const QRectF& box, bool filled, const QColor& colour)
{
    QPainterPath path;
    const QPointF c = box.center();
    const qreal outer = qMin(box.width(), box.height()) / 2;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < 10; ++i) {
        const qreal r = (i % 2) ? inner : outer;
        const qreal a = -M_PI / 2 + i * M_PI / 5;
        const QPointF pt(c.x() + r * std::cos(a), c.y() + r * std::sin(a) + outer * 0.08);
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    path.closeSubpath();
    // save/restore leaves the caller's pen, brush and hints as they were.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1.6);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
    p.drawPath(path);
    p.restore();
}

int cachedLooksDrawn()
{
    return g_looksDrawn;
}

} // namespace velmar
