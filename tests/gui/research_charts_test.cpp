// The eight research charts rendered into images from the sandbox's research market
// (no, one, two and 720 rows, device pixel ratio 1 and 2): nothing drawn outside the
// card, values held inside the plot, the right colours on the right side; pushes
// converted incrementally give what a reset gives; several pushes in a frame cost one
// repaint of the cards that show that series; a hidden view converts but does not draw.

#include "sandbox/research_market.h"
#include "widgets/charts/research_charts_view.h"

#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

using namespace velmar;
using namespace velmar::charts;
using Chart = ResearchChartsView::Chart;

Q_DECLARE_METATYPE(Chart)

namespace {

constexpr qint64 kT0 = 1'765'000'000'000;
constexpr QRgb kSentinel = 0xFF123456;
constexpr int kMargin = 20;

sandbox::ResearchMarket& market()
{
    static auto* m = new sandbox::ResearchMarket(11, 0, kT0);
    return *m;
}

QList<QJsonObject> objects(const QJsonArray& list)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : list)
        out << v.toObject();
    return out;
}

struct Series {
    QList<QJsonObject> features, flow, liq;
    QJsonObject gamma;
};

Series sandboxSeries(int rows)
{
    return {objects(market().features(rows)), objects(market().flowBars(rows)),
            objects(market().liquidationBars(rows)), market().gamma()};
}

void feed(ResearchChartsView& view, const Series& s, bool withGamma)
{
    view.applyFeatures(s.features, SeriesChange::reset());
    view.applyFlowBars(s.flow, SeriesChange::reset());
    view.applyLiquidationBars(s.liq, SeriesChange::reset());
    view.applyGamma(withGamma ? std::optional<QJsonObject>(s.gamma) : std::nullopt);
}

