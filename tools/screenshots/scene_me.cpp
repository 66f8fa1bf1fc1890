// The account tab: empty, with two credentials, its delete confirmation, and
// with the add form open.


#include "screenshot.h"

#include "pages/home_page.h"
#include "pages/me_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "states/me_page_state.h"

#include <QDialog>
#include <QLineEdit>

using namespace velmar;

VELMAR_SCREENSHOT_SCENE(me)
{
    // One signed-in context serves both blocks below.
    auto ctx = shot.env().makeContext();
    if (!shot.env().signIn(*ctx, shot.env().alice()))
        return;
    {
        // This HomePage is destroyed before the credentials are added. The second one is built
        // afterwards to show them.
        HomePage home(*ctx);
        home.setCurrentIndex(3);
        auto* page = qobject_cast<MePage*>(home.page(3));
        if (!page)
            return;
        shot.waitFor([page] { return !page->state()->loading(); });
        shot.save(&home, QStringLiteral("me_empty.png"));
    }

    auto& gw = shot.env().sandbox().gateway();
    gw.addCredential(QStringLiteral("alice"), QStringLiteral("Binance_Main"), QStringLiteral("vmPLEP7gr2FT1KVMc9BdGHoEl7iYO1ncxt0AvVooNUSi1anPtm13s5Jv54oqMd1P"),
                     QStringLiteral("demo-secret-1"));
    gw.addCredential(QStringLiteral("alice"), QStringLiteral("PM_Hedge"), QStringLiteral("Qh4Tz2WsM6nK9nHh"),
                     QStringLiteral("demo-secret-2"), QStringLiteral("portfolio"));
    {
        HomePage home(*ctx);
        home.setCurrentIndex(3);
        auto* page = qobject_cast<MePage*>(home.page(3));
        // Also waits until the key provider has a selected key, not just until loading ends.
        shot.waitFor([page, &ctx] { return !page->state()->loading() && ctx->keys()->bnKey().has_value(); });
        shot.save(&home, QStringLiteral("me_credentials.png"));

        // Guarded, because the rows may still be empty if the wait timed out.
        if (!page->credentialRows().isEmpty()) {
            // The dialog is for the first row's key. It is rejected, so nothing is deleted.
            QDialog* dialog = page->confirmDelete(page->credentialRows().first()->keyId());
            shot.save(&home, QStringLiteral("me_delete_confirm.png"));
            dialog->reject();
            shot.settle(50);
        }

        // Opens the add form through the state. The inputs are then filled directly, without
        // typing.
        page->state()->toggleAddForm();
        page->nameInput()->setText(QStringLiteral("OKX_Sub"));
        page->apiKeyInput()->setText(QStringLiteral("b1c2d3e4-5f60-7182-93a4-b5c6d7e8f901"));
        page->secretKeyInput()->setText(QStringLiteral("not-a-real-secret"));
        shot.settle(100);
        shot.save(&home, QStringLiteral("me_add_form.png"));

    }
}
