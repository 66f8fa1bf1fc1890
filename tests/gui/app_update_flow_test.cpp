// The update flow and the account tab's update tiles, driven against the
// sandbox's release host: dialogs, postponement, forced releases, progress,
// installer start and the delayed exit.

#include "app/app_context.h"
#include "services/app_update_service.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "support/test_env.h"
#include "widgets/app_update_flow.h"
#include "widgets/settings_tile.h"
#include "widgets/update_tiles.h"

#include "sandbox/http_server.h"
#include "sandbox/release_host.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QDir>
#include <QTest>

using velmar::AppContext;
using velmar::AppUpdateFlow;
using velmar::UpdateTiles;
using velmar::test::TestEnv;

// Each test gets a fresh sandbox, context and window from init(), and cleanup() drops them. By
// default the sandbox serves release 1.9.20+90 against a running 1.9.18+89, so a newer release is
// offered unless a test changes the release options first. A check is started through
// startCheck(), and its flag is then polled. Dialogs, message bars and exit codes are read back
// from the window's children and from m_exits.
class AppUpdateFlowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    // Built from the environment's config plus the sandbox's publisher key. It owns the update
    // service and the API client that the tests inspect.
    std::unique_ptr<AppContext> m_app;
    // Dialogs and message bars are found among this window's descendants, so the flow must parent
    // them somewhere below it.
    std::unique_ptr<QWidget> m_window;
    // The page the flow is given. Tests delete it to model leaving the screen that asked. QPointer
    // makes it read null afterwards instead of dangling.
    QPointer<QWidget> m_page;
    // Exit codes the update service asked for, recorded by the exit action set in init() instead
    // of ending the test process. Empty means no exit was requested.
    QList<int> m_exits;

    // What the sandbox release host will serve. Changes take effect for checks started after them.
    sandbox::ReleaseOptions& release() { return m_env->sandbox().releases().options(); }
    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    velmar::AppUpdateService* service() { return m_app->updates(); }
    // The installer's request path on the sandbox server. Tests count requests to it to tell
    // whether a download ever began.
    QString installerPath() { return QStringLiteral("/releases/") + m_env->sandbox().releases().installerName(); }
    QString marker() const
    {
        // The marker file in the support directory's updates folder. Tests expect it after a
        // successful install and its absence after a failed one.
        return m_env->config().supportDir + QStringLiteral("/updates/") + sandbox::ReleaseHost::markerFileName();
    }

    // Starts a check; the returned flag turns true when it has ended.
    std::shared_ptr<bool> startCheck(bool manual)
    {
        // Shared so that the callback and the caller see the same flag after this function
        // returns. The lambda holds its own copy of the pointer, so it stays valid.
        auto done = std::make_shared<bool>(false);
        // The window is the context object, so the callback is dropped if the window is destroyed
        // before the check ends.
        QCoro::connect(AppUpdateFlow::check(*m_app, m_page, manual), m_window.get(), [done] { *done = true; });
        return done;
    }

    QDialog* visibleDialog(const char* name) const
    {
        // Several dialogs can carry the same object name, for example a closed one not yet
        // deleted. Only a visible one counts as open.
        for (QDialog* d : m_window->findChildren<QDialog*>(QLatin1String(name)))
            if (d->isVisible())
                return d;
        return nullptr;
    }
    QDialog* updateDialog() const { return visibleDialog(AppUpdateFlow::kUpdateDialog); }
    QDialog* progressDialog() const { return visibleDialog(AppUpdateFlow::kProgressDialog); }

    // The text of the message bar on display, empty when there is none.
    QString message() const
    {
        QString text;
        // When more than one bar is visible, the last one found supplies the text.
        for (QWidget* bar : m_window->findChildren<QWidget*>(QStringLiteral("velmarMessageBar")))
            if (bar->isVisible())
                if (auto* l = bar->findChild<QLabel*>(QStringLiteral("messageText")))
                    text = l->text();
        return text;
    }

    QStringList dialogValues(QDialog* d) const
    {
        // In the update dialog these are, in order, the running and the offered release, e.g.
        // "1.9.18+89" then "1.9.20+90".
        QStringList values;
        for (QLabel* l : d->findChildren<QLabel*>(QStringLiteral("value")))
            values << l->text();
        return values;
    }

    void clickNamed(QDialog* d, const char* name)
    {
        auto* b = d->findChild<QPushButton*>(QLatin1String(name));
        // A failed QVERIFY here returns only from this helper; the failure is still recorded for
        // the test function.
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
    }

