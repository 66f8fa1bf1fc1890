#pragma once

#include "widgets/charts/chart_canvas.h"

#include <QAbstractButton>
#include <QColor>
#include <QRectF>

class QPainter;

namespace velmar {

// Line icons drawn on a 24-unit grid, so they stay sharp at any size.
enum class Icon { Person, Key, Add, Close, Delete, Tune, Chevron, Back, Info, SystemUpdate, Bell };

// Draws `icon` centred in `box`.
void drawIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& colour);

// Card background with a border, painted so that the border width can be
// fractional (the selected credential's 1.5-point frame).
void paintCard(QPainter& p, const QRectF& r, qreal radius, const QColor& fill, const QColor& border, qreal borderWidth);

// The account tab's settings row: card, hairline border, radius 10; leading
// icon, title, optional subtitle, and a chevron only when it can be tapped;
// a checkable tile shows a switch instead.
class SettingsTile : public QAbstractButton {
    Q_OBJECT
public:
    SettingsTile(Icon icon, const QString& title, bool tappable, QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    QString subtitle() const { return m_subtitle; }
    void setTappable(bool tappable);
    bool tappable() const { return m_tappable; }
    // How many times the texts were laid out (for tests).
    int textLayouts() const { return m_textLayouts; }
    // The subtitle as drawn (elided to the tile's width).
    QString shownSubtitle() const { return m_subtitleText.text(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // Lays the title and subtitle out again when they or the width changed.
    void prepareTexts();

    struct TextKey {
        QString title, subtitle;
        int width = -1, height = -1;
        bool checkable = false, tappable = false;
        bool operator==(const TextKey&) const = default;
    };
    Icon m_icon;
    QString m_subtitle;
    bool m_tappable = false;
    TextKey m_textKey;
    charts::ChartText m_titleText, m_subtitleText;
    int m_textLayouts = 0;
};

} // namespace velmar
