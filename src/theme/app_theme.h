#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace velmar::theme {

// The palette. Page code uses these names, never raw colour literals.
inline constexpr QRgb kBackground = 0xFF0D1117;
inline constexpr QRgb kBar = 0xFF161B22;
inline constexpr QRgb kCard = 0xFF1A2233;
inline constexpr QRgb kInputFill = 0xFF1C2333;
inline constexpr QRgb kHairline = 0x0FFFFFFF;
inline constexpr QRgb kAccent = 0xFF58A6FF;
inline constexpr QRgb kText = 0xFFE6EDF3;
inline constexpr QRgb kSecondaryText = 0xFF8B949E;
inline constexpr QRgb kHint = 0xFF484F58;
inline constexpr QRgb kProfit = 0xFF3FB950;
inline constexpr QRgb kLoss = 0xFFF85149;
inline constexpr QRgb kSuccessMessage = 0xFF228B62;
inline constexpr QRgb kAmber = 0xFFF59E0B;
inline constexpr QRgb kViolet = 0xFF8B5CF6;
inline constexpr QRgb kOchre = 0xFFD29922;
inline constexpr QRgb kCyan = 0xFF22D3EE;
inline constexpr QRgb kYellow = 0xFFFBBF24;
inline constexpr QRgb kChartBackdrop = 0xFF0F0F19;
// The toolkit's default transient message look, used by the plain messages.
inline constexpr QRgb kPlainMessage = 0xFF323232;
inline constexpr QRgb kPlainMessageText = 0xFFF5F5F5;
inline constexpr QRgb kWhite = 0xFFFFFFFF;
inline constexpr QRgb kBlack = 0xFF000000;

// ARGB value -> QColor (alpha kept).
inline QColor color(QRgb argb) { return QColor::fromRgba(argb); }
// The same colour at another opacity (0..1).
inline QColor withOpacity(QRgb argb, double opacity)
{
    QColor c = QColor::fromRgba(argb);
    c.setAlphaF(opacity);
    return c;
}
// "#AARRGGBB"-free style-sheet form: rgba(r,g,b,a).
QString css(QRgb argb);
QString css(const QColor& c);

// The CJK face built into the client (the characters of its own texts).
inline constexpr char kBundledCjkFamily[] = "Velmar UI CJK";
// Registers the bundled faces with the font database (once; applyDark does
// it); false if one could not be registered.
bool loadBundledFonts();

// Inter with a CJK fallback, at a point size and weight (QFont::Medium, DemiBold, Bold).
QFont font(qreal pointSize, int weight = QFont::Normal);
// The monospaced face used for key values.
QFont monoFont(qreal pointSize, int weight = QFont::Normal);

// Applies the dark theme (palette, fonts, one style sheet) to the application.
void applyDark(QApplication& app);

// True only on OpenHarmony; never on the desktop platforms we build for.
bool isOhos();

} // namespace velmar::theme
