// The symbol chart column: painting all ten charts (288 five-minute and 60 one-minute
// bars, 1000 px wide) into an image, beside an empty paint of the same card frames;
// and what a detail push costs before the paint: decode, series preparation, layout.

#include "bench_main.h"
#include "sandbox/market.h"
#include "services/json_row_cache.h"
#include "widgets/charts/symbol_charts_view.h"

#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <benchmark/benchmark.h>

using velmar::SymbolChartsView;

namespace {

QJsonObject record()
{
    static auto* market = new sandbox::Market(7, 0, QDateTime::currentMSecsSinceEpoch());
    return market->detail(QStringLiteral("BTCUSDT"), false);
}

QByteArray frameOf(const QJsonObject& data)
{
    const QJsonObject push{{"type", "push"}, {"channel", "detail"}, {"symbol", "BTCUSDT"}, {"data", data}};
    return QJsonDocument(push).toJson(QJsonDocument::Compact);
}

QByteArray frame()
{
    return frameOf(record());
}

// 120 pushes, one simulated second apart (two one-minute bars close in between).
const std::vector<QByteArray>& pushRun()
{
    static const std::vector<QByteArray> run = [] {
        sandbox::Market market(11, 0, QDateTime::currentMSecsSinceEpoch());
        std::vector<QByteArray> out;
        for (int i = 0; i < 120; ++i) {
            market.advance(1000);
            out.push_back(frameOf(market.detail(QStringLiteral("BTCUSDT"), false)));
        }
        return out;
    }();
    return run;
}

QJsonObject dataOf(const QJsonDocument& doc)
{
    return doc.object().value(QLatin1String("data")).toObject();
}

struct Column {
    SymbolChartsView view;
    QImage image;
    Column()
    {
        view.setDetail(record());
        view.resize(1000, view.sizeHint().height());
        image = QImage(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        view.paintColumn(p, image.rect());  // geometry built once, before timing
    }
};

void BM_PaintSymbolCharts(benchmark::State& state)
{
    Column c;
    if (c.view.sectionOrder().size() != 11)
        state.SkipWithError("expected ten charts and the banner");
    for (auto _ : state) {
        QPainter p(&c.image);
        c.view.paintColumn(p, c.image.rect());
    }
    state.counters["height_px"] = c.view.height();
}
// Process CPU time: the raster engine may hand large fills to its thread pool.
BENCHMARK(BM_PaintSymbolCharts)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The first paint after a push: the pixel layout and every card's image drawn
// afresh, then blitted. (A push repaints this; hover and scrolling only blit.)
void BM_PaintAfterPush(benchmark::State& state)
{
    Column c;
    const QJsonObject data = record();
    for (auto _ : state) {
        state.PauseTiming();
        c.view.setDetail(data);
        state.ResumeTiming();
        QPainter p(&c.image);
        c.view.paintColumn(p, c.image.rect());
    }
}
BENCHMARK(BM_PaintAfterPush)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The frames and titles of the same cards with nothing inside.
void BM_PaintEmptyCards(benchmark::State& state)
{
    Column c;
    const QStringList titles = c.view.sectionOrder();
    std::vector<velmar::charts::ChartText> texts;
    std::vector<QRectF> rects;
    for (int i = 0; i < titles.size(); ++i) {
        rects.push_back(c.view.cardRect(i));
        texts.push_back(velmar::charts::cardTitle(titles[i], rects.back().topLeft()));
    }
    for (auto _ : state) {
        QPainter p(&c.image);
        for (size_t i = 0; i < rects.size(); ++i) {
            velmar::charts::paintCardFrame(p, rects[i]);
            texts[i].draw(p);
        }
    }
}
BENCHMARK(BM_PaintEmptyCards)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_DecodeDetailPush(benchmark::State& state)
{
    const QByteArray bytes = frame();
    for (auto _ : state) {
        const QJsonObject data = QJsonDocument::fromJson(bytes).object().value("data").toObject();
        benchmark::DoNotOptimize(data.size());
    }
    state.counters["frame_bytes"] = double(bytes.size());
}
BENCHMARK(BM_DecodeDetailPush)->Unit(benchmark::kMicrosecond);

// The push decoder as the channel uses it, over the recorded run.
void BM_DecodeDetailPushRows(benchmark::State& state)
{
    const auto& run = pushRun();
    velmar::JsonRowCache cache;
    size_t i = 0;
    qint64 parsedRows = 0;
    for (auto _ : state) {
        const QJsonObject data = dataOf(cache.parse(run[i++ % run.size()]));
        parsedRows += cache.lastParsedRows();
        benchmark::DoNotOptimize(data.size());
    }
    state.counters["rows_parsed_per_push"] = double(parsedRows) / double(state.iterations());
}
BENCHMARK(BM_DecodeDetailPushRows)->Unit(benchmark::kMicrosecond);

void BM_PrepareSeries(benchmark::State& state)
{
    const QJsonObject data = record();
    for (auto _ : state) {
        const auto model = velmar::charts::SymbolChartsModel::build(data);
        benchmark::DoNotOptimize(model.series5m.n);
    }
}
BENCHMARK(BM_PrepareSeries)->Unit(benchmark::kMicrosecond);

// Series preparation as the view does it: successive records of the run, rows
// that did not change reused.
void BM_PrepareSeriesRun(benchmark::State& state)
{
    const auto& run = pushRun();
    velmar::JsonRowCache cache;
    std::vector<QJsonObject> records;
    for (const QByteArray& f : run)
        records.push_back(dataOf(cache.parse(f)));
    velmar::charts::SymbolChartsBuilder builder;
    size_t i = 0;
    qint64 converted = 0;
    for (auto _ : state) {
        const auto model = builder.build(records[i++ % records.size()]);
        converted += builder.lastConvertedRows();
        benchmark::DoNotOptimize(model.series5m.n);
    }
    state.counters["rows_converted_per_push"] = double(converted) / double(state.iterations());
}
BENCHMARK(BM_PrepareSeriesRun)->Unit(benchmark::kMicrosecond);

// Decode and prepare, the push budget: the run's frames through the decoder and
// into the view's models (no pixel layout).
void BM_DecodeAndPrepareRun(benchmark::State& state)
{
    const auto& run = pushRun();
    velmar::JsonRowCache cache;
    SymbolChartsView view;
    size_t i = 0;
    for (auto _ : state)
        view.setDetail(dataOf(cache.parse(run[i++ % run.size()])));
}
BENCHMARK(BM_DecodeAndPrepareRun)->Unit(benchmark::kMicrosecond);

// The same followed by the pixel layout the next paint does.
void BM_ApplyPushRun(benchmark::State& state)
{
    Column c;
    const auto& run = pushRun();
    velmar::JsonRowCache cache;
    size_t i = 0;
    for (auto _ : state) {
        c.view.setDetail(dataOf(cache.parse(run[i++ % run.size()])));
        benchmark::DoNotOptimize(c.view.cardRect(0));
    }
}
BENCHMARK(BM_ApplyPushRun)->Unit(benchmark::kMicrosecond);

// A push as the view takes it: decode, setDetail (prepare), then the pixel layout
// that the next paint does once.
void BM_ApplyDetailPush(benchmark::State& state)
{
    Column c;
    const QByteArray bytes = frame();
    for (auto _ : state) {
        c.view.setDetail(QJsonDocument::fromJson(bytes).object().value("data").toObject());
        benchmark::DoNotOptimize(c.view.cardRect(0));
    }
}
BENCHMARK(BM_ApplyDetailPush)->Unit(benchmark::kMicrosecond);

void BM_SetDetailWithoutLayout(benchmark::State& state)
{
    Column c;
    const QJsonObject data = record();
    for (auto _ : state)
        c.view.setDetail(data);
}
BENCHMARK(BM_SetDetailWithoutLayout)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}
