// The research tab's eight charts with 720 rows each from the sandbox's research
// market, 1000 px wide: a paint of both card sections from their layers, beside a
// paint of the same empty card frames and titles; the drawing of every card (what a
// paint costs after every series changed); and one push merged and repainted: the
// row converted, the charts of that series prepared, their cards redrawn.

#include "bench_main.h"
#include "sandbox/research_market.h"
#include "states/btc_research_page_state.h"
#include "widgets/charts/research_charts_view.h"

#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <array>
#include <QPainter>
#include <benchmark/benchmark.h>

using velmar::SeriesChange;
using velmar::charts::ResearchChartsView;
using Chart = ResearchChartsView::Chart;

namespace {

constexpr int kRows = 720;
constexpr int kWidth = 1000;

sandbox::ResearchMarket& market()
{
    static auto* m = new sandbox::ResearchMarket(7, 0, QDateTime::currentMSecsSinceEpoch());
    return *m;
}

struct Tab {
    ResearchChartsView view;
    QList<QJsonObject> features = velmar::research::listOfMap(market().features(kRows + 1));
    QList<QJsonObject> flow = velmar::research::listOfMap(market().flowBars(kRows + 1));
    QList<QJsonObject> liq = velmar::research::listOfMap(market().liquidationBars(kRows + 1));
    QImage futuresImage, optionsImage;

    Tab()
    {
        view.applyFeatures(features.mid(0, kRows), SeriesChange::reset());
        view.applyFlowBars(flow.mid(0, kRows), SeriesChange::reset());
        view.applyLiquidationBars(liq.mid(0, kRows), SeriesChange::reset());
        view.applyGamma(market().gamma());
        view.resize(kWidth, view.sizeHint().height());
        view.futuresSection()->resize(kWidth, view.futuresSection()->height());
        view.optionsSection()->resize(kWidth, view.optionsSection()->height());
        futuresImage = image(view.futuresSection());
        optionsImage = image(view.optionsSection());
        paint();  // layers built once, before timing
    }
    static QImage image(const QWidget* section)
    {
        QImage img(section->size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        return img;
    }
    void paintSection(QImage& img, QWidget* section)
    {
        QPainter p(&img);
        view.paintSection(p, section, img.rect());
    }
    void paint()
    {
        paintSection(futuresImage, view.futuresSection());
        paintSection(optionsImage, view.optionsSection());
    }
};

// Both sections painted from their layers (scrolling, or another card changed).
void BM_PaintResearchCharts(benchmark::State& state)
{
    Tab tab;
    for (auto _ : state)
        tab.paint();
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_PaintResearchCharts)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same eight card frames and titles with nothing inside, drawn directly.
void BM_PaintEmptyCards(benchmark::State& state)
{
    Tab tab;
    std::vector<velmar::charts::ChartText> titles;
    for (int c = 0; c < ResearchChartsView::ChartCount; ++c)
        titles.push_back(velmar::charts::cardTitle(ResearchChartsView::title(Chart(c)), QPointF(0, 0), QPointF(14, 12)));
    for (auto _ : state) {
        for (int c = 0; c < ResearchChartsView::ChartCount; ++c) {
            QImage& img = c < Chart::PremiumFlow ? tab.futuresImage : tab.optionsImage;
            QPainter p(&img);
            const QRectF rect = tab.view.cardRect(Chart(c));
            velmar::charts::paintCardFrame(p, rect);
            p.translate(rect.topLeft());
            titles[size_t(c)].draw(p);
        }
    }
}
BENCHMARK(BM_PaintEmptyCards)->Unit(benchmark::kMicrosecond);

// Every card laid out and drawn straight into the image: the full drawing cost, as
// after every series changed at once.
void BM_DrawAllResearchCharts(benchmark::State& state)
{
    Tab tab;
    for (auto _ : state) {
        for (int c = 0; c < ResearchChartsView::ChartCount; ++c) {
            QImage& img = c < Chart::PremiumFlow ? tab.futuresImage : tab.optionsImage;
            QPainter p(&img);
            p.translate(tab.view.cardRect(Chart(c)).topLeft());
            tab.view.renderCard(p, Chart(c), kWidth);
        }
    }
}
BENCHMARK(BM_DrawAllResearchCharts)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// One chart drawn (layout + paint), to see where the time goes.
void BM_DrawOneChart(benchmark::State& state)
{
    Tab tab;
    const Chart c = Chart(state.range(0));
    QImage img(kWidth, ResearchChartsView::cardHeight(c), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&img);
        tab.view.renderCard(p, c, kWidth);
    }
    state.SetLabel(ResearchChartsView::title(c).toStdString());
}
BENCHMARK(BM_DrawOneChart)->DenseRange(0, ResearchChartsView::ChartCount - 1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// A push of one series: the new minute appended (the oldest dropped), then what the
// section's paint event gets: the rectangle of the cards of that series (the view
// updates only those), whose layers are redrawn and blitted. CPU time is the whole
// process's, so work the raster engine hands to its thread pool counts too.
template <int Series>
void BM_PushAndRepaint(benchmark::State& state)
{
    Tab tab;
    auto exposed = [&tab](std::initializer_list<Chart> charts) {
        QRectF r;
        for (Chart c : charts)
            r |= tab.view.cardRect(c);
        return r;
    };
    const QRectF features = exposed({Chart::Scatter, Chart::Stress, Chart::Volatility, Chart::OIFunding});
    const QRectF flow = exposed({Chart::PremiumFlow, Chart::DeltaVega});
    const QRectF liq = exposed({Chart::Liquidations});
    const QRectF gamma = exposed({Chart::Gamma});
    // Two gamma states: the market's, and the same with its first strike's call
    // open interest raised.
    std::array<QJsonObject, 2> gammas{market().gamma(), market().gamma()};
    QJsonArray strikes = gammas[1].value("strikes").toArray();
    QJsonObject first = strikes[0].toObject();
    first.insert("callOi", first.value("callOi").toDouble() * 1.5 + 1);
    strikes[0] = first;
    gammas[1].insert("strikes", strikes);
    auto repaint = [&tab](QImage& img, QWidget* section, const QRectF& rect) {
        QPainter p(&img);
        p.setClipRect(rect);
        tab.view.paintSection(p, section, rect);
    };
    int k = 0;
    const int layers = tab.view.layerRenders(), bases = tab.view.baseRenders();
    for (auto _ : state) {
        // Alternate between the two windows so that every push really changes the rows.
        const int from = (k++ % 2) ? 0 : 1;
        if constexpr (Series == 0) {
            tab.view.applyFeatures(tab.features.mid(from, kRows), SeriesChange::appended(1));
            repaint(tab.futuresImage, tab.view.futuresSection(), features);
        } else if constexpr (Series == 1) {
            tab.view.applyFlowBars(tab.flow.mid(from, kRows), SeriesChange::appended(1));
            repaint(tab.optionsImage, tab.view.optionsSection(), flow);
        } else if constexpr (Series == 2) {
            tab.view.applyLiquidationBars(tab.liq.mid(from, kRows), SeriesChange::appended(1));
            repaint(tab.futuresImage, tab.view.futuresSection(), liq);
        } else {
            tab.view.applyGamma(gammas[size_t(from)]);
            repaint(tab.optionsImage, tab.view.optionsSection(), gamma);
        }
    }
    // Cards redrawn per push, and how many of them had to redraw their base too.
    state.counters["cards"] = double(tab.view.layerRenders() - layers) / double(state.iterations());
    state.counters["bases"] = double(tab.view.baseRenders() - bases) / double(state.iterations());
}
BENCHMARK(BM_PushAndRepaint<0>)
    ->Name("BM_PushAndRepaint/features(4 cards)")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushAndRepaint<1>)
    ->Name("BM_PushAndRepaint/flow(2 cards)")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushAndRepaint<2>)
    ->Name("BM_PushAndRepaint/liquidations(1 card)")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushAndRepaint<3>)
    ->Name("BM_PushAndRepaint/gamma(1 card)")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The same push with only one of its cards exposed: the merge of the whole series and
