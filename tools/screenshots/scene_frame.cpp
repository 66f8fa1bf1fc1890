// The window frame around the tabs: a message over the dashboard with the tab
// bar free below it, the close confirmation, the hotkey cheat sheet, the smallest window (400 × 600)
// and a wide one with the centred content column.

#include "screenshot.h"

#include "pages/dashboard_page.h"
#include "pages/home_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/trading_backend.h"
#include "services/velmar_api.h"
#include "states/dashboard_page_state.h"
#include "widgets/message_bar.h"
#include "widgets/overlay_dialog.h"

#include <QDialog>

using namespace velmar;

VELMAR_SCREENSHOT_SCENE(frame)
{
    auto& env = shot.env();
    const QString apiKey = QStringLiteral("vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A");
    const QString keyId = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Binance_Main"),
                                                                apiKey, QStringLiteral("demo-secret-1"));
    auto ctx = env.makeContext();
    if (!env.signIn(*ctx, env.alice()))
        return;
    VelmarApi api(ctx->api());
    test::await(api.openShort(keyId, apiKey, QStringLiteral("SOLUSDT")));
    test::await(ctx->keys()->autoLoadKeys());
    env.sandbox().trading()->setPushIntervalMs(250);

    HomePage home(*ctx);
    auto* page = qobject_cast<DashboardPage*>(home.page(0));
    if (!page)
        return;
    home.resize(460, 860);
    home.show();
    shot.waitFor([page] { return !page->state()->positions().isEmpty() && !page->state()->tickers().isEmpty(); });
    shot.settle(800);
    if (QDialog* close = page->confirmClose(page->state()->positions().first())) {
        shot.save(&home, QStringLiteral("dashboard_close_confirm.png"));
        close->reject();
        shot.settle(50);
    }

    OverlayDialog* hotkeys = home.showHotkeys();
    shot.save(&home, QStringLiteral("home_hotkeys.png"));
    hotkeys->reject();
    shot.settle(50);

    shot.save(&home, QStringLiteral("home_small.png"), QSize(400, 600));
    home.setCurrentIndex(3);
    shot.save(&home, QStringLiteral("me_small.png"), QSize(400, 600));
    home.setCurrentIndex(0);
    shot.save(&home, QStringLiteral("home_wide.png"), QSize(1280, 800));

    // Last: the message stays for its 4 s.
    showPlainMessage(page, QStringLiteral("平仓指令已发送"));
    shot.save(&home, QStringLiteral("home_message.png"));
}
