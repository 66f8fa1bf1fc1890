// What the history tab and the configuration page show, and how the
// configuration page is left: back button and Esc, asking first when there
// are unsaved changes, and the confirmation of risky changes.

#include "widgets/overlay_dialog.h"
#include "pages/config_page.h"
#include "pages/history_page.h"
#include "pages/home_page.h"
#include "pages/me_page.h"
#include "support/test_env.h"
#include "utils/preferences.h"

#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"
#include "widgets/credential_selector.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace velmar;
using velmar::test::await;
using S = ConfigPageState::Section;

// One signed-in environment and context serve every test function: initTestCase builds them once,
// and init clears server faults and selects the Alpha credential again before each test. A test
// that switches credential or sets a delay therefore does not carry over into the next.
class HistoryConfigPagesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    // Context of the signed-in user alice, created by the environment in initTestCase; every page
    // under test is built on it, so they all share its key provider and its selected credential.
    std::unique_ptr<AppContext> m_ctx;
    // Ids the gateway returned for alice's two credentials, Alpha and Beta; select and the
    // switching test compare against them.
    QString m_aId, m_bId;

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }

    // Makes the credential with the given id the selected one; if the provider does not know the
    // id, QVERIFY marks the test failed and returns from this helper before setBnKey is reached.
    void select(const QString& id)
    {
        const auto key = m_ctx->keys()->findKey(id);
        QVERIFY(key);
        m_ctx->keys()->setBnKey(*key);
    }

    // The home screen on the account tab with the configuration page opened over it.
    ConfigPage* openConfig(HomePage& home)
    {
        home.resize(460, 860);
        home.setCurrentIndex(3);
        home.show();
        // A page at index 3 that is not a MePage gives nullptr, so the caller's QVERIFY(page)
        // fails instead of the code dereferencing a null pointer.
        auto* me = qobject_cast<MePage*>(home.page(3));
        if (!me)
            return nullptr;
        // The tile opens the configuration page as a child of home, which is why findChild on home
        // finds it.
        me->configTile()->click();
        auto* page = home.findChild<ConfigPage*>();
        // Waits up to 10 s for the state to attach and the form to show; on timeout it returns
        // nullptr so the caller fails. If no page was found, the null page is returned as is.
        if (page && !QTest::qWaitFor([page] { return page->state()->attached() && page->showingForm(); }, 10000))
            return nullptr;
        return page;
    }

    // The questions for leaving, closing, switching and risky changes are found by this object
    // name; null means no question is open, which the tests use to see that one went away.
    QDialog* question(QWidget& window)
    {
        return window.findChild<QDialog*>(QStringLiteral("configQuestion"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        // Both credentials belong to alice, so after her sign-in the loaded list holds both and
        // select can switch between them.
        m_aId = m_env->sandbox().gateway().addCredential("alice", "Alpha", "AKPAGESA0001", "secret-a");
        m_bId = m_env->sandbox().gateway().addCredential("alice", "Beta", "AKPAGESB0002", "secret-b");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        // The credential list is loaded before any test so findKey in select can resolve m_aId and
        // m_bId.
        await(m_ctx->keys()->autoLoadKeys());
        // One push an hour keeps pushed data from changing the pages while assertions run.
        m_env->sandbox().trading()->setPushIntervalMs(3600 * 1000);
    }

    void init()
    {
        // Delays and failures left by an earlier test are removed before each test.
        server().clearFaults();
        select(m_aId);
    }

    // Statistics, twenty cards and "加载更多", which is busy while its page loads and
    // goes away at the last page.
    void historyShowsTradesAndPages()
    {
        HistoryPage page(*m_ctx);
        page.resize(460, 860);
        page.show();
        // Waits for the first page of history together with its statistics, which the statistic
        // checks below need.
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->attached() && !page.state()->loading() && page.state()->stats(), 10000);
        QTRY_COMPARE(page.tradeList()->cards().size(), 20);
        QCOMPARE(page.bodyIndex(), 2);
        // The trade statistic must read exactly what statTrades builds from the same stats object.
        QTRY_COMPARE(page.statValues()[1]->text(), HistoryPageState::statTrades(*page.state()->stats()));
        QVERIFY(page.statValues()[2]->text().endsWith(QLatin1Char('%')));
        QVERIFY(page.loadMoreButton()->isVisible());
        QVERIFY(!page.emptyLabel()->isVisible());

        // A 400 ms delay keeps the next page in flight long enough to see the button disabled
        // while it loads.
        server().setDelay(QStringLiteral("/velmar/v1/history"), 400);
        page.loadMoreButton()->click();
        QTRY_VERIFY(!page.loadMoreButton()->isEnabled());
        server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(page.loadMoreButton()->isEnabled(), 5000);
        // Pages hold 20 cards, so one load-more gives 40.
        QTRY_COMPARE(page.tradeList()->cards().size(), 40);
        // The remaining pages are loaded through the state directly until the cursor is empty,
        // which marks the last page; only then does the button hide.
        while (!page.state()->nextCursor().isEmpty())
            await(page.state()->loadMore());
        QTRY_VERIFY(!page.loadMoreButton()->isVisible());
    }

    // The trade cards are prepared once per data or width change: painting,
    // however often, prepares none.
    void tradeCardsPreparedOnce()
    {
        TradeCardTexts card;
        card.badge = QStringLiteral("做多");
        card.isLong = true;
        card.symbol = QStringLiteral("BTCUSDT");
        card.pnl = QStringLiteral("+12.34 USDT");
        card.pnlPct = QStringLiteral("+5.67%");
        card.entryLabel = QStringLiteral("开仓价");
        card.closeLabel = QStringLiteral("平仓价");
        card.entryPrice = QStringLiteral("64000.1");
        card.closePrice = QStringLiteral("64100.2");
        card.qty = QStringLiteral("0.010");
        card.span = QStringLiteral("03-07 09:05 至 03-07 11:40");
        TradeCardTexts other = card;
        other.isLong = false;
        other.badge = QStringLiteral("做空");
        TradeCardList list;
        list.setCards({card});  // a list of no cards has no height to show
        list.resize(440, list.height());
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // Counts are taken from a baseline because showing the one-card list has already prepared
        // that card.
        const int before = list.preparedCards();
        list.setCards({card, other, card});
        // Three cards prepare three times, the repeated card included.
        QCOMPARE(list.preparedCards() - before, 3);
        const int paints = list.paintCount();
        for (int i = 0; i < 4; ++i) {
            list.repaint();
            QTest::qWait(20);
        }
        // At least four paints happened, yet the prepare count did not move, so painting reuses
        // the prepared cards.
        QVERIFY(list.paintCount() >= paints + 4);
        QCOMPARE(list.preparedCards() - before, 3);
        // A new width prepares every card again, once.
        list.resize(380, list.height());
        // The new width prepares all three cards again: 3 + 3 = 6 since the baseline.
        QTRY_COMPARE(list.preparedCards() - before, 6);

        // The header and load-more buttons lay their labels out once, not per paint.
        QWidget row;
        auto* exportButton = new HeaderTextButton(QStringLiteral("导出CSV"), &row);
        auto* more = new LoadMoreButton(&row);
        more->setGeometry(0, 40, 400, 44);
        row.resize(400, 90);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        for (int i = 0; i < 3; ++i) {
            exportButton->repaint();
            more->repaint();
            // Toggling enabled between repaints (true, false, true) checks that a state change
            // alone does not lay the label out again.
            exportButton->setEnabled(i % 2 == 0);
        }
        QCOMPARE(exportButton->textLayouts(), 1);
        QCOMPARE(more->textLayouts(), 1);
    }

    // "导出CSV" writes the file chosen and offers its folder next time; the
    // folder is kept with this profile's preferences, not the machine's.
    void exportRemembersItsFolderInTheProfile()
    {
        HistoryPage page(*m_ctx);
        page.resize(460, 860);
        page.show();
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->attached() && !page.state()->loading() && !page.state()->records().isEmpty(),
                                 10000);
        QTemporaryDir out;
        QVERIFY(out.isValid());
        const QString folder = out.filePath(QStringLiteral("exports"));
        QVERIFY(QDir().mkpath(folder));
        QTRY_VERIFY(page.exportButton()->isEnabled());
        QTest::mouseClick(page.exportButton(), Qt::LeftButton);
        auto* dialog = page.findChild<QFileDialog*>();
        QVERIFY(dialog);
        // Emitting fileSelected directly stands in for a user choosing the file; the file is
        // checked right after the emit without waiting, so the write has already happened by then.
        Q_EMIT dialog->fileSelected(folder + QStringLiteral("/h.csv"));
        QVERIFY(QFile::exists(folder + QStringLiteral("/h.csv")));
        dialog->close();
        QTRY_VERIFY(!page.findChild<QFileDialog*>());
        // The folder is read back from the preferences opened at the profile's supportDir, under
        // the key history/exportDir.
        QCOMPARE(openPreferences(m_ctx->config().supportDir)->value(QStringLiteral("history/exportDir")).toString(), folder);

        QTest::mouseClick(page.exportButton(), Qt::LeftButton);
        dialog = page.findChild<QFileDialog*>();
        QVERIFY(dialog);
        // Both paths are made absolute before comparing, so differences in how the same folder is
        // written do not matter.
        QCOMPARE(QDir(dialog->directory()).absolutePath(), QDir(folder).absolutePath());
        dialog->close();
    }

    // An empty history reads "暂无历史记录"; a failed one says so and offers a retry.
    void historyEmptyAndFailed()
    {
        HistoryPage page(*m_ctx);
        page.resize(460, 860);
        page.show();
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->attached() && !page.state()->loading(), 10000);
        // A 200 reply whose data array is empty gives an empty history rather than a failure.
        server().setFailure(QStringLiteral("/velmar/v1/history"), 200, R"({"code":200,"data":[]})");
        await(page.state()->refresh());
        QTRY_VERIFY(page.emptyLabel()->isVisible());
        QVERIFY(!page.failureLabel()->isVisible());
        QVERIFY(!page.loadMoreButton()->isVisible());

        // A 502 reply makes the refresh fail, which shows the failure label in place of the empty
        // label.
        server().setFailure(QStringLiteral("/velmar/v1/history"), 502, R"({"msg":"bad gateway"})");
        await(page.state()->refresh());
        QTRY_VERIFY(page.failureLabel()->isVisible());
        QVERIFY(!page.emptyLabel()->isVisible());
        server().clearFaults();
        // With faults cleared, the retry loads the normal first page of 20 cards.
        page.retryButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(page.tradeList()->cards().size(), 20, 5000);
        QVERIFY(!page.failureLabel()->isVisible());
    }

    // A clean page closes with the back button and with Esc.
    void configBackAndEsc()
    {
        // The same check runs twice on a fresh HomePage: first with the back button, then with
        // Esc.
        for (bool useEsc : {false, true}) {
            HomePage home(*m_ctx);
            ConfigPage* page = openConfig(home);
            QVERIFY(page);
            QPointer<ConfigPage> alive(page);
            if (useEsc) {
                // Right after opening: the page has the keyboard, no click needed.
                QVERIFY(QApplication::focusWidget());
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            } else {
                auto* back = home.findChild<QAbstractButton*>(QStringLiteral("backButton"));
                QVERIFY(back);
                back->click();
            }
            // QPointer becomes null when the page is deleted, so leaving here means the page is
            // destroyed, not just hidden.
            QTRY_VERIFY(alive.isNull());
        }
    }

    // With unsaved changes leaving asks first: "取消" stays, confirming leaves.
    void configAsksBeforeLeaving()
    {
        HomePage home(*m_ctx);
        ConfigPage* page = openConfig(home);
        QVERIFY(page);
        QPointer<ConfigPage> alive(page);
        // fieldIndex turns a section and key name into the index that field takes.
        QLineEdit* amount = page->field(ConfigPageState::fieldIndex(S::Manual, "orderAmount"));
        amount->selectAll();
        // Selecting all first makes 77 replace the old value, so exactly one change is counted.
        QTest::keyClicks(amount, QStringLiteral("77"));
        QCOMPARE(page->state()->changeCount(), 1);
        // The button keeps its own text; the count of changes stands below it.
        QCOMPARE(page->saveButton()->text(), QStringLiteral("保存策略配置"));
        QCOMPARE(page->blockedLabel()->text(), QStringLiteral("1 项更改未保存"));

        amount->setFocus();
        QTest::keyClick(amount, Qt::Key_Escape);
        QTRY_VERIFY(question(home));
        question(home)->findChild<QPushButton*>(QString::fromLatin1(OverlayDialog::kCancelButton))->click();
        // The short wait gives a wrongly started close time to happen before alive is checked.
        QTest::qWait(50);
        QVERIFY(alive);
        QCOMPARE(amount->text(), QStringLiteral("77"));

        home.findChild<QAbstractButton*>(QStringLiteral("backButton"))->click();
        QTRY_VERIFY(question(home));
        question(home)->findChild<QPushButton*>(QString::fromLatin1(OverlayDialog::kConfirmButton))->click();
        QTRY_VERIFY(alive.isNull());
    }

    // Closing the window with unsaved changes asks too: "取消" keeps the window
    // and the edits, confirming closes the window.
    void configAsksBeforeTheWindowCloses()
    {
        HomePage home(*m_ctx);
        ConfigPage* page = openConfig(home);
        QVERIFY(page);
        QLineEdit* amount = page->field(ConfigPageState::fieldIndex(S::Manual, "orderAmount"));
        amount->selectAll();
        QTest::keyClicks(amount, QStringLiteral("66"));

        // close returns false while the question is open, and the window stays visible.
        QVERIFY(!home.close());
        QVERIFY(home.isVisible());
        QTRY_VERIFY(question(home));
        auto* confirm = question(home)->findChild<QPushButton*>(QString::fromLatin1(OverlayDialog::kConfirmButton));
        QCOMPARE(confirm->text(), QStringLiteral("放弃并退出"));
        question(home)->findChild<QPushButton*>(QString::fromLatin1(OverlayDialog::kCancelButton))->click();
        QTRY_VERIFY(!question(home));
        QVERIFY(home.isVisible());
        QCOMPARE(amount->text(), QStringLiteral("66"));

        QVERIFY(!home.close());
        QTRY_VERIFY(question(home));
        question(home)->findChild<QPushButton*>(QString::fromLatin1(OverlayDialog::kConfirmButton))->click();
        QTRY_VERIFY(!home.isVisible());
    }

    // Switching credential with unsaved changes asks first; the form stays until confirmed.
    void configAsksBeforeSwitching()
    {
        HomePage home(*m_ctx);
        ConfigPage* page = openConfig(home);
        QVERIFY(page);
        QLineEdit* amount = page->field(ConfigPageState::fieldIndex(S::Manual, "orderAmount"));
        amount->selectAll();
        QTest::keyClicks(amount, QStringLiteral("88"));
        // Picking Beta does not switch yet: the provider and the selector both stay on Alpha until
        // the question is confirmed.
        page->selector()->pick(m_bId);
        QTRY_VERIFY(question(home));
        QCOMPARE(m_ctx->keys()->bnKey()->id, m_aId);
        QCOMPARE(page->selector()->currentId(), m_aId);
        question(home)->findChild<QPushButton*>(QString::fromLatin1(OverlayDialog::kConfirmButton))->click();
        QTRY_COMPARE(m_ctx->keys()->bnKey()->id, m_bId);
        // After confirming, the form loads Beta's values, so the unsaved 88 is gone.
        QTRY_VERIFY_WITH_TIMEOUT(page->state()->formKeyId() == m_bId && page->showingForm(), 5000);
        QVERIFY(amount->text() != QStringLiteral("88"));
    }

    // A change of leverage is confirmed with "old → new" before anything is sent.
    void configConfirmsRiskyChanges()
    {
        HomePage home(*m_ctx);
        ConfigPage* page = openConfig(home);
        QVERIFY(page);
        const int i = ConfigPageState::fieldIndex(S::LiqFade, "leverage");
        const QString old = page->field(i)->text();
        page->field(i)->selectAll();
        QTest::keyClicks(page->field(i), QStringLiteral("3"));
        // Observations are reset so that the save count below counts only this save.
        server().resetObservations();
        page->saveButton()->click();
        QTRY_VERIFY(question(home));
        bool listed = false;
        for (QLabel* l : question(home)->findChildren<QLabel*>())
            listed |= l->text() == QStringLiteral("LiqFade 开仓杠杆: %1 → 3").arg(old);
        QVERIFY(listed);
        // Nothing is sent while the question is open.
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/config/save")), 0);
        question(home)->findChild<QPushButton*>(QString::fromLatin1(OverlayDialog::kConfirmButton))->click();
        QTRY_COMPARE_WITH_TIMEOUT(server().requestCount(QStringLiteral("/velmar/v1/config/save")), 1, 5000);
        // Once the save is done the change count falls back to zero.
        QTRY_COMPARE(page->state()->changeCount(), 0);
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test, calling initTestCase
// once first and init before every test.
QTEST_MAIN(HistoryConfigPagesTest)
#include "history_config_pages_test.moc"
