// The chart painters rendered into images (empty, one, two and a full day of bars,
// at device pixel ratio 1 and 2): the right thing drawn in the right colour and
// nothing outside the plot box; and the symbol chart column built from sandbox
// records: card order, spot-flow section, one repaint per frame, redraw on resize.

#include "sandbox/market.h"
#include "widgets/charts/chart_painters.h"
#include "widgets/charts/symbol_charts_view.h"

#include <QApplication>
#include <QDateTime>
#include <QMouseEvent>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>

using namespace velmar;
using namespace velmar::charts;

namespace {

// Deterministic rows: price and OI waves, funding with gaps, liquidation bursts on
// both sides, DI of both signs.
QJsonArray demoBars(int n, qint64 stepMs = 300'000)
{
    QJsonArray rows;
    const qint64 t0 = 1'717'000'000'000;
    for (int i = 0; i < n; ++i) {
        const double wave = std::sin(i / 7.0);
        rows.append(QJsonObject{
            {"ts", double(t0 + i * stepMs)},
            {"close", 100 + 5 * wave + i * 0.01},
            {"oiQty", 1e6 + 2e4 * wave + (i % 5) * 900},
            {"cvdCum", 500 * std::cos(i / 11.0)},
            {"fundingRate", i % 3 == 0 ? 0.0 : 0.0001 + 0.00003 * wave},
            {"liqShortVal", i % 17 == 3 ? 900.0 : 0.0},
            {"liqLongVal", i % 13 == 5 ? 700.0 : 0.0},
            {"di1h", 8 * std::sin(i / 5.0)},
        });
    }
    return rows;
}

BarSeries series(const QJsonArray& rows)
{
    return BarSeries::fromJson(rows);
}

QImage render(ChartPainter& painter, QSize size, qreal dpr = 1)
{
    QImage img(size * dpr, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    painter.layout(QSizeF(size));
    QPainter p(&img);
    painter.paint(p);
    return img;
}

QColor at(const QImage& img, QPointF logical)
{
    const qreal dpr = img.devicePixelRatio();
    return img.pixelColor(int(logical.x() * dpr), int(logical.y() * dpr));
}

bool near(const QColor& c, quint32 argbValue, int tolerance = 40)
{
    const QColor want = QColor::fromRgba(argbValue);
    return c.alpha() > 0 && std::abs(c.red() - want.red()) <= tolerance
        && std::abs(c.green() - want.green()) <= tolerance && std::abs(c.blue() - want.blue()) <= tolerance;
}

bool transparentIn(const QImage& img, QRectF logical)
{
    const qreal dpr = img.devicePixelRatio();
    const QRect r = QRect(int(logical.left() * dpr), int(logical.top() * dpr), int(logical.width() * dpr),
                          int(logical.height() * dpr))
                        .intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (qAlpha(img.pixel(x, y)) != 0)
                return false;
    return true;
}

bool anyIn(const QImage& img, QRectF logical, const std::function<bool(const QColor&)>& pred)
{
    const qreal dpr = img.devicePixelRatio();
    const QRect r = QRect(int(logical.left() * dpr), int(logical.top() * dpr), int(logical.width() * dpr),
                          int(logical.height() * dpr))
                        .intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (pred(img.pixelColor(x, y)))
                return true;
    return false;
}

std::unique_ptr<ChartPainter> makePainter(const QString& kind, const QJsonArray& rows)
{
    const BarSeries bars = series(rows);
    if (kind == u"scatter") {
        auto p = std::make_unique<ScatterPainter>();
        p->setModel(ScatterModel::oiVsPrice(bars));
        return p;
    }
    if (kind == u"oi") {
        auto p = std::make_unique<OIBarPainter>();
        p->setModel(OIBarModel::build(bars, 0.0001));
        return p;
    }
    if (kind == u"liq") {
        auto p = std::make_unique<LiqBarPainter>();
        p->setModel(LiqBarModel::build(bars));
        return p;
    }
    if (kind == u"di") {
        auto p = std::make_unique<DIBarPainter>();
        p->setModel(DIBarModel::build(bars));
        return p;
    }
    auto p = std::make_unique<TimeSeriesPainter>();
    p->setModel(TimeSeriesModel::priceAndCvd(bars, kind == u"compact"));
    return p;
}

QJsonObject sandboxDetail(const QString& symbol)
{
    // Frozen market (speed 0); left alive to the end so no timer outlives the application.
    static auto* market = new sandbox::Market(42, 0, QDateTime::currentMSecsSinceEpoch());
    return market->detail(symbol, false);
}

} // namespace

class SymbolChartsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void paintersStayInsideTheirBox_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("n");
        QTest::addColumn<qreal>("dpr");
        for (const char* kind : {"scatter", "oi", "liq", "di", "series", "compact"})
            for (int n : {0, 1, 2, 288})
                for (qreal dpr : {1.0, 2.0})
                    QTest::addRow("%s n=%d dpr=%g", kind, n, dpr) << QString::fromLatin1(kind) << n << dpr;
    }
    void paintersStayInsideTheirBox()
    {
        QFETCH(QString, kind);
        QFETCH(int, n);
        QFETCH(qreal, dpr);
        QJsonArray rows = demoBars(n);
        if (n > 2) {
            // A spike and garbage: the scales take the spike, the garbage is dropped.
            QJsonObject spike = rows[n / 2].toObject();
            spike["close"] = 400.0;
            spike["oiQty"] = 5e6;
            spike["di1h"] = -90.0;
            rows[n / 2] = spike;
            QJsonObject junk = rows[n / 3].toObject();
            junk["close"] = 1e300;
            junk["cvdCum"] = "NaN";
            rows[n / 3] = junk;
        }
        auto painter = makePainter(kind, rows);
        const QSize size(600, kind == u"di" ? 140 : 240);
        const QImage img = render(*painter, size, dpr);
        const PlotBox b = painter->box();
        // Between the plot's bottom edge and the labels under it, and above the plot
        // left of any legend or caption: nothing.
        QVERIFY(transparentIn(img, QRectF(b.left, b.plotBottom() + 2, b.plotW(), 3)));
        QVERIFY(transparentIn(img, QRectF(b.left, 0, 100, b.top - 6)));
        const bool drawsData = (kind == u"scatter" || kind == u"oi") ? n >= 2 : n >= 1;
        if (drawsData)
            QVERIFY(!transparentIn(img, b.rect()));
        else if (kind == u"di")
            QVERIFY(transparentIn(img, QRectF(QPointF(0, 0), QSizeF(size))));  // the strip stays blank
        else  // only the centred "too little data" text
            QVERIFY(transparentIn(img, QRectF(0, 0, size.width(), size.height() / 2 - 2)));
    }

