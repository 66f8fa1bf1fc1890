// The symbol detail screen: live data with LiqFade armed and LiqPulse just
// triggered, the long confirmation, and a screen opened without a credential.

#include "screenshot.h"

#include "pages/home_page.h"
#include "pages/symbol_detail/symbol_detail_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/trading_backend.h"
#include "services/velmar_api.h"
#include "states/symbol_detail_page_state.h"

#include <QDialog>

using namespace velmar;

VELMAR_SCREENSHOT_SCENE(symbol_detail)
{
    auto& env = shot.env();
    {
        // This first context is signed in before any credential exists, and the block's scope
        // destroys it and its HomePage before the gateway gets a key.
        auto ctx = env.makeContext();
        if (!env.signIn(*ctx, env.alice()))
            return;
        HomePage home(*ctx);
        home.openSymbol(QStringLiteral("SOLUSDT"));
        shot.save(&home, QStringLiteral("detail_no_credential.png"));
    }

    auto& gw = env.sandbox().gateway();
    const QString apiKey = QStringLiteral("vmZIGKQAl4Ex9UtE0iH3iEgZZMC3pw8WC2HYDg5BqHR");
    // The returned key id and the raw key are passed together to every later trade call.
    const QString keyId = gw.addCredential(QStringLiteral("alice"), QStringLiteral("Binance_Main"), apiKey,
                                           QStringLiteral("demo-secret-1"));
    auto ctx = env.makeContext();
    if (!env.signIn(*ctx, env.alice()))
        return;
    VelmarApi api(ctx->api());
    const QString symbol = QStringLiteral("SOLUSDT");
    test::await(api.openShort(keyId, apiKey, symbol));
    test::await(api.openLong(keyId, apiKey, symbol));
    test::await(ctx->keys()->autoLoadKeys());

    auto* trading = env.sandbox().trading();
    auto& market = trading->market();
    market.setRunning(false);
    // A squeeze that fires LiqPulse, then LiqFade armed and waiting.
    market.forceBurst(symbol, 1, 2.0, 8.0, 120);
    // This loop runs at most 60 steps of 2000 ms, which is 120 s of market time, until
    // lastTriggeredAt is set. If it is never set, the scene goes on anyway.
    for (int i = 0; i < 60 && market.detail(symbol, false)
                                      .value(QStringLiteral("liqPulseData")).toObject()
                                      .value(QStringLiteral("lastTriggeredAt")).toInteger() == 0; ++i)
        market.advance(2000);
    market.forceLiqFade(symbol, QStringLiteral("armed"), 4);
    trading->setPushIntervalMs(500);

    HomePage home(*ctx);
    home.resize(460, 860);
    home.show();
    SymbolDetailPage* page = home.openSymbol(symbol);
    shot.waitFor([page] { return page->state()->detail().has_value() && !page->state()->positions().isEmpty(); });
    shot.settle(1200);
    // The taller 1240-pixel capture fits the whole detail page, not just the 860-pixel window.
    shot.save(&home, QStringLiteral("detail_live.png"), QSize(460, 1240));

    // The dialog is its own window: it is rendered on its own.
    if (QDialog* dlg = page->confirmOpen(QStringLiteral("long"))) {
        shot.settle(200);
        // The dialog keeps its size hint but grows to at least 360×170.
        shot.save(dlg, QStringLiteral("detail_confirm_long.png"), dlg->sizeHint().expandedTo(QSize(360, 170)));
        // Rejecting closes the dialog without confirming, so no extra long position is opened.
        dlg->reject();
    }
    market.setRunning(true);
}
