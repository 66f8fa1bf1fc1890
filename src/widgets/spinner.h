/*
 * Declares a fixed-size circular spinner. Its timer is started on show and stopped on hide, and
 * its colour starts as the theme accent.
 */
#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

namespace velmar {

// An indeterminate circular progress indicator.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int diameter = 36, qreal strokeWidth = 4, QWidget* parent = nullptr);
    void setColor(const QColor& c);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QTimer* m_timer;
    qreal m_stroke;
    // Start of the arc in degrees, stepped by 6.
    int m_angle = 0;
    QColor m_color;
};

} // namespace velmar
