// The home screen's frame: messages float above the tab bar and never take
// its clicks, the hotkeys, the content column on wide windows, and the
// desktop notifications for opened and closed positions.

#include "pages/btc_research_page.h"
#include "pages/dashboard_page.h"
#include "pages/history_page.h"
#include "pages/home_page.h"
#include "pages/me_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"
#include "services/velmar_api.h"
#include "states/btc_research_page_state.h"
#include "states/dashboard_page_state.h"
#include "states/history_page_state.h"
#include "states/me_page_state.h"
#include "support/test_env.h"
#include "theme/app_theme.h"
#include "widgets/message_bar.h"
#include "widgets/overlay_dialog.h"
#include "widgets/position_notifier.h"
#include "widgets/pull_refresh_area.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace velmar;
using velmar::test::await;

namespace {

QWidget* shownMessageBar(QWidget* window)
{
    for (QWidget* bar : window->findChildren<QWidget*>(QStringLiteral("velmarMessageBar")))
        if (bar->isVisible())
            return bar;
    return nullptr;
}

} // namespace

class HomePageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env;
    std::unique_ptr<AppContext> ctx;
    QString mainId, otherId;
    const QString mainKey = QStringLiteral("AKHOMEMAIN0001");
    const QString otherKey = QStringLiteral("AKHOMEOTHER002");

    sandbox::TradingBackend& trading() { return *env->sandbox().trading(); }

    std::unique_ptr<HomePage> shownHome(QSize size = {460, 860})
    {
        auto home = std::make_unique<HomePage>(*ctx);
        home->resize(size);
        home->show();
        if (!QTest::qWaitForWindowExposed(home.get()))
            qWarning("home page not exposed");
        QApplication::setActiveWindow(home.get());
        return home;
    }

