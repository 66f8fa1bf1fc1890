/*
 * Builds small SVG challenge images for a random code, either as a text element or as hand-drawn
 * stroked paths, over a light background rectangle. Both renderers share the same pieces: header
 * opens the SVG and fills the background, then noiseLines are added, three before the code so they
 * sit under it and two after so they cross over it. All randomness comes from the one global
 * generator, so each call produces a different image.
 */
#include "sandbox/captcha.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QRandomGenerator>

namespace sandbox::captcha {

namespace {

// The viewBox in header equals this size, so one SVG unit is one pixel.
constexpr int kWidth = 116;
constexpr int kHeight = 42;

using Stroke = QList<QPointF>;

// Stroke glyphs on a 10 x 14 grid, y downwards.
const QHash<QChar, QList<Stroke>>& glyphs()
{
    // Built once, on the first call; later calls return the same table. Each glyph is a list of
    // polylines, and the shared ring is the outline used by O, Q and 0.
    static const QHash<QChar, QList<Stroke>> table = [] {
        QHash<QChar, QList<Stroke>> g;
        const Stroke ring{{2, 0}, {8, 0}, {10, 2}, {10, 12}, {8, 14}, {2, 14}, {0, 12}, {0, 2}, {2, 0}};
        g[u'A'] = {{{0, 14}, {5, 0}, {10, 14}}, {{2, 8}, {8, 8}}};
        g[u'B'] = {{{0, 7}, {7, 7}, {9, 5}, {9, 2}, {7, 0}, {0, 0}, {0, 14}, {8, 14}, {10, 12}, {10, 9}, {7, 7}}};
        g[u'C'] = {{{10, 2}, {8, 0}, {2, 0}, {0, 2}, {0, 12}, {2, 14}, {8, 14}, {10, 12}}};
        g[u'D'] = {{{0, 0}, {6, 0}, {10, 4}, {10, 10}, {6, 14}, {0, 14}, {0, 0}}};
        g[u'E'] = {{{10, 0}, {0, 0}, {0, 14}, {10, 14}}, {{0, 7}, {7, 7}}};
        g[u'F'] = {{{10, 0}, {0, 0}, {0, 14}}, {{0, 7}, {7, 7}}};
        g[u'G'] = {{{10, 2}, {8, 0}, {2, 0}, {0, 2}, {0, 12}, {2, 14}, {8, 14}, {10, 12}, {10, 8}, {6, 8}}};
        g[u'H'] = {{{0, 0}, {0, 14}}, {{10, 0}, {10, 14}}, {{0, 7}, {10, 7}}};
        g[u'I'] = {{{2, 0}, {8, 0}}, {{5, 0}, {5, 14}}, {{2, 14}, {8, 14}}};
        g[u'J'] = {{{10, 0}, {10, 11}, {7, 14}, {3, 14}, {0, 11}}};
        g[u'K'] = {{{0, 0}, {0, 14}}, {{10, 0}, {0, 8}}, {{3, 6}, {10, 14}}};
        g[u'L'] = {{{0, 0}, {0, 14}, {10, 14}}};
        g[u'M'] = {{{0, 14}, {0, 0}, {5, 8}, {10, 0}, {10, 14}}};
        g[u'N'] = {{{0, 14}, {0, 0}, {10, 14}, {10, 0}}};
        g[u'O'] = {ring};
        g[u'P'] = {{{0, 14}, {0, 0}, {8, 0}, {10, 2}, {10, 5}, {8, 7}, {0, 7}}};
        g[u'Q'] = {ring, {{6, 10}, {10, 14}}};
        g[u'R'] = {{{0, 14}, {0, 0}, {8, 0}, {10, 2}, {10, 5}, {8, 7}, {0, 7}}, {{5, 7}, {10, 14}}};
        g[u'S'] = {{{10, 2}, {8, 0}, {2, 0}, {0, 2}, {0, 5}, {2, 7}, {8, 7}, {10, 9}, {10, 12}, {8, 14}, {2, 14}, {0, 12}}};
        g[u'T'] = {{{0, 0}, {10, 0}}, {{5, 0}, {5, 14}}};
        g[u'U'] = {{{0, 0}, {0, 11}, {3, 14}, {7, 14}, {10, 11}, {10, 0}}};
        g[u'V'] = {{{0, 0}, {5, 14}, {10, 0}}};
        g[u'W'] = {{{0, 0}, {2, 14}, {5, 6}, {8, 14}, {10, 0}}};
        g[u'X'] = {{{0, 0}, {10, 14}}, {{10, 0}, {0, 14}}};
        g[u'Y'] = {{{0, 0}, {5, 7}, {10, 0}}, {{5, 7}, {5, 14}}};
        g[u'Z'] = {{{0, 0}, {10, 0}, {0, 14}, {10, 14}}};
        g[u'0'] = {ring, {{2, 12}, {8, 2}}};
        g[u'1'] = {{{2, 3}, {5, 0}, {5, 14}}, {{2, 14}, {8, 14}}};
        g[u'2'] = {{{0, 3}, {3, 0}, {7, 0}, {10, 3}, {10, 5}, {0, 14}, {10, 14}}};
        g[u'3'] = {{{0, 0}, {10, 0}, {5, 6}, {8, 6}, {10, 8}, {10, 12}, {8, 14}, {2, 14}, {0, 12}}};
        g[u'4'] = {{{7, 14}, {7, 0}, {0, 10}, {10, 10}}};
        g[u'5'] = {{{10, 0}, {0, 0}, {0, 6}, {7, 6}, {10, 9}, {10, 12}, {8, 14}, {0, 14}}};
        g[u'6'] = {{{9, 0}, {4, 0}, {0, 5}, {0, 12}, {2, 14}, {8, 14}, {10, 12}, {10, 9}, {8, 7}, {0, 7}}};
        g[u'7'] = {{{0, 0}, {10, 0}, {3, 14}}};
        g[u'8'] = {{{2, 0}, {8, 0}, {10, 2}, {10, 5}, {8, 7}, {2, 7}, {0, 5}, {0, 2}, {2, 0}},
                   {{2, 7}, {0, 9}, {0, 12}, {2, 14}, {8, 14}, {10, 12}, {10, 9}, {8, 7}}};
        g[u'9'] = {{{10, 7}, {2, 7}, {0, 5}, {0, 2}, {2, 0}, {8, 0}, {10, 2}, {10, 9}, {6, 14}, {1, 14}}};
        return g;
    }();
    return table;
}

// A box with a cross for characters without a glyph (only reachable with a fixed code).
const QList<Stroke> kUnknownGlyph{{{0, 0}, {10, 0}, {10, 14}, {0, 14}, {0, 0}}, {{0, 0}, {10, 14}}};

// Jitter, colours, noise and code characters all draw from this shared generator.
QRandomGenerator& rng()
{
    return *QRandomGenerator::global();
}

// Returns a value in [lo, hi), because generateDouble returns values in [0, 1).
double uniform(double lo, double hi)
{
    return lo + rng().generateDouble() * (hi - lo);
}

QString colour()
{
    static const char* const palette[] = {"#1f3a93", "#8e1b1b", "#1b5e20", "#4a148c", "#333333", "#0d47a1"};
    // Each call picks one of the six palette entries with equal chance.
    return QString::fromLatin1(palette[rng().bounded(int(std::size(palette)))]);
}

QString noiseLines(int count)
{
    QString out;
    // Each line starts in the left half (x1 in 0..57) and ends in the right half (x2 in 58..115),
    // so every noise line crosses the middle, where the code is drawn.
    for (int i = 0; i < count; ++i) {
        out += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\" stroke=\"%5\" stroke-width=\"1\" opacity=\"0.6\"/>")
                   .arg(rng().bounded(kWidth / 2))
                   .arg(rng().bounded(kHeight))
                   .arg(kWidth / 2 + rng().bounded(kWidth / 2))
                   .arg(rng().bounded(kHeight))
                   .arg(colour());
    }
    return out;
}

QString header()
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\">"
                          "<rect width=\"100%\" height=\"100%\" fill=\"#f4f4f4\"/>")
        .arg(kWidth)
        .arg(kHeight);
}

} // namespace

