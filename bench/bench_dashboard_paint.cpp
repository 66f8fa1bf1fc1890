// The dashboard list at 30 tickers and 5 positions: one repaint of what a
// 460 x 860 window shows (the list's visible 428 x 700), one of the whole list,
// each beside an empty paint of a widget of the same size painted the same way
// (the cost of the paint machinery itself); and what a push costs before the
// paint (row contents built and handed to the list).

#include "bench_main.h"
#include "pages/dashboard_page.h"
#include "sandbox/market.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <benchmark/benchmark.h>

using velmar::DashboardList;
using velmar::DashboardPage;
using velmar::PositionCardView;
using velmar::TickerRowView;

namespace {

constexpr int kWidth = 428;
constexpr int kViewportHeight = 700;

QList<QJsonObject> tickerRows(quint64 seed)
{
    sandbox::Market market(seed, 0, QDateTime::currentMSecsSinceEpoch());
    const QJsonArray list = market.tickers(30, 0, {QStringLiteral("BTCUSDT")});
    QList<QJsonObject> rows;
    for (const QJsonValue& v : list)
        rows.append(v.toObject());
    // Strategy phases on a few rows, as the live list has them.
    for (int i = 0; i < rows.size(); ++i) {
        rows[i].insert(QStringLiteral("active"), i % 3 != 2);
        if (i % 5 == 0) {
            rows[i].insert(QStringLiteral("liqPhase"), i % 10 == 0 ? QStringLiteral("armed") : QStringLiteral("triggered"));
            rows[i].insert(QStringLiteral("liqBarsWaited"), 4 + i);
            rows[i].insert(QStringLiteral("liqMaxBars"), 30);
        }
    }
    return rows;
}

QList<QJsonObject> positionRows(double drift)
{
    QList<QJsonObject> rows;
    const char* symbols[] = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "DOGEUSDT", "1000PEPEUSDT"};
    for (int i = 0; i < 5; ++i) {
        rows.append(QJsonObject{{"symbol", symbols[i]},
                                {"side", i % 2 ? "SELL" : "BUY"},
                                {"unRealizedProfit", (i - 2) * 13.37 + drift},
                                {"pnlPct", (i - 2) * 1.21 + drift / 10},
                                {"entryPrice", 65432.1 / (i + 1)},
                                {"markPrice", 65500.7 / (i + 1) + drift},
                                {"qty", QString::number(0.125 * (i + 1))},
                                {"entryTime", 1765000000000.0 + i * 3600000.0},
                                {"strategyName", i % 2 ? "LiqFade" : "manual"},
                                {"idStr", QString::number(900000000000000001ll + i)}});
    }
    return rows;
}

void fill(DashboardList& list, const QList<QJsonObject>& tickers, const QList<QJsonObject>& positions)
{
    QList<PositionCardView> cards;
    for (const QJsonObject& p : positions)
        cards.append(DashboardPage::buildPositionCard(p));
    QList<TickerRowView> rows;
    for (const QJsonObject& t : tickers)
        rows.append(DashboardPage::buildTickerItem(t));
    list.setData(std::move(cards), false, std::move(rows), false);
}

// A widget of the same size whose paint only clears its area.
class EmptyList : public QWidget {
protected:
    void paintEvent(QPaintEvent* e) override
    {
        QPainter p(this);
        p.fillRect(e->rect(), velmar::theme::color(velmar::theme::kBackground));
    }
};

// The list as the window shows it: 428 px wide in a 700 px high viewport.
struct Scene {
    QScrollArea area;
    DashboardList* list = new DashboardList;
    EmptyList empty;
    QImage image;
    Scene()
    {
        fill(*list, tickerRows(7), positionRows(0));
        list->resize(kWidth, list->sizeHint().height());
        area.setFrameShape(QFrame::NoFrame);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setWidget(list);
        area.resize(kWidth, kViewportHeight);
        area.show();
        empty.setAttribute(Qt::WA_OpaquePaintEvent);
        empty.resize(list->size());
        image = QImage(list->size(), QImage::Format_ARGB32_Premultiplied);
        // One paint before timing: caches of the first frame are not what a repaint costs.
        list->render(&image, {}, QRegion(list->rect()), {});
    }
};

void repaint(benchmark::State& state, QWidget& (*pick)(Scene&), bool wholeList)
{
    Scene s;
    QWidget& w = pick(s);
    const QRegion region = wholeList ? QRegion(w.rect()) : QRegion(0, 0, kWidth, kViewportHeight);
    for (auto _ : state)
        w.render(&s.image, {}, region, {});
    state.counters["height_px"] = wholeList ? w.height() : kViewportHeight;
}

QWidget& listOf(Scene& s) { return *s.list; }
QWidget& emptyOf(Scene& s) { return s.empty; }

void BM_DashboardRepaintVisible(benchmark::State& state) { repaint(state, listOf, false); }
void BM_EmptyRepaintVisible(benchmark::State& state) { repaint(state, emptyOf, false); }
void BM_DashboardRepaintWholeList(benchmark::State& state) { repaint(state, listOf, true); }
void BM_EmptyRepaintWholeList(benchmark::State& state) { repaint(state, emptyOf, true); }
BENCHMARK(BM_DashboardRepaintVisible)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyRepaintVisible)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DashboardRepaintWholeList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyRepaintWholeList)->Unit(benchmark::kMicrosecond);

// A push: every row rebuilt from its object and handed to the list, which lays
// out the changed rows in view (the rest when they are scrolled to).
// Alternating between two markets, so every row changes.
void BM_DashboardPushAllRowsChange(benchmark::State& state)
{
    Scene s;
    const QList<QJsonObject> tickers[2] = {tickerRows(7), tickerRows(8)};
    const QList<QJsonObject> positions[2] = {positionRows(0), positionRows(1)};
    int i = 0;
    for (auto _ : state) {
        ++i;
        fill(*s.list, tickers[i & 1], positions[i & 1]);
    }
}
BENCHMARK(BM_DashboardPushAllRowsChange)->Unit(benchmark::kMicrosecond);

// A push with the same values: nothing to prepare, nothing to repaint.
void BM_DashboardPushNothingChanges(benchmark::State& state)
{
    Scene s;
    const QList<QJsonObject> tickers = tickerRows(7);
    const QList<QJsonObject> positions = positionRows(0);
    for (auto _ : state)
        fill(*s.list, tickers, positions);
}
BENCHMARK(BM_DashboardPushNothingChanges)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    velmar::theme::applyDark(app);
    return runBenchmarks(argc, argv);
}
