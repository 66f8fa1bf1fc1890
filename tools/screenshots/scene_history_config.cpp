// The history tab (with trades, and a credential without any) and the
// strategy configuration page (as loaded, and with unsaved changes).

#include "screenshot.h"

#include "pages/config_page.h"
#include "pages/history_page.h"
#include "pages/home_page.h"
#include "pages/me_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velmar;

VELMAR_SCREENSHOT_SCENE(history_config)
{
    auto& env = shot.env();
    auto& gw = env.sandbox().gateway();
    // Two credentials. The history part later switches between keys().first() and keys().last().
    gw.addCredential(QStringLiteral("alice"), QStringLiteral("Binance_Main"),
                     QStringLiteral("vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A"),
                     QStringLiteral("demo-secret-1"));
    gw.addCredential(QStringLiteral("alice"), QStringLiteral("PM_Hedge"), QStringLiteral("Qh4Tz2WsM6nK9nHh"),
                     QStringLiteral("demo-secret-2"), QStringLiteral("portfolio"));
    auto ctx = env.makeContext();
    if (!env.signIn(*ctx, env.alice()))
        return;
    test::await(ctx->keys()->autoLoadKeys());

    {
        // Scoped so this HomePage is gone before the one used for the config page is built.
        HomePage home(*ctx);
        home.setCurrentIndex(1);
        auto* page = qobject_cast<HistoryPage*>(home.page(1));
        if (!page)
            return;
        home.resize(460, 860);
        home.show();
        // Requires both attach and the end of loading, so the saved history holds the sandbox's
        // trades.
        shot.waitFor([page] { return page->state()->attached() && !page->state()->loading(); });
        shot.save(&home, QStringLiteral("history_data.png"));

        // A credential without closed trades yet.
        auto& server = env.sandbox().server();
        // A failure with status 200 serves a canned reply: empty history here, zeroed stats below.
        server.setFailure(QStringLiteral("/velmar/v1/history"), 200, R"({"code":200,"msg":"success","data":[]})");
        server.setFailure(QStringLiteral("/velmar/v1/stats"), 200,
                          R"({"code":200,"msg":"success","data":{"totalPnl":0,"totalTrades":0,"winRate":0}})");
        // The wait below relies on the key switch reloading history and stats against the canned
        // replies.
        ctx->keys()->setBnKey(ctx->keys()->keys().last());
        shot.waitFor([page] { return !page->state()->loading() && page->state()->stats(); });
        shot.save(&home, QStringLiteral("history_empty.png"));
        // Faults are cleared and the first key restored before the config part.
        server.clearFaults();
        ctx->keys()->setBnKey(ctx->keys()->keys().first());
    }

    HomePage home(*ctx);
    home.setCurrentIndex(3);
    home.resize(460, 860);
    home.show();
    auto* me = qobject_cast<MePage*>(home.page(3));
    if (!me)
        return;
    shot.settle(300);
    // The config page is not a tab. It is opened from the Me tab's tile and then found with
    // findChild.
    me->configTile()->click();
    auto* config = home.findChild<ConfigPage*>();
    if (!config)
        return;
    // showingForm ensures the form itself, not a loading view, is captured.
    shot.waitFor([config] { return config->state()->attached() && config->showingForm(); });
    shot.settle(200);
    shot.save(&home, QStringLiteral("config_loaded.png"));

    using S = ConfigPageState::Section;
    // selectAll followed by keyClicks replaces each field's text by typing, as a user would.
    for (auto [key, text] : {std::pair{"leverage", "25"}, std::pair{"orderAmount", "250"}}) {
        QLineEdit* field = config->field(ConfigPageState::fieldIndex(S::Manual, key));
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(text));
    }
    QLineEdit* stop = config->field(ConfigPageState::fieldIndex(S::Manual, "stopLoss"));
    stop->selectAll();
    // A non-numeric stop loss, so the save click below is refused.
    QTest::keyClicks(stop, QStringLiteral("abc"));
    config->saveButton()->click();  // refused: the unreadable field is marked
    shot.settle(300);
    shot.save(&home, QStringLiteral("config_unsaved.png"));

    // Corrected, the save first lists the risky changes.
    stop->selectAll();
    // A readable value, so this save gets past validation and the captured view is its
    // confirmation.
    QTest::keyClicks(stop, QStringLiteral("15"));
    config->saveButton()->click();
    shot.settle(300);
    shot.save(&home, QStringLiteral("config_confirm.png"));
}
