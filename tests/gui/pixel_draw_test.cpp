// Bars and lines written straight into a painter's image: a fill gives exactly the
// pixels QPainter::fillRect gives (any colour, ratio, offset, clip; the painter's own
// path where the image is not premultiplied), and a line is one antialiased stroke
// whatever the number of points along it, the same drawn by rows as by columns,
// inside its clip, with about the ink of the raster engine's own stroke.

#include "widgets/charts/pixel_fill.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <array>
#include <cmath>

using namespace velmar::charts;

namespace {

// A backdrop of varied premultiplied pixels, so that every blend shows.
QImage backdrop(QSize size, QImage::Format format, qreal dpr)
{
    QImage img(size * dpr, format);
    img.setDevicePixelRatio(dpr);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, qPremultiply(qRgba(x * 7 % 256, y * 5 % 256, (x ^ y) % 256, (x * 13 + y * 3) % 256)));
    return img;
}

QImage transparent(QSize size)
{
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

QImage drawLine(QSize size, const QPolygonF& pts, const QRectF& clip, qreal width = 1)
{
    QImage img = transparent(size);
    QPainter p(&img);
    PixelDraw d(p, clip);
    d.line(pts, QColor(0x22, 0xD3, 0xEE, 0xD9), width);
    return img;
}

} // namespace

class PixelDrawTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fillGivesTheEnginesPixels_data()
    {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<qreal>("dpr");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QColor>("color");
        const QRectF bar(20, 10, 1, 50), wide(5, 30, 40, 12);
        const QColor translucent(0x10, 0xB9, 0x81, 0xD9), pale(0xFC, 0xA5, 0xA5, 0x80), opaque(0xFF, 0xBF, 0x24);
        QTest::newRow("thin bar") << QImage::Format_ARGB32_Premultiplied << 1.0 << QPointF() << bar << translucent;
        QTest::newRow("pale, wide") << QImage::Format_ARGB32_Premultiplied << 1.0 << QPointF() << wide << pale;
        QTest::newRow("opaque") << QImage::Format_ARGB32_Premultiplied << 1.0 << QPointF() << wide << opaque;
        QTest::newRow("at 2x") << QImage::Format_ARGB32_Premultiplied << 2.0 << QPointF() << bar << translucent;
        QTest::newRow("offset") << QImage::Format_ARGB32_Premultiplied << 1.0 << QPointF(7, 3) << wide << pale;
        QTest::newRow("half pixels") << QImage::Format_ARGB32_Premultiplied << 1.0 << QPointF()
                                     << QRectF(10.5, 4.5, 3, 7.5) << translucent;
        QTest::newRow("past the clip") << QImage::Format_ARGB32_Premultiplied << 1.0 << QPointF()
                                       << QRectF(-10, 50, 120, 40) << translucent;
        QTest::newRow("not premultiplied") << QImage::Format_ARGB32 << 1.0 << QPointF() << QRectF(-10, 50, 120, 40)
                                           << translucent;
    }
    void fillGivesTheEnginesPixels()
    {
        QFETCH(QImage::Format, format);
        QFETCH(qreal, dpr);
        QFETCH(QPointF, offset);
        QFETCH(QRectF, rect);
        QFETCH(QColor, color);
        const QSize size(80, 70);
        const QRectF clip(2, 3, 70, 60);
        QImage expected = backdrop(size, format, dpr), actual = expected;
        {
            QPainter p(&expected);
            p.translate(offset);
            p.setClipRect(clip);
            p.fillRect(rect, color);
        }
        bool direct = false;
        {
            QPainter p(&actual);
            p.translate(offset);
            PixelDraw d(p, clip);
            d.fill(rect, color);
            direct = d.direct();
        }
        QCOMPARE(direct, format == QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(actual, expected);
    }

    // Sets of bars composed per column give the pixels of filling every bar in turn:
    // overlapping thin bars of four colours (a few minutes to a pixel column), more
    // bars in a column than are composed together, wide bars, at 1x and 2x, with an
    // offset, past the clip, and through the painter on an image it must draw itself.
    void barSetsGiveTheEnginesPixels_data()
    {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<qreal>("dpr");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<int>("barsPerSet");
        QTest::addColumn<qreal>("barWidth");
        const auto premul = QImage::Format_ARGB32_Premultiplied;
        QTest::newRow("thin, overlapping") << premul << 1.0 << QPointF() << 90 << 0.26;
        QTest::newRow("crowded columns") << premul << 1.0 << QPointF() << 400 << 0.26;
        QTest::newRow("wide") << premul << 1.0 << QPointF() << 12 << 7.3;
        QTest::newRow("at 2x, offset") << premul << 2.0 << QPointF(3.5, 2) << 90 << 0.26;
        QTest::newRow("not premultiplied") << QImage::Format_ARGB32 << 1.0 << QPointF() << 90 << 0.26;
    }
    void barSetsGiveTheEnginesPixels()
    {
        QFETCH(QImage::Format, format);
        QFETCH(qreal, dpr);
        QFETCH(QPointF, offset);
        QFETCH(int, barsPerSet);
        QFETCH(qreal, barWidth);
        const QSize size(80, 70);
        const QRectF clip(2, 3, 70, 60);
        const std::array<QColor, 4> colors{QColor(0x10, 0xB9, 0x81, 0xD9), QColor(0xEF, 0x44, 0x44, 0xD9),
                                           QColor(0x6E, 0xE7, 0xB7, 0x80), QColor(0xFF, 0xBF, 0x24)};
        std::array<std::vector<QRectF>, 4> bars;
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < barsPerSet; ++i) {
                // Bars rise from below the clip to heights that differ per set and bar.
                const qreal x = -4 + 84.0 * i / barsPerSet + k * barWidth;
                const qreal top = 5 + (i * 37 + k * 11) % 60 + 0.5 * (i % 2);
                bars[size_t(k)].emplace_back(std::round(x), top, std::max<qreal>(1, std::round(barWidth)), 70 - top);
            }
        }
        QImage expected = backdrop(size, format, dpr), actual = expected;
        {
            QPainter p(&expected);
            p.translate(offset);
            p.setClipRect(clip);
            for (int k = 0; k < 4; ++k)
                for (const QRectF& r : bars[size_t(k)])
                    p.fillRect(r, colors[size_t(k)]);
        }
        Damage damage;
        {
            QPainter p(&actual);
            p.translate(offset);
            std::array<PixelDraw::BarSet, 4> sets;
            for (int k = 0; k < 4; ++k)
                sets[size_t(k)] = {&bars[size_t(k)], colors[size_t(k)]};
            PixelDraw(p, clip, &damage).fillSets(sets);
        }
        QCOMPARE(actual, expected);
        // What changed lies in the damage.
        const QImage before = backdrop(size, format, dpr);
        QRegion damaged;
        for (const QRect& r : damage.rects())
            damaged += r;
        for (int y = 0; y < actual.height(); ++y)
            for (int x = 0; x < actual.width(); ++x)
                if (actual.pixel(x, y) != before.pixel(x, y) && !damaged.contains(QPoint(x, y)))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 changed outside the damage").arg(x).arg(y)));
    }

    // The painter's own clip rectangle holds too.
    void fillKeepsThePaintersClip()
    {
        QImage expected = backdrop(QSize(60, 60), QImage::Format_ARGB32_Premultiplied, 1), actual = expected;
        const QColor c(0xEF, 0x44, 0x44, 0xCC);
        {
            QPainter p(&expected);
            p.setClipRect(QRectF(10, 10, 20, 20));
            p.fillRect(QRectF(0, 0, 60, 60), c);
        }
        {
            QPainter p(&actual);
            p.setClipRect(QRectF(10, 10, 20, 20));
            PixelDraw(p, QRectF(0, 0, 60, 60)).fill(QRectF(0, 0, 60, 60), c);
        }
        QCOMPARE(actual, expected);
    }

    // Points along a straight line change nothing: joins are never blended twice.
    void pointsAlongALineChangeNothing_data()
    {
        QTest::addColumn<QPointF>("from");
        QTest::addColumn<QPointF>("to");
        QTest::addColumn<qreal>("width");
        QTest::newRow("flat") << QPointF(3.2, 20.3) << QPointF(95.7, 31.9) << 1.0;
        QTest::newRow("level") << QPointF(0, 40.5) << QPointF(100, 40.5) << 1.0;
        QTest::newRow("falling, wide") << QPointF(5, 70.2) << QPointF(90.5, 12.4) << 1.5;
    }
    void pointsAlongALineChangeNothing()
    {
        QFETCH(QPointF, from);
        QFETCH(QPointF, to);
        QFETCH(qreal, width);
        QPolygonF many;
        for (int i = 0; i <= 97; ++i)
            many << from + (to - from) * (i / 97.0);
        const QRectF clip(0, 0, 100, 80);
        const QImage two = drawLine(QSize(100, 80), QPolygonF{from, to}, clip, width);
        QCOMPARE(drawLine(QSize(100, 80), many, clip, width), two);
        QVERIFY(two != transparent(QSize(100, 80)));
    }

    // A steep line is drawn by rows: the mirror of the same line drawn by columns.
    void aSteepLineIsTheMirrorOfAFlatOne()
    {
        const QRectF clip(0, 0, 90, 90);
        const QImage flat = drawLine(QSize(90, 90), QPolygonF{QPointF(1.5, 10.3), QPointF(85, 31.7)}, clip, 1.5);
        const QImage steep = drawLine(QSize(90, 90), QPolygonF{QPointF(31.7, 85), QPointF(10.3, 1.5)}, clip, 1.5);
        int drawn = 0;
        for (int y = 0; y < 90; ++y) {
            for (int x = 0; x < 90; ++x) {
                QCOMPARE(steep.pixel(y, x), flat.pixel(x, y));
                drawn += qAlpha(flat.pixel(x, y)) > 0;
            }
        }
        QVERIFY(drawn > 85);
    }

    // A level line on a pixel row's centre fills that row; on a row edge it shares
    // the two rows half and half.
    void coverageOfALevelLine()
    {
        const QColor c(255, 255, 255);
        QImage img = transparent(QSize(40, 20));
        {
            QPainter p(&img);
            PixelDraw d(p, QRectF(0, 0, 40, 20));
            d.line(QPolygonF{QPointF(0, 5.5), QPointF(40, 5.5)}, c);
            d.line(QPolygonF{QPointF(0, 12), QPointF(40, 12)}, c);
        }
        for (int x = 0; x < 40; ++x) {
            QCOMPARE(qAlpha(img.pixel(x, 5)), 255);
            QCOMPARE(qAlpha(img.pixel(x, 4)), 0);
            QCOMPARE(qAlpha(img.pixel(x, 6)), 0);
            QVERIFY(std::abs(qAlpha(img.pixel(x, 11)) - 128) <= 1);
            QVERIFY(std::abs(qAlpha(img.pixel(x, 12)) - 128) <= 1);
            QCOMPARE(qAlpha(img.pixel(x, 13)), 0);
        }
    }

    // A noisy series (the kind the flow charts draw) keeps to its clip and puts about
    // the ink of the engine's own antialiased stroke in about the same places.
    void aNoisySeriesLooksLikeTheEnginesStroke()
    {
        const QSize size(400, 120);
        const QRectF clip(10, 10, 380, 100);
        QPolygonF pts;
        double y = 60;
        for (int i = 0; i < 600; ++i) {
            y += std::sin(i * 1.7) * 9 + std::cos(i * 0.31) * 3;
            y = std::clamp(y, 0.0, 130.0);  // some of it beyond the clip
            pts << QPointF(10 + i * 380.0 / 599, y);
        }
        QImage engine = transparent(size);
        {
            QPainter p(&engine);
            p.setClipRect(clip);
            p.setRenderHint(QPainter::Antialiasing, true);
            QPen pen(QColor(255, 255, 255), 1);
            pen.setCosmetic(true);
            pen.setCapStyle(Qt::FlatCap);
            pen.setJoinStyle(Qt::RoundJoin);
            p.setPen(pen);
            p.drawPolyline(pts);
        }
        const QImage own = drawLine(size, pts, clip);
        double inkOwn = 0, inkEngine = 0, centreGap = 0;
        int columns = 0;
        for (int x = 0; x < size.width(); ++x) {
            double a = 0, b = 0, ya = 0, yb = 0;
            for (int yy = 0; yy < size.height(); ++yy) {
                const int ao = qAlpha(own.pixel(x, yy)), ae = qAlpha(engine.pixel(x, yy));
                if (ao > 0)
                    QVERIFY2(clip.contains(QPointF(x + 0.5, yy + 0.5)), "drawn outside the clip");
                a += ao;
                b += ae;
                ya += ao * yy;
                yb += ae * yy;
            }
            inkOwn += a;
            inkEngine += b;
            if (a > 0 && b > 0) {
                centreGap += std::abs(ya / a - yb / b);
                ++columns;
            }
        }
        QVERIFY(columns > 350);
        QVERIFY2(std::abs(inkOwn - inkEngine) < 0.2 * inkEngine,
                 qPrintable(QStringLiteral("ink %1 against %2").arg(inkOwn).arg(inkEngine)));
        QVERIFY2(centreGap / columns < 1.0, qPrintable(QString::number(centreGap / columns)));
    }
};

QTEST_MAIN(PixelDrawTest)
#include "pixel_draw_test.moc"
