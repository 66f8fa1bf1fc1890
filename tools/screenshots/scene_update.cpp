// Self-update: the update dialog, the forced variant and the download progress,
// over the account tab with its version panel.

#include "screenshot.h"

#include "app/app_context.h"
#include "pages/home_page.h"
#include "pages/me_page.h"
#include "services/api_client.h"
#include "services/app_update_service.h"
#include "widgets/app_update_flow.h"
#include "widgets/update_tiles.h"

#include "sandbox/release_host.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace velmar;

namespace {

// Several dialogs can share an object name, and hidden ones are skipped. The function returns the
// first visible match, or nullptr.
QDialog* shownDialog(QWidget* window, const char* name)
{
    for (QDialog* d : window->findChildren<QDialog*>(QLatin1String(name)))
        if (d->isVisible())
            return d;
    return nullptr;
}

// Closes the update dialog and waits until the check and the panel refresh are over.
void closeAndWait(QWidget* window, UpdateTiles* tiles, shots::Shot& shot)
{
    bool finished = false;
    QObject::connect(tiles, &UpdateTiles::checkFinished, window, [&finished] { finished = true; });
    if (QDialog* d = shownDialog(window, AppUpdateFlow::kUpdateDialog))
        QTest::keyClick(d, Qt::Key_Escape);
    // Both conditions are needed: the check must report finished, and the panel must be done
    // loading.
    shot.waitFor([&finished, tiles] { return finished && !tiles->isLoading(); });
    // This removes every connection from checkFinished to window, including the lambda above.
    QObject::disconnect(tiles, &UpdateTiles::checkFinished, window, nullptr);
}

} // namespace

VELMAR_SCREENSHOT_SCENE(update)
{
    auto& releases = shot.env().sandbox().releases();
    // These options are set before the AppContext is built, so its first check sees this version
    // and build.
    releases.options().version = QStringLiteral("1.9.20");
    releases.options().buildNumber = 90;

    AppConfig config = shot.env().config();
    // The app is given the release host's own public key to check its releases against.
    config.publisherKeyPem = QString::fromLatin1(releases.publicKeyPem());
    AppContext ctx(config);
    ctx.api()->init();
    ctx.updates()->setExitAction([](int) {});  // the screenshot run goes on
    if (!shot.env().signIn(ctx, shot.env().alice()))
        return;

    HomePage home(ctx);
    home.setCurrentIndex(3);
    // Tab index 3 is expected to be the account page. If the cast fails, the scene stops with no
    // images.
    auto* page = qobject_cast<MePage*>(home.page(3));
    if (!page)
        return;
    auto* tiles = new UpdateTiles(ctx);
    page->setUpdateSection(tiles);
    home.resize(460, 860);
    home.show();
    // The panel runs an initial load, and clicking before it ends could race that load.
    shot.waitFor([tiles] { return !tiles->isLoading(); });

    QTest::mouseClick(tiles->checkTile(), Qt::LeftButton);
    shot.waitFor([&home] { return shownDialog(&home, AppUpdateFlow::kUpdateDialog) != nullptr; });
    shot.save(&home, QStringLiteral("update_dialog.png"));
    closeAndWait(&home, tiles, shot);

    // With force set on the host, the next check shows the forced variant of the dialog.
    releases.options().force = true;
    QTest::mouseClick(tiles->checkTile(), Qt::LeftButton);
    shot.waitFor([&home] { return shownDialog(&home, AppUpdateFlow::kUpdateDialog) != nullptr; });
    shot.save(&home, QStringLiteral("update_dialog_forced.png"));
    closeAndWait(&home, tiles, shot);

    // A slow download, so the progress dialog can be caught part-way.
    releases.options().force = false;
    releases.options().paddingBytes = 256 * 1024;
    releases.options().chunkDelayMs = 250;
    QTest::mouseClick(tiles->checkTile(), Qt::LeftButton);
    shot.waitFor([&home] { return shownDialog(&home, AppUpdateFlow::kUpdateDialog) != nullptr; });
    // If the dialog or its button is missing, nothing is clicked, and the next wait runs out after
    // its 8000 ms default.
    if (QDialog* d = shownDialog(&home, AppUpdateFlow::kUpdateDialog))
        if (auto* now = d->findChild<QPushButton*>(QLatin1String(AppUpdateFlow::kUpdateNowButton)))
            QTest::mouseClick(now, Qt::LeftButton);
    shot.waitFor([&home] {
        QDialog* d = shownDialog(&home, AppUpdateFlow::kProgressDialog);
        auto* bar = d ? d->findChild<QProgressBar*>(QLatin1String(AppUpdateFlow::kProgressBar)) : nullptr;
        // A zero maximum means the bar is indeterminate, so that case is excluded. With a maximum
        // of 1000, the wait ends once the value reaches 350.
        return bar && bar->maximum() > 0 && bar->value() >= bar->maximum() * 35 / 100;
    });
    shot.save(&home, QStringLiteral("update_progress.png"));
    // Let the download and the (harmless) demo installer finish.
    shot.waitFor([&home] { return shownDialog(&home, AppUpdateFlow::kProgressDialog) == nullptr; }, 15000);
    shot.settle(300);
}