// The card drawn into a larger image whose border keeps the sentinel colour unless
// something was drawn outside the card.
QImage renderCard(ResearchChartsView& view, Chart c, int width = 1000, qreal dpr = 1)
{
    const QSize size(width + 2 * kMargin, ResearchChartsView::cardHeight(c) + 2 * kMargin);
    QImage img(size * dpr, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(kSentinel);
    QPainter p(&img);
    p.translate(kMargin, kMargin);
    view.renderCard(p, c, width);
    return img;
}

QPoint at(const QImage& img, qreal x, qreal y)
{
    const qreal dpr = img.devicePixelRatio();
    return QPoint(qRound((x + kMargin) * dpr), qRound((y + kMargin) * dpr));
}

int untouchedOutside(const QImage& img, int width, int height)
{
    const qreal dpr = img.devicePixelRatio();
    const QRect card(qRound(kMargin * dpr), qRound(kMargin * dpr), qRound(width * dpr), qRound(height * dpr));
    int bad = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (!card.contains(x, y) && img.pixel(x, y) != kSentinel)
                ++bad;
    return bad;
}

bool reddish(QRgb c)
{
    return qRed(c) > qGreen(c) + 60 && qRed(c) > qBlue(c) + 60;
}

bool greenish(QRgb c)
{
    return qGreen(c) > qRed(c) + 60 && qGreen(c) > qBlue(c) + 20;
}

QJsonObject liqRow(int i, double longUsd, double shortUsd)
{
    return QJsonObject{{"ts", double(kT0 + i * 60'000)}, {"longLiqUsd", longUsd}, {"shortLiqUsd", shortUsd}};
}

} // namespace

class ResearchChartsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyChartAtEveryLength_data()
    {
        QTest::addColumn<Chart>("chart");
        QTest::addColumn<int>("rows");
        QTest::addColumn<qreal>("dpr");
        for (int c = 0; c < ResearchChartsView::ChartCount; ++c) {
            for (int rows : {0, 1, 2, 720}) {
                const QByteArray name = ResearchChartsView::title(Chart(c)).toUtf8() + " / " + QByteArray::number(rows);
                QTest::newRow(name.constData()) << Chart(c) << rows << qreal(1);
            }
            QTest::newRow((ResearchChartsView::title(Chart(c)).toUtf8() + " / 720 @2x").constData())
                << Chart(c) << 720 << qreal(2);
        }
    }
    void everyChartAtEveryLength()
    {
        QFETCH(Chart, chart);
        QFETCH(int, rows);
        QFETCH(qreal, dpr);
        ResearchChartsView view;
        // (The sandbox always has a forming minute: no rows is an empty series.)
        feed(view, rows > 0 ? sandboxSeries(rows) : Series{}, rows > 0);
        const int h = ResearchChartsView::cardHeight(chart);
        const QImage img = renderCard(view, chart, 1000, dpr);
        QCOMPARE(untouchedOutside(img, 1000, h), 0);

        // With no data the card says so in the middle; with 720 rows the plot shows data.
        const PlotBox box = view.painter(chart).box();
        int coloured = 0;
        for (int y = int(box.top) + 2; y < int(box.plotBottom()) - 2; y += 2)
            for (int x = int(box.left) + 2; x < int(box.plotRight()) - 2; x += 2) {
                const QRgb c = img.pixel(at(img, x, y));
                coloured += (reddish(c) || greenish(c) || qBlue(c) > qRed(c) + 60) ? 1 : 0;
            }
        if (rows == 720)
            QVERIFY2(coloured > 20, qPrintable(QString::number(coloured)));
        if (rows == 0)
            QCOMPARE(coloured, 0);
    }

    // Stress above 100 and below 0 is cut at the plot's edges: nothing of the line
    // reaches the title band, nothing runs below the plot into the time labels.
    void leverageBeyondItsScaleStaysInThePlot()
    {
        QList<QJsonObject> rows;
        for (int i = 0; i < 60; ++i)
            rows << QJsonObject{{"ts", double(kT0 + i * 60'000)}, {"leverageStressScore", i % 2 ? 400.0 : -300.0}};
        ResearchChartsView view;
        view.applyFeatures(rows, SeriesChange::reset());
        const QImage img = renderCard(view, Chart::Stress);
        const PlotBox box = view.painter(Chart::Stress).box();
        int inside = 0, outside = 0;
        for (int y = 0; y < ResearchChartsView::cardHeight(Chart::Stress); ++y)
            for (int x = int(box.left); x < int(box.plotRight()); ++x) {
                const bool red = reddish(img.pixel(at(img, x, y)));
                const bool legend = y >= 12 && y <= 26 && x >= box.plotRight() - 100;
                if (y >= box.top && y < box.plotBottom())
                    inside += red;
                else if (!legend)
                    outside += red;
            }
        QVERIFY(inside > 100);
        QCOMPARE(outside, 0);
    }

    void liquidationsLongBelowShortAbove()
    {
        QList<QJsonObject> rows;
        for (int i = 0; i < 10; ++i)
            rows << liqRow(i, i == 4 ? 1000 : 0, i == 7 ? 500 : 0);
        ResearchChartsView view;
        view.applyLiquidationBars(rows, SeriesChange::reset());
        const QImage img = renderCard(view, Chart::Liquidations);
        const auto& painter = static_cast<const research::LiqPainter&>(view.painter(Chart::Liquidations));
        const PlotBox box = painter.box();
        const qreal zero = painter.zeroY();
        QCOMPARE(zero, box.top + box.plotH() / 2);
        const qreal half = box.plotH() / 2;
        // Long 1000 is the scale: its red bar fills the lower half.
        const qreal x4 = box.xAt(4, 10);
        QVERIFY(reddish(img.pixel(at(img, x4, zero + half * 0.9))));
        QVERIFY(!reddish(img.pixel(at(img, x4, zero - 5))));
        // Short 500: green, half as tall, above the line.
        const qreal x7 = box.xAt(7, 10);
        QVERIFY(greenish(img.pixel(at(img, x7, zero - half * 0.4))));
        QVERIFY(!greenish(img.pixel(at(img, x7, zero - half * 0.6))));
        QVERIFY(!greenish(img.pixel(at(img, x7, zero + 5))));
        // A quiet minute draws nothing.
        const QRgb quiet = img.pixel(at(img, box.xAt(2, 10), zero + half * 0.5));
        QVERIFY(!reddish(quiet) && !greenish(quiet));
    }

    // The first and last minutes sit on the plot's edges: every bar of theirs
    // is drawn inside the plot (the oldest minute's buys, the newest one's sells).
    void premiumBarsOfTheEdgeMinutesAreDrawn_data()
    {
        QTest::addColumn<int>("rows");
        QTest::newRow("one minute") << 1;
        QTest::newRow("two minutes") << 2;
        QTest::newRow("thirty minutes") << 30;
    }
    void premiumBarsOfTheEdgeMinutesAreDrawn()
    {
        QFETCH(int, rows);
        const std::array<const char*, 4> keys{"callBuyPremiumUsd", "putBuyPremiumUsd", "callSellPremiumUsd",
                                              "putSellPremiumUsd"};
        auto colours = [&](const QList<QJsonObject>& flow) {
            ResearchChartsView view;
            view.applyFlowBars(flow, SeriesChange::reset());
            const QImage img = renderCard(view, Chart::PremiumFlow);
            const PlotBox box = view.painter(Chart::PremiumFlow).box();
            const QRgb background = img.pixel(at(img, box.left + 1, box.top + 1));
            QSet<QRgb> seen;
            for (int x = int(box.left); x < int(box.plotRight()); ++x) {
                const QRgb c = img.pixel(at(img, x, box.plotBottom() - 4));
                if (c != background)
                    seen.insert(c);
            }
            return seen;
        };
        // Each kind alone, in the oldest and in the newest minute only: it must show.
        for (int edge : {0, rows - 1}) {
            for (const char* key : keys) {
                QList<QJsonObject> flow;
                for (int i = 0; i < rows; ++i) {
                    QJsonObject row{{"ts", double(kT0 + i * 60'000)}};
                    for (const char* k : keys)
                        row.insert(k, 0);
                    if (i == edge)
                        row.insert(key, 1000);
                    flow << row;
                }
                QVERIFY2(!colours(flow).isEmpty(), qPrintable(QStringLiteral("%1 in minute %2").arg(key).arg(edge)));
            }
        }
    }

    void gammaCallsRightPutsLeftWallInAmber()
    {
        QJsonArray strikes;
        for (int i = 0; i < 4; ++i)
            strikes.append(QJsonObject{{"strike", 90000 + i * 1000}, {"callOi", i == 1 ? 100 : 10}, {"putOi", 50}});
        ResearchChartsView view;
        view.applyGamma(QJsonObject{{"strikes", strikes}, {"underlyingPrice", 91500}, {"nearestGammaWall", 91000}});
        const QImage img = renderCard(view, Chart::Gamma);
        const PlotBox box = view.painter(Chart::Gamma).box();
        const qreal r = box.plotH() / 4;
        const qreal cx = box.left + box.plotW() / 2;
        const qreal half = box.plotW() / 2;
        const qreal row1 = box.top + 1.5 * r;
        // Strike 91000: call 100 of 150 to the right, put 50 to the left.
        QVERIFY(greenish(img.pixel(at(img, cx + half * 0.6, row1))));
        QVERIFY(!greenish(img.pixel(at(img, cx + half * 0.7, row1))));
        QVERIFY(reddish(img.pixel(at(img, cx - half * 0.3, row1))));
        QVERIFY(!reddish(img.pixel(at(img, cx - half * 0.4, row1))));
        // Its label (right-aligned at 65) is amber; another strike's is grey-white.
        auto amberIn = [&](qreal y) {
            int n = 0;
            for (int x = 20; x < 66; ++x)
                for (int dy = -4; dy <= 4; ++dy) {
                    const QRgb c = img.pixel(at(img, x, y + dy));
                    n += qRed(c) > 150 && qGreen(c) > 110 && qBlue(c) < 90;
                }
            return n;
        };
        QVERIFY(amberIn(row1) > 3);
        QCOMPARE(amberIn(box.top + 2.5 * r), 0);
        // The index line is dashed amber down the plot: half of the rows the bars
        // (0.7 of each strike's row, drawn under it) leave clear.
        const auto& gamma = static_cast<const research::GammaPainter&>(view.painter(Chart::Gamma));
        const qreal indexX = std::floor(box.left + gamma.model().indexShare * box.plotW());
        int amberRows = 0;
        const int rows = int(box.plotH());
        for (int y = 0; y < rows; ++y) {
            const QRgb c = img.pixel(at(img, indexX, std::floor(box.top) + y));
            amberRows += qRed(c) > 120 && qGreen(c) > 90 && qBlue(c) < 80 && qRed(c) > qGreen(c);
        }
        QVERIFY2(amberRows > rows / 10 && amberRows < rows / 5, qPrintable(QString::number(amberRows)));

        // The index at the highest strike: its label stays inside the card.
        view.applyGamma(QJsonObject{{"strikes", strikes}, {"underlyingPrice", 93000}, {"nearestGammaWall", 91000}});
        QVERIFY(static_cast<const research::GammaPainter&>(view.painter(Chart::Gamma)).model().indexLine);
        QCOMPARE(untouchedOutside(renderCard(view, Chart::Gamma, 400), 400, ResearchChartsView::cardHeight(Chart::Gamma)), 0);
    }

    // Pushes converted one row at a time must give the series (and the drawing) that
    // converting the whole list gives.
    void appendedPushesMatchAReset()
    {
        const Series all = sandboxSeries(725);
        auto window = [](const QList<QJsonObject>& rows, int from) { return rows.mid(from, 720); };
        ResearchChartsView live, fresh;
        live.applyFeatures(window(all.features, 0), SeriesChange::reset());
        live.applyFlowBars(window(all.flow, 0), SeriesChange::reset());
        live.applyLiquidationBars(window(all.liq, 0), SeriesChange::reset());
        for (int k = 1; k <= 5; ++k) {
            live.applyFeatures(window(all.features, k), SeriesChange::appended(1));
            live.applyFlowBars(window(all.flow, k), SeriesChange::appended(1));
            live.applyLiquidationBars(window(all.liq, k), SeriesChange::appended(1));
        }
        // The same minute pushed again with new numbers.
        QList<QJsonObject> last = window(all.features, 5);
        last[719].insert("oi", 123456.0);
        last[719].insert("leverageStressScore", "NaN");
        live.applyFeatures(last, SeriesChange::replaced(719));
        // Growing before the range is full: nothing dropped.
        QList<QJsonObject> liqShort = all.liq.mid(0, 3);
        ResearchChartsView growing;
        growing.applyLiquidationBars(liqShort.mid(0, 2), SeriesChange::reset());
        growing.applyLiquidationBars(liqShort, SeriesChange::appended(0));

        fresh.applyFeatures(last, SeriesChange::reset());
        fresh.applyFlowBars(window(all.flow, 5), SeriesChange::reset());
        fresh.applyLiquidationBars(window(all.liq, 5), SeriesChange::reset());
        QCOMPARE(live.features(), fresh.features());
        QCOMPARE(live.flowBars(), fresh.flowBars());
        QCOMPARE(live.liquidationBars(), fresh.liquidationBars());
        QVERIFY(std::isnan(live.features().column(research::feature::Stress)[719]));
        for (int c = 0; c < Chart::Gamma; ++c)
            QCOMPARE(renderCard(live, Chart(c), 700), renderCard(fresh, Chart(c), 700));

        ResearchChartsView grownFresh;
        grownFresh.applyLiquidationBars(liqShort, SeriesChange::reset());
        QCOMPARE(growing.liquidationBars(), grownFresh.liquidationBars());
    }

    // A card's layer is its base (kept while the base key holds) with the series drawn
    // over a copy of it: after every kind of change it must equal the card drawn whole.
    void cardLayersMatchAWholeDrawing_data()
    {
        QTest::addColumn<qreal>("dpr");
        QTest::newRow("1x") << qreal(1);
        QTest::newRow("2x") << qreal(2);
    }
    void cardLayersMatchAWholeDrawing()
    {
        QFETCH(qreal, dpr);
        const Series all = sandboxSeries(724);
        auto window = [](const QList<QJsonObject>& rows, int from) { return rows.mid(from, 720); };
        ResearchChartsView view;
        const int width = 640;
        for (QWidget* s : {view.futuresSection(), view.optionsSection()})
            s->resize(width, s->height());
        auto paintAll = [&view, dpr] {
            for (QWidget* s : {view.futuresSection(), view.optionsSection()}) {
                QImage img(s->size() * dpr, QImage::Format_ARGB32_Premultiplied);
                img.setDevicePixelRatio(dpr);
                img.fill(Qt::transparent);
                QPainter p(&img);
                view.paintSection(p, s, QRectF(QPointF(0, 0), s->size()));
            }
        };
        auto checkAll = [&](const char* step) {
            paintAll();
            for (int c = 0; c < ResearchChartsView::ChartCount; ++c) {
                QImage whole(QSize(width, ResearchChartsView::cardHeight(Chart(c))) * dpr,
                             QImage::Format_ARGB32_Premultiplied);
                whole.setDevicePixelRatio(dpr);
                whole.fill(Qt::transparent);
                QPainter p(&whole);
                view.renderCard(p, Chart(c), width);
                p.end();
                QVERIFY2(view.layer(Chart(c)) == whole,
                         qPrintable(QStringLiteral("%1: %2").arg(step, ResearchChartsView::title(Chart(c)))));
            }
        };
        view.applyFeatures(window(all.features, 0), SeriesChange::reset());
        view.applyFlowBars(window(all.flow, 0), SeriesChange::reset());
        view.applyLiquidationBars(window(all.liq, 0), SeriesChange::reset());
        view.applyGamma(all.gamma);
        checkAll("reset");
        // Plain pushes keep every base: only series are redrawn.
        const int bases = view.baseRenders();
        for (int k = 1; k <= 3; ++k) {
            view.applyFeatures(window(all.features, k), SeriesChange::appended(1));
            view.applyFlowBars(window(all.flow, k), SeriesChange::appended(1));
            view.applyLiquidationBars(window(all.liq, k), SeriesChange::appended(1));
            checkAll("append");
        }
        QCOMPARE(view.baseRenders(), bases);
        // A value beyond the fixed stress scale, and an absent one.
        QList<QJsonObject> last = window(all.features, 3);
        last[719].insert("leverageStressScore", 140.0);
        last[718].insert("leverageStressScore", "NaN");
        view.applyFeatures(last, SeriesChange::replaced(719));
        checkAll("replace");
        // Down to one row (the messages, a new base), then back to a full series.
        view.applyFeatures(last.mid(0, 1), SeriesChange::reset());
        view.applyFlowBars(all.flow.mid(0, 1), SeriesChange::reset());
        view.applyLiquidationBars({}, SeriesChange::reset());
        view.applyGamma(std::nullopt);
        checkAll("one row");
        QVERIFY(view.baseRenders() > bases);
        view.applyFeatures(last, SeriesChange::reset());
        view.applyFlowBars(window(all.flow, 3), SeriesChange::reset());
        view.applyLiquidationBars(window(all.liq, 3), SeriesChange::reset());
        view.applyGamma(all.gamma);
        checkAll("full again");
    }

    void severalPushesInAFrameRedrawOnlyTheirCardsOnce()
    {
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        ResearchChartsView* view = new ResearchChartsView(&page);
        layout->addWidget(view);
        const Series s = sandboxSeries(30);
        feed(*view, s, true);
        page.resize(500, 1000);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(view->paintCount() > 0);
        QTest::qWait(50);
        const int paints = view->paintCount();
        const int renders = view->layerRenders();

        QList<QJsonObject> rows = s.features;
        for (int i = 0; i < 5; ++i) {
            rows[29].insert("oi", 1000.0 + i);
            view->applyFeatures(rows, SeriesChange::replaced(29));
        }
        // The futures section repaints once and redraws its four feature cards once;
        // the liquidation card beside them is only blitted.
        QTRY_COMPARE(view->paintCount(), paints + 1);
        QTest::qWait(100);
        QCOMPARE(view->paintCount(), paints + 1);
        QCOMPARE(view->layerRenders(), renders + 4);
        QVERIFY(!view->isDirty(Chart::Scatter));
    }

    void aHiddenViewConvertsButDoesNotDraw()
    {
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        ResearchChartsView* view = new ResearchChartsView(&page);
        layout->addWidget(view);
        page.resize(500, 1000);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(view->paintCount() > 0);
        page.hide();
        QTest::qWait(50);
        const int paints = view->paintCount();
        const int renders = view->layerRenders();
        const Series s = sandboxSeries(120);
        feed(*view, s, true);
        QTest::qWait(100);
        QCOMPARE(view->paintCount(), paints);
        QCOMPARE(view->layerRenders(), renders);
        QCOMPARE(view->features().size(), 120);
        QVERIFY(view->isDirty(Chart::Gamma));

        // Shown again: the newest data is drawn in the first frame.
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(!view->isDirty(Chart::Stress));
        const auto& stress = static_cast<const research::LinePainter&>(view->painter(Chart::Stress));
        QCOMPARE(stress.model().n, 120);
    }

    // A page may take the sections into its own layout; they keep drawing and go
    // away with the view.
    void sectionsMovedIntoAPage()
    {
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        auto* view = new ResearchChartsView(&page);
        view->hide();
        QPointer<QWidget> futures = view->futuresSection();
        QPointer<QWidget> options = view->optionsSection();
        layout->addWidget(futures);
        layout->addWidget(options);
        QCOMPARE(futures->height(), 240 + 180 + 180 + 180 + 200 + 5 * ResearchChartsView::kCardGap);
        QCOMPARE(options->height(), 180 + 180 + 460 + 3 * ResearchChartsView::kCardGap);
        feed(*view, sandboxSeries(60), true);
        page.resize(500, 2000);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(!view->isDirty(Chart::Gamma));
        QTRY_VERIFY(!view->isDirty(Chart::Scatter));
        delete view;
        QVERIFY(futures.isNull());
        QVERIFY(options.isNull());
    }
};

QTEST_MAIN(ResearchChartsTest)
#include "research_charts_test.moc"