private Q_SLOTS:
    void initTestCase()
    {
        theme::applyDark(*qApp);
        env = std::make_unique<test::TestEnv>();
        QVERIFY(env->ok());
        mainId = env->sandbox().gateway().addCredential("alice", "Main", mainKey, "secret-main-1");
        otherId = env->sandbox().gateway().addCredential("alice", "Other", otherKey, "secret-other-2");
        ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        await(ctx->keys()->autoLoadKeys());
        QVERIFY(ctx->keys()->bnKey().has_value());
        // Only explicit pushes and loads in these tests.
        trading().setPushIntervalMs(3600 * 1000);
    }
    void cleanupTestCase()
    {
        ctx.reset();
        env.reset();
    }

    // A message shows above the tab bar, and a click on the tab bar still switches tabs.
    void messageLeavesTheTabBarFree_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("standard") << QSize(460, 860);
        QTest::newRow("smallest") << QSize(400, 600);
        QTest::newRow("wide") << QSize(1400, 900);
    }
    void messageLeavesTheTabBarFree()
    {
        QFETCH(QSize, size);
        auto home = shownHome(size);
        showErrorMessage(home->page(0), QStringLiteral("平仓失败: 余额不足 — a long message that wraps onto a second line"));
        QWidget* bar = shownMessageBar(home.get());
        QVERIFY(bar);
        BottomTabBar* tabs = home->tabBar();
        const QRect tabRect(tabs->mapTo(home.get(), QPoint(0, 0)), tabs->size());
        QVERIFY2(bar->geometry().bottom() < tabRect.top(),
                 qPrintable(QStringLiteral("bar bottom %1, tab bar top %2").arg(bar->geometry().bottom()).arg(tabRect.top())));
        QVERIFY(bar->width() <= 600);

        // Every entry of the tab bar is reachable under the pointer while the message shows.
        for (int i : {3, 1, 0}) {
            const QPoint at = tabs->entryRect(i).center();
            QCOMPARE(home->childAt(tabs->mapTo(home.get(), at)), tabs);
            QTest::mouseClick(tabs, Qt::LeftButton, {}, at);
            QCOMPARE(home->currentIndex(), i);
        }
        // The message does not take clicks meant for the page beneath it either.
        const QPoint overBar = bar->geometry().center();
        QVERIFY(home->childAt(overBar) != bar && !bar->isAncestorOf(home->childAt(overBar)));
        QVERIFY(shownMessageBar(home.get()));
    }

    // The tab bar is drawn once per tab and size; exposes only copy it.
    void tabBarDrawnOncePerTab()
    {
        BottomTabBar bar;
        bar.resize(400, 58);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.repaint();
        const int drawn = bar.renders();
        QVERIFY(drawn >= 1);
        const QImage first = bar.grab().toImage();
        for (int i = 0; i < 3; ++i)
            bar.repaint();
        QCOMPARE(bar.renders(), drawn);
        bar.setCurrentIndex(2);
        bar.repaint();
        QCOMPARE(bar.renders(), drawn + 1);
        QVERIFY(bar.grab().toImage() != first);  // the new tab is what shows
        bar.resize(500, 58);
        bar.repaint();
        QCOMPARE(bar.renders(), drawn + 2);
    }

    // Only the dashboard is built at first; the other tabs follow once it has
    // painted its loaded data, their states first (so their loads start then,
    // not against the dashboard's), and the states they ran with are the
    // pages' own.
    void otherTabsFollowTheDashboardsData()
    {
        auto& server = env->sandbox().server();
        QTest::qWait(300);  // requests still on their way from earlier tests' screens
        server.resetObservations();
        // Not shown yet: its data comes in but is not painted, so nothing else starts.
        auto home = std::make_unique<HomePage>(*ctx);
        home->resize(460, 860);
        auto* early = qobject_cast<DashboardPage*>(home->builtPage(0));
        QVERIFY(early);
        QTRY_VERIFY_WITH_TIMEOUT(!early->state()->tickers().isEmpty() && !early->state()->loadingPositions(), 5000);
        QTest::qWait(200);
        for (int i = 1; i < 4; ++i)
            QVERIFY2(!home->builtPage(i), qPrintable(QString::number(i)));
        QCOMPARE(server.requestCount(QStringLiteral("/btc-research/")), 0);
        QCOMPARE(server.requestCount(QStringLiteral("/velmar/v1/history")), 0);
        home->show();

        auto* dashboard = qobject_cast<DashboardPage*>(home->builtPage(0));
        QVERIFY(dashboard);
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard->list()->tickers().isEmpty(), 5000);
        QTRY_VERIFY(home->builtPage(1) && home->builtPage(2) && home->builtPage(3));
        QTRY_VERIFY(server.requestCount(QStringLiteral("/btc-research/")) > 0);
        QTRY_VERIFY(server.requestCount(QStringLiteral("/velmar/v1/history")) > 0);
        auto* research = qobject_cast<BtcResearchPage*>(home->builtPage(2));
        auto* history = qobject_cast<HistoryPage*>(home->builtPage(1));
        QVERIFY(research && history);
        QCOMPARE(research->state()->parent(), research);
        QCOMPARE(history->state()->parent(), history);
        // Nothing left over: one research state, one history state.
        QCOMPARE(home->findChildren<BtcResearchPageState*>().size(), 1);
        QCOMPARE(home->findChildren<HistoryPageState*>().size(), 1);
        // page() hands out the built pages, never a second one.
        QCOMPARE(home->page(2), research);
    }

    // A tab asked for before the dashboard's data is built there and then;
    // when the data never comes the others are built after a while anyway.
    void tabsBuiltWhenAskedOrLate()
    {
        auto& server = env->sandbox().server();
        server.setDelay(QStringLiteral("/velmar/v1/tickers"), 8000);
        auto home = shownHome();
        QVERIFY(!home->builtPage(2));
        home->setCurrentIndex(2);
        auto* research = qobject_cast<BtcResearchPage*>(home->builtPage(2));
        QVERIFY(research);
        QVERIFY(research->isVisible());
        QCOMPARE(home->currentIndex(), 2);
        QVERIFY(!home->builtPage(1) && !home->builtPage(3));
        // The stack still shows the tab asked for once its neighbours are built.
        QTRY_VERIFY_WITH_TIMEOUT(home->builtPage(1) && home->builtPage(3), HomePage::kOtherTabsLatestMs + 2000);
        QVERIFY(research->isVisible());
        QCOMPARE(home->findChildren<BtcResearchPageState*>().size(), 1);
        home->setCurrentIndex(1);
        QVERIFY(home->builtPage(1)->isVisible() && !research->isVisible());
        server.clearFaults();
    }

    // Wide windows keep the tabs in a centred column.
    void wideWindowsCentreTheColumn()
    {
        auto home = shownHome({1600, 900});
        QVERIFY(home->width() > HomePage::kContentMaxWidth + 20);
        QWidget* page = home->page(home->currentIndex());
        QTRY_COMPARE(page->width(), HomePage::kContentMaxWidth);
        const int left = page->mapTo(home.get(), QPoint(0, 0)).x();
        QVERIFY(qAbs(left - (home->width() - HomePage::kContentMaxWidth) / 2) <= 1);
        // The entries of the tab bar stay under the column.
        QVERIFY(home->tabBar()->entryRect(0).left() >= left - 1);
        QVERIFY(home->tabBar()->entryRect(3).right() <= left + HomePage::kContentMaxWidth);
    }

    void ctrlNumberSwitchesTabs()
    {
        auto home = shownHome();
        if (!home->isActiveWindow())
            QSKIP("the platform does not activate windows");
        for (int i : {3, 2, 1, 0}) {
            QTest::keyClick(home.get(), Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
            QCOMPARE(home->currentIndex(), i);
        }
        // Not while a dialog covers the tabs.
        OverlayDialog* dialog = home->showHotkeys();
        QTest::keyClick(dialog, Qt::Key_4, Qt::ControlModifier);
        QCOMPARE(home->currentIndex(), 0);
        dialog->reject();
    }

    // "?" opens the cheat sheet listing every hotkey; Esc closes it.
    void questionMarkShowsTheHotkeys()
    {
        auto home = shownHome();
        if (!home->isActiveWindow())
            QSKIP("the platform does not activate windows");
        QTest::keyClick(home.get(), Qt::Key_Question, Qt::NoModifier, '?');
        auto* dialog = home->findChild<OverlayDialog*>(QStringLiteral("hotkeyDialog"));
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QStringList shown;
        for (QLabel* l : dialog->findChildren<QLabel*>(QStringLiteral("hotkey")))
            shown << l->text();
        for (const auto& [key, what] : HomePage::hotkeys())
            QVERIFY2(shown.contains(key), qPrintable(key));
        QVERIFY(shown.contains(QStringLiteral("Ctrl+4")));
        QVERIFY(shown.contains(QStringLiteral("F5")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!home->findChild<OverlayDialog*>(QStringLiteral("hotkeyDialog")));
    }

    // F5 on the account tab reloads the credential list.
    void f5RefreshesTheVisibleTab()
    {
        auto home = shownHome();
        if (!home->isActiveWindow())
            QSKIP("the platform does not activate windows");
        home->setCurrentIndex(3);
        auto* me = qobject_cast<MePage*>(home->page(3));
        QVERIFY(me);
        QTRY_VERIFY(!me->state()->loading());
        auto& server = env->sandbox().server();
        const int before = server.requestCount(QStringLiteral("/azelapi/velmar/keys"));
        QTest::keyClick(home.get(), Qt::Key_F5);
        QTRY_VERIFY(server.requestCount(QStringLiteral("/azelapi/velmar/keys")) > before);

        // On a tab with its own pull-to-refresh list, F5 refreshes it, but not
        // beneath an open dialog.
        home->setCurrentIndex(0);
        auto* dashboard = qobject_cast<DashboardPage*>(home->page(0));
        QVERIFY(dashboard);
        QSignalSpy refreshed(dashboard->refreshArea(), &PullRefreshArea::refreshStarted);
        OverlayDialog* dialog = home->showHotkeys();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_F5);
        QTest::qWait(50);
        QCOMPARE(refreshed.count(), 0);
        dialog->reject();
        QTRY_VERIFY(!home->findChild<OverlayDialog*>(QStringLiteral("hotkeyDialog")));
        QTest::keyClick(home.get(), Qt::Key_F5);
        QTRY_COMPARE(refreshed.count(), 1);
    }

    void notificationText_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("short in loss") << R"({"symbol":"ETHUSDT","side":"SELL","unRealizedProfit":-12.345})"
                                       << QStringLiteral("ETHUSDT 做空 · 盈亏 -12.35 USDT");
        QTest::newRow("long in profit") << R"({"symbol":"BTCUSDT","side":"BUY","unRealizedProfit":3})"
                                        << QStringLiteral("BTCUSDT 做多 · 盈亏 +3.00 USDT");
        QTest::newRow("missing fields") << R"({})" << QStringLiteral("- 做空 · 盈亏 0.00 USDT");
    }
    void notificationText()
    {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(PositionNotifier::textFor(QJsonDocument::fromJson(json.toUtf8()).object()), text);
    }

    // Opened and closed positions are announced while the window is in the
    // background; a credential switch, the switch turned off, or a window in
    // front announce nothing.
    void notificationsForOpenAndClose()
    {
        const QString dir = ctx->config().supportDir;
        PositionNotifier::setEnabledIn(dir, true);
        ctx->keys()->setBnKey(*ctx->keys()->findKey(mainId));
        DashboardPageState state(*ctx);
        QWidget window;   // not shown until the last step: in the background
        PositionNotifier notifier(&state, &window, dir);
        QSignalSpy notified(&notifier, &PositionNotifier::notified);
        QTRY_VERIFY_WITH_TIMEOUT(state.lastKeyId() == mainId && !state.loadingPositions(), 10000);
        await(state.loadData());
        QCOMPARE(notified.count(), 0);   // the first list is the baseline

        VelmarApi api(ctx->api());
        QCOMPARE(await(api.openShort(mainId, mainKey, QStringLiteral("SOLUSDT"))).value("code").toInt(), 200);
        await(state.loadData());
        QCOMPARE(notified.count(), 1);
        QCOMPARE(notified.at(0).at(0).toString(), PositionNotifier::titleFor(true));
        QVERIFY(notified.at(0).at(1).toString().startsWith(QStringLiteral("SOLUSDT 做空 · 盈亏 ")));

        QJsonObject sol;
        for (const QJsonObject& p : state.positions())
            if (p.value("symbol").toString() == QStringLiteral("SOLUSDT"))
                sol = p;
        QVERIFY(!sol.isEmpty());
        await(state.closePosition(DashboardPageState::orderIdOf(sol), QStringLiteral("SOLUSDT"), mainId, true));
        QTRY_VERIFY_WITH_TIMEOUT(notified.count() >= 2, 5000);
        if (notified.count() < 2)
            await(state.loadData());
        QCOMPARE(notified.count(), 2);
        QCOMPARE(notified.at(1).at(0).toString(), PositionNotifier::titleFor(false));
        QVERIFY(notified.at(1).at(1).toString().startsWith(QStringLiteral("SOLUSDT 做空")));

        // Another credential with its own positions: a new baseline, nothing announced.
        QCOMPARE(await(api.openShort(otherId, otherKey, QStringLiteral("ETHUSDT"))).value("code").toInt(), 200);
        ctx->keys()->setBnKey(*ctx->keys()->findKey(otherId));
        QTRY_VERIFY_WITH_TIMEOUT(!state.positions().isEmpty(), 10000);
        await(state.loadData());
        QCOMPARE(notified.count(), 2);

        // Switched off: nothing.
        PositionNotifier::setEnabledIn(dir, false);
        QCOMPARE(await(api.openShort(otherId, otherKey, QStringLiteral("BTCUSDT"))).value("code").toInt(), 200);
        await(state.loadData());
        QCOMPARE(notified.count(), 2);
        PositionNotifier::setEnabledIn(dir, true);

        // The window in front: the user sees the list change, nothing is announced.
        window.resize(200, 100);
        window.show();
        QApplication::setActiveWindow(&window);
        const bool inFront = QTest::qWaitForWindowActive(&window);
        if (inFront) {
            QCOMPARE(await(api.openShort(otherId, otherKey, QStringLiteral("XRPUSDT"))).value("code").toInt(), 200);
            await(state.loadData());
            bool listed = false;   // the change reached the list, the notifier stayed quiet
            for (const QJsonObject& p : state.positions())
                listed = listed || p.value("symbol").toString() == QStringLiteral("XRPUSDT");
            QVERIFY(listed);
            QCOMPARE(notified.count(), 2);
        }
        window.hide();
        ctx->keys()->setBnKey(*ctx->keys()->findKey(mainId));
        if (!inFront)
            QSKIP("the platform does not activate windows");
    }

    // The account tab's switch is the remembered preference.
    void accountTabSwitchIsRemembered()
    {
        const QString dir = ctx->config().supportDir;
        PositionNotifier::setEnabledIn(dir, true);
        {
            MePage page(*ctx);
            QVERIFY(page.notificationTile()->isChecked());
            page.show();
            QTest::mouseClick(page.notificationTile(), Qt::LeftButton);
            QVERIFY(!page.notificationTile()->isChecked());
        }
        QVERIFY(!PositionNotifier::enabledIn(dir));
        MePage again(*ctx);
        QVERIFY(!again.notificationTile()->isChecked());
        PositionNotifier::setEnabledIn(dir, true);
    }
};

QTEST_MAIN(HomePageTest)
#include "home_page_test.moc"
