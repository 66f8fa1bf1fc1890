#pragma once

#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>

namespace velmar {

// A widget's whole look drawn once into an image and copied on every expose.
// It is drawn again after invalidate() or when the widget's size or pixel
// ratio changed.
class PaintCache {
public:
    void invalidate() { m_image = QPixmap(); }

    // Called from paintEvent: `draw(QPainter&)` paints the widget in its own
    // coordinates when the image is out of date. True when it drew.
    template <class Draw>
    bool paint(QWidget* widget, Draw&& draw)
    {
        const qreal dpr = widget->devicePixelRatioF();
        const QSize device = (QSizeF(widget->size()) * dpr).toSize();
        const bool stale = m_image.isNull() || m_image.size() != device || m_image.devicePixelRatio() != dpr;
        if (stale) {
            m_image = QPixmap(device);
            m_image.setDevicePixelRatio(dpr);
            m_image.fill(Qt::transparent);
            QPainter p(&m_image);
            draw(p);
        }
        QPainter(widget).drawPixmap(0, 0, m_image);
        return stale;
    }

private:
    QPixmap m_image;
};

// Small shapes (icons, stars, card corners) drawn once per look and pixel
// ratio into an image shared by every widget that shows them; a paint only
// copies the image. `key` names the look; `draw` paints it antialiased in a
// box of `size` at the origin.
QPixmap cachedPixmap(const QString& key, QSize size, qreal dpr, const std::function<void(QPainter&)>& draw);

// Draws the look `key` in `box` of `p` from its cached image. `draw` paints it
// in a box of box.size() at the origin; strokes may run up to 2 px outside it.
// Painters that scale or rotate draw directly.
void drawCached(QPainter& p, const QString& key, const QRectF& box, const std::function<void(QPainter&, const QRectF&)>& draw);

// The favourite star filling `box` (drawn directly; wrap it in drawCached or
// cachedPixmap to keep it).
void drawStar(QPainter& p, const QRectF& box, bool filled, const QColor& colour);

// How many cached looks have been drawn so far (a paint that only copies
// images adds none).
int cachedLooksDrawn();

} // namespace velmar
