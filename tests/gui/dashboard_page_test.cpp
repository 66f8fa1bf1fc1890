// What the dashboard draws: ticker rows and position cards from their data,
// the painted progress bar, placeholders, taps, dialogs, pull-to-refresh, the
// coalescing of pushes into one repaint, repaints limited to the rows that
// changed, and a hidden page that catches up when shown.

#include "pages/dashboard_page.h"
#include "support/test_env.h"

#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"
#include "services/json_util.h"
#include "services/velmar_api.h"
#include "services/ws_service.h"
#include "states/dashboard_page_state.h"
#include "states/symbol_detail_model.h"
#include "theme/app_theme.h"
#include "widgets/credential_selector.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/spinner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QWheelEvent>
#include <limits>

using namespace velmar;
using velmar::test::await;

namespace {

// Parses JSON text into an object. Text that does not parse, or parses to something other than an
// object, gives an empty object, so the data-driven tests check that their row is not empty before
// trusting it.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Searches every descendant push button, not only direct children, and returns the first whose
// text matches exactly. Returns nullptr when none matches, so callers wrap it in QVERIFY before
// clicking.
QPushButton* buttonWithText(QWidget* parent, const QString& text)
{
    for (auto* b : parent->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Looks through the whole top-level window, not just the given widget, for labels named
// "messageText" and takes the last one found. Returns an empty string while no message label
// exists yet, which lets QTRY_COMPARE poll until one appears.
QString shownMessage(QWidget* w)
{
    const auto labels = w->window()->findChildren<QLabel*>(QStringLiteral("messageText"));
    return labels.isEmpty() ? QString() : labels.last()->text();
}

// Fraction of the painted progress bar that is filled: scanning the bar's pixel
// row from its right end, track pixels come first, then the phase colour.
qreal paintedFraction(DashboardList& list, int row, QRgb phase)
{
    // Renders the list offscreen and converts it to ARGB32 so that pixel() returns values that
    // compare exactly against the theme's QRgb constants.
    const QImage img = list.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QRect r = list.tickerRect(row);
    // The bar's pixel row sits at fixed offsets below the row's top. A change to where
    // DashboardList paints the bar must be mirrored here, or the scan hits a row with no bar and
    // returns -1.
    const int y = r.top() + 70 + 8;
    const QRgb card = theme::kCard;
    // Starts 12 px inside the row's right edge and steps left past card-coloured padding until the
    // first non-card pixel, which is the right end of the bar.
    int x = r.right() - 12;
    while (x > r.left() && img.pixel(x, y) == card)
        --x;
    int track = 0, filled = 0;
    // Counts unfilled track pixels until the first phase-coloured pixel, then counts phase pixels.
    // The scan stops at a card pixel, or at a track pixel once filling has begun. Example: 90
    // track pixels followed by 10 phase pixels gives 10 / 100 = 0.1.
    for (; x > r.left(); --x) {
        const QRgb px = img.pixel(x, y);
        if (px == phase) {
            ++filled;
        } else if (px != card && filled == 0) {
            ++track;
        } else {
            break;
        }
    }
    // Returns -1 when neither kind of pixel was seen, which the caller reports as "no bar found".
    return track + filled == 0 ? -1 : qreal(filled) / (track + filled);
}

// Collects the rows' symbols in display order, so two lists compare as whole orderings.
QStringList symbolsOf(const QList<TickerRowView>& rows)
{
    QStringList out;
    for (const TickerRowView& r : rows)
        out.append(r.symbol);
    return out;
}

// Records the list's paints: the rows it held at the first one, and every painted area.
class PaintProbe : public QObject {
public:
    // The state is optional. Without it, only the list's own rows are recorded at the first paint,
    // and newestAtFirstPaint stays empty.
    explicit PaintProbe(DashboardList* list, const DashboardPageState* state = nullptr) : m_list(list), m_state(state)
    {
        list->installEventFilter(this);
    }
    // Filled once, at the first paint event after the probe is installed.
    QStringList firstSymbols;
    QStringList newestAtFirstPaint;  // what the state held then (with a state)
    int paints = 0;
    // Union of every paint event's region, so a test can check that all repainting stayed inside
    // one row's rectangle.
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            // The post-increment makes the snapshot happen only on the very first paint. Later
            // paints only add to the count and to the region.
            if (paints++ == 0) {
                firstSymbols = symbolsOf(m_list->tickers());
                if (m_state)
                    for (const QJsonObject& t : m_state->tickers())
                        newestAtFirstPaint << json::text(t.value(QLatin1String("symbol")));
            }
            painted += static_cast<QPaintEvent*>(e)->region();
        }
        // Returning false lets every event, paint included, still reach the list, so the probe
        // observes without changing what is drawn.
        return false;
    }

private:
    DashboardList* m_list;
    const DashboardPageState* m_state;
};

// Counts layout requests on a widget and every widget inside it.
class LayoutProbe : public QObject {
public:
    // Only widgets that exist when the probe is built are watched. Children created afterwards
    // raise layout requests that are not counted.
    explicit LayoutProbe(QWidget* root)
    {
        root->installEventFilter(this);
        for (QWidget* w : root->findChildren<QWidget*>())
            w->installEventFilter(this);
    }
    int requests = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        // Any widget's layout request counts, so a nonzero total means something in the page was
        // laid out again.
        if (e->type() == QEvent::LayoutRequest)
            ++requests;
        return false;
    }
};

} // namespace

