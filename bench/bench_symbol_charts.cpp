// The symbol chart column: painting all ten charts (288 five-minute and 60 one-minute
// bars, 1000 px wide) into an image, beside an empty paint of the same card frames;
// and what a detail push costs before the paint: decode, series preparation, layout.

#include "sandbox/market.h"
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

QByteArray frame()
{
    const QJsonObject push{{"type", "push"}, {"channel", "detail"}, {"symbol", "BTCUSDT"}, {"data", record()}};
    return QJsonDocument(push).toJson(QJsonDocument::Compact);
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
BENCHMARK(BM_PaintSymbolCharts)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_PaintEmptyCards)->Unit(benchmark::kMicrosecond);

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

void BM_PrepareSeries(benchmark::State& state)
{
    const QJsonObject data = record();
    for (auto _ : state) {
        const auto model = velmar::charts::SymbolChartsModel::build(data);
        benchmark::DoNotOptimize(model.series5m.n);
    }
}
BENCHMARK(BM_PrepareSeries)->Unit(benchmark::kMicrosecond);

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