// The 25-character alphabet contains only characters that have an entry in glyphs(), so a code
// from here never falls back to the unknown glyph. A length of zero or less gives an empty string.
QString randomCode(int length)
{
    static const QString alphabet = QStringLiteral("ACDEFHJKLMNPRTUVWXY345679");
    QString code;
    for (int i = 0; i < length; ++i)
        code += alphabet.at(rng().bounded(int(alphabet.size())));
    return code;
}

QString textSvg(const QString& code)
{
    QString spaced;
    for (qsizetype i = 0; i < code.size(); ++i) {
        if (i > 0) {
            // Each gap is left empty, made a space, or made a newline plus two spaces, with one
            // chance in three each.
            switch (rng().bounded(3)) {
            case 0: break;
            case 1: spaced += QLatin1Char(' '); break;
            default: spaced += QStringLiteral("\n  "); break;
            }
        }
        spaced += code.at(i);
    }
    // The text is anchored at x = 58, half of kWidth, and centred there. Escaping keeps characters
    // such as < or & in a fixed code from breaking the markup.
    return header() + noiseLines(3)
        + QStringLiteral("<text x=\"58\" y=\"29\" text-anchor=\"middle\" font-family=\"monospace\" "
                         "font-size=\"22\" font-weight=\"bold\" letter-spacing=\"3\" fill=\"%1\">%2</text>")
              .arg(colour(), spaced.toHtmlEscaped())
        + noiseLines(2) + QStringLiteral("</svg>");
}

