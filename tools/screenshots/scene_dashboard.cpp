// The dashboard tab: loading (no credential yet), empty (an account without
// credentials after a refresh) and live (positions and the moving top gainers).
// The same user throughout: the contexts share one cookie store.

#include "screenshot.h"

#include "pages/dashboard_page.h"
#include "pages/home_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/trading_backend.h"
#include "services/velmar_api.h"
#include "states/dashboard_page_state.h"
#include "widgets/credential_selector.h"
#include "widgets/pull_refresh_area.h"

#include <QDialog>
#include <QLabel>
#include <QMenu>
#include "sandbox/http_server.h"

using namespace velmar;

VELMAR_SCREENSHOT_SCENE(dashboard)
{
    auto& env = shot.env();
    {
        // Scoped so this context and its HomePage are destroyed before credentials are added and a
        // second context signs in.
        auto ctx = env.makeContext();
        if (!env.signIn(*ctx, env.alice()))
            return;
        HomePage home(*ctx);
        home.setCurrentIndex(0);
        auto* page = qobject_cast<DashboardPage*>(home.page(0));
        if (!page)
            return;
        // Saved at once, before the state attaches, to catch the loading look.
        shot.save(&home, QStringLiteral("dashboard_loading.png"));
        shot.waitFor([page] { return page->state()->attached(); });
        // The refresh runs only after attach. With no credentials yet, its result is the empty
        // view.
        page->refreshArea()->refresh();
        shot.waitFor([page] { return !page->refreshArea()->isRefreshing(); });
        shot.settle(100);
        shot.save(&home, QStringLiteral("dashboard_empty.png"));
    }

    auto& gw = env.sandbox().gateway();
    const QString apiKey = QStringLiteral("vmPLEP7gr2FT1KVMc9BdGHoEl7iYO1ncxt0AvVooNUSi1anPtm13s5Jv54oqMd1P");
    // Only the first credential's id is kept, with its key, to open a SOLUSDT short so the
    // dashboard has a position.
    const QString keyId = gw.addCredential(QStringLiteral("alice"), QStringLiteral("Binance_Main"), apiKey,
                                           QStringLiteral("demo-secret-1"));
    gw.addCredential(QStringLiteral("alice"), QStringLiteral("PM_Hedge"), QStringLiteral("Qh4Tz2WsM6nK9nHh"),
                     QStringLiteral("demo-secret-2"), QStringLiteral("portfolio"));
    auto ctx = env.makeContext();
    if (!env.signIn(*ctx, env.alice()))
        return;
    VelmarApi api(ctx->api());
    test::await(api.openShort(keyId, apiKey, QStringLiteral("SOLUSDT")));
    // Keys are loaded before HomePage is built, so the page starts with them.
    test::await(ctx->keys()->autoLoadKeys());
    env.sandbox().trading()->setPushIntervalMs(250);
    HomePage home(*ctx);
    home.setCurrentIndex(0);
    auto* page = qobject_cast<DashboardPage*>(home.page(0));
    if (!page)
        return;
    home.resize(460, 860);
    home.show();
    shot.waitFor([page] {
        return !page->state()->positions().isEmpty() && !page->state()->tickers().isEmpty();
    });
    shot.settle(1500);  // a few pushes
    shot.save(&home, QStringLiteral("dashboard_live.png"));
    // The credential list, opened from the header.
    page->selector()->showPopup();
    if (QMenu* menu = page->selector()->popup()) {
        shot.settle(100);
        // The menu is its own window, so save resizes it to its size hint and grabs the menu
        // rather than the home window.
        shot.save(menu, QStringLiteral("dashboard_selector_open.png"), menu->sizeHint());
        menu->close();
        shot.settle(50);
    }
    // The close confirmation names the position it closes.
    if (QDialog* dlg = page->confirmClose(page->state()->positions().first())) {
        shot.settle(200);
        dlg->adjustSize();
        // The width is at least 340 and the height is the hint's. For example, a 300×180 hint
        // gives 340×180.
        shot.save(dlg, QStringLiteral("dashboard_close_confirm.png"), dlg->sizeHint().expandedTo(QSize(340, 0)));
        dlg->reject();
        shot.settle(100);
    }
    // The ticker board further down, at the first symbol whose strategy is armed or triggered.
    shot.waitFor([page] {
        for (const auto& row : page->list()->tickers())
            if (row.hasProgress)
                return true;
        return false;
    }, 15000);
    // Row 5 is the fallback scroll target. Otherwise the target is two rows past the first row
    // with progress, but never above row 5. Index 1 gives max(3, 5) = 5; index 7 gives 9.
    int row = 5;
    for (int i = 0; i < page->list()->tickers().size(); ++i) {
        if (page->list()->tickers()[i].hasProgress) {
            row = qMax(i + 2, 5);
            break;
        }
    }
    // Scrolls so that row's bottom edge comes into view.
    page->refreshArea()->ensureVisible(0, page->list()->tickerRect(row).bottom(), 0, 0);
    shot.settle(300);
    shot.save(&home, QStringLiteral("dashboard_tickers.png"));

    // The channel lost: the header's line counts down to the next attempt.
    env.sandbox().server().setFailure(QStringLiteral("/velmar/ws"), 503, QByteArrayLiteral(R"({"error":"down"})"));
    env.sandbox().trading()->dropAllSockets();
    // Back to the top, where the connection label sits.
    page->refreshArea()->ensureVisible(0, 0, 0, 0);
    // Waits until the label shows its reconnect countdown text.
    shot.waitFor([page] { return page->connectionLabel()->text().contains(QStringLiteral("秒后重连")); });
    shot.settle(1200);
    shot.save(&home, QStringLiteral("dashboard_reconnecting.png"));
    // The injected failure is removed before the scene returns.
    env.sandbox().server().clearFaults();
}
