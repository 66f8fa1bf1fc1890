// The CJK face built into the client: it must hold every character of the
// client's own texts (else that text maps the large system collection after
// all), and the theme's font must reach it, the emoji face and the system CJK
// face in the right order.

#include "theme/app_theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QGlyphRun>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>

using namespace velmar;

namespace {

bool isCjk(char32_t c)
{
    return c >= 0x2E80 && c <= 0xFFEF;
}

QRawFont bundled(const QString& file)
{
    QFile f(QStringLiteral(":/fonts/") + file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QRawFont(f.readAll(), 14);
}

// The families the glyph runs of `text` are drawn with.
QStringList familiesOf(const QString& text, const QFont& font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList out;
    for (const QGlyphRun& run : layout.glyphRuns())
        out << run.rawFont().familyName();
    out.removeDuplicates();
    return out;
}

} // namespace

class BundledFontTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(theme::loadBundledFonts()); }

    void holdsEveryCharacterOfTheClientsTexts()
    {
        const QString root = qEnvironmentVariable("VELMAR_SOURCE_DIR");
        QVERIFY2(!root.isEmpty(), "VELMAR_SOURCE_DIR names the source tree");
        QSet<char32_t> chars;
        QDirIterator it(root + QStringLiteral("/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            for (char32_t c : QString::fromUtf8(f.readAll()).toUcs4())
                if (isCjk(c))
                    chars.insert(c);
        }
        QVERIFY(chars.size() > 100);
        for (const QString& file : {QStringLiteral("VelmarUICJK-Regular.otf"), QStringLiteral("VelmarUICJK-Bold.otf")}) {
            const QRawFont font = bundled(file);
            QVERIFY2(font.isValid(), qPrintable(file));
            QCOMPARE(font.familyName(), QString::fromLatin1(theme::kBundledCjkFamily));
            QString missing;
            for (char32_t c : chars)
                if (!font.supportsCharacter(c))
                    missing += QString::fromUcs4(&c, 1);
            QVERIFY2(missing.isEmpty(),
                     qPrintable(file + QStringLiteral(" lacks \"") + missing + QStringLiteral("\": run tools/make_cjk_subset.py")));
        }
    }

    void themeFontFallsThroughInOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("weight");
        QTest::addColumn<QString>("family");
        QTest::newRow("latin") << QStringLiteral("BTCUSDT 65432.10") << int(QFont::Normal) << QStringLiteral("Inter");
        QTest::newRow("client text") << QStringLiteral("控制台") << int(QFont::Normal) << QStringLiteral("Velmar UI CJK");
        QTest::newRow("client text, bold") << QStringLiteral("持仓") << int(QFont::Bold) << QStringLiteral("Velmar UI CJK");
        QTest::newRow("emoji") << QStringLiteral("⚡") << int(QFont::Normal) << QStringLiteral("Noto Color Emoji");
        // In both the emoji face and the system CJK face: the emoji face is asked first.
        QTest::newRow("symbol in both") << QStringLiteral("☂") << int(QFont::Normal) << QStringLiteral("Noto Color Emoji");
        QTest::newRow("monospaced Chinese") << QStringLiteral("策略") << -1 << QStringLiteral("Velmar UI CJK");
        // A character only the service might send.
        QTest::newRow("other Chinese") << QStringLiteral("鑫") << int(QFont::Normal) << QStringLiteral("Noto Sans CJK SC");
    }
    void themeFontFallsThroughInOrder()
    {
        QFETCH(QString, text);
        QFETCH(int, weight);
        QFETCH(QString, family);
        const QFont font = weight < 0 ? theme::monoFont(12) : theme::font(14, weight);
        QCOMPARE(familiesOf(text, font), QStringList{family});
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    BundledFontTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "bundled_font_test.moc"