// that card redrawn and blitted, to see what each card adds to its push.
void BM_PushAndRepaintCard(benchmark::State& state)
{
    Tab tab;
    const Chart c = Chart(state.range(0));
    const QRectF rect = tab.view.cardRect(c);
    const bool futures = c < Chart::PremiumFlow;
    QImage& img = futures ? tab.futuresImage : tab.optionsImage;
    QWidget* section = futures ? tab.view.futuresSection() : tab.view.optionsSection();
    int k = 0;
    for (auto _ : state) {
        const int from = (k++ % 2) ? 0 : 1;
        if (c == Chart::Liquidations)
            tab.view.applyLiquidationBars(tab.liq.mid(from, kRows), SeriesChange::appended(1));
        else if (futures)
            tab.view.applyFeatures(tab.features.mid(from, kRows), SeriesChange::appended(1));
        else
            tab.view.applyFlowBars(tab.flow.mid(from, kRows), SeriesChange::appended(1));
        QPainter p(&img);
        p.setClipRect(rect);
        tab.view.paintSection(p, section, rect);
    }
    state.SetLabel(ResearchChartsView::title(c).toStdString());
}
BENCHMARK(BM_PushAndRepaintCard)
    ->DenseRange(0, ResearchChartsView::DeltaVega)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The merge alone: one row converted and the series' charts prepared.
void BM_MergeFeaturePush(benchmark::State& state)
{
    Tab tab;
    int k = 0;
    for (auto _ : state) {
        const int from = (k++ % 2) ? 0 : 1;
        tab.view.applyFeatures(tab.features.mid(from, kRows), SeriesChange::appended(1));
    }
}
BENCHMARK(BM_MergeFeaturePush)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}