    void tooLittleDataTexts()
    {
        const QJsonArray one = demoBars(1);
        ScatterPainter scatter;
        scatter.setModel(ScatterModel::oiVsPrice(series(one)));
        OIBarPainter oi;
        oi.setModel(OIBarModel::build(series(one), 0));
        TimeSeriesPainter empty;
        empty.setModel(TimeSeriesModel::priceAndCvd(series({}), false));
        QCOMPARE(scatter.model().emptyText, QStringLiteral("数据不足"));
        QVERIFY(scatter.model().tooFew && oi.model().tooFew);
        QCOMPARE(empty.model().emptyText, QStringLiteral("暂无数据"));
        for (ChartPainter* p : std::initializer_list<ChartPainter*>{&scatter, &oi, &empty}) {
            const QImage img = render(*p, QSize(600, 240));
            // Grey text just below the middle, nothing else.
            QVERIFY(anyIn(img, QRectF(250, 120, 100, 16), [](const QColor& c) { return near(c, colors::kNoData, 60); }));
            QVERIFY(transparentIn(img, QRectF(0, 0, 600, 118)));
        }
        // One bar: no visible line, but its time label.
        TimeSeriesPainter single;
        single.setModel(TimeSeriesModel::priceAndCvd(series(one), false));
        const QImage img = render(single, QSize(600, 240));
        const PlotBox b = single.box();
        QVERIFY(!anyIn(img, b.rect(), [](const QColor& c) { return near(c, colors::kPrice, 30); }));
        QVERIFY(!transparentIn(img, QRectF(b.left - 20, b.plotBottom() + 6, 40, 14)));
    }