private Q_SLOTS:
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        QVERIFY(m_env->ok());
        // Newer than the running 1.9.18+89, so by default every check finds an update to offer.
        release().version = QStringLiteral("1.9.20");
        release().buildNumber = 90;
        release().paddingBytes = 64 * 1024;
        velmar::AppConfig config = m_env->config();
        // The sandbox's own key, so its signed release statements verify, and a tampered installer
        // is caught by that same check.
        config.publisherKeyPem = QString::fromLatin1(m_env->sandbox().releases().publicKeyPem());
        m_app = std::make_unique<AppContext>(config);
        m_exits.clear();
        // Replaces the real exit so the update's delayed exit can be observed and timed without
        // ending the test run.
        m_app->updates()->setExitAction([this](int code) { m_exits << code; });
        m_window = std::make_unique<QWidget>();
        m_window->resize(460, 860);
        m_page = new QWidget(m_window.get());
        m_window->show();
        // Waiting for exposure lets dialogs take focus and receive synthetic clicks and keys.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup()
    {
        // Released in reverse order of creation: the window with its dialogs first, then the
        // context that drives them, then the sandbox they talk to.
        m_window.reset();
        m_app.reset();
        m_env.reset();
    }

    void nothingNewerClearsPostponement_data()
    {
        QTest::addColumn<bool>("manual");
        QTest::newRow("manual") << true;
        QTest::newRow("automatic") << false;
    }
    // The served release equals the running one. A postponement stored for 1.9.19 is cleared by
    // the check, and only a manual check reports being up to date.
    void nothingNewerClearsPostponement()
    {
        QFETCH(bool, manual);
        release().version = QStringLiteral("1.9.18");
        release().buildNumber = 89;
        service()->rememberDismissedRelease(QStringLiteral("1.9.19"));
        auto done = startCheck(manual);
        QTRY_VERIFY(*done);
        QCOMPARE(message(), manual ? QStringLiteral("当前已是最新版本") : QString());
        QVERIFY(!service()->isReleaseDismissed(QStringLiteral("1.9.19")));
        QVERIFY(!updateDialog());
    }

    // The first manual check is held 400 ms by the server. Checks started meanwhile end at once:
    // an automatic one silently, a manual one with the busy message. Neither fetches the manifest.
    void onlyOneCheckAtATime()
    {
        release().version = QStringLiteral("1.9.18");
        release().buildNumber = 89;
        server().setDelay(QStringLiteral("/releases/update.json"), 400);
        auto first = startCheck(true);
        auto automatic = startCheck(false);
        // No QTRY here: the flag is already true when startCheck returns, so a rejected check
        // completes synchronously.
        QVERIFY(*automatic);           // ended at once, silently
        QCOMPARE(message(), QString());
        auto second = startCheck(true);
        QVERIFY(*second);
        QCOMPARE(message(), QStringLiteral("正在检查更新，请稍候"));
        QTRY_VERIFY(*first);
        QCOMPARE(message(), QStringLiteral("当前已是最新版本"));
        // One request shows that both rejected checks ended without reaching the server.
        QCOMPARE(server().requestCount(QStringLiteral("/releases/update.json")), 1);

        // The flag is cleared: the next check runs.
        auto third = startCheck(true);
        QTRY_VERIFY(*third);
        // The second request proves the in-progress guard was released when the first check ended.
        QCOMPARE(server().requestCount(QStringLiteral("/releases/update.json")), 2);
    }

    void checksAreIndependentPerClient()
    {
        // A second running client (another context) is not blocked by ours.
        server().setDelay(QStringLiteral("/releases/update.json"), 300);
        release().version = QStringLiteral("1.9.18");
        release().buildNumber = 89;
        auto ours = startCheck(true);
        // A second context from the same config. Its check overlaps ours, and two manifest
        // requests show the guard belongs to each context, not to the process.
        AppContext other(m_env->config());
        bool otherDone = false;
        // Capturing by reference is fine here because the test waits on otherDone before the stack
        // frame ends.
        QCoro::connect(AppUpdateFlow::check(other, m_page, true), m_window.get(), [&] { otherDone = true; });
        QTRY_VERIFY(*ours && otherDone);
        QCOMPARE(server().requestCount(QStringLiteral("/releases/update.json")), 2);
    }

    // "Later" stores a postponement keyed by version and build. Automatic checks then stay silent,
    // but manual ones still offer it. A new build number makes a new key, so it is offered again.
    void postponedReleaseIsSilentOnlyForAutomaticChecks()
    {
        auto firstRun = startCheck(false);
        QTRY_VERIFY(updateDialog());
        QDialog* dialog = updateDialog();
        QCOMPARE(dialogValues(dialog), (QStringList{QStringLiteral("1.9.18+89"), QStringLiteral("1.9.20+90")}));
        clickNamed(dialog, AppUpdateFlow::kLaterButton);
        QTRY_VERIFY(*firstRun);
        QVERIFY(service()->isReleaseDismissed(QStringLiteral("1.9.20+90")));

        // Next start: the automatic check offers nothing.
        auto secondRun = startCheck(false);
        QTRY_VERIFY(*secondRun);
        QVERIFY(!updateDialog());
        QCOMPARE(message(), QString());
        // Two requests: the silent automatic check still fetched the manifest, so the postponement
        // is applied after the fetch, not instead of it.
        QCOMPARE(server().requestCount(QStringLiteral("/releases/update.json")), 2);

        // "检查更新" offers it again; tapping outside closes it and keeps it postponed.
        auto manual = startCheck(true);
        QTRY_VERIFY(updateDialog());
        // A click at (4,4) in the dialog's coordinates is what this test treats as tapping outside
        // its content.
        QTest::mouseClick(updateDialog(), Qt::LeftButton, {}, QPoint(4, 4));
        QTRY_VERIFY(*manual);
        QVERIFY(!updateDialog());
        QVERIFY(service()->isReleaseDismissed(QStringLiteral("1.9.20+90")));
        // Zero installer requests: closing the dialog never began a download.
        QCOMPARE(server().requestCount(installerPath()), 0);

        // A newer release is offered again automatically.
        release().buildNumber = 91;
        auto newer = startCheck(false);
        QTRY_VERIFY(updateDialog());
        QCOMPARE(dialogValues(updateDialog()).last(), QStringLiteral("1.9.20+91"));
        QTest::keyClick(updateDialog(), Qt::Key_Escape);
        QTRY_VERIFY(*newer);
        // Escape on an optional release stores a postponement, just as "Later" does.
        QVERIFY(service()->isReleaseDismissed(QStringLiteral("1.9.20+91")));
    }

    // The account tab that asked goes (a sign-out) while the dialog is open:
    // the dialog goes with it; nothing is downloaded or postponed.
    void dialogClosesWithTheScreenThatAsked()
    {
        auto run = startCheck(true);
        QTRY_VERIFY(updateDialog());
        // Deleting through the QPointer leaves m_page null, which the flow must cope with while
        // its dialog is open.
        delete m_page.data();
        QTRY_VERIFY(*run);
        QVERIFY(!updateDialog());
        QVERIFY(!progressDialog());
        // Losing the screen is not a user choice, so nothing is postponed.
        QVERIFY(!service()->isReleaseDismissed(QStringLiteral("1.9.20+90")));
        QCOMPARE(server().requestCount(installerPath()), 0);
    }

    void forcedUpdateCannotBePostponed()
    {
        release().force = true;
        auto run = startCheck(false);
        QTRY_VERIFY(updateDialog());
        QDialog* dialog = updateDialog();
        // A forced release offers no "Later" button, only "Update now".
        QVERIFY(!dialog->findChild<QPushButton*>(QLatin1String(AppUpdateFlow::kLaterButton)));
        QVERIFY(dialog->findChild<QPushButton*>(QLatin1String(AppUpdateFlow::kUpdateNowButton)));
        // Tapping outside does nothing.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));
        // Gives the event loop time to process a close, so that the next checks really show the
        // dialog stayed open.
        QTest::qWait(50);
        QVERIFY(updateDialog());
        QVERIFY(!*run);
        // The back action closes it and stores nothing.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(*run);
        QVERIFY(!updateDialog());
        // Escape ends the forced check without storing a postponement, which is why the next
        // automatic check below offers it again.
        QVERIFY(!service()->isReleaseDismissed(QStringLiteral("1.9.20+90")));

        // Offered again at the next start.
        auto again = startCheck(false);
        QTRY_VERIFY(updateDialog());
        QTest::keyClick(updateDialog(), Qt::Key_Escape);
        QTRY_VERIFY(*again);
    }

    // The dialog may come up while the user types on the login screen: an
    // Enter meant for it never starts the download.
    void strayEnterNeverStartsTheDownload_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional") << false;
        QTest::newRow("forced") << true;
    }
    void strayEnterNeverStartsTheDownload()
    {
        QFETCH(bool, forced);
        release().force = forced;
        auto run = startCheck(false);
        QTRY_VERIFY(updateDialog());
        QWidget* focused = QApplication::focusWidget();
        // Precondition: focus is already inside the dialog, so the Return below arrives as a stray
        // Enter typed elsewhere would.
        QVERIFY(focused && (focused == updateDialog() || updateDialog()->isAncestorOf(focused)));
        QTest::keyClick(focused, Qt::Key_Return);
        QTRY_VERIFY(*run);
        QVERIFY(!progressDialog());
        QCOMPARE(server().requestCount(installerPath()), 0);
        QVERIFY(m_exits.isEmpty());
        // Like the back action: an optional release is postponed, a forced one comes again.
        QCOMPARE(service()->isReleaseDismissed(QStringLiteral("1.9.20+90")), !forced);
    }

    void postponementOutranksALaterForceFlag()
    {
        // The postponement is stored before the force flag is set, and the automatic check stays
        // silent: a stored postponement takes precedence over force.
        service()->rememberDismissedRelease(QStringLiteral("1.9.20+90"));
        release().force = true;
        auto run = startCheck(false);
        QTRY_VERIFY(*run);
        QVERIFY(!updateDialog());
    }

    void updateNowInstallsAndExitsAfterASecond_data()
    {
        QTest::addColumn<bool>("omitLength");
        QTest::newRow("with length") << false;
        QTest::newRow("without length") << true;
    }
    void updateNowInstallsAndExitsAfterASecond()
    {
        QFETCH(bool, omitLength);
        // With omitLength the server sends no content length, so the flow cannot compute a
        // percentage.
        release().omitLength = omitLength;
        release().chunkDelayMs = 500;  // 5 pieces: the progress dialog stays up for seconds
        auto run = startCheck(true);
        QTRY_VERIFY(updateDialog());
        clickNamed(updateDialog(), AppUpdateFlow::kUpdateNowButton);

        QTRY_VERIFY(progressDialog());
        QDialog* progress = progressDialog();
        // QPointer because the dialog may be deleted during the waits below. The inner checks are
        // guarded by progressDialog().
        QPointer<QLabel> status = progress->findChild<QLabel*>(QLatin1String(AppUpdateFlow::kProgressStatus));
        QPointer<QProgressBar> bar = progress->findChild<QProgressBar*>(QLatin1String(AppUpdateFlow::kProgressBar));
        QVERIFY(status && bar);
        if (omitLength) {
            // Nothing known about the size: a running bar until the end.
            QCOMPARE(status->text(), QStringLiteral("准备下载..."));
            // A maximum of 0 puts a QProgressBar into its busy, indeterminate mode.
            QCOMPARE(bar->maximum(), 0);
            // By now the download may already have finished, so the checks below run only if the
            // dialog is still shown.
            QTest::qWait(1200);  // a few pieces in, more to come
            if (progressDialog()) {
                QCOMPARE(status->text(), QStringLiteral("准备下载..."));
                QCOMPARE(bar->maximum(), 0);
            }
        } else {
            // The first pieces show a percentage while the rest is still coming.
            QTRY_VERIFY(status && status->text().endsWith(QLatin1Char('%')));
            QVERIFY(progressDialog());
            // chopped(1) drops the '%' sign, e.g. "40%" gives 40.
            const int percent = status->text().chopped(1).toInt();
            QVERIFY2(percent > 0 && percent <= 100, qPrintable(status->text()));
            QVERIFY(bar->maximum() > 0 && bar->value() > 0);
        }

        QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("安装程序已启动，请跟随提示完成安装"), 10000);
        QVERIFY(!progressDialog());
        // Checked right after the success message: the exit has not happened yet, and the next
        // line expects code 0 within three seconds.
        QVERIFY(m_exits.isEmpty());   // one second later, not at once
        QTRY_COMPARE_WITH_TIMEOUT(m_exits, QList<int>{0}, 3000);
        QVERIFY(*run);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker()), 5000);
        // A release that installed is not left marked as postponed.
        QVERIFY(!service()->isReleaseDismissed(QStringLiteral("1.9.20+90")));
    }

    // A write out when the installer has started (an order signed, not yet
    // sent) ends before the client makes way for the installer.
    void installerWaitsForWritesOut()
    {
        // Requires init() to return an empty result before a write is issued through the API
        // client.
        QVERIFY(m_app->api()->init().isEmpty());
        // Holds the key deletion at the server for 8 s, so it is still outstanding when the
        // installer starts.
        server().setDelay(QStringLiteral("/azelapi/velmar/keys/"), 8000);
        bool written = false;
        QCoro::connect(velmar::AzelApi(m_app->api()).deleteKey(QStringLiteral("k1")), m_window.get(),
                       [&written](const QJsonObject&) { written = true; });
        // The deletion counts as one write in flight from the moment it is sent.
        QCOMPARE(m_app->api()->writesOut(), 1);
        auto run = startCheck(true);
        QTRY_VERIFY(updateDialog());
        clickNamed(updateDialog(), AppUpdateFlow::kUpdateNowButton);
        QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("安装程序已启动，请跟随提示完成安装"), 10000);
        // 1.5 s is longer than the one-second exit delay seen in the previous test. The exit is
        // still held because the write is unfinished.
        QTest::qWait(1500);
        QVERIFY(!written);
        QVERIFY(m_exits.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(written, 20000);
        // The exit follows only after the write's reply arrived.
        QTRY_COMPARE(m_exits, QList<int>{0});
        QVERIFY(*run);
    }

    void failuresCloseTheProgressAndKeepRunning_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expectedPrefix");
        QTest::newRow("tampered installer") << "tampered" << "启动安装程序失败: ";
        QTest::newRow("download fails") << "http500" << "Failed to download the update package";
    }
    // A tampered installer fails at launch with a reason after the prefix; an HTTP 500 fails the
    // download itself. Either way the client keeps running and stores nothing.
    void failuresCloseTheProgressAndKeepRunning()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expectedPrefix);
        if (fault == QLatin1String("tampered"))
            release().tampered = true;
        else
            server().setFailure(installerPath(), 500, QByteArray());
        auto run = startCheck(false);
        QTRY_VERIFY(updateDialog());
        clickNamed(updateDialog(), AppUpdateFlow::kUpdateNowButton);
        QTRY_VERIFY_WITH_TIMEOUT(*run, 10000);
        QVERIFY2(message().startsWith(expectedPrefix), qPrintable(message()));
        // The tampered row must carry a reason after its prefix. The download row passes this
        // check regardless.
        QVERIFY(message().size() > expectedPrefix.size() || fault != QLatin1String("tampered"));
        QVERIFY(!progressDialog());
        // Longer than the one-second exit delay, so a delayed exit would have shown up by now.
        QTest::qWait(1300);
        QVERIFY(m_exits.isEmpty());
        QVERIFY(!QFile::exists(marker()));
        // Nothing is stored about the failed release, and a new check may start at once.
        QVERIFY(!service()->isReleaseDismissed(QStringLiteral("1.9.20+90")));
        // The next check offers the same release at once: the failure released the in-progress
        // guard and stored no postponement.
        auto next = startCheck(true);
        QTRY_VERIFY(updateDialog());
        QTest::keyClick(updateDialog(), Qt::Key_Escape);
        QTRY_VERIFY(*next);
    }

    void cancelStopsTheDownloadAndDeletesThePartialFile_data()
    {
        QTest::addColumn<bool>("statementPending");
        QTest::newRow("installer coming") << false;
        // The installer is in, its release statement still on the way.
        QTest::newRow("statement coming") << true;
    }
    void cancelStopsTheDownloadAndDeletesThePartialFile()
    {
        QFETCH(bool, statementPending);
        if (statementPending) {
            // The installer's signed statement is fetched from the installer path plus ".release".
            // Delaying it 3 s leaves the installer complete (100%) while the statement is still on
            // its way.
            server().setDelay(installerPath() + QStringLiteral(".release"), 3000);
        } else {
            // 1 MiB of padding at 100 ms per piece keeps the download running long enough to
            // cancel it midway.
            release().paddingBytes = 1024 * 1024;
            release().chunkDelayMs = 100;  // about 6 s if left to run
        }
        auto run = startCheck(true);
        QTRY_VERIFY(updateDialog());
        clickNamed(updateDialog(), AppUpdateFlow::kUpdateNowButton);
        QTRY_VERIFY(progressDialog());
        auto* status = progressDialog()->findChild<QLabel*>(QLatin1String(AppUpdateFlow::kProgressStatus));
        QVERIFY(status);
        if (statementPending)
            QTRY_COMPARE(status->text(), QStringLiteral("100%"));
        else
            QTRY_VERIFY(status->text().endsWith(QLatin1Char('%')));
        auto* cancel = progressDialog()->findChild<QPushButton*>(QLatin1String(AppUpdateFlow::kCancelButton));
        QVERIFY(cancel && cancel->isVisible());
        QCOMPARE(cancel->text(), QStringLiteral("取消"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*run, 2000);
        QVERIFY(!progressDialog());
        // The user asked for it: no failure is reported, nothing is left on disk.
        QCOMPARE(message(), QString());
        // QDir::Hidden is included so that a partial file whose name starts with a dot would also
        // be caught.
        QCOMPARE(QDir(m_env->config().supportDir + QStringLiteral("/updates")).entryList(QDir::Files | QDir::Hidden),
                 QStringList());
        QVERIFY(m_exits.isEmpty());
        // The guard is released, so a new check could start at once.
        QVERIFY(!service()->checkUnderWay());
    }

    void labelColumnFitsItsLongestLabel()
    {
        auto run = startCheck(true);
        QTRY_VERIFY(updateDialog());
        QDialog* d = updateDialog();
        const QList<QLabel*> values = d->findChildren<QLabel*>(QStringLiteral("value"));
        QCOMPARE(values.size(), 2);
        for (QLabel* value : values) {
            auto* row = value->parentWidget();
            QLabel* name = nullptr;
            // The row's other label is taken as its name label; if there are several, the last one
            // found wins.
            for (QLabel* l : row->findChildren<QLabel*>())
                if (l != value)
                    name = l;
            QVERIFY(name);
            // A visible gap between the label's text and its value.
            const int textEnd = name->x() + name->fontMetrics().horizontalAdvance(name->text());
            QVERIFY2(value->x() - textEnd >= 8, qPrintable(name->text()));
        }
        // Both values start at the same x, so the label column is as wide as its longest label.
        QCOMPARE(values[0]->x(), values[1]->x());
        QTest::keyClick(d, Qt::Key_Escape);
        QTRY_VERIFY(*run);
    }

    void checkFailureIsShownEvenWhenAutomatic()
    {
        // The manifest fetch itself fails. Unlike "nothing newer", this failure is reported even
        // by an automatic check.
        server().setFailure(QStringLiteral("/releases/update.json"), 503, QByteArray());
        auto run = startCheck(false);
        QTRY_VERIFY(*run);
        QCOMPARE(message(), QStringLiteral("Failed to load update manifest"));
    }

    void leftScreenShowsNothing()
    {
        server().setDelay(QStringLiteral("/releases/update.json"), 300);
        auto run = startCheck(true);
        // The page goes while the manifest is still held by the 300 ms delay, before any dialog
        // exists.
        delete m_page;
        QTRY_VERIFY(*run);
        QVERIFY(!updateDialog());
        QCOMPARE(message(), QString());
        // Ending on a lost screen still releases the in-progress guard.
        QVERIFY(!service()->checkUnderWay());
    }

    void updateTilesShowBothReleasesAndRefreshAfterACheck()
    {
        server().setDelay(QStringLiteral("/releases/update.json"), 200);
        auto* tiles = new UpdateTiles(*m_app, m_page);
        tiles->resize(400, 140);
        tiles->show();
        // The placeholder shown while the tiles' own lookup is held by the 200 ms delay.
        QCOMPARE(tiles->versionSubtitle(), QStringLiteral("...  ·  服务器 ..."));
        QTRY_COMPARE(tiles->versionSubtitle(), QStringLiteral("1.9.18+89  ·  服务器 1.9.20+90"));
        // Drops the delay so later requests answer promptly.
        server().clearFaults();

        // The tile lays its texts out when they or its width change, not per paint.
        auto* version = static_cast<velmar::SettingsTile*>(tiles->versionTile());
        // The first repaint at the current width settles the layout count, which then serves as
        // the baseline.
        version->repaint();
        const int layouts = version->textLayouts();
        QCOMPARE(version->shownSubtitle(), tiles->versionSubtitle());
        for (int i = 0; i < 3; ++i)
            version->repaint();
        QCOMPARE(version->textLayouts(), layouts);
        tiles->resize(150, 140);
        // QTRY because the new width reaches the tile through layout events, not at once.
        QTRY_VERIFY(version->width() <= 150);
        version->repaint();
        QCOMPARE(version->textLayouts(), layouts + 1);
        const QString cut = version->shownSubtitle();
        // U+2026 is the horizontal ellipsis, so the subtitle was elided to fit 150 px.
        QVERIFY2(cut.endsWith(QChar(0x2026)) && cut.size() < tiles->versionSubtitle().size(), qPrintable(cut));
        tiles->resize(400, 140);

        // "检查更新" runs a manual check; the panel is looked up again afterwards.
        release().buildNumber = 95;
        QTest::mouseClick(tiles->checkTile(), Qt::LeftButton);
        QTRY_VERIFY(updateDialog());
        QTest::keyClick(updateDialog(), Qt::Key_Escape);
        QTRY_COMPARE(tiles->serverReleaseText(), QStringLiteral("1.9.20+95"));
        // Three fetches: the tiles' first lookup, the manual check, and the tiles' lookup after
        // that check.
        QCOMPARE(server().requestCount(QStringLiteral("/releases/update.json")), 3);

        // A failed lookup reads "获取失败", also after a failed check.
        server().setFailure(QStringLiteral("/releases/update.json"), 500, QByteArray());
        QTest::mouseClick(tiles->checkTile(), Qt::LeftButton);
        // The lookup after the failed check failed as well, and the tile shows the failure text in
        // place of a version.
        QTRY_COMPARE(tiles->versionSubtitle(), QStringLiteral("1.9.18+89  ·  服务器 获取失败"));
        QCOMPARE(message(), QStringLiteral("Failed to load update manifest"));
    }
};

// Generates main(), which creates the application object and runs each private slot as a test,
// with init() before and cleanup() after each one.
QTEST_MAIN(AppUpdateFlowTest)
#include "app_update_flow_test.moc"