QString pathSvg(const QString& code)
{
    QString body = noiseLines(3);
    // Clamping to 1 keeps cell finite when the code is empty; the loop then draws no glyph.
    const int n = qMax<int>(1, int(code.size()));
    const double cell = (kWidth - 16.0) / n;
    // Worked example for a 4-character code: cell = 100 / 4 = 25 and scale = min(1.75, 1.9) =
    // 1.75. The first glyph's x is then 8 + (25 - 17.5) / 2 = 11.75, plus up to 2 either way, and
    // y is (42 - 24.5) / 2 = 8.75, plus up to 3 either way.
    const double scale = qMin(cell * 0.7 / 10.0, 1.9);
    for (int i = 0; i < code.size(); ++i) {
        const QChar c = code.at(i).toUpper();
        // toUpper lets lower-case input use the same glyphs.
        const QList<Stroke>& strokes = glyphs().contains(c) ? glyphs()[c] : kUnknownGlyph;
        QString d;
        for (const Stroke& s : strokes) {
            for (qsizetype p = 0; p < s.size(); ++p) {
                // The first point of each stroke starts a new subpath (M) and later points extend
                // it (L), so separate strokes are not joined.
                d += QStringLiteral("%1%2 %3 ").arg(p == 0 ? QLatin1Char('M') : QLatin1Char('L')).arg(s[p].x()).arg(s[p].y());
            }
        }
        const double x = 8.0 + i * cell + (cell - 10.0 * scale) / 2.0 + uniform(-2, 2);
        const double y = (kHeight - 14.0 * scale) / 2.0 + uniform(-3, 3);
        // QString::arg fills %1 to %9 in call order, so the rotation centre is (5·scale, 7·scale),
        // the middle of the scaled 10 × 14 glyph. Dividing the stroke width by scale keeps the
        // drawn line about 1.6 px wide after the scale transform.
        body += QStringLiteral("<path d=\"%1\" transform=\"translate(%2 %3) rotate(%4 %8 %9) scale(%5)\" "
                               "fill=\"none\" stroke=\"%6\" stroke-width=\"%7\" stroke-linecap=\"round\" "
                               "stroke-linejoin=\"round\"/>")
                    .arg(d.trimmed())
                    .arg(x, 0, 'f', 1)
                    .arg(y, 0, 'f', 1)
                    .arg(uniform(-14, 14), 0, 'f', 1)
                    .arg(scale, 0, 'f', 2)
                    .arg(colour())
                    .arg(1.6 / scale, 0, 'f', 2)
                    .arg(5.0 * scale, 0, 'f', 1)
                    .arg(7.0 * scale, 0, 'f', 1);
    }
    body += noiseLines(2);
    return header() + body + QStringLiteral("</svg>");
}

} // namespace sandbox::captcha