    void oiBarsTakeTheColourOfTheirSign_data()
    {
        QTest::addColumn<qreal>("dpr");
        QTest::newRow("dpr 1") << 1.0;
        QTest::newRow("dpr 2") << 2.0;
    }
    void oiBarsTakeTheColourOfTheirSign()
    {
        QFETCH(qreal, dpr);
        QJsonArray rows;
        for (int i = 0; i < 4; ++i)
            rows.append(QJsonObject{{"ts", i * 60000}, {"oiQty", i % 2 ? 1100 : 1000}, {"fundingRate", 0.0001}});
        OIBarPainter painter;
        painter.setModel(OIBarModel::build(series(rows), 0.0001));
        const QImage img = render(painter, QSize(600, 240), dpr);
        const PlotBox b = painter.box();
        const Range& r = painter.model().changeRange;
        const qreal zero = b.yAt(0, r);
        // Change 0 is +10 % (up, green), change 1 is -9.1 % (down, red).
        const QColor up = at(img, QPointF(b.xAt(0, 3) + 4, (zero + b.yAt(10, r)) / 2));
        const QColor down = at(img, QPointF(b.xAt(1, 3), (zero + b.yAt(-9, r)) / 2));
        QVERIFY2(near(up, colors::kUp), qPrintable(up.name(QColor::HexArgb)));
        QVERIFY2(near(down, colors::kDown), qPrintable(down.name(QColor::HexArgb)));
    }

    void liquidationsUpAndDown()
    {
        QJsonArray rows;
        for (int i = 0; i < 4; ++i)
            rows.append(QJsonObject{{"ts", i * 60000}, {"oiQty", 1000}, {"liqShortVal", i == 1 ? 5 : 0},
                                    {"liqLongVal", i == 2 ? 5 : 0}});
        LiqBarPainter painter;
        painter.setModel(LiqBarModel::build(series(rows)));
        const QImage img = render(painter, QSize(600, 240));
        const PlotBox b = painter.box();
        const Range& r = painter.model().range;
        const qreal zero = b.yAt(0, r);
        QVERIFY(near(at(img, QPointF(b.xAt(1, 4), zero - 20)), colors::kUp));
        QVERIFY(near(at(img, QPointF(b.xAt(2, 4), zero + 20)), colors::kDown));
        // Nothing on the other side of the zero line.
        QVERIFY(transparentIn(img, QRectF(b.xAt(1, 4) - 2, zero + 3, 4, 20)));
        QVERIFY(transparentIn(img, QRectF(b.xAt(2, 4) - 2, zero - 23, 4, 20)));
    }

    void diBarsColouredByValue()
    {
        const double values[] = {5, 1, -1, -5};
        const quint32 expected[] = {colors::kDiStrongUp, colors::kUp, colors::kDown, colors::kDiStrongDown};
        QJsonArray rows;
        for (double v : values)
            rows.append(QJsonObject{{"ts", rows.size() * 60000}, {"close", 10}, {"di1h", v}});
        DIBarPainter painter;
        painter.setModel(DIBarModel::build(series(rows)));
        const QImage img = render(painter, QSize(600, 140));
        const PlotBox b = painter.box();
        const Range& r = painter.model().range;
        for (int i = 0; i < 4; ++i) {
            // The last bar is centred on the plot's right edge: look at its inner half.
            const qreal x = b.xAt(i, 4) + (i == 3 ? -3 : 3);
            const QColor c = at(img, QPointF(x, (b.yAt(0, r) + b.yAt(values[i], r)) / 2));
            QVERIFY2(near(c, expected[i], 25), qPrintable(QStringLiteral("bar %1: %2").arg(i).arg(c.name())));
        }
    }

