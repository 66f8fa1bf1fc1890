// The symbol detail screen as drawn: opened over the home screen from the
// dashboard and closed by back, Esc or the mouse's back button; the
// confirmation texts with "取消" as the default; what a positions push repaints;
// the LiqPulse card's one-second refresh only while its badge needs the clock;
// cards laid out once per change, not per paint; a minimised window defers it all.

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
#include "utils/formatters.h"
#include "utils/charts/chart_models.h"
#include "widgets/charts/chart_canvas.h"
#include "widgets/charts/symbol_charts_view.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/spinner.h"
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

// A record that fills every card; when `cooling`, the LiqPulse badge counts down
// a cool-down (a badge on the clock).
QJsonObject fullRecord(double price, bool cooling = false)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonObject pulse{{"oneMinPumpPct", 1}};
    if (cooling)
        pulse.insert("cooldownEndsAt", now + 90'000);
    return QJsonObject{{"symbol", "SOLUSDT"},
                       {"lastPrice", price},
                       {"changePct", 1.25},
                       {"oiQty", 1.5e6},
                       {"fundingRate", 0.0001},
                       {"liqFadeData", QJsonObject{{"phase", "armed"}, {"liqUsd", 1.2e6}}},
                       {"liqPulseData", pulse}};
}

symbol::PositionView positionView(const QString& pnl)
{
    symbol::PositionView v = symbol::buildPosition(
        QJsonObject{{"symbol", "SOLUSDT"}, {"id", 7}, {"side", "BUY"}, {"unRealizedProfit", 1.5}});
    v.pnl = pnl;
    return v;
}

// The four painted cards of the screen in one shown window.
struct Cards {
    QWidget host;
    SymbolInfoBlock* info = new SymbolInfoBlock(&host);
    LiqFadeCard* fade = new LiqFadeCard(&host);
    LiqPulseCard* pulse = new LiqPulseCard(&host);
    DetailPositionCard* position = new DetailPositionCard(QStringLiteral("SOLUSDT"), &host);

    Cards()
    {
        host.resize(440, 900);
        info->setGeometry(0, 0, 440, info->height());
        fade->setGeometry(0, 170, 440, fade->height());
        pulse->setGeometry(0, 420, 440, pulse->height());
        position->setGeometry(0, 660, 440, position->height());
    }
    void feed(double price, const QString& pnl, bool closing = false)
    {
        const QJsonObject r = fullRecord(price);
        info->setView(symbol::buildInfo(r));
        fade->setRecord(r);
        pulse->setRecord(r, 0);
        position->setView(positionView(pnl), closing);
    }
    QList<int> paints() const
    {
        return {info->paintCount(), fade->paintCount(), pulse->paintCount(), position->paintCount()};
    }
    QList<int> prepared() const
    {
        return {info->preparedCount(), fade->preparedCount(), pulse->preparedCount(), position->preparedCount()};
    }
};

