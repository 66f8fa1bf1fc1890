#pragma once

#include <QPainter>
#include <QPixmap>
#include <QWidget>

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

} // namespace velmar