    void regressionLineReachesBothEnds()
    {
        // Pairs around y = 1000 + 50 x: the fitted line runs between the points.
        QJsonArray rows;
        for (int i = 0; i < 20; ++i) {
            const double x = 10 + i / 2;
            rows.append(QJsonObject{{"ts", i * 60000}, {"close", x}, {"oiQty", 1000 + 50 * x + (i % 2 ? 120 : -120)}});
        }
        ScatterPainter painter;
        painter.setModel(ScatterModel::oiVsPrice(series(rows)));
        const ScatterModel& m = painter.model();
        QVERIFY(std::fabs(m.reg.slope - 50) < 1e-9);
        const QImage img = render(painter, QSize(600, 240));
        const PlotBox b = painter.box();
        auto lineAt = [&](double x) {
            return QPointF(b.xOf(x, m.xRange), b.yAt(m.reg.slope * x + m.reg.intercept, m.yRange));
        };
        const auto cyan = [](const QColor& c) { return near(c, colors::kRegression, 60); };
        const QPointF start = lineAt(m.minX + 0.1), end = lineAt(m.maxX - 0.1);
        QVERIFY(anyIn(img, QRectF(start - QPointF(1, 2), QSizeF(3, 5)), cyan));
        QVERIFY(anyIn(img, QRectF(end - QPointF(1, 2), QSizeF(3, 5)), cyan));
        QVERIFY(m.caption.startsWith(QStringLiteral("斜率: 50/1 R²: ")));
    }

    void priceLineIsDrawn()
    {
        TimeSeriesPainter painter;
        painter.setModel(TimeSeriesModel::priceAndCvd(series(demoBars(288)), false));
        const QImage img = render(painter, QSize(800, 240));
        const PlotBox b = painter.box();
        const auto amber = [](const QColor& c) { return near(c, colors::kPrice, 40); };
        const auto violet = [](const QColor& c) { return near(c, colors::kCvd, 40); };
        QVERIFY(anyIn(img, QRectF(b.xAt(144, 288) - 1, b.top, 3, b.plotH()), amber));
        QVERIFY(anyIn(img, QRectF(b.xAt(144, 288) - 1, b.top, 3, b.plotH()), violet));
    }

    void columnOrderAndSpotSection_data()
    {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QStringList>("tail");
        const QStringList none;
        QTest::newRow("spot") << "BTCUSDT"
                              << QStringList{"|banner|", "现货 CVD & Price — 24小时 (5m)", "现货 CVD & Price — 1小时 (1m)"};
        QTest::newRow("alpha") << "GOATUSDT"
                               << QStringList{"|banner|", "Alpha CVD & Price — 24小时 (5m)", "Alpha CVD & Price — 1小时 (1m)"};
        QTest::newRow("no market") << "MYROUSDT" << QStringList{"|banner|"};
        QTest::newRow("unknown symbol") << "NOPEUSDT" << none;
    }
    void columnOrderAndSpotSection()
    {
        QFETCH(QString, symbol);
        QFETCH(QStringList, tail);
        SymbolChartsView view;
        view.setDetail(sandboxDetail(symbol));
        const QStringList head{"OI vs Price — 24小时 (5m)", "OI vs Price — 1小时 (1m)", "OI 变化 — 24小时 (5m)",
                               "OI 变化 — 1小时 (1m)", "爆仓 — 24小时 (5m)", "爆仓 — 1小时 (1m)",
                               "CVD & Price & DI — 24小时 (5m)", "CVD & Price — 1小时 (1m)"};
        QCOMPARE(view.sectionOrder(), head + tail);
        // Cards stacked with their gaps, the 24-hour series with its strip.
        view.resize(700, view.sizeHint().height());
        QCOMPARE(view.cardRect(0), QRectF(0, 0, 700, 240));
        QCOMPARE(view.cardRect(6).height(), 240.0 + 1 + 140);
        QCOMPARE(view.cardRect(7).top(), view.cardRect(6).bottom() + 10);
        if (!tail.isEmpty())
            QCOMPARE(view.cardRect(8).top(), view.cardRect(7).bottom() + 10 + 4);
        const QRectF last = view.cardRect(7 + int(tail.size()));
        const qreal bannerMargin = tail.size() == 1 ? 4 : 0;
        QCOMPARE(view.height(), int(last.bottom() + bannerMargin + 20));
        if (tail.size() == 3)
            QCOMPARE(view.cardRect(9).top(), view.cardRect(8).bottom() + 4);
    }

