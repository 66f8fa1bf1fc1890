// The symbol detail screen as drawn: opened over the home screen from the
// dashboard and closed by back, Esc or the mouse's back button; the
// confirmation texts with "取消" as the default; what a positions push repaints;
// the LiqPulse card's one-second refresh only while its badge needs the clock.

#include "pages/dashboard_page.h"
#include "pages/home_page.h"
#include "pages/symbol_detail/symbol_detail_page.h"
#include "support/test_env.h"

#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"
#include "services/ws_service.h"
#include "states/symbol_detail_page_state.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/strategy_cards.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace velmar;

namespace {
constexpr int kWait = 10000;
}

class SymbolDetailPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_keyId, m_apiKey = QStringLiteral("AKDETAILPAGE01");

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    sandbox::TradingBackend& trading() { return *m_env->sandbox().trading(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_keyId = m_env->sandbox().gateway().addCredential("alice", "Main", m_apiKey, "secret-page-1");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        test::await(m_ctx->keys()->autoLoadKeys());
        VelmarApi api(m_ctx->api());
        QCOMPARE(test::await(api.openShort(m_keyId, m_apiKey, "SOLUSDT")).value("code").toInt(), 200);
        trading().setPushIntervalMs(3600 * 1000);
    }

    // A row tap opens the screen over the tabs; Esc, the back button and the
    // mouse's back button each close it, and the dashboard is where it was.
    void opensOverHomeAndClosesBackToTheDashboard()
    {
        HomePage home(*m_ctx);
        home.resize(460, 860);
        home.show();
        auto* dashboard = qobject_cast<DashboardPage*>(home.page(0));
        QVERIFY(dashboard);
        QTRY_VERIFY_WITH_TIMEOUT(dashboard->list()->tickers().size() > 8, kWait);
        dashboard->refreshArea()->verticalScrollBar()->setValue(200);
        const int scrolled = dashboard->refreshArea()->verticalScrollBar()->value();
        QVERIFY(scrolled > 0);

        for (int way = 0; way < 3; ++way) {
            dashboard->openSymbol("SOLUSDT");
            SymbolDetailPage* page = home.symbolPage();
            QVERIFY(page);
            QCOMPARE(page->symbol(), QStringLiteral("SOLUSDT"));
            QTRY_VERIFY(page->isVisible());
            QVERIFY(!dashboard->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(page->state()->detail().has_value(), kWait);
            QPointer<SymbolDetailPage> watch(page);
            if (way == 0) {
                page->activateWindow();
                page->setFocus();
                QTest::keyClick(page, Qt::Key_Escape);
            } else if (way == 1) {
                QTest::mouseClick(page->backButton(), Qt::LeftButton);
            } else {
                QTest::mouseRelease(page->infoBlock(), Qt::BackButton);
            }
            QTRY_VERIFY(watch.isNull());
            QVERIFY(!home.symbolPage());
            QVERIFY(dashboard->isVisible());
            QCOMPARE(dashboard->refreshArea()->verticalScrollBar()->value(), scrolled);
        }
    }

    // "L" asks with the exact text; Enter answers "取消", so nothing is sent.
    void longConfirmationDefaultsToCancel()
    {
        SymbolDetailPage page(*m_ctx, "SOLUSDT");
        page.resize(460, 860);
        page.show();
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->detail().has_value(), kWait);
        page.activateWindow();
        page.setFocus();
        QTest::keyClick(&page, Qt::Key_L);
        auto* dlg = page.findChild<QDialog*>("detailConfirmDialog");
        QVERIFY(dlg);
        QCOMPARE(dlg->windowTitle(), QStringLiteral("确认市价开多"));
        QStringList texts;
        for (auto* l : dlg->findChildren<QLabel*>())
            texts << l->text();
        QVERIFY(texts.contains(QStringLiteral("确定要以市价一键开多 SOLUSDT 吗？\n将使用配置页中设置的杠杆与保证金。")));
        auto* cancel = dlg->findChild<QPushButton*>("cancelButton");
        QVERIFY(cancel && cancel->isDefault());
        QVERIFY(!dlg->findChild<QPushButton*>("confirmButton")->isDefault());
        const int opens = server().requestCount("/velmar/v1/open_long");
        QPointer<QDialog> watch(dlg);
        QTest::keyClick(dlg, Qt::Key_Return);
        QTRY_VERIFY(watch.isNull());
        QTest::qWait(200);
        QCOMPARE(server().requestCount("/velmar/v1/open_long"), opens);

        dlg = page.confirmOpen("short");
        QVERIFY(dlg);
        QCOMPARE(dlg->windowTitle(), QStringLiteral("确认市价开空"));
        dlg->reject();
    }

    // A positions push repaints the position cards, not the info block or the cards;
    // a position without an order id has no close button.
    void positionsPushRepaintsOnlyThePositions()
    {
        SymbolDetailPage page(*m_ctx, "SOLUSDT");
        page.resize(460, 2400);  // no scroll bar coming or going
        page.show();
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->detail().has_value() && !page.positionCards().isEmpty(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(trading().positionSubscriptions().contains(m_apiKey), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->msSinceLastPush() >= 0, kWait);  // the greeting push is in
        // Let the first frames settle (slow builds paint later) before counting.
        int infoPaints = -1;
        for (int i = 0; i < 20 && infoPaints != page.infoBlock()->paintCount(); ++i) {
            infoPaints = page.infoBlock()->paintCount();
            QTest::qWait(300);
        }
        const QJsonArray rows{QJsonObject{{"symbol", "SOLUSDT"}, {"id", 5}, {"side", "SELL"}},
                              QJsonObject{{"symbol", "SOLUSDT"}, {"side", "BUY"}}};
        trading().sendRawFrame(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", "push"}, {"channel", "positions"}, {"data", rows}}).toJson()));
        QTRY_COMPARE_WITH_TIMEOUT(page.positionCards().size(), 2, kWait);
        QTRY_VERIFY(page.positionCards().at(1)->paintCount() > 0);
        QTest::qWait(100);
        QCOMPARE(page.infoBlock()->paintCount(), infoPaints);
        QVERIFY(!page.positionCards().at(0)->closeButton()->isHidden());
        QVERIFY(page.positionCards().at(1)->closeButton()->isHidden());
    }

    // The LiqPulse badge refreshes itself only while it depends on the clock.
    void pulseCardTicksOnlyForTimeBasedBadges()
    {
        QWidget host;
        auto* card = new LiqPulseCard(&host);
        host.show();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        card->setRecord(QJsonObject{{"liqPulseData", QJsonObject{{"oneMinPumpPct", 1}}}}, 0);
        QVERIFY(card->isVisible());
        QVERIFY(!card->isTicking());
        card->setRecord(QJsonObject{{"liqPulseData", QJsonObject{{"lastTriggeredAt", now - 28'500}}}}, 0);
        QVERIFY(card->isTicking());
        QCOMPARE(card->view().badge, QStringLiteral("⚡ 刚触发"));
        // It turns on its own, without a new record.
        QTRY_COMPARE_WITH_TIMEOUT(card->view().badge, QStringLiteral("监控中"), 4000);
        QVERIFY(!card->isTicking());
        card->setRecord(QJsonObject{{"liqPulseData", QJsonObject{{"cooldownEndsAt", now + 90'000}}}}, 0);
        QVERIFY(card->isTicking());
        host.hide();
        QVERIFY(!card->isTicking());
        card->setRecord(QJsonObject{{"liqPulseData", QJsonObject{}}}, 0);
        QVERIFY(!card->isVisibleTo(&host));
    }

    // Opened without a credential: the message at once, no spinner.
    void noCredentialMessage()
    {
        auto ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*ctx, m_env->alice()));
        SymbolDetailPage page(*ctx, "SOLUSDT");
        page.resize(460, 860);
        page.show();
        QCOMPARE(page.placeholderLabel()->text(), QStringLiteral("请先添加并选择 API 凭证"));
        QVERIFY(!page.contentColumn()->isVisible());
        QVERIFY(page.confirmOpen("long") == nullptr);
    }
};

QTEST_MAIN(SymbolDetailPageTest)
#include "symbol_detail_page_test.moc"
