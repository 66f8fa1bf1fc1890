// The BTC research tab: live (top, then the signals further down), the
// service warming up, and a snapshot whose requests all failed.

#include "screenshot.h"

#include "pages/btc_research_page.h"
#include "pages/home_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/research_backend.h"
#include "states/btc_research_page_state.h"
#include "widgets/pull_refresh_area.h"

using namespace velmar;
using velmar::shots::Shot;

namespace {

// A home screen on the research tab, saved once its state satisfies `done`;
// `more` may save further views of the same screen.
template <typename Done>
void renderTab(Shot& shot, AppContext& ctx, const QString& file, Done done, int settleMs = 300,
               const std::function<void(HomePage&, BtcResearchPage&)>& more = {})
{
    HomePage home(ctx);
    home.setCurrentIndex(2);
    auto* page = qobject_cast<BtcResearchPage*>(home.page(2));
    if (!page)
        return;
    home.resize(460, 860);
    home.show();
    shot.waitFor([page, &done] { return done(*page->state()); }, 15000);
    shot.settle(settleMs);
    shot.save(&home, file);
    if (more)
        more(home, *page);
}

} // namespace

VELMAR_SCREENSHOT_SCENE(research)
{
    auto& env = shot.env();
    env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Binance_Main"),
                                          QStringLiteral("vmRSRCH6mv9SD5VNHk4HlWFsOr6a"), QStringLiteral("demo-secret-1"));
    auto ctx = env.makeContext();
    if (!env.signIn(*ctx, env.alice()))
        return;
    test::await(ctx->keys()->autoLoadKeys());
    env.sandbox().research()->setPushIntervalMs(1000);

    renderTab(
        shot, *ctx, QStringLiteral("research_live.png"),
        [](const BtcResearchPageState& s) {
            return s.authenticated() && s.loadsInFlight() == 0 && s.lastPushAtMs() > 0 && !s.signalRows().isEmpty();
        },
        2500,  // a couple of pushes: the badge shows their age
        [&shot](HomePage& home, BtcResearchPage& page) {
            page.refreshArea()->ensureVisible(0, page.signalList()->geometry().bottom() + 40, 0, 0);
            shot.settle(300);
            shot.save(&home, QStringLiteral("research_signals.png"));
            // Down to the charts, as the tab shows them.
            const QWidget* futures = page.findChild<QWidget*>(QStringLiteral("futuresSection"));
            if (futures) {
                page.refreshArea()->ensureVisible(0, futures->mapTo(page.refreshArea()->widget(), QPoint(0, 0)).y() + 700, 0, 0);
                shot.settle(300);
                shot.save(&home, QStringLiteral("research_tab_charts.png"));
            }
        });

    // Warming up: every reply is "not_ready" and nothing is pushed.
    env.sandbox().research()->setWarmUpMs(10 * 60 * 1000);
    renderTab(shot, *ctx, QStringLiteral("research_warmup.png"),
              [](const BtcResearchPageState& s) { return s.authenticated() && s.notReady() && s.loadsInFlight() == 0; });
    env.sandbox().research()->setWarmUpMs(0);

    // The research service down: every request of the snapshot fails.
    env.sandbox().server().setFailure(QStringLiteral("/btc-research/api/"), 503, QByteArrayLiteral("busy"), "text/plain");
    renderTab(shot, *ctx, QStringLiteral("research_failed.png"),
              [](const BtcResearchPageState& s) { return !s.errorText().isEmpty() && s.loadsInFlight() == 0; });
    env.sandbox().server().clearFaults();
}