    void sandboxRecordFillsEveryChart()
    {
        SymbolChartsView view;
        for (const QString& symbol : {QStringLiteral("BTCUSDT"), QStringLiteral("1000PEPEUSDT")}) {
            view.setDetail(sandboxDetail(symbol));
            const SymbolChartsModel& m = view.model();
            const QList<QPair<const char*, int>> points{
                {"scatter5m", m.scatter5m.n}, {"scatter1m", m.scatter1m.n}, {"oi5m", m.oi5m.m},
                {"oi1m", m.oi1m.m},           {"liq5m", m.liq5m.n},         {"liq1m", m.liq1m.n},
                {"series5m", m.series5m.n},   {"series1m", m.series1m.n},   {"di5m", m.di5m.n},
                {"spot5m", m.spot5m.n},       {"spot1m", m.spot1m.n},
            };
            for (const auto& [chart, n] : points)
                QVERIFY2(n > 0, qPrintable(symbol + QLatin1Char(' ') + QLatin1String(chart)));
            QVERIFY(!m.scatter5m.tooFew && !m.scatter1m.tooFew && !m.oi5m.tooFew && !m.oi1m.tooFew);
            QCOMPARE(m.spot.kind, SpotFlowSection::Kind::BannerAndCharts);
        }
        view.setDetail(sandboxDetail(QStringLiteral("BTCUSDT")));
        QCOMPARE(view.model().spot.tag, QStringLiteral("Spot"));
        view.setDetail(sandboxDetail(QStringLiteral("1000PEPEUSDT")));
        QCOMPARE(view.model().spot.scaleText, QStringLiteral("×1000"));
    }

    void severalPushesInAFrameGiveOneRepaint()
    {
        SymbolChartsView view;
        view.resize(600, view.sizeHint().height());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(view.paintCount() > 0);
        QTest::qWait(50);
        const int before = view.paintCount();
        const QJsonObject record = sandboxDetail(QStringLiteral("ETHUSDT"));
        for (int i = 0; i < 5; ++i)
            view.setDetail(record);
        QTRY_COMPARE(view.paintCount(), before + 1);
        QTest::qWait(100);
        QCOMPARE(view.paintCount(), before + 1);
    }

    // Hovering a chart marks the nearest bar there and the same moment on every chart
    // of the same bar length, and only draws: no layout, the other cards untouched.
    void crosshairLinksChartsOfTheSameBarLength()
    {
        const QJsonObject record = sandboxDetail(QStringLiteral("BTCUSDT"));
        SymbolChartsView view;
        view.setDetail(record);
        view.resize(800, view.sizeHint().height());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.sectionOrder().size(), 11);
        const QImage plain = view.grab().toImage();
        const int layouts = view.layoutCount();
        const int renders = view.layerRenders();

