#include "theme/app_theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QResource>
#include <QStyleFactory>

// Resources of a static library must be registered explicitly.
static void initVelmarResources()
{
    Q_INIT_RESOURCE(assets);
}

namespace velmar::theme {

QString css(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QString css(QRgb argb)
{
    return css(QColor::fromRgba(argb));
}

// After the Latin face: the bundled CJK face, which holds only the characters
// of the client's own texts (a few hundred KB instead of mapping much of a 20 MB
// collection); then the emoji faces, before the system CJK faces, so that a
// symbol missing from the first ones does not load every CJK face on its way;
// then the full system CJK face for other Chinese text from the service.
static QStringList fallbackFamilies()
{
    return {QString::fromLatin1(kBundledCjkFamily), QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
            QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK")};
}

QFont font(qreal pointSize, int weight)
{
    QFont f;
    // Inter for Latin text, then the fallbacks above: no Chinese glyph or
    // symbol of a label ("🎯 Armed") falls to a face that draws a missing-glyph box.
    f.setFamilies(QStringList{QStringLiteral("Inter")} + fallbackFamilies());
    // Sizes are given in device-independent points of the design: pixels here.
    f.setPixelSize(qMax(1, qRound(pointSize)));
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QFont monoFont(qreal pointSize, int weight)
{
    QFont f;
    // Chinese in a monospaced field (a position's source) takes the same CJK
    // faces as the rest, not whatever the system picks for Han text.
    f.setFamilies(QStringList{QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"), QStringLiteral("monospace")}
                  + fallbackFamilies());
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(qMax(1, qRound(pointSize)));
    if (weight != QFont::Normal)
        f.setWeight(QFont::Weight(weight));
    return f;
}

bool isOhos()
{
    return false;
}

static QString styleSheet()
{
    const QString bg = css(kBackground), bar = css(kBar), card = css(kCard), input = css(kInputFill),
                  hair = css(kHairline), accent = css(kAccent), text = css(kText), sec = css(kSecondaryText),
                  hint = css(kHint);
    return QStringLiteral(R"(
QWidget { color: %7; }
QMainWindow, QDialog, QScrollArea, QScrollArea > QWidget > QWidget#qt_scrollarea_viewport { background: %1; }
QScrollArea { border: none; }
QLineEdit, QComboBox {
  background: %4; border: 1px solid %5; border-radius: 8px; padding: 10px 12px;
  color: %7; font-size: 14px; selection-background-color: %6;
}
QLineEdit:focus, QComboBox:focus { border: 1px solid %6; }
QComboBox QAbstractItemView { background: %3; color: %7; selection-background-color: %6; border: 1px solid %5; }
QComboBox::drop-down { border: none; width: 24px; }
QComboBox::down-arrow { image: url(:/chevron_down.svg); width: 12px; height: 12px; }
QPushButton {
  background: %6; color: white; border: none; border-radius: 8px; min-height: 48px;
  font-size: 14px; font-weight: 600; padding: 0 16px;
}
QPushButton:disabled { background: rgba(88,166,255,96); color: rgba(255,255,255,160); }
QPushButton[flat="true"] { background: transparent; color: %6; min-height: 0; }
QDialog QPushButton { min-height: 36px; background: transparent; color: %6; }
QDialog { background: %3; }
QToolTip { background: %3; color: %7; border: 1px solid %5; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: rgba(255,255,255,40); border-radius: 4px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QProgressBar { background: %4; border: none; border-radius: 3px; height: 6px; text-align: center; }
QProgressBar::chunk { background: %6; border-radius: 3px; }
QLabel#hint { color: %9; }
QLabel#secondary, QLabel#dashboardSubtitle { color: %8; }
QWidget#topBar { background: %2; }
velmar--DashboardPage { background: %1; }
QMenu#credentialMenu { background: %3; color: %7; border: 1px solid %5; padding: 4px 0; }
QMenu#credentialMenu::item { padding: 6px 16px; background: transparent; }
QMenu#credentialMenu::item:selected { background: %10; }
)")
        .arg(bg, bar, card, input, hair, accent, text, sec, hint)
        .arg(css(withOpacity(kAccent, 0.25)));
}

bool loadBundledFonts()
{
    static const bool loaded = [] {
        initVelmarResources();
        bool ok = true;
        for (const char* file : {":/fonts/VelmarUICJK-Regular.otf", ":/fonts/VelmarUICJK-Bold.otf"}) {
            // The faces are stored uncompressed in the binary: hand Qt that data
            // itself instead of a heap copy of it.
            const QResource resource(QString::fromLatin1(file));
            const int id = resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression
                               ? QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
                                     reinterpret_cast<const char*>(resource.data()), qsizetype(resource.size())))
                               : QFontDatabase::addApplicationFont(QString::fromLatin1(file));
            ok = id >= 0 && ok;
        }
        return ok;
    }();
    return loaded;
}

void applyDark(QApplication& app)
{
    initVelmarResources();
    loadBundledFonts();
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    p.setColor(QPalette::Window, color(kBackground));
    p.setColor(QPalette::WindowText, color(kText));
    p.setColor(QPalette::Base, color(kInputFill));
    p.setColor(QPalette::AlternateBase, color(kCard));
    p.setColor(QPalette::Text, color(kText));
    p.setColor(QPalette::Button, color(kCard));
    p.setColor(QPalette::ButtonText, color(kText));
    p.setColor(QPalette::Highlight, color(kAccent));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::ToolTipBase, color(kCard));
    p.setColor(QPalette::ToolTipText, color(kText));
    p.setColor(QPalette::PlaceholderText, color(kHint));
    p.setColor(QPalette::Link, color(kAccent));
    p.setColor(QPalette::Mid, color(kHairline));
    p.setColor(QPalette::Disabled, QPalette::Text, color(kHint));
    p.setColor(QPalette::Disabled, QPalette::WindowText, color(kHint));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, color(kHint));
    app.setPalette(p);
    app.setFont(font(14));
    app.setStyleSheet(styleSheet());
}

} // namespace velmar::theme