// Waits until a few frames' time passes without a paint.
void settle(const Cards& cards)
{
    QList<int> before;
    for (int i = 0; i < 20 && before != cards.paints(); ++i) {
        before = cards.paints();
        QTest::qWait(100);
    }
}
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

    // The LiqPulse badge refreshes itself only while it depends on the clock and
    // can be seen.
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
        const QJsonObject cooling{{"liqPulseData", QJsonObject{{"cooldownEndsAt", now + 90'000}}}};
        card->setRecord(cooling, 0);
        QVERIFY(card->isTicking());
        // A minimised window stops it, and a record coming meanwhile does not start it.
        host.showMinimized();
        QTRY_VERIFY(host.isMinimized());
        QVERIFY(card->isVisible());  // Qt still says so
        QVERIFY(!card->isTicking());
        card->setRecord(cooling, 0);
        QVERIFY(!card->isTicking());
        host.showNormal();
        QTRY_VERIFY(card->isTicking());
        host.hide();
        QVERIFY(!card->isTicking());
        card->setRecord(QJsonObject{{"liqPulseData", QJsonObject{}}}, 0);
        QVERIFY(!card->isVisibleTo(&host));
    }

    // The same view again lays nothing out and paints nothing; a new one is laid
    // out and painted once per card.
    void sameViewIsNotRepainted()
    {
        Cards cards;
        cards.host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cards.host));
        cards.feed(142.5, QStringLiteral("+1.50 USDT"));
        settle(cards);
        QVERIFY(cards.info->view().price == fmt::fmtPrice(142.5));
        const QList<int> paints = cards.paints();
        const QList<int> prepared = cards.prepared();
        for (int p : paints)
            QVERIFY(p > 0);

        cards.feed(142.5, QStringLiteral("+1.50 USDT"));
        QTest::qWait(100);
        QCOMPARE(cards.paints(), paints);
        QCOMPARE(cards.prepared(), prepared);

        // A new price repaints the info block; a new profit only the position card.
        cards.feed(143.5, QStringLiteral("+2.50 USDT"));
        QTRY_VERIFY(cards.info->paintCount() > paints[0] && cards.position->paintCount() > paints[3]);
        QCOMPARE(cards.info->preparedCount(), prepared[0] + 1);
        QCOMPARE(cards.position->preparedCount(), prepared[3] + 1);
        QCOMPARE(cards.fade->paintCount(), paints[1]);
        QCOMPARE(cards.fade->preparedCount(), prepared[1]);
    }

    // A spinner turning over a card repaints part of it every frame: those paints
    // only draw what was laid out (the pull-to-refresh spinner over the info
    // block, one over the strategy cards, the close spinner in a position card).
    void spinnerOverACardDoesNotLayItOut()
    {
        Cards cards;
        auto* overInfo = new Spinner(36, 4, &cards.host);
        auto* overFade = new Spinner(36, 4, &cards.host);
        auto* overPulse = new Spinner(36, 4, &cards.host);
        overInfo->move(200, 20);
        overFade->move(200, 200);
        overPulse->move(380, 440);  // over the badge
        cards.host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cards.host));
        cards.feed(142.5, QStringLiteral("+1.50 USDT"), true);
        QTest::qWait(100);
        const QList<int> paints = cards.paints();
        const QList<int> prepared = cards.prepared();
        QTest::qWait(200);
        const QList<int> after = cards.paints();
        for (int i = 0; i < paints.size(); ++i)
            QVERIFY2(after[i] > paints[i], qPrintable(QStringLiteral("card %1 was not repainted").arg(i)));
        QCOMPARE(cards.prepared(), prepared);
    }

    // The big figures shrink by pixel size until they fit their half of the block.
    void bigFigureShrinksToFit_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("price");
        QTest::addColumn<bool>("shrunk");
        QTest::newRow("short price, wide block") << 440 << 142.5 << false;
        QTest::newRow("long price, wide block") << 440 << 12345678901234567.0 << true;
        QTest::newRow("price, narrow block") << 200 << 65432.1 << true;
    }
    void bigFigureShrinksToFit()
    {
        QFETCH(int, width);
        QFETCH(double, price);
        QFETCH(bool, shrunk);
        QWidget host;
        auto* info = new SymbolInfoBlock(&host);
        info->setGeometry(0, 0, width, info->height());
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        symbol::InfoView v = symbol::buildInfo(fullRecord(price));
        const QString text = v.price;
        info->setView(std::move(v));
        const int size = info->priceFontSize();
        QCOMPARE(size < 18, shrunk);
        QVERIFY(size >= 8);
        const int half = (width - 31) / 2 - 6;  // the price's half of the inner width
        QVERIFY2(charts::textWidth(charts::chartFont(size, QFont::Bold, true), text) <= half,
                 qPrintable(text + QStringLiteral(" at %1 px").arg(size)));
        if (shrunk)  // the largest size that fits
            QVERIFY(charts::textWidth(charts::chartFont(size + 1, QFont::Bold, true), text) > half);
    }

    // With the window minimised a detail push is merged into the state, but no
    // view is built and the LiqPulse tick stays stopped; restoring the window
    // shows the new price.
    void minimisedWindowDefersTheDetail()
    {
        SymbolDetailPage page(*m_ctx, "SOLUSDT");
        page.resize(460, 1600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->detail().has_value(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->msSinceLastPush() >= 0, kWait);
        QTest::qWait(100);

        page.showMinimized();
        QTRY_VERIFY(page.isMinimized());
        QVERIFY(!page.liqPulseCard()->isTicking());
        const symbol::InfoView before = page.infoBlock()->view();
        const int prepared = page.infoBlock()->preparedCount();
        const SymbolChartsView* charts = page.chartsView();
        const int chartLayouts = charts->layoutCount();
        const int chartPoints = charts->model().scatter5m.n;
        QVERIFY(chartPoints > 0);
        const QString price = fmt::fmtPrice(98765.4);
        QVERIFY(before.price != price);
        trading().sendRawFrame(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", "push"}, {"channel", "detail"}, {"symbol", "SOLUSDT"},
                                      {"data", fullRecord(98765.4, true)}})
                .toJson(QJsonDocument::Compact)));
        QTRY_VERIFY_WITH_TIMEOUT(page.state()->detail()->value("lastPrice").toDouble() == 98765.4, kWait);
        QTest::qWait(100);  // several frames' time
        QCOMPARE(page.infoBlock()->view().price, before.price);
        QCOMPARE(page.infoBlock()->preparedCount(), prepared);
        QVERIFY(!page.liqPulseCard()->isTicking());
        // The pushed record has no bars; the charts still show the old ones.
        QCOMPARE(charts->model().scatter5m.n, chartPoints);
        QCOMPARE(charts->layoutCount(), chartLayouts);

        page.showNormal();
        QTRY_COMPARE(page.infoBlock()->view().price, price);
        // Restored, the charts show what the newest record holds.
        QTRY_COMPARE(charts->model().scatter5m.n,
                     charts::SymbolChartsModel::build(*page.state()->detail()).scatter5m.n);
        QVERIFY(page.liqPulseCard()->isVisible());
        QTRY_VERIFY(page.liqPulseCard()->isTicking());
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