        const auto move = [&view](QPointF pos) {
            QMouseEvent ev(QEvent::MouseMove, pos, view.mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(&view, &ev);
        };
        // Sections by bar length (8 is the banner).
        const QList<int> fiveMinute{0, 2, 4, 6, 9}, oneMinute{1, 3, 5, 7, 10};
        const SymbolChartsModel m = SymbolChartsModel::build(record);
        const auto indexOf = [](const std::vector<qint64>& ts, qint64 t) {
            const auto it = std::find(ts.begin(), ts.end(), t);
            return it == ts.end() ? -1 : int(it - ts.begin());
        };

        // Near the right end of the 24-hour OI change plot: a bar of the last hour, whose
        // time the one-hour charts also have (they must still not be marked).
        const QRectF oiCard = view.cardRect(2);
        const qreal plotW = oiCard.width() - 56 - 56;
        move(QPointF(oiCard.left() + 56 + plotW * (m.oi5m.m - 4) / (m.oi5m.m - 1), oiCard.top() + 120));
        const int point = view.crosshairPoint(2);
        QCOMPARE(point, m.oi5m.m - 4);
        const qint64 ts = m.oi5m.ts[size_t(point)];
        QVERIFY(view.crosshairText().startsWith(fmtTime(ts) + QStringLiteral("  OI ")));
        QCOMPARE(view.crosshairPoint(0), indexOf(m.scatter5m.ts, ts));
        QCOMPARE(view.crosshairPoint(4), indexOf(m.liq5m.ts, ts));
        QCOMPARE(view.crosshairPoint(6), indexOf(m.series5m.ts, ts));
        QCOMPARE(view.crosshairPoint(6, true), indexOf(m.di5m.ts, ts));
        QCOMPARE(view.crosshairPoint(9), indexOf(m.spot5m.ts, ts));
        for (int s : {0, 4, 6, 9})
            QVERIFY2(view.crosshairPoint(s) >= 0, qPrintable(view.sectionOrder()[s]));
        QVERIFY(indexOf(m.liq1m.ts, ts) >= 0);  // the moment is on the one-hour charts too
        for (int s : oneMinute)
            QCOMPARE(view.crosshairPoint(s), -1);

        // Drawn on every 24-hour card, nowhere on the one-hour cards; nothing laid out.
        const QImage hovered = view.grab().toImage();
        QCOMPARE(view.layoutCount(), layouts);
        QCOMPARE(view.layerRenders(), renders);  // the cards are blitted, the marks drawn over them
        const qreal dpr = hovered.devicePixelRatio();
        const auto pixels = [dpr](const QImage& img, QRectF r) {
            return img.copy(QRectF(r.topLeft() * dpr, r.size() * dpr).toAlignedRect());
        };
        for (int s : fiveMinute)
            QVERIFY2(pixels(hovered, view.cardRect(s)) != pixels(plain, view.cardRect(s)), qPrintable(QString::number(s)));
        for (int s : oneMinute)
            QVERIFY2(pixels(hovered, view.cardRect(s)) == pixels(plain, view.cardRect(s)), qPrintable(QString::number(s)));

        // Over a one-hour chart the marks change sides.
        const QRectF liq1m = view.cardRect(5);
        move(QPointF(liq1m.left() + 100, liq1m.top() + 100));
        QVERIFY(view.crosshairPoint(5) >= 0);
        QVERIFY(view.crosshairPoint(1) >= 0);
        for (int s : fiveMinute)
            QCOMPARE(view.crosshairPoint(s), -1);

        // A push while hovering keeps the crosshair at the mouse; leaving removes it.
        view.setDetail(record);
        QVERIFY(view.crosshairPoint(5) >= 0);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&view, &leave);
        QVERIFY(view.crosshairText().isEmpty());
        for (int s : fiveMinute + oneMinute)
            QCOMPARE(view.crosshairPoint(s), -1);
        QVERIFY(view.grab().toImage() == plain);
    }

    void resizingRedrawsToTheNewWidth()
    {
        SymbolChartsView view;
        view.setDetail(sandboxDetail(QStringLiteral("SOLUSDT")));
        view.resize(500, view.sizeHint().height());
        const QImage narrow = view.grab().toImage();
        view.resize(900, view.height());
        const QImage wide = view.grab().toImage();
        QCOMPARE(view.cardRect(0).width(), 900.0);
        QCOMPARE(wide.width(), 900 * int(wide.devicePixelRatio()));
        // The card now spans the new width: its fill reaches x = 880.
        QVERIFY(qAlpha(wide.pixel(880, 120)) > 0);
        QVERIFY(narrow.width() < wide.width());
    }
};

QTEST_MAIN(SymbolChartsTest)
#include "symbol_charts_test.moc"
