// Decoding and dispatching trading-channel pushes: one symbol detail record
// (288 five-minute and 60 one-minute bars) and one ticker list of 50 rows,
// from the text frame to the listener.

#include "bench_main.h"
#include "app/config.h"
#include "services/api_client.h"
#include "services/ws_service.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>
#include <cmath>
#include <random>

using velmar::DetailStream;
using velmar::WSService;

namespace {

// Builds two compact JSON push frames, a detail record for BTCUSDT carrying 288 five-minute and 60
// one-minute bars and a 50-row ticker list, and times how WSService::handleTextFrame turns each
// into the signal its listener receives, beside a parse of the detail frame alone. The generators
// have fixed seeds, so every run builds the same frames. Each dispatch benchmark counts what its
// listener got and skips with an error unless every iteration delivered the whole payload.
QJsonArray bars(int count, qint64 stepMs, std::mt19937& rng)
{
    // A relative step per bar with a 0.002 standard deviation moves close by about 0.2% per bar;
    // open interest takes half that step.
    std::normal_distribution<double> walk(0.0, 0.002);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    // A fixed end time: bar i gets now - (count - i) * stepMs, so of 288 five-minute bars the last
    // is 300000 ms before it and the first 86400000 ms (one day) before.
    const qint64 now = 1'717'000'000'000;
    double close = 65000, oi = 92000, cvd = 0;
    QJsonArray out;
    for (int i = 0; i < count; ++i) {
        close *= 1.0 + walk(rng);
        oi *= 1.0 + walk(rng) / 2;
        // The cumulative delta moves by a uniform step within plus or minus 200.
        cvd += (uni(rng) - 0.5) * 400;
        out.append(QJsonObject{
            {"ts", double(now - (count - i) * stepMs)},
            {"open", close * 0.999}, {"high", close * 1.002}, {"low", close * 0.997}, {"close", close},
            {"volume", 120 + uni(rng) * 80}, {"oiQty", oi}, {"cvdCum", cvd},
            {"fundingRate", 0.0001 + walk(rng) / 50}, {"liqShortVal", uni(rng) < 0.2 ? uni(rng) * 4e5 : 0.0},
            {"liqLongVal", uni(rng) < 0.2 ? uni(rng) * 4e5 : 0.0}, {"di1h", (uni(rng) - 0.5) * 60},
        });
    }
    return out;
}

QString detailFrame()
{
    // Both bar series draw from this one generator, so the one-minute bars continue its sequence
    // after the five-minute ones.
    std::mt19937 rng(7);
    const QJsonObject record{
        {"symbol", "BTCUSDT"}, {"favorited", true}, {"lastPrice", 65123.4}, {"changePct", 2.31},
        {"oiQty", 92011.5}, {"fundingRate", 0.0001}, {"fundingIntervalHours", 8},
        {"bars5m", bars(288, 300'000, rng)}, {"bars1m", bars(60, 60'000, rng)},
        {"spotFlow", QJsonObject{{"spotSymbol", "BTCUSDT"}, {"netInflow1h", 1.2e7}, {"netInflow24h", -3.4e7}}},
        {"liqFadeData", QJsonObject{{"phase", "armed"}, {"barsWaited", 3}, {"maxBars", 30}, {"triggerPct", 1.5}}},
        {"liqPulseData", QJsonObject{{"phase", "idle"}, {"score", 0.42}, {"window", 5}}},
    };
    // The envelope names channel and symbol, which the service uses to route the record to the
    // BTCUSDT detail stream.
    const QJsonObject push{{"type", "push"}, {"channel", "detail"}, {"symbol", "BTCUSDT"}, {"data", record}};
    // Compact text, as a frame arrives; its UTF-8 size is the byte count reported below.
    return QString::fromUtf8(QJsonDocument(push).toJson(QJsonDocument::Compact));
}

QString tickerFrame()
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    QJsonArray rows;
    for (int i = 0; i < 50; ++i) {
        rows.append(QJsonObject{
            {"symbol", QStringLiteral("SYM%1USDT").arg(i)}, {"changePct", uni(rng) * 40},
            {"lastPrice", uni(rng) * 100}, {"quoteVol", uni(rng) * 1e9}, {"active", i % 3 == 0},
            {"favorited", i % 7 == 0}, {"fiveMinLiqPct", uni(rng) * 2}, {"oneMinLiqPct", uni(rng)},
            {"oneMinPumpPct", uni(rng) * 3}, {"liqPhase", i % 5 == 0 ? "armed" : "idle"},
            {"liqBarsWaited", i % 30}, {"liqMaxBars", 30},
        });
    }
    const QJsonObject push{{"type", "push"}, {"channel", "tickers"}, {"data", rows}};
    return QString::fromUtf8(QJsonDocument(push).toJson(QJsonDocument::Compact));
}

// Frames are fed to the service directly, so the client only has to exist for the service to be
// built.
struct Channel {
    velmar::ApiClient client{velmar::AppConfig::defaults()};
    WSService ws{&client};
};

void BM_DetailPush(benchmark::State& state)
{
    Channel ch;
    const QString frame = detailFrame();
    qsizetype received = 0;
    // The listener adds the five-minute bar count of each record, 288 per delivered frame.
    QObject::connect(ch.ws.detailStream("BTCUSDT"), &DetailStream::record, &ch.ws,
                     [&](const QJsonObject& r) { received += r.value("bars5m").toArray().size(); });
    for (auto _ : state)
        ch.ws.handleTextFrame(frame);
    // Sender and receiver share one thread, so the connection is direct and every record has been
    // counted by the end of the loop; after 1000 iterations received must be 288000.
    if (received != qsizetype(state.iterations()) * 288)
        state.SkipWithError("detail records were not delivered");
    // Throughput is counted in UTF-8 bytes per frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * frame.toUtf8().size());
    state.counters["frame_bytes"] = double(frame.toUtf8().size());
}
BENCHMARK(BM_DetailPush)->Unit(benchmark::kMicrosecond);

void BM_TickerPush(benchmark::State& state)
{
    Channel ch;
    const QString frame = tickerFrame();
    qsizetype received = 0;
    QObject::connect(&ch.ws, &WSService::tickersPushed, &ch.ws,
                     [&](const QJsonArray& rows) { received += rows.size(); });
    for (auto _ : state)
        ch.ws.handleTextFrame(frame);
    // Each delivered list adds its 50 rows.
    if (received != qsizetype(state.iterations()) * 50)
        state.SkipWithError("ticker lists were not delivered");
    state.SetBytesProcessed(int64_t(state.iterations()) * frame.toUtf8().size());
    state.counters["frame_bytes"] = double(frame.toUtf8().size());
}
BENCHMARK(BM_TickerPush)->Unit(benchmark::kMicrosecond);

// The share of the JSON parser alone in BM_DetailPush.
void BM_DetailParseOnly(benchmark::State& state)
{
    const QString frame = detailFrame();
    for (auto _ : state) {
        // The conversion to UTF-8 is timed along with the parse.
        const QJsonDocument doc = QJsonDocument::fromJson(frame.toUtf8());
        // Using the result keeps the parse from being optimised away.
        benchmark::DoNotOptimize(doc.isObject());
    }
}
BENCHMARK(BM_DetailParseOnly)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // A core application is enough: no widget is built and no event loop runs, since signals are
    // delivered directly.
    QCoreApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}
