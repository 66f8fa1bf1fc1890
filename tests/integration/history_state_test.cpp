// The trade history state against the in-process sandbox: paging with the
// service's cursor, statistics, and replies that arrive for a credential or a
// list that is no longer on screen. Plus the card texts and time format.

#include "states/history_page_state.h"
#include "utils/formatters.h"
#include "support/test_env.h"

#include "pages/dashboard_page.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"
#include "services/json_util.h"
#include "states/symbol_detail_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <ctime>
#include <limits>

using namespace velmar;
using velmar::test::await;

namespace {

QStringList orderIds(const QList<QJsonObject>& rows)
{
    QStringList out;
    for (const QJsonObject& r : rows)
        out << json::text(r.value(QStringLiteral("orderId")));
    return out;
}

QStringList orderIds(const QJsonArray& rows, int count)
{
    QStringList out;
    for (int i = 0; i < rows.size() && i < count; ++i)
        out << json::text(rows[i].toObject().value(QStringLiteral("orderId")));
    return out;
}

} // namespace

class HistoryStateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_aId, m_aKey = QStringLiteral("AKHISTORYA0001"), m_bId, m_bKey = QStringLiteral("AKHISTORYB0002");

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    sandbox::TradingBackend& trading() { return *m_env->sandbox().trading(); }

    void select(const QString& id)
    {
        const auto key = m_ctx->keys()->findKey(id);
        QVERIFY(key);
        m_ctx->keys()->setBnKey(*key);
    }

    // A state attached to the store whose first page for A has arrived.
    std::unique_ptr<HistoryPageState> loadedState()
    {
        auto state = std::make_unique<HistoryPageState>(*m_ctx);
        if (!QTest::qWaitFor([&] { return state->attached() && !state->loading(); }, 10000))
            qWarning("history state did not load");
        return state;
    }

    // What the client asked the gateway to sign last (the payload of the newest request).
    QJsonObject lastSignedPayload()
    {
        const QJsonObject body = QJsonDocument::fromJson(server().lastBody(QStringLiteral("/azelapi/velmar/sign"))).object();
        return body.value(QStringLiteral("data")).toObject();
    }

    // Waits until the backend has received `count` history requests in total.
    bool historyRequestsReach(int count)
    {
        return QTest::qWaitFor([&] { return server().requestCount(QStringLiteral("/velmar/v1/history")) >= count; },
                               5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A zone away from UTC, so that a zoned time visibly converts.
        qputenv("TZ", "Asia/Shanghai");
        tzset();
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_aId = m_env->sandbox().gateway().addCredential("alice", "Alpha", m_aKey, "secret-a");
        m_bId = m_env->sandbox().gateway().addCredential("alice", "Beta", m_bKey, "secret-b");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        await(m_ctx->keys()->autoLoadKeys());
        QCOMPARE(m_ctx->keys()->keys().size(), 2);
        trading().setPushIntervalMs(3600 * 1000);
    }

    void init()
    {
        server().clearFaults();
        trading().clearFaults();
        select(m_aId);
        server().resetObservations();
    }

    void formatDate_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("expected");
        // 2026-03-07 01:05:00 UTC = 09:05 in Shanghai.
        const qint64 ms = 1772845500000;
        QTest::newRow("zero") << QJsonValue(0) << "-";
        QTest::newRow("empty text") << QJsonValue(QString()) << "-";
        QTest::newRow("milliseconds") << QJsonValue(double(ms)) << "03-07 09:05";
        QTest::newRow("iso with zone") << QJsonValue("2026-03-07T01:05:00Z") << "03-07 09:05";
        QTest::newRow("iso with offset") << QJsonValue("2026-03-07T03:05:00+02:00") << "03-07 09:05";
        QTest::newRow("iso local") << QJsonValue("2026-03-07T09:05:00") << "03-07 09:05";
        QTest::newRow("not a date") << QJsonValue("abc") << "-";
        QTest::newRow("fraction") << QJsonValue(1.5) << "-";
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "-";
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "-";
        QTest::newRow("out of range") << QJsonValue(1e300) << "-";
    }

    void formatDate()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, expected);
        QCOMPARE(HistoryPageState::formatDate(value), expected);
    }

    void cardLabels_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("entryLabel");
        QTest::addColumn<QString>("closeLabel");
        auto rec = [](const char* source, const char* strategy, const char* open, const char* close) {
            QJsonObject r{{"source", source}, {"strategyName", strategy}, {"openReason", open}, {"closeReason", close}};
            if (!*source)
                r.remove("source");
            return r;
        };
        QTest::newRow("liqfade/stop") << rec("strategy", "LiqFade", "liqfade_trigger", "stop_loss")
                                      << "LiqFade触发/开仓价" << "止损触发/平仓价";
        QTest::newRow("liqpulse/trailing") << rec("strategy", "LiqPulse", "liqpulse_trigger", "trailing_take_profit")
                                           << "LiqPulse触发/开仓价" << "移动止盈/平仓价";
        QTest::newRow("manual/fixed") << rec("manual", "", "manual_click", "fixed_take_profit") << "手动开仓/开仓价"
                                      << "固定止盈/平仓价";
        QTest::newRow("manual close") << rec("manual", "", "", "manual_close") << "手动/开仓价" << "手动平仓/平仓价";
        QTest::newRow("condition") << rec("manual", "", "stop_loss", "condition_order") << "止损触发/开仓价"
                                   << "条件单触发/平仓价";
        QTest::newRow("strategy without reason") << rec("strategy", "LiqFade", "", "") << "LiqFade/开仓价"
                                                 << "未知/平仓价";
        QTest::newRow("unnamed strategy") << rec("strategy", "", "", "") << "策略/开仓价" << "未知/平仓价";
        QTest::newRow("no source") << rec("", "LiqFade", "", "bogus") << "手动/开仓价" << "未知/平仓价";
        QTest::newRow("case matters") << rec("manual", "", "STOP_LOSS", "") << "手动/开仓价" << "未知/平仓价";
    }

    void cardLabels()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, entryLabel);
        QFETCH(QString, closeLabel);
        const TradeCardTexts c = HistoryPageState::cardTexts(record);
        QCOMPARE(c.entryLabel, entryLabel);
        QCOMPARE(c.closeLabel, closeLabel);
    }

    // The profit and the percent under it are each coloured by their own sign
    // (fees can put one below zero and the other above).
    void profitColours_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<quint32>("pnlColour");
        QTest::addColumn<quint32>("pctColour");
        const quint32 up = fmt::signColor(1), down = fmt::signColor(-1), flat = fmt::signColor(0);
        QTest::newRow("profit, percent rounded to 0") << QJsonObject{{"pnlUSDT", 5}, {"pnlPct", 0}} << up << flat;
        QTest::newRow("profit, no percent") << QJsonObject{{"pnlUSDT", 5}} << up << flat;
        QTest::newRow("loss after fees, price up") << QJsonObject{{"pnlUSDT", -0.12}, {"pnlPct", 0.05}} << down << up;
        QTest::newRow("both down") << QJsonObject{{"pnlUSDT", -3}, {"pnlPct", -1}} << down << down;
    }
    void profitColours()
    {
        QFETCH(QJsonObject, record);
        QFETCH(quint32, pnlColour);
        QFETCH(quint32, pctColour);
        const TradeCardTexts c = HistoryPageState::cardTexts(record);
        QCOMPARE(c.pnlColor, pnlColour);
        QCOMPARE(c.pnlPctColor, pctColour);
    }

    // Side in any letter case, profit texts, price format, the span and the statistics texts.
    void cardAndStatTexts()
    {
        const TradeCardTexts c = HistoryPageState::cardTexts(QJsonObject{
            {"side", "buy"}, {"symbol", "ETHUSDT"}, {"pnlUSDT", 12.345}, {"pnlPct", -3.2}, {"qty", 3},
            {"entryPrice", 0.5}, {"closePrice", 0}, {"entryTime", 1772845500000.0}, {"closeTime", 0}});
        QVERIFY(c.isLong);
        QCOMPARE(c.badge, QStringLiteral("做多"));
        QCOMPARE(c.pnl, QStringLiteral("+12.35 USDT"));
        QCOMPARE(c.pnlPct, QStringLiteral("-3.20%"));
        QCOMPARE(c.qty, QStringLiteral("3.0000"));
        QCOMPARE(c.entryPrice, QStringLiteral("0.500000"));
        QCOMPARE(c.closePrice, QStringLiteral("0"));
        QCOMPARE(c.span, QStringLiteral("03-07 09:05 至 -"));
        QVERIFY(!HistoryPageState::cardTexts(QJsonObject{{"side", "SELL"}}).isLong);

        const QJsonObject stats{{"totalPnl", -4.5}, {"totalTrades", 12}, {"winRate", 0.625}};
        QCOMPARE(HistoryPageState::statPnl(stats), QStringLiteral("-4.50"));
        QCOMPARE(HistoryPageState::statTrades(stats), QStringLiteral("12"));
        QCOMPARE(HistoryPageState::statWinRate(stats), QStringLiteral("0.6%"));
        // Non-finite numbers count as absent.
        QCOMPARE(HistoryPageState::statTrades(QJsonObject{{"totalTrades", "inf"}}), QStringLiteral("0"));
        // Counts are shown exactly as sent; a fraction is cut.
        QCOMPARE(HistoryPageState::statTrades(QJsonDocument::fromJson(R"({"totalTrades":9007199254740993})").object()),
                 QStringLiteral("9007199254740993"));
        QCOMPARE(HistoryPageState::statTrades(QJsonObject{{"totalTrades", 12.7}}), QStringLiteral("12"));
    }

    // Pages through every closed trade, in the service's order, with the cursor
    // it gave (text or number) sent back unchanged; statistics agree.
    void pagesToTheEnd_data()
    {
        QTest::addColumn<bool>("numericCursor");
        QTest::newRow("text cursor") << false;
        QTest::newRow("numeric cursor") << true;
    }

    void pagesToTheEnd()
    {
        QFETCH(bool, numericCursor);
        trading().setNumericHistoryCursor(numericCursor);
        auto state = loadedState();
        const QJsonArray all = trading().tradesOf(m_aKey);
        QVERIFY(all.size() > 40);
        QCOMPARE(state->records().size(), 20);
        int pages = 1;
        while (!state->nextCursor().isEmpty()) {
            const QString cursor = state->nextCursor();
            await(state->loadMore());
            ++pages;
            QCOMPARE(state->loadingMore(), false);
            // The request carried exactly the cursor the previous reply gave, as text.
            const QJsonObject sent = lastSignedPayload();
            QCOMPARE(sent.value("cursor"), QJsonValue(cursor));
            QCOMPARE(sent.value("limit"), QJsonValue(20));
            QVERIFY(pages < 10);
        }
        QCOMPARE(orderIds(state->records()), orderIds(all, int(all.size())));
        QVERIFY(state->stats());
        QCOMPARE(state->stats()->value("totalTrades").toInt(), int(all.size()));
        double total = 0;
        for (const QJsonValue& t : all)
            total += t.toObject().value("pnlUSDT").toDouble();
        // The service's total is the sum rounded to cents; summed in another
        // order the sum may fall on the other side of a half cent.
        const double shown = state->stats()->value("totalPnl").toDouble();
        QVERIFY2(std::fabs(shown - total) <= 0.005 + 1e-9, qPrintable(QStringLiteral("%1 vs %2").arg(shown).arg(total)));
    }

    // "加载更多" works as soon as the first page is in, even while the
    // statistics that follow it are still out.
    void nextPageWhileStatisticsAreOut()
    {
        auto state = loadedState();
        server().setDelay(QStringLiteral("/velmar/v1/stats"), 1500);
        const int stats = server().requestCount(QStringLiteral("/velmar/v1/stats"));
        state->refresh();
        QVERIFY(QTest::qWaitFor([&] { return server().requestCount(QStringLiteral("/velmar/v1/stats")) > stats; }, 5000));
        QCOMPARE(state->records().size(), 20);
        QVERIFY(!state->nextCursor().isEmpty());
        await(state->loadMore());
        QCOMPARE(state->records().size(), 40);
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/stats")), stats + 1);  // still the one out
        server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading(), 5000);
        QCOMPARE(state->records().size(), 40);
    }

    // The screen closes while its first page is out: nothing of the state is
    // touched when the page comes, and the statistics that follow it are not
    // asked for.
    void nothingFollowsAfterTheScreenCloses()
    {
        auto state = loadedState();
        server().setDelay(QStringLiteral("/velmar/v1/history"), 300);
        const int pages = server().requestCount(QStringLiteral("/velmar/v1/history"));
        const int stats = server().requestCount(QStringLiteral("/velmar/v1/stats"));
        state->refresh();
        QVERIFY(historyRequestsReach(pages + 1));
        state.reset();
        QTest::qWait(700);  // the page has come back by now
        server().clearFaults();
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/stats")), stats);
    }

    // A first page for A that arrives after B was selected is dropped: list,
    // cursor and statistics are B's.
    void lateReplyForPreviousCredentialDropped()
    {
        auto state = loadedState();
        server().setDelay(QStringLiteral("/velmar/v1/history"), 700);
        const int before = server().requestCount(QStringLiteral("/velmar/v1/history"));
        state->refresh();
        QVERIFY(historyRequestsReach(before + 1));
        server().clearFaults();
        select(m_bId);
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading(), 5000);
        QTest::qWait(900);  // A's late reply has arrived by now
        const QJsonArray b = trading().tradesOf(m_bKey);
        QCOMPARE(orderIds(state->records()), orderIds(b, 20));
        QVERIFY(state->stats());
        QCOMPARE(state->stats()->value("totalTrades").toInt(), int(b.size()));
        QVERIFY(!state->nextCursor().isEmpty());
    }

    // After switching to a credential whose statistics call fails, no statistics
    // are shown (not the previous credential's).
    void statisticsClearedWhenTheirCallFails()
    {
        auto state = loadedState();
        QVERIFY(state->stats());
        server().setFailure(QStringLiteral("/velmar/v1/stats"), 500, R"({"msg":"boom"})");
        select(m_bId);
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading(), 5000);
        QVERIFY(!state->stats());
        QCOMPARE(orderIds(state->records()), orderIds(trading().tradesOf(m_bKey), 20));
    }

    // A next page that arrives after a reset is not appended to the new list,
    // and its end does not touch the flags of later loads: no trade appears twice.
    void nextPageAfterResetDropped()
    {
        auto state = loadedState();
        QVERIFY(!state->nextCursor().isEmpty());
        server().setDelay(QStringLiteral("/velmar/v1/history"), 700);
        const int before = server().requestCount(QStringLiteral("/velmar/v1/history"));
        state->loadMore();
        QVERIFY(state->loadingMore());
        QVERIFY(historyRequestsReach(before + 1));
        server().clearFaults();
        await(state->refresh());
        QCOMPARE(state->records().size(), 20);
        QVERIFY(!state->loadingMore());
        // The user asks for the next page again while the stale one is still out.
        await(state->loadMore());
        QTest::qWait(900);
        const QStringList ids = orderIds(state->records());
        QCOMPARE(ids, orderIds(trading().tradesOf(m_aKey), 40));
        QVERIFY(!state->loadingMore());
    }

    // A failed first page is reported as such, not as an empty history; a
    // failed next page keeps the cursor.
    void failedPagesAreNotEmptyHistory()
    {
        auto state = loadedState();
        const QString cursor = state->nextCursor();
        server().setFailure(QStringLiteral("/velmar/v1/history"), 500, R"({"msg":"down"})");
        await(state->loadMore());
        QCOMPARE(state->nextCursor(), cursor);
        QCOMPARE(state->records().size(), 20);
        await(state->refresh());
        QVERIFY(state->firstPageFailed());
        QVERIFY(state->records().isEmpty());
        QVERIFY(!state->loading());
        server().clearFaults();
        await(state->refresh());
        QVERIFY(!state->firstPageFailed());
        QCOMPARE(state->records().size(), 20);
    }

    // The CSV holds one line per loaded trade with the card texts and ISO times.
    void csvExport()
    {
        auto state = loadedState();
        const QString csv = QString::fromUtf8(state->toCsv());
        const QStringList lines = csv.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 21);
        const QJsonObject first = state->records().first();
        const TradeCardTexts c = state->cards().first();
        QVERIFY(lines[1].startsWith(c.badge + QLatin1Char(',') + c.symbol + QLatin1Char(',')));
        const QString closeIso = QDateTime::fromMSecsSinceEpoch(*json::integer(first.value("closeTime")))
                                     .toUTC()
                                     .toString(Qt::ISODateWithMs);
        QVERIFY2(lines[1].endsWith(closeIso), qPrintable(lines[1]));
    }

    // Text from the service that starts like a spreadsheet formula stays text;
    // signed figures keep their sign.
    void csvCellsNeverStartAFormula()
    {
        server().setFailure(QStringLiteral("/velmar/v1/history"), 200,
                            R"x({"code":200,"data":[{"symbol":"=1+1","side":"BUY","source":"strategy",)x"
                            R"x("strategyName":"@SUM(A1)","pnlUSDT":-3.5,"pnlPct":-1.25,"qty":"-2"},)x"
                            R"x({"symbol":"-INF","side":"SELL","source":"strategy","strategyName":"+inf"}]})x");
        auto state = loadedState();
        QCOMPARE(state->records().size(), 2);
        const QStringList lines = QString::fromUtf8(state->toCsv()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        const QStringList cells = lines[1].split(QLatin1Char(','));
        QCOMPARE(cells[1], QStringLiteral("'=1+1"));
        QCOMPARE(cells[2], QStringLiteral("-3.50"));
        QCOMPARE(cells[3], QStringLiteral("-1.25%"));
        QCOMPARE(cells[4], QStringLiteral("'@SUM(A1)"));
        QCOMPARE(cells[8], QStringLiteral("-2.0000"));
        // Words a number parser would take ("-INF") are text, not figures.
        const QStringList words = lines[2].split(QLatin1Char(','));
        QCOMPARE(words[1], QStringLiteral("'-INF"));
        QCOMPARE(words[4], QStringLiteral("'+inf"));
    }

    // One bound for every time text: outside years 1 to 9999 the dashboard, the
    // symbol screen and the history card all show "-", and the CSV cell is empty
    // exactly when the card shows "-". (History also reads 0 as no time.)
    void timesOutOfRange_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<bool>("shown");
        QTest::newRow("epoch") << qint64(0) << true;
        QTest::newRow("just before the epoch") << qint64(-1) << true;
        QTest::newRow("last millisecond of 9999") << qint64(253402300799999) << true;
        QTest::newRow("year 10000") << qint64(253402300800000) << false;
        QTest::newRow("first millisecond of year 1") << qint64(-62135596800000) << true;
        QTest::newRow("year 0") << qint64(-62135596800001) << false;
        QTest::newRow("INT64_MAX") << std::numeric_limits<qint64>::max() << false;
        QTest::newRow("INT64_MIN") << std::numeric_limits<qint64>::min() << false;
    }
    void timesOutOfRange()
    {
        QFETCH(qint64, ms);
        QFETCH(bool, shown);
        const QJsonObject position{{"symbol", "BTCUSDT"}, {"entryTime", QJsonValue(ms)}};
        const QString dashboard = DashboardPage::buildPositionCard(position).entryTime;
        QCOMPARE(symbol::buildPosition(position).entryTime, dashboard);
        QCOMPARE(dashboard == u"-", !shown);

        server().setFailure(QStringLiteral("/velmar/v1/history"), 200,
                            QStringLiteral(R"({"code":200,"data":[{"symbol":"BTCUSDT","side":"BUY",)"
                                           R"("entryTime":%1,"closeTime":%1}]})")
                                .arg(ms)
                                .toUtf8());
        auto state = loadedState();
        QCOMPARE(state->records().size(), 1);
        const QString card = state->cards().first().span.section(QStringLiteral(" 至 "), 0, 0);
        QCOMPARE(card, ms == 0 ? QStringLiteral("-") : dashboard);
        const QStringList lines = QString::fromUtf8(state->toCsv()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const QString cell = lines[1].split(QLatin1Char(','))[10];
        QCOMPARE(cell.isEmpty(), card == u"-");
        if (!cell.isEmpty())
            QCOMPARE(QDateTime::fromString(cell, Qt::ISODateWithMs).toMSecsSinceEpoch(), ms);
    }
};

QTEST_GUILESS_MAIN(HistoryStateTest)
#include "history_state_test.moc"