// One sandbox, one signed-in context and one credential serve every test. State left behind by one
// test, such as the positions it closed, carries into the next.
class DashboardPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    // Context shared by every test. Tests that call autoLoadKeys on it leave the credential loaded
    // for later tests.
    std::unique_ptr<AppContext> m_ctx;
    // The key id is filled in by initTestCase. The API key text is used both to register the
    // credential and to open positions, so the two refer to the same account.
    QString m_keyId, m_apiKey = QStringLiteral("AKDASHGUI0001");

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }

    // Wraps the ticker list in a push frame and hands the compact JSON text straight to the
    // channel's frame handler, as if it had arrived on the socket. Each call replaces the pushed
    // ticker list with the one given.
    void pushTickers(const QJsonArray& tickers)
    {
        const QJsonObject frame{{"type", "push"}, {"channel", "tickers"}, {"data", tickers}};
        m_ctx->ws()->handleTextFrame(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }

    // Sizes the page to a phone-like 460 × 800 and activates it so that key clicks reach it. An
    // exposure failure only warns here; the caller's waitLoaded check still fails the test if
    // nothing appears.
    std::unique_ptr<DashboardPage> shownPage()
    {
        auto page = std::make_unique<DashboardPage>(*m_ctx);
        page->resize(460, 800);
        page->show();
        page->activateWindow();
        if (!QTest::qWaitForWindowExposed(page.get()))
            qWarning("page not exposed");
        return page;
    }

    // Waits up to 10 s until the state has loaded this test's credential and both positions and
    // tickers have at least one row. Returns false on timeout so callers can QVERIFY it.
    bool waitLoaded(DashboardPage& page)
    {
        return QTest::qWaitFor(
            [&] {
                return page.state()->lastKeyId() == m_keyId && !page.list()->positions().isEmpty() &&
                       !page.list()->tickers().isEmpty();
            },
            10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Starts the sandbox gateway, HTTP server and trading backend that every test talks to.
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        // Registers a credential for alice in the sandbox gateway. The returned id is what the
        // page's state must report once it has loaded.
        m_keyId = m_env->sandbox().gateway().addCredential("alice", "Main", m_apiKey, "secret-gui-1");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        // With an hour between the backend's own pushes, none arrive during a test, so the only
        // pushes a test sees are the ones it injects.
        m_env->sandbox().trading()->setPushIntervalMs(3600 * 1000);
        // Enough open positions for every test that closes one.
        VelmarApi api(m_ctx->api());
        // Opens three long positions through the API, and each must answer with code 200. These
        // are the positions that the close test removes and that waitLoaded needs to see.
        for (const char* symbol : {"ETHUSDT", "SOLUSDT", "BTCUSDT"})
            QCOMPARE(await(api.openLong(m_keyId, m_apiKey, symbol)).value("code").toInt(), 200);
    }

    // Clears delays and failures before each test, so that a slow or failing endpoint set by one
    // test never leaks into the next.
    void init() { server().clearFaults(); }

    // Each row gives a raw ticker and the view it must produce. Progress fraction is waited bars
    // divided by maximum bars, clamped to 0..1, and an absent maximum counts as 30.
    void tickerRow_data()
    {
        QTest::addColumn<QJsonObject>("ticker");
        QTest::addColumn<QRgb>("edge");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QRgb>("changeColor");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("progress");  // empty: no progress row
        QTest::addColumn<QRgb>("progressColor");
        QTest::addColumn<qreal>("fraction");

        // 3 waited of 30 gives 3 / 30 = 0.1. An armed phase draws in the accent colour, and a
        // positive change colours both the edge and the change text green.
        QTest::newRow("armed 3 of 30") << obj(R"({"symbol":"AUSDT","changePct":5.5,"active":true,"liqPhase":"armed","liqBarsWaited":3,"liqMaxBars":30})")
                                       << theme::kProfit << "+5.50%" << theme::kProfit << true << "🎯 Armed 3/30" << theme::kAccent << 0.1;
        // 45 of 30 clamps the fraction to 1.0, while the text still shows the counts as sent.
        QTest::newRow("armed past the maximum is full") << obj(R"({"changePct":1,"active":true,"liqPhase":"armed","liqBarsWaited":45,"liqMaxBars":30})")
                                                        << theme::kProfit << "+1.00%" << theme::kProfit << true << "🎯 Armed 45/30" << theme::kAccent << 1.0;
        // A maximum of 0 gives an empty bar rather than a division by zero.
        QTest::newRow("no maximum is empty") << obj(R"({"changePct":1,"active":true,"liqPhase":"armed","liqBarsWaited":5,"liqMaxBars":0})")
                                             << theme::kProfit << "+1.00%" << theme::kProfit << true << "🎯 Armed 5/0" << theme::kAccent << 0.0;
        // With no liqMaxBars the text uses 30, so 12 / 30 = 0.4. A triggered phase uses the loss
        // colour, and the double 12.0 prints as the integer 12.
        QTest::newRow("triggered, default maximum") << obj(R"({"changePct":-2.5,"active":true,"liqPhase":"triggered","liqBarsWaited":12.0})")
                                                    << theme::kLoss << "-2.50%" << theme::kLoss << true << "⚡ Triggered 12/30" << theme::kLoss << 0.4;
        // Counts exactly as sent: never clamped or rounded through a double.
        QTest::newRow("maximum beyond 32 bits") << obj(R"({"changePct":1,"active":true,"liqPhase":"armed","liqBarsWaited":3,"liqMaxBars":5000000000})")
                                                << theme::kProfit << "+1.00%" << theme::kProfit << true << "🎯 Armed 3/5000000000" << theme::kAccent
                                                << qreal(3.0 / 5000000000.0);
        // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The text keeps every
        // digit, and equal counts still give a full bar.
        QTest::newRow("counts above 2^53") << obj(R"({"changePct":1,"active":true,"liqPhase":"triggered","liqBarsWaited":9007199254740993,"liqMaxBars":9007199254740993})")
                                           << theme::kProfit << "+1.00%" << theme::kProfit << true << "⚡ Triggered 9007199254740993/9007199254740993"
                                           << theme::kLoss << 1.0;
        // Counts and change sent as numeric strings are read like numbers: "-1" gives a loss, and
        // 7 / 28 = 0.25.
        QTest::newRow("counts as text") << obj(R"({"changePct":"-1","active":true,"liqPhase":"armed","liqBarsWaited":"7","liqMaxBars":"28"})")
                                        << theme::kLoss << "-1.00%" << theme::kLoss << true << "🎯 Armed 7/28" << theme::kAccent << 0.25;
        // Only armed and triggered phases produce a progress row. An idle phase has none even
        // though the ticker is active.
        QTest::newRow("idle phase has no bar") << obj(R"({"changePct":2,"active":true,"liqPhase":"idle","liqBarsWaited":3})")
                                               << theme::kProfit << "+2.00%" << theme::kProfit << true << "" << QRgb(0) << 0.0;
        // An inactive ticker shows the waiting text and no metrics, whatever phase it carries.
        QTest::newRow("not active ignores the phase") << obj(R"({"changePct":2,"active":false,"liqPhase":"triggered"})")
                                                      << theme::kProfit << "+2.00%" << theme::kProfit << false << "" << QRgb(0) << 0.0;
        // The string "true" is not the JSON boolean true, so the row counts as inactive.
        QTest::newRow("active must be exactly true") << obj(R"({"changePct":2,"active":"true","liqPhase":"armed"})")
                                                     << theme::kProfit << "+2.00%" << theme::kProfit << false << "" << QRgb(0) << 0.0;
        // A change of exactly 0 prints without a sign and in the secondary colour, but the edge
        // still takes the profit colour.
        QTest::newRow("zero change: green edge, grey text") << obj(R"({"changePct":0})")
                                                            << theme::kProfit << "0.00%" << theme::kSecondaryText << false << "" << QRgb(0) << 0.0;
        // A favourite's edge is the accent colour even on a loss, while the change text keeps the
        // loss colour.
        QTest::newRow("favourite edge wins over a loss") << obj(R"({"changePct":-4,"favorited":true})")
                                                         << theme::kAccent << "-4.00%" << theme::kLoss << false << "" << QRgb(0) << 0.0;
    }
    // Checks the built view field by field, then paints it to confirm that the drawn bar matches
    // the computed fraction.
    void tickerRow()
    {
        QFETCH(QJsonObject, ticker);
        QFETCH(QRgb, edge);
        QFETCH(QString, change);
        QFETCH(QRgb, changeColor);
        QFETCH(bool, active);
        QFETCH(QString, progress);
        QFETCH(QRgb, progressColor);
        QFETCH(qreal, fraction);

        // buildTickerItem is static, so the view is built from the JSON alone, without a page or a
        // state.
        const TickerRowView v = DashboardPage::buildTickerItem(ticker);
        QCOMPARE(v.edgeColor, edge);
        QCOMPARE(v.change, change);
        QCOMPARE(v.changeColor, changeColor);
        QCOMPARE(v.active, active);
        // The waiting text appears only on inactive rows, and is empty on active ones.
        QCOMPARE(v.waitingText, active ? QString() : QStringLiteral("等待数据采集"));
        // Active rows always carry exactly three metrics, and inactive rows none.
        QCOMPARE(v.metrics.size(), active ? 3 : 0);
        QCOMPARE(v.hasProgress, !progress.isEmpty());
        if (!progress.isEmpty()) {
            QCOMPARE(v.progressText, progress);
            QCOMPARE(v.progressColor, progressColor);
            // QCOMPARE on qreal is fuzzy, so the tiny 3 / 5000000000 fraction is compared relative
            // to its own size.
            QCOMPARE(v.progressFraction, fraction);

            // And the bar is painted that way.
            DashboardList list;
            // A list holding this single ticker row and no positions, with no other page parts
            // involved.
            list.setData({}, false, {v}, false);
            // The height comes from the size hint so that the whole row, bar included, is painted.
            list.resize(420, list.sizeHint().height());
            // Reads the fraction back from pixels in the phase colour. A -1 result means the scan
            // found no bar at all.
            const qreal painted = paintedFraction(list, 0, progressColor);
            QVERIFY2(painted >= 0, "no bar found");
            // Pixel counting over a bar a few hundred pixels wide can be off by a few pixels,
            // hence the 0.03 tolerance. A near-zero fraction such as 3 / 5000000000 paints as no
            // filled pixels and still passes.
            QVERIFY2(qAbs(painted - fraction) < 0.03, qPrintable(QString::number(painted)));
        }
    }

    // A long symbol on a narrow window gives way to the change, its row's main
    // figure: the change is laid out whole, the symbol elided.
    void changeIsNeverCutForTheSymbol_data()
    {
        // Window width, symbol, and whether the symbol must come out elided at that width.
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("elided");
        // A short symbol fits at 400 px and is shown whole.
        QTest::newRow("400: short symbol") << 400 << "BTCUSDT" << false;
        QTest::newRow("400: long symbol") << 400 << "1000000MOGUSDT" << true;
        // At 418 px the long symbol still does not fit beside the change and must be elided.
        QTest::newRow("418: long symbol") << 418 << "1000000MOGUSDT" << true;
        // At 460 px there is room for both, so nothing is elided.
        QTest::newRow("460: long symbol") << 460 << "1000000MOGUSDT" << false;
    }
    // Checks that a long symbol, not the change, is what gives way when the row is too narrow.
    void changeIsNeverCutForTheSymbol()
    {
        QFETCH(int, width);
        QFETCH(QString, symbol);
        QFETCH(bool, elided);
        // A change of 152.34 makes the widest kind of change text, "+152.34%", so the row's first
        // line is under the most pressure.
        QJsonObject ticker = obj(R"({"active":true,"changePct":152.34,"lastPrice":0.0012345,"quoteVol":2.5e9})");
        ticker.insert("symbol", symbol);
        DashboardList list;
        list.setData({}, false, {DashboardPage::buildTickerItem(ticker)}, false);
        list.resize(width, list.sizeHint().height());
        // The list must be shown, because the first line's pieces exist only once the row has been
        // laid out for real.
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // Waits until layout has produced the first line's texts.
        QTRY_VERIFY(!list.tickerFirstLine(0).isEmpty());
        // Starts out true so that the test proves tickerFirstLine actually reports false for the
        // change.
        bool cut = true;
        const QStringList line = list.tickerFirstLine(0, &cut);
        // The first line holds exactly two pieces: the symbol and then the change.
        QCOMPARE(line.size(), 2);
        QCOMPARE(line.at(1), QStringLiteral("+152.34%"));
        QVERIFY(!cut);
        // The symbol counts as elided exactly when the shown text differs from the symbol.
        QCOMPARE(line.at(0) != symbol, elided);
        // An elided symbol ends in the ellipsis character U+2026, and what comes before it is a
        // prefix of the full symbol.
        if (elided)
            QVERIFY2(line.at(0).endsWith(QChar(0x2026)) && symbol.startsWith(line.at(0).chopped(1)), qPrintable(line.at(0)));
    }

    // Formatting of a full ticker, then the fallbacks for a ticker with no fields at all.
    void tickerRowTexts()
    {
        // A tiny price keeps all its significant digits, and a quote volume of 2.5e9 shortens to
        // "≈ 2.50B".
        const TickerRowView v = DashboardPage::buildTickerItem(obj(
            R"({"symbol":"PEPEUSDT","lastPrice":0.00001234,"quoteVol":2.5e9,"active":true,
                "fiveMinLiqPct":0.123,"oneMinLiqPct":-0.5,"oneMinPumpPct":0})"));
        QCOMPARE(v.symbol, QStringLiteral("PEPEUSDT"));
        QCOMPARE(v.price, QStringLiteral("0.00001234"));
        QCOMPARE(v.volume, QStringLiteral("≈ 2.50B"));
        // The metric labels keep a trailing space, which separates them from their values when
        // drawn.
        QCOMPARE(v.metrics[0].label, QStringLiteral("5m 暴仓/OI "));
        QCOMPARE(v.metrics[0].value, QStringLiteral("+0.12%"));
        // 0.123 rounds to two decimals and gets a plus sign, which is coloured as profit.
        QCOMPARE(v.metrics[0].color, theme::kProfit);
        QCOMPARE(v.metrics[1].label, QStringLiteral("1m 暴仓/OI "));
        // -0.5 takes the loss colour.
        QCOMPARE(v.metrics[1].color, theme::kLoss);
        QCOMPARE(v.metrics[2].label, QStringLiteral("1m 涨跌幅 "));
        QCOMPARE(v.metrics[2].value, QStringLiteral("0.00%"));
        // A zero metric prints unsigned and in the secondary colour.
        QCOMPARE(v.metrics[2].color, theme::kSecondaryText);

        // An empty object gives an empty symbol, "-" for the price and "≈ 0.00" for the volume.
        const TickerRowView bare = DashboardPage::buildTickerItem(QJsonObject{});
        QCOMPARE(bare.symbol, QString());
        QCOMPARE(bare.price, QStringLiteral("-"));
        QCOMPARE(bare.volume, QStringLiteral("≈ 0.00"));
        // A price sent as text is shown exactly as sent, without reformatting.
        QCOMPARE(DashboardPage::buildTickerItem(obj(R"({"lastPrice":"65432.1"})")).price, QStringLiteral("65432.1"));
    }

    // Rules for the source label. A strategy name other than "manual" is shown as sent and
    // highlighted. Otherwise a source of "strategy" gives the strategy label, and anything else
    // gives the manual label.
    void positionSource_data()
    {
        QTest::addColumn<QJsonObject>("position");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("highlighted");
        QTest::newRow("LiqFade") << obj(R"({"strategyName":"LiqFade","source":"strategy"})") << "LiqFade" << true;
        QTest::newRow("LiqPulse") << obj(R"({"strategyName":"LiqPulse"})") << "LiqPulse" << true;
        QTest::newRow("other strategy name as sent") << obj(R"({"strategyName":"GridX"})") << "GridX" << true;
        // The name "manual" with no source falls back to the manual label, unhighlighted.
        QTest::newRow("manual without source") << obj(R"({"strategyName":"manual"})") << "手动" << false;
        // A source of "strategy" overrides the name "manual".
        QTest::newRow("manual name, strategy source") << obj(R"({"strategyName":"manual","source":"strategy"})") << "策略" << true;
        QTest::newRow("empty name, strategy source") << obj(R"({"strategyName":"","source":"strategy"})") << "策略" << true;
        QTest::newRow("nothing") << QJsonObject{} << "手动" << false;
        // Only a source of "strategy" counts; "manual" or any other source does not.
        QTest::newRow("other source") << obj(R"({"source":"manual"})") << "手动" << false;
    }
    // The source colour follows the highlight: accent when highlighted, secondary text otherwise.
    void positionSource()
    {
        QFETCH(QJsonObject, position);
        QFETCH(QString, label);
        QFETCH(bool, highlighted);
        const PositionCardView v = DashboardPage::buildPositionCard(position);
        QCOMPARE(v.sourceLabel, label);
        QCOMPARE(v.sourceHighlighted, highlighted);
        QCOMPARE(v.sourceColor, highlighted ? theme::kAccent : theme::kSecondaryText);
    }

    // Formatting of a full position card, then the fallbacks for missing fields and for values too
    // large for a double.
    void positionCard()
    {
        // Built in local time, so formatting it in local time gives "03-07 09:05" and drops the
        // seconds.
        const qint64 entry = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 30)).toMSecsSinceEpoch();
        // Both idStr and id are present, and the order id must come from idStr, whose digits a
        // double would lose.
        QJsonObject p{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"unRealizedProfit", 12.5}, {"pnlPct", -0.3},
                      {"qty", 0.25}, {"entryPrice", 3456.789}, {"markPrice", 0.5}, {"entryTime", double(entry)},
                      {"idStr", "9007199254740993"}, {"id", 7}};
        PositionCardView v = DashboardPage::buildPositionCard(p);
        QCOMPARE(v.sideText, QStringLiteral("做多"));
        // "BUY" gives the long side text in the profit colour.
        QCOMPARE(v.sideColor, theme::kProfit);
        QCOMPARE(v.pnl, QStringLiteral("+12.50 USDT"));
        QCOMPARE(v.pnlColor, theme::kProfit);
        QCOMPARE(v.pnlPct, QStringLiteral("-0.30%"));
        QCOMPARE(v.pnlPctColor, theme::kLoss);
        // The entry price 3456.789 shows with two decimals as "3456.79", while the mark price 0.5
        // shows as "0.500000".
        QCOMPARE(v.entryPrice, QStringLiteral("3456.79"));
        QCOMPARE(v.markPrice, QStringLiteral("0.500000"));
        QCOMPARE(v.qty, QStringLiteral("0.25"));
        QCOMPARE(v.entryTime, QStringLiteral("03-07 09:05"));
        // The order id keeps idStr's string value, all 16 digits of it.
        QCOMPARE(v.orderId, QJsonValue("9007199254740993"));

        // A short card with little data. Missing entry time and quantity show "-", a missing entry
        // price shows "0", and the numeric id becomes the order id.
        v = DashboardPage::buildPositionCard(QJsonObject{{"side", "SELL"}, {"unRealizedProfit", -3.1}, {"id", 7}});
        QCOMPARE(v.sideText, QStringLiteral("做空"));
        QCOMPARE(v.sideColor, theme::kLoss);
        QCOMPARE(v.pnl, QStringLiteral("-3.10 USDT"));
        QCOMPARE(v.entryTime, QStringLiteral("-"));
        QCOMPARE(v.qty, QStringLiteral("-"));
        QCOMPARE(v.entryPrice, QStringLiteral("0"));
        QCOMPARE(v.orderId, QJsonValue(7));
        // The side match is case-sensitive: lower-case "buy" is not "BUY", so the card shows the
        // short side.
        QCOMPARE(DashboardPage::buildPositionCard(QJsonObject{{"side", "buy"}}).sideText, QStringLiteral("做空"));
        // Times no integer can hold count as missing.
        for (const double huge : {1e300, 1.7e28, -1e300, 9.3e18})
            QCOMPARE(DashboardPage::buildPositionCard(QJsonObject{{"entryTime", huge}}).entryTime, QStringLiteral("-"));
        // Zero profit prints without a sign, as "0.00 USDT".
        QCOMPARE(DashboardPage::buildPositionCard(QJsonObject{}).pnl, QStringLiteral("0.00 USDT"));
        // Integers as sent, never through double.
        const QJsonObject big = QJsonDocument::fromJson(R"({"qty":9007199254740993,"lastPrice":9007199254740993})").object();
        // An integer beyond 2^53 keeps its exact digits in the quantity.
        QCOMPARE(DashboardPage::buildPositionCard(big).qty, QStringLiteral("9007199254740993"));
        // The same holds for a ticker's price built from that object.
        QCOMPARE(DashboardPage::buildTickerItem(big).price, QStringLiteral("9007199254740993"));
    }

    // "加载中..." until the first load; without a credential a refresh ends it.
    // Numbers arrive as numbers or as numeric text; the dashboard reads them as the
    // symbol screen does, and a non-finite value counts as absent on both.
    void positionCardNumbers_data()
    {
        // The expected texts for each way a number can arrive, plus whether an entry time is
        // shown.
        QTest::addColumn<QJsonObject>("position");
        QTest::addColumn<QString>("pnl");
        QTest::addColumn<QString>("pnlPct");
        QTest::addColumn<QString>("entryPrice");
        QTest::addColumn<QString>("markPrice");
        QTest::addColumn<bool>("hasTime");
        // Milliseconds since the epoch in local time, so a readable time shows as "03-07 09:05".
        const QString entry = QString::number(QDateTime(QDate(2024, 3, 7), QTime(9, 5, 30)).toMSecsSinceEpoch());
        // The values are pasted in raw, so each caller decides between a JSON number (unquoted)
        // and JSON text (quoted).
        auto position = [&](const QString& price, const QString& mark, const QString& pnl, const QString& pct,
                            const QString& time) {
            return obj(QStringLiteral(R"({"symbol":"BTCUSDT","side":"SELL","entryPrice":%1,"markPrice":%2,)"
                                      R"("unRealizedProfit":%3,"pnlPct":%4,"entryTime":%5})")
                           .arg(price, mark, pnl, pct, time)
                           .toUtf8()
                           .constData());
        };
        // -12.34 gives "-12.34 USDT" and -1.5 gives "-1.50%", the loss side being marked by its
        // sign.
        QTest::newRow("numbers") << position("65432.10", "65500.00", "-12.34", "-1.5", entry)
                                 << "-12.34 USDT" << "-1.50%" << "65432.10" << "65500.00" << true;
        // The same values as quoted strings, entry time included, give exactly the same texts.
        QTest::newRow("numeric text")
            << position("\"65432.10\"", "\"65500.00\"", "\"-12.34\"", "\"-1.5\"", '"' + entry + '"')
            << "-12.34 USDT" << "-1.50%" << "65432.10" << "65500.00" << true;
        // NaN written as text in any case counts as absent. Profit falls back to "0.00 USDT",
        // prices to "0" and the time to "-".
        QTest::newRow("nan text") << position("\"nan\"", "\"NaN\"", "\"nan\"", "\"nan\"", "\"nan\"")
                                  << "0.00 USDT" << "0.00%" << "0" << "0" << false;
        // Infinities written as text also count as absent.
        QTest::newRow("inf text") << position("\"inf\"", "\"-inf\"", "\"inf\"", "\"-inf\"", "\"inf\"")
                                  << "0.00 USDT" << "0.00%" << "0" << "0" << false;
        // A value built in this process can hold an infinity, which JSON text cannot.
        const double inf = std::numeric_limits<double>::infinity();
        // Built directly rather than parsed, since JSON text cannot carry an infinity.
        QTest::newRow("infinite numbers")
            << QJsonObject{{"entryPrice", inf}, {"markPrice", -inf}, {"unRealizedProfit", inf}, {"pnlPct", -inf},
                           {"entryTime", inf}}
            << "0.00 USDT" << "0.00%" << "0" << "0" << false;
    }
    // Checks the dashboard card against the expected texts, and then against the symbol screen's
    // builder on the same input.
    void positionCardNumbers()
    {
        QFETCH(QJsonObject, position);
        QFETCH(QString, pnl);
        QFETCH(QString, pnlPct);
        QFETCH(QString, entryPrice);
        QFETCH(QString, markPrice);
        QFETCH(bool, hasTime);
        QVERIFY(!position.isEmpty());  // the JSON of the row parsed
        const PositionCardView v = DashboardPage::buildPositionCard(position);
        QCOMPARE(v.pnl, pnl);
        QCOMPARE(v.pnlPct, pnlPct);
        QCOMPARE(v.entryPrice, entryPrice);
        QCOMPARE(v.markPrice, markPrice);
        QCOMPARE(v.entryTime, hasTime ? QStringLiteral("03-07 09:05") : QStringLiteral("-"));

        // The symbol screen's builder must agree with the card field by field, colours included.
        const symbol::PositionView s = symbol::buildPosition(position);
        QCOMPARE(v.pnl, s.pnl);
        // The symbol view's colour is cast to QRgb so both sides compare as the same type.
        QCOMPARE(v.pnlColor, QRgb(s.pnlColor));
        QCOMPARE(v.pnlPct, s.pnlPct);
        QCOMPARE(v.pnlPctColor, QRgb(s.pnlPctColor));
        QCOMPARE(v.entryPrice, s.entryPrice);
        QCOMPARE(v.markPrice, s.markPrice);
        QCOMPARE(v.entryTime, s.entryTime);
    }

    // Expected change text, volume text and the three metric values for each input form.
    void tickerNumbers_data()
    {
        QTest::addColumn<QJsonObject>("ticker");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("volume");
        QTest::addColumn<QStringList>("metrics");
        // 0.123 gives "+0.12%", -0.5 gives "-0.50%" and 3 gives "+3.00%".
        QTest::newRow("numbers") << obj(R"({"active":true,"changePct":5.5,"quoteVol":2.5e9,"fiveMinLiqPct":0.123,)"
                                        R"("oneMinLiqPct":-0.5,"oneMinPumpPct":3})")
                                 << "+5.50%" << "≈ 2.50B" << QStringList{"+0.12%", "-0.50%", "+3.00%"};
        // Numeric text with surrounding spaces, as in " 3 ", still reads as its number.
        QTest::newRow("numeric text") << obj(R"({"active":true,"changePct":"5.5","quoteVol":"2.5e9",)"
                                             R"("fiveMinLiqPct":"0.123","oneMinLiqPct":"-0.5","oneMinPumpPct":" 3 "})")
                                      << "+5.50%" << "≈ 2.50B" << QStringList{"+0.12%", "-0.50%", "+3.00%"};
        // NaN text makes every figure zero, and the volume falls back to "≈ 0.00".
        QTest::newRow("nan text") << obj(R"({"active":true,"changePct":"nan","quoteVol":"nan","fiveMinLiqPct":"nan",)"
                                         R"("oneMinLiqPct":"NaN","oneMinPumpPct":"nan"})")
                                  << "0.00%" << "≈ 0.00" << QStringList{"0.00%", "0.00%", "0.00%"};
        QTest::newRow("inf text") << obj(R"({"active":true,"changePct":"inf","quoteVol":"inf","fiveMinLiqPct":"-inf",)"
                                         R"("oneMinLiqPct":"INF","oneMinPumpPct":"-inf"})")
                                  << "0.00%" << "≈ 0.00" << QStringList{"0.00%", "0.00%", "0.00%"};
        const double inf = std::numeric_limits<double>::infinity();
        // Infinite doubles can only be built in-process, and they fall back like the text forms.
        QTest::newRow("infinite numbers")
            << QJsonObject{{"active", true}, {"changePct", inf}, {"quoteVol", inf}, {"fiveMinLiqPct", -inf},
                           {"oneMinLiqPct", inf}, {"oneMinPumpPct", -inf}}
            << "0.00%" << "≈ 0.00" << QStringList{"0.00%", "0.00%", "0.00%"};
    }
    // Besides the values, each metric's colour must follow its sign: plus is profit, minus is
    // loss, and anything else is secondary.
    void tickerNumbers()
    {
        QFETCH(QJsonObject, ticker);
        QFETCH(QString, change);
        QFETCH(QString, volume);
        QFETCH(QStringList, metrics);
        // Confirms the row's JSON parsed before its outputs are trusted.
        QVERIFY(!ticker.isEmpty());
        const TickerRowView v = DashboardPage::buildTickerItem(ticker);
        QCOMPARE(v.change, change);
        QCOMPARE(v.volume, volume);
        QStringList shown;
        // The colour is checked against the value's first character, which ties the colour to the
        // same rounding that produced the text.
        for (const auto& m : v.metrics) {
            shown << m.value;
            QCOMPARE(m.color, m.value.startsWith('+') ? theme::kProfit
                              : m.value.startsWith('-') ? theme::kLoss : theme::kSecondaryText);
        }
        QCOMPARE(shown, metrics);
        // The symbol screen's header reads the change the same way.
        QCOMPARE(v.change, symbol::buildInfo(ticker).change);
    }

    // A fresh context that is signed in but has loaded no keys, so the page has no credential to
    // load with.
    void placeholdersAndRefreshWithoutCredential()
    {
        auto ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*ctx, m_env->alice()));
        DashboardPage page(*ctx);
        page.resize(460, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Before any load finishes, both lists show the loading placeholder.
        QCOMPARE(page.list()->positionsPlaceholder(), QStringLiteral("加载中..."));
        QCOMPARE(page.list()->tickersPlaceholder(), QStringLiteral("加载中..."));
        // While loading, the header shows its spinner and hides the credential selector.
        QVERIFY(page.headerSpinner()->isVisible());
        QVERIFY(!page.selector()->isVisible());
        // Waits for the state to attach before refreshing, so the refresh goes through the state.
        QTRY_VERIFY(page.state()->attached());

        QSignalSpy finished(page.refreshArea(), &PullRefreshArea::refreshFinished);
        // With no credential the refresh has nothing to fetch, so it should finish quickly.
        page.refreshArea()->refresh();
        QTRY_COMPARE(finished.count(), 1);
        // After the refresh, the placeholders switch from loading to their empty-list texts, and
        // the spinner goes away.
        QTRY_COMPARE(page.list()->positionsPlaceholder(), QStringLiteral("当前无持仓"));
        QCOMPARE(page.list()->tickersPlaceholder(), QStringLiteral("暂无数据"));
        QVERIFY(!page.headerSpinner()->isVisible());
    }

    // F5, a wheel past the top and a drag past the top each run one refresh,
    // with the accent spinner on display until the load ends.
    void pullToRefresh()
    {
        // Loads alice's keys so the page has a credential and really fetches data.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        PullRefreshArea* area = page->refreshArea();
        QSignalSpy started(area, &PullRefreshArea::refreshStarted);
        QSignalSpy finished(area, &PullRefreshArea::refreshFinished);
        // A 300 ms delay keeps the refresh in flight long enough to check the indicator and to
        // press F5 a second time.
        server().setDelay("/velmar/v1/tickers", 300);

        // Baseline ticker request count, so exactly one more request per refresh can be checked.
        const int loads = server().requestCount("/velmar/v1/tickers");
        // Key clicks reach only the active window.
        QTRY_VERIFY(QApplication::activeWindow() == page.get());
        // The refresh starts as soon as the key is handled, so the started count is already 1
        // without waiting.
        QTest::keyClick(page.get(), Qt::Key_F5);
        QCOMPARE(started.count(), 1);
        QVERIFY(area->isRefreshing());
        QVERIFY(area->indicator()->isVisible());
        // A second F5 while refreshing is ignored, so refreshes never overlap.
        QTest::keyClick(page.get(), Qt::Key_F5);  // one at a time
        QCOMPARE(started.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QVERIFY(!area->indicator()->isVisible());
        // One refresh makes exactly one ticker request.
        QCOMPARE(server().requestCount("/velmar/v1/tickers"), loads + 1);

        // Wheel: one notch only shows the pull, the second one refreshes.
        area->verticalScrollBar()->setValue(0);
        // The wheel is aimed at the viewport's centre, so it lands on the scroll area and not on
        // its frame.
        const QPoint at = area->viewport()->rect().center();
        // A positive angle delta is a wheel-up notch of 120, sent straight to the viewport rather
        // than routed through the window.
        auto wheel = [&](int delta) {
            QWheelEvent e(at, area->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(area->viewport(), &e);
        };
        // With the view already at the top, the first notch only shows pull progress.
        wheel(120);
        QCOMPARE(started.count(), 1);
        QVERIFY(area->pullProgress() > 0);
        // The second notch completes the pull and starts refresh number two.
        wheel(120);
        QCOMPARE(started.count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 5000);

        // Wheeling down scrolls instead.
        wheel(-120);
        // A downward notch scrolls the content and never counts as a pull.
        QCOMPARE(started.count(), 2);

        // Drag: a short pull does nothing (and is not a tap), a long one refreshes.
        area->verticalScrollBar()->setValue(0);
        // Watches for taps, which must not fire from a drag.
        QSignalSpy taps(page.get(), &DashboardPage::symbolRequested);
        DashboardList* list = page->list();
        // Starts on the first ticker row, so a release without movement would count as a tap.
        const QPoint from = list->tickerRect(0).center();
        // A 30 px drag is too short to refresh, and because the pointer moved it is not a tap
        // either.
        QTest::mousePress(list, Qt::LeftButton, {}, from);
        QTest::mouseMove(list, from + QPoint(0, 30));
        QTest::mouseRelease(list, Qt::LeftButton, {}, from + QPoint(0, 30));
        QCOMPARE(started.count(), 2);
        QCOMPARE(taps.count(), 0);
        // Moving in 10 px steps up to 120 px lets the pull build up as a real drag would.
        QTest::mousePress(list, Qt::LeftButton, {}, from);
        for (int dy = 10; dy <= 120; dy += 10)
            QTest::mouseMove(list, from + QPoint(0, dy));
        // Past 90 % of the pull before release, which is enough to trigger a refresh when
        // released.
        QVERIFY(area->pullProgress() > 0.9);
        QTest::mouseRelease(list, Qt::LeftButton, {}, from + QPoint(0, 120));
        // The release starts refresh number three, and the drag still does not count as a tap.
        QCOMPARE(started.count(), 3);
        QCOMPARE(taps.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 5000);
    }

    // Taps: a row or card asks for its symbol; a star toggles the favourite instead.
    void taps()
    {
        // Loads the credential so the page has rows and cards to tap.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        QSignalSpy requested(page.get(), &DashboardPage::symbolRequested);
        DashboardList* list = page->list();
        // Scrolls the first ticker row into view so that the synthetic click lands on it.
        page->refreshArea()->ensureVisible(0, list->tickerRect(0).bottom());

        const QString firstTicker = list->tickers().first().symbol;
        // A click inside the first row, right of its centre, asks for that row's symbol.
        QTest::mouseClick(list, Qt::LeftButton, {}, list->tickerRect(0).center() + QPoint(40, 0));
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.takeFirst().at(0).toString(), firstTicker);

        // A click 60 px into the first position card asks for the card's symbol.
        QTest::mouseClick(list, Qt::LeftButton, {}, list->positionRect(0).topLeft() + QPoint(60, 60));
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.takeFirst().at(0).toString(), list->positions().first().symbol);

        // Baselines for both favourite endpoints, since which one is hit depends on the row's
        // current state.
        const int adds = server().requestCount("/velmar/v1/favorites/add");
        const int removes = server().requestCount("/velmar/v1/favorites/remove");
        // Tapping the star removes a favourite or adds a non-favourite, so the expected endpoint
        // depends on this flag.
        const bool wasFavourite = list->tickers().first().favorited;
        // A star tap toggles the favourite and must not also request the symbol.
        QTest::mouseClick(list, Qt::LeftButton, {}, list->starRect(0).center());
        QCOMPARE(requested.count(), 0);
        // Waits until the matching endpoint's count rises above its baseline.
        QTRY_VERIFY(server().requestCount(wasFavourite ? "/velmar/v1/favorites/remove" : "/velmar/v1/favorites/add") >
                    (wasFavourite ? removes : adds));
    }

    // Rows that make the list taller than its view bring the scroll bar at
    // once: the frame that shows them is laid out as it stays, no row moves a
    // frame later (the start-up draws positions and tickers in one go).
    void rowsBringTheirScrollBarAtOnce()
    {
        // The page is shown empty, so only the rows set below drive the scroll bar.
        auto page = std::make_unique<DashboardPage>(*m_ctx);  // no credential: nothing loads
        page->resize(460, 800);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        DashboardList* list = page->list();
        QScrollBar* bar = page->refreshArea()->verticalScrollBar();
        // With no rows, nothing overflows and the scroll bar is hidden.
        QVERIFY(!bar->isVisible());
        // The list's width without a scroll bar, kept for comparing against later.
        const int wide = list->width();

        // Five cards and thirty rows are far taller than 800 px, so the list must overflow.
        QList<PositionCardView> positions;
        for (int i = 0; i < 5; ++i)
            positions << DashboardPage::buildPositionCard(
                QJsonObject{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"id", i + 1}, {"unRealizedProfit", 1.5}});
        QList<TickerRowView> tickers;
        for (int i = 0; i < 30; ++i)
            tickers << DashboardPage::buildTickerItem(QJsonObject{{"symbol", QStringLiteral("T%1USDT").arg(i)}, {"lastPrice", 1.5}});
        // Sets the data directly on the list, without going through the state.
        list->setData(positions, false, tickers, false);
        // What the next paint draws, before any posted event is handled.
        QVERIFY(bar->isVisible());
        // Straight after setData the bar is already visible and the list already narrower, before
        // any posted event runs.
        QVERIFY(list->width() < wide);
        // The narrowed width, which must not change once posted events run.
        const int settled = list->width();
        QTest::qWait(50);
        // After 50 ms of the event loop running, the width is unchanged, so no later relayout
        // moved the rows.
        QCOMPARE(list->width(), settled);

        // And back: rows gone, the bar goes with them in the same step.
        list->setData({}, false, {}, false);
        // Clearing the rows hides the bar within the same call and gives back the full width.
        QVERIFY(!bar->isVisible());
        QCOMPARE(list->width(), wide);
    }

    // "一键平仓" asks first; "取消" sends nothing, "确定" closes and says so.
    void closeFromTheCard()
    {
        // Needs the loaded credential so the page shows the positions opened by initTestCase.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        DashboardList* list = page->list();
        // Baseline close request count, so the test can show that Cancel sends nothing and Confirm
        // sends exactly one.
        const int closes = server().requestCount("/velmar/v1/close_position");
        // The first card's order id and symbol, which the signed close must carry.
        const QString orderId = json::text(list->positions().first().orderId);
        const QString symbol = list->positions().first().symbol;
        QVERIFY(!orderId.isEmpty() && !symbol.isEmpty());
        // What was signed for a close (the other signed calls carry no order id).
        QList<QJsonObject> signedCloses;
        // Serves as the connection's context. It is destroyed at the end of the test, and that
        // cuts the connection before the locals the lambda captures by reference go away.
        QObject watch;
        // Reacts only to sign requests. It reads the last body sent to that path and keeps the
        // data object when it carries an order id, which only a close does.
        connect(&server(), &sandbox::HttpServer::requestReceived, &watch, [&](const QByteArray&, const QString& path) {
            if (path != QStringLiteral("/azelapi/velmar/sign"))
                return;
            const QJsonObject data = QJsonDocument::fromJson(server().lastBody(path)).object().value("data").toObject();
            if (data.contains("orderId"))
                signedCloses << data;
        });

        // Tapping the close button opens the confirmation dialog instead of closing at once.
        QTest::mouseClick(list, Qt::LeftButton, {}, list->closeButtonRect(0).center());
        // The dialog is found by its object name as a child of the page.
        auto* dlg = page->findChild<QDialog*>(QStringLiteral("closeDialog"));
        QVERIFY(dlg);
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->windowTitle(), QStringLiteral("确认平仓"));
        // The keys go to the dialog, not to the credential selector beneath it.
        QWidget* focused = QApplication::focusWidget();
        // Focus must sit on the dialog or on a widget inside it.
        QVERIFY(focused && (focused == dlg || dlg->isAncestorOf(focused)));
        bool asked = false;
        // Some label in the dialog must hold the question text exactly.
        for (QLabel* label : dlg->findChildren<QLabel*>())
            asked = asked || label->text() == QStringLiteral("确定要平仓该订单吗？");
        QVERIFY(asked);
        // The dialog names the position it closes.
        const PositionCardView& first = list->positions().first();
        // The summary label joins symbol, side text and quantity with " · ".
        auto* summary = dlg->findChild<QLabel*>(QStringLiteral("closeSummary"));
        QVERIFY(summary);
        QCOMPARE(summary->text(), first.symbol + QStringLiteral(" · ") + first.sideText + QStringLiteral(" · 数量 ") + first.qty);
        QVERIFY(buttonWithText(dlg, QStringLiteral("确定")));
        // Cancel must close the dialog without sending anything.
        QTest::mouseClick(buttonWithText(dlg, QStringLiteral("取消")), Qt::LeftButton);
        // findChild returns null, which shows the dialog was destroyed and not merely hidden.
        QTRY_VERIFY(!page->findChild<QDialog*>(QStringLiteral("closeDialog")));
        // Gives any stray close request 200 ms to arrive before the count is checked.
        QTest::qWait(200);
        QCOMPARE(server().requestCount("/velmar/v1/close_position"), closes);

        // Opens the dialog again, this time to confirm.
        QTest::mouseClick(list, Qt::LeftButton, {}, list->closeButtonRect(0).center());
        dlg = page->findChild<QDialog*>(QStringLiteral("closeDialog"));
        QVERIFY(dlg);
        // A 500 ms delay keeps the close in flight, so the card's closing state can be observed.
        server().setDelay("/velmar/v1/close_position", 500);
        // Confirming sends the close for the tapped card.
        QTest::mouseClick(buttonWithText(dlg, QStringLiteral("确定")), Qt::LeftButton);
        // While the close is out its button takes no tap.
        QTRY_VERIFY(list->positions().first().closing);
        // The close names the position that was tapped.
        QTRY_COMPARE(signedCloses.size(), 1);
        // The signed close carries the tapped card's order id.
        QCOMPARE(signedCloses.first().value("orderId").toString(), orderId);
        // And its symbol.
        QCOMPARE(signedCloses.first().value("symbol").toString(), symbol);
        QTRY_VERIFY(!page->findChild<QDialog*>(QStringLiteral("closeDialog")));
        // While the card is closing, tapping its close button opens no new dialog.
        QTest::mouseClick(list, Qt::LeftButton, {}, list->closeButtonRect(0).center());
        QVERIFY(!page->findChild<QDialog*>(QStringLiteral("closeDialog")));
        // The confirmation message appears once the close answers, within 5 s.
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(page.get()), QStringLiteral("平仓指令已发送"), 5000);
        // Removes the delay so the reloads that follow run at full speed.
        server().clearFaults();
        // Exactly one close request and one signed close, with no repeats.
        QCOMPARE(server().requestCount("/velmar/v1/close_position"), closes + 1);
        QCOMPARE(signedCloses.size(), 1);
        // Waits until the closed order id no longer appears among the cards.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const auto& v : list->positions())
                    if (json::text(v.orderId) == orderId)
                        return false;
                return true;
            }(),
            5000);
    }

    // The star tile's dialog: Enter adds the trimmed, upper-case symbol.
    void addFavoriteDialog()
    {
        // Needs a loaded page so that the tile's dialog has a page to add to.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        QTest::mouseClick(page->addFavoriteTile(), Qt::LeftButton);
        auto* dlg = page->findChild<QDialog*>(QStringLiteral("addFavoriteDialog"));
        QVERIFY(dlg);
        QCOMPARE(dlg->windowTitle(), QStringLiteral("添加关注"));
        auto* field = dlg->findChild<QLineEdit*>(QStringLiteral("symbolField"));
        QVERIFY(field);
        QCOMPARE(field->placeholderText(), QStringLiteral("输入币种 (如 BTCUSDT)"));
        QVERIFY(buttonWithText(dlg, QStringLiteral("关注")));
        QVERIFY(buttonWithText(dlg, QStringLiteral("取消")));
        // The field upper-cases as it is typed but keeps the spaces. Trimming happens on submit,
        // as the confirmation message shows.
        QTest::keyClicks(field, QStringLiteral(" xrpusdt "));
        QCOMPARE(field->text(), QStringLiteral(" XRPUSDT "));
        const int adds = server().requestCount("/velmar/v1/favorites/add");
        // Return submits the dialog in the same way as the add button.
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(page.get()), QStringLiteral("XRPUSDT 已加入关注"), 5000);
        // Exactly one add request per submit.
        QCOMPARE(server().requestCount("/velmar/v1/favorites/add"), adds + 1);

        // Cancel adds nothing.
        QTest::mouseClick(page->addFavoriteTile(), Qt::LeftButton);
        dlg = page->findChild<QDialog*>(QStringLiteral("addFavoriteDialog"));
        // Waits until the reopened dialog exists.
        QTRY_VERIFY(dlg);
        QTest::keyClicks(dlg->findChild<QLineEdit*>(), QStringLiteral("SOLUSDT"));
        QTest::mouseClick(buttonWithText(dlg, QStringLiteral("取消")), Qt::LeftButton);
        QTest::qWait(200);
        // After Cancel and a 200 ms wait, the add count is unchanged.
        QCOMPARE(server().requestCount("/velmar/v1/favorites/add"), adds + 1);
    }

    // While the pointer is over the tickers, pushes update values but not the
    // order; the order catches up when the pointer leaves.
    void tickerOrderIsHeldUnderThePointer()
    {
        // Needs the credential so that pushed tickers are applied to the page.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        // Each push replaces the whole ticker list with the array given.
        auto push = [&](const QJsonArray& tickers) {
            const QJsonObject frame{{"type", "push"}, {"channel", "tickers"}, {"data", tickers}};
            m_ctx->ws()->handleTextFrame(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
        };
        // Renders each row as symbol=change, so both the order and the values are compared in one
        // list.
        auto order = [&] {
            QStringList out;
            for (const TickerRowView& v : page->list()->tickers())
                out << v.symbol + '=' + v.change;
            return out;
        };
        auto row = [](const char* symbol, double change) { return QJsonObject{{"symbol", symbol}, {"changePct", change}}; };
        // Pushed already sorted by change from highest to lowest, so the shown order matches the
        // push.
        push(QJsonArray{row("AAAUSDT", 3), row("BBBUSDT", 2), row("CCCUSDT", 1)});
        QTRY_COMPARE(order(), (QStringList{"AAAUSDT=+3.00%", "BBBUSDT=+2.00%", "CCCUSDT=+1.00%"}));

        DashboardList* list = page->list();
        // The centre of the second row, where the pointer is placed.
        const QPoint over = list->tickerRect(1).center();
        // The move event is sent directly to the list, so no real cursor is needed to put the
        // pointer over it.
        QMouseEvent move(QEvent::MouseMove, over, list->mapToGlobal(over), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &move);
        QVERIFY(list->pointerOverTickers());
        // B is dropped, C rises to 9 and D is new. While the pointer is over the list, A and C
        // keep their earlier relative order, D is added at the end, and the values update.
        push(QJsonArray{row("CCCUSDT", 9), row("AAAUSDT", 4), row("DDDUSDT", 0.5)});
        QTRY_COMPARE(order(), (QStringList{"AAAUSDT=+4.00%", "CCCUSDT=+9.00%", "DDDUSDT=+0.50%"}));

        // A Leave event ends the hold, and the rows re-sort by change: C at 9, A at 4, D at 0.5.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(list, &leave);
        QTRY_COMPARE(order(), (QStringList{"CCCUSDT=+9.00%", "AAAUSDT=+4.00%", "DDDUSDT=+0.50%"}));
    }

    // The connection line: channel state, then the age of the last push,
    // amber past 5 s and red past 30 s.
    void connectionLine_data()
    {
        using S = WSChannel::Status;
        using F = DashboardPageState::Freshness;
        // Channel status, milliseconds until the next reconnect attempt (-1 for none), age of the
        // last push in milliseconds (-1 for none), and the expected text and freshness.
        QTest::addColumn<S>("status");
        QTest::addColumn<int>("untilReconnect");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<QString>("text");
        QTest::addColumn<F>("freshness");
        // An age of 1200 ms shows as 1 second.
        QTest::newRow("live, fresh") << S::Authenticated << -1 << qint64(1200) << "实时 · 1 秒前更新" << F::Fresh;
        QTest::newRow("5 s is still fresh") << S::Authenticated << -1 << qint64(5000) << "实时 · 5 秒前更新" << F::Fresh;
        // 5001 ms still reads as 5 seconds but is past the fresh limit, so it turns amber.
        QTest::newRow("past 5 s amber") << S::Authenticated << -1 << qint64(5001) << "实时 · 5 秒前更新" << F::Stale;
        QTest::newRow("30 s still amber") << S::Authenticated << -1 << qint64(30000) << "实时 · 30 秒前更新" << F::Stale;
        // 30001 ms still reads as 30 seconds but turns red.
        QTest::newRow("past 30 s red") << S::Authenticated << -1 << qint64(30001) << "实时 · 30 秒前更新" << F::Dead;
        // 3500 ms until reconnect shows as 4 seconds. A reconnecting channel is never green, even
        // with a 2 s old push.
        QTest::newRow("reconnecting, never green") << S::Reconnecting << 3500 << qint64(2000) << "4 秒后重连 · 2 秒前更新" << F::Stale;
        // 900 ms until reconnect shows as 1 second, and a 40 s old push makes the line red.
        QTest::newRow("reconnecting, old push") << S::Reconnecting << 900 << qint64(40000) << "1 秒后重连 · 40 秒前更新" << F::Dead;
        // A closed channel is always red, however recent its last push.
        QTest::newRow("offline after pushes") << S::Closed << -1 << qint64(1000) << "离线 · 1 秒前更新" << F::Dead;
        // An age of -1 shows the no-push text in place of an age.
        QTest::newRow("offline, nothing yet") << S::Closed << -1 << qint64(-1) << "离线 · 尚无推送" << F::Dead;
        QTest::newRow("connecting") << S::Connecting << -1 << qint64(-1) << "连接中 · 尚无推送" << F::Dead;
    }
    void connectionLine()
    {
        QFETCH(WSChannel::Status, status);
        QFETCH(int, untilReconnect);
        QFETCH(qint64, age);
        QFETCH(QString, text);
        QFETCH(DashboardPageState::Freshness, freshness);
        // The description is computed statically from these three inputs alone, with no page
        // needed.
        const auto line = DashboardPageState::describeConnection(status, untilReconnect, age);
        QCOMPARE(line.text, text);
        QCOMPARE(line.freshness, freshness);
    }

    // The header's line follows the real channel: live, then reconnecting.
    void connectionLineFollowsTheChannel()
    {
        // Needs a loaded page whose channel authenticates with the credential.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        // Waits up to 10 s for the live prefix that the header shows once the channel is up.
        QTRY_VERIFY_WITH_TIMEOUT(page->connectionLabel()->text().startsWith(QStringLiteral("● 实时")), 10000);
        // Makes every reconnect attempt fail with 503, so the channel stays in reconnecting.
        server().setFailure("/velmar/ws", 503, R"({"error":"down"})");
        // Drops the live sockets to force the reconnect.
        m_env->sandbox().trading()->dropAllSockets();
        // The header's text must switch to the reconnect countdown.
        QTRY_VERIFY_WITH_TIMEOUT(page->connectionLabel()->text().contains(QStringLiteral("秒后重连")), 10000);
        // Clears the failure so later tests can connect again.
        server().clearFaults();
    }

    // A burst of pushes within one frame is drawn once, with the last list.
    void pushBurstRepaintsOnce()
    {
        // Needs the credential, because the burst must count as pushes for it.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        // Ticker lists count for the credential once the channel has authenticated for it.
        QTRY_VERIFY(m_ctx->ws()->isAuthenticated());
        // Lets the paints triggered by loading settle, so the baseline counts only the burst.
        QTest::qWait(100);
        const int before = page->list()->paintCount();
        // Five pushes sent back to back, each a one-row list that replaces the one before.
        for (int i = 0; i < 5; ++i) {
            const QJsonArray tickers{QJsonObject{{"symbol", QStringLiteral("BURST%1USDT").arg(i)}, {"changePct", i}}};
            const QJsonObject frame{{"type", "push"}, {"channel", "tickers"}, {"data", tickers}};
            m_ctx->ws()->handleTextFrame(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
        }
        // Only the last push's single row remains.
        QTRY_COMPARE(page->list()->tickers().size(), 1);
        QCOMPARE(page->list()->tickers().first().symbol, QStringLiteral("BURST4USDT"));
        QTest::qWait(100);
        // The whole burst produced exactly one paint.
        QCOMPARE(page->list()->paintCount(), before + 1);
    }

    // A page that cannot be seen (another tab, a minimised window) merges every
    // push into its state but builds and paints no row; its first frame after
    // being shown again already holds the newest push.
    void hiddenPageCatchesUpWhenShown_data()
    {
        // Whether the page is hidden by minimising the window or by switching to another tab.
        QTest::addColumn<bool>("minimise");
        QTest::newRow("another tab") << false;
        QTest::newRow("minimised window") << true;
    }
    void hiddenPageCatchesUpWhenShown()
    {
        QFETCH(bool, minimise);
        await(m_ctx->keys()->autoLoadKeys());
        // The stack takes ownership of both pages, so they are destroyed with it at the end of the
        // test.
        QStackedWidget tabs;
        auto* page = new DashboardPage(*m_ctx);
        auto* other = new QWidget;
        tabs.addWidget(page);
        tabs.addWidget(other);
        tabs.resize(460, 800);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        QVERIFY(waitLoaded(*page));
        // Every load of the page's start has answered: the pushes below are the newest.
        QTRY_VERIFY(!page->state()->loadingTickers() && !page->state()->loadingPositions());
        // Lets the loads' frames finish painting before the page is hidden.
        QTest::qWait(300);
        QVERIFY(page->onScreen());

        // Either way hides the page, while it still exists and keeps receiving pushes.
        if (minimise)
            tabs.showMinimized();
        else
            tabs.setCurrentWidget(other);
        // Counted as off screen in both cases, so the page stops building and painting rows.
        QVERIFY(!page->onScreen());
        // Baselines for built rows, paints and shown symbols while the page is hidden.
        const int prepared = page->list()->preparedRows();
        const int paints = page->list()->paintCount();
        const QStringList shown = symbolsOf(page->list()->tickers());
        // Two pushes while hidden; the second replaces the first in the state.
        pushTickers({QJsonObject{{"symbol", "HIDDENAUSDT"}, {"changePct", 1}}});
        pushTickers({QJsonObject{{"symbol", "HIDDENBUSDT"}, {"changePct", 2}}});
        // Merged into the state at once...
        QCOMPARE(page->state()->tickers().size(), 1);
        // The state already holds the newest push.
        QCOMPARE(json::text(page->state()->tickers().first().value("symbol")), QStringLiteral("HIDDENBUSDT"));
        // Gives several frames' time, during which a visible page would have painted.
        QTest::qWait(150);  // several frames' time
        // ...but no row was built or drawn.
        QCOMPARE(page->list()->preparedRows(), prepared);
        // No paint happened while hidden, and the shown rows are still the old ones.
        QCOMPARE(page->list()->paintCount(), paints);
        QCOMPARE(symbolsOf(page->list()->tickers()), shown);

        // Installed before the page is shown again, so its snapshot catches the very first frame.
        PaintProbe probe(page->list(), page->state());
        // Restores whichever way the page was hidden.
        if (minimise)
            tabs.showNormal();
        else
            tabs.setCurrentWidget(page);
        QVERIFY(page->onScreen());
        // Waits for the first paint after the page is shown again.
        QTRY_VERIFY(probe.paints > 0);
        // The first frame shows the newest merged list: the pushes above, or a
        // reload after a reconnect that came meanwhile (a slow run).
        QCOMPARE(probe.firstSymbols, probe.newestAtFirstPaint);
    }

    // A first load that comes in while a frame is due goes into that frame: the
    // window's update request builds the stale rows before it paints.
    void firstLoadGoesIntoTheFrameAboutToBePainted()
    {
        // Needs the credential so the page really loads tickers.
        await(m_ctx->keys()->autoLoadKeys());
        // A 300 ms delay holds back the first ticker load until after the page is shown empty.
        server().setDelay(QStringLiteral("/velmar/v1/tickers"), 300);
        auto page = shownPage();
        // The list is still empty when the page first appears.
        QVERIFY(page->list()->tickers().isEmpty());
        QWidget* window = page->window();
        // Ensures that only the first change is handled, so later reloads cannot overwrite the
        // result.
        bool loaded = false;
        bool inFrame = false;
        // The page is the context, so the connection ends when the page is destroyed.
        connect(page->state(), &DashboardPageState::tickersChanged, page.get(), [&] {
            if (loaded)
                return;
            loaded = true;
            // Nothing has turned the event loop since the state changed.
            QEvent request(QEvent::UpdateRequest);
            // Sends the window's update request directly, as the window does right before painting
            // a frame. The list must hold the new rows once it returns.
            QCoreApplication::sendEvent(window, &request);
            // Rows present at this point would be in the frame that is about to be painted.
            inFrame = !page->list()->tickers().isEmpty();
        });
        QTRY_VERIFY_WITH_TIMEOUT(loaded, 5000);
        // The first load made it into that frame.
        QVERIFY(inFrame);
    }

    // A push that changes nothing on screen draws nothing; one that changes a
    // single row lays out and repaints that row alone.
    void repaintsOnlyChangedRows()
    {
        // Needs the credential so that pushes update the loaded page.
        await(m_ctx->keys()->autoLoadKeys());
        auto page = shownPage();
        QVERIFY(waitLoaded(*page));
        // Waits until no load is pending, so only the pushes below change the list.
        QTRY_VERIFY(!page->state()->loadingTickers() && !page->state()->loadingPositions());
        QTest::qWait(300);  // the start's loads have all answered
        // Six rows, each with a distinct symbol and change, all at the same price.
        QJsonArray rows;
        for (int i = 0; i < 6; ++i)
            rows.append(QJsonObject{{"symbol", QStringLiteral("ROW%1USDT").arg(i)}, {"changePct", i}, {"lastPrice", 1.5}});
        pushTickers(rows);
        // Waits until the list shows all six rows.
        QTRY_COMPARE(page->list()->tickers().size(), 6);
        const QRect first = page->list()->tickerRect(0);
        // Scrolls row 0 fully into view so that its repaint can be observed.
        page->refreshArea()->ensureVisible(first.center().x(), first.center().y(), 0, first.height());
        QTest::qWait(100);

        // Installed only after everything has settled, so it sees nothing but the pushes below.
        PaintProbe probe(page->list());
        // Watches the page and every widget in it for layout requests.
        LayoutProbe layouts(page.get());
        // Baseline count of built rows.
        const int prepared = page->list()->preparedRows();
        // An identical push must neither rebuild a row nor paint.
        pushTickers(rows);
        QTest::qWait(100);
        QCOMPARE(probe.paints, 0);
        QCOMPARE(page->list()->preparedRows(), prepared);

        // Row 0 is on screen; otherwise its repaint could not be seen.
        QVERIFY(page->list()->visibleRegion().contains(first.center()));
        // Changes only row 0's price, from 1.5 to 2.25.
        QJsonObject changed = rows[0].toObject();
        changed.insert("lastPrice", 2.25);
        rows[0] = changed;
        pushTickers(rows);
        // Waits for the repaint the change causes.
        QTRY_VERIFY(probe.paints > 0);
        // Lets any further paints arrive before the region is checked.
        QTest::qWait(50);
        // Exactly one row was rebuilt.
        QCOMPARE(page->list()->preparedRows(), prepared + 1);
        QCOMPARE(page->list()->tickers()[0].price, QStringLiteral("2.25"));
        // Every painted area falls inside row 0's rectangle.
        QVERIFY2(page->list()->tickerRect(0).contains(probe.painted.boundingRect()),
                 "only the changed row is repainted");
        // The list kept its height: nothing above it was laid out again.
        QCOMPARE(layouts.requests, 0);
    }
};

// QTEST_MAIN supplies main(), creates the application object and runs each private slot as a test.
QTEST_MAIN(DashboardPageTest)
#include "dashboard_page_test.moc"
