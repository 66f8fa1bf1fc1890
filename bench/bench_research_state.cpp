// The research tab's share of a push: merging one row into a 720-row series
// (a new minute with trimming, or the same minute again) while a view holds
// the series, and rebuilding the figures and signal cards the page shows.

#include "bench_main.h"
#include "pages/btc_research_page.h"
#include "states/btc_research_page_state.h"

#include <QApplication>
#include <QJsonArray>
#include <benchmark/benchmark.h>

using namespace velmar;

namespace {

// Times research::appendByTs merging one feature row into a 720-row series while a copy of it is
// held, for a new minute and for the last minute again, and times BtcResearchPage rebuilding its
// stat cards and four signal cards from fixed inputs. Rows start at kT0 and lie one minute apart.
constexpr qint64 kT0 = 1'765'000'000'000;

QJsonObject featureRow(qint64 ts, int i)
{
    return QJsonObject{{"ts", double(ts)}, {"perpClose", 65000 + i}, {"oi", 92000 + i}, {"fundingRate", 0.0001},
                       {"leverageStressScore", 40 + i % 50}, {"rv1h", 0.4}, {"rv4h", 0.45}, {"rv24h", 0.5},
                       {"positionState", "long_build_up_or_trend_leverage"}};
}

QList<QJsonObject> series(int n)
{
    QList<QJsonObject> out;
    for (int i = 0; i < n; ++i)
        out << featureRow(kT0 + i * 60'000LL, i);
    return out;
}

void BM_AppendNewMinute(benchmark::State& state)
{
    QList<QJsonObject> rows = series(720);
    // The series ends at kT0 + 719 minutes, so each iteration appends the minute after the last,
    // one past the 720 cap.
    qint64 next = kT0 + 720 * 60'000LL;
    for (auto _ : state) {
        // The held copy shares the list's data, so any change appendByTs makes to rows first
        // copies it, as Qt's implicit sharing requires.
        const QList<QJsonObject> held = rows;  // a view keeps the previous series
        benchmark::DoNotOptimize(research::appendByTs(rows, featureRow(next, 1), 720));
        next += 60'000;
    }
}
BENCHMARK(BM_AppendNewMinute);

void BM_AppendSameMinute(benchmark::State& state)
{
    QList<QJsonObject> rows = series(720);
    // The last row's timestamp, offered again with other values.
    const qint64 last = kT0 + 719 * 60'000LL;
    for (auto _ : state) {
        const QList<QJsonObject> held = rows;
        benchmark::DoNotOptimize(research::appendByTs(rows, featureRow(last, 2), 720));
    }
}
BENCHMARK(BM_AppendSameMinute);

void BM_RebuildFiguresAndSignals(benchmark::State& state)
{
    const QList<QJsonObject> rows = series(720);
    QList<QJsonObject> signalRows;
    for (const char* type : {"position_state", "liquidation_cascade_risk", "iv_rv", "gamma_expiry"})
        signalRows << QJsonObject{{"signalType", type}, {"direction", "short_covering"}, {"score", 64.2},
                                  {"state", "watch"}, {"reasons", QJsonArray{"one reason", "another", "a third"}}};
    const QJsonObject vol{{"skew25dValid", true}, {"skew25d7d", -0.03}, {"atmIv7d", 0.52}, {"atmIv30d", 0.5},
                          {"rv30d", 0.48}, {"ivRvSpread30d", 0.02}};
    const QJsonObject gamma{{"nearestGammaWall", 65000}, {"distanceToGammaWallPct", -0.02}, {"maxPutWall", 63000},
                            {"maxCallWall", 66000}, {"maxPain", 64000}, {"gammaPinningScore", 10.6}};
    for (auto _ : state) {
        // All four signal rows feed the stat cards, and each is then built into its own card.
        benchmark::DoNotOptimize(BtcResearchPage::buildStatCards(rows, signalRows, vol, gamma));
        for (const QJsonObject& s : signalRows)
            benchmark::DoNotOptimize(BtcResearchPage::buildSignalCard(s));
    }
}
BENCHMARK(BM_RebuildFiguresAndSignals);

} // namespace

int main(int argc, char** argv)
{
    // Offscreen, so the application starts without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}
