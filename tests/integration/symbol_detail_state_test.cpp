// The symbol detail screen's state against the in-process sandbox over real
// sockets: first load, pushes, positions of the symbol, credential switches
// with late replies, open / close outcomes, the life of the state, shared
// detail streams, and the sandbox's strategy cards.

#include "states/symbol_detail_page_state.h"
#include "states/dashboard_page_state.h"
#include "support/test_env.h"

#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"
#include "services/json_util.h"
#include "services/ws_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace velmar;
using velmar::test::await;

namespace {

constexpr int kWait = 10000;
const QString kSol = QStringLiteral("SOLUSDT");

QStringList idsOf(const QList<QJsonObject>& rows)
{
    QStringList out;
    for (const QJsonObject& r : rows)
        out << symbol::orderIdOf(r);
    out.sort();
    return out;
}

QStringList idsOn(const QJsonArray& rows, const QString& symbol)
{
    QStringList out;
    for (const QJsonValue& r : rows)
        if (r.toObject().value("symbol").toString() == symbol)
            out << json::text(r.toObject().value("id"));
    out.sort();
    return out;
}

QString detailFrame(const QString& symbol, const QJsonObject& data)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", "push"}, {"channel", "detail"}, {"symbol", symbol}, {"data", data}})
            .toJson(QJsonDocument::Compact));
}

} // namespace

class SymbolDetailStateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_mainId, m_mainKey = QStringLiteral("AKDETAILMAIN01"), m_otherId,
                      m_otherKey = QStringLiteral("AKDETAILOTHER2");

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    sandbox::TradingBackend& trading() { return *m_env->sandbox().trading(); }

    void select(const QString& id) { m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(id)); }

    // A state whose first load for the selected credential has finished and whose channel is live.
    std::unique_ptr<SymbolDetailPageState> loaded(const QString& symbol = kSol)
    {
        const int detailRequests = server().requestCount("/velmar/v1/symbol/detail");
        auto state = std::make_unique<SymbolDetailPageState>(*m_ctx, symbol);
        // The greeting push may come before the first load has even reached the service.
        if (!QTest::qWaitFor([&] { return state->attached() && state->detail().has_value()
                                          && server().requestCount("/velmar/v1/symbol/detail") > detailRequests; },
                             kWait))
            qWarning("detail state did not load");
        // The channel greets each detail subscription with a push: let it pass first.
        QTest::qWaitFor([&] { return m_ctx->ws()->isAuthenticated() && state->msSinceLastPush() >= 0; }, kWait);
        return state;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_mainId = m_env->sandbox().gateway().addCredential("alice", "Main", m_mainKey, "secret-main-1");
        m_otherId = m_env->sandbox().gateway().addCredential("alice", "Other", m_otherKey, "secret-other-2");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        await(m_ctx->keys()->autoLoadKeys());
        trading().setPushIntervalMs(3600 * 1000);  // only explicit pushes
        VelmarApi api(m_ctx->api());
        // Both credentials hold a position on the symbol, and one elsewhere.
        for (const auto& [id, key] : {std::pair{m_mainId, m_mainKey}, std::pair{m_otherId, m_otherKey}}) {
            QCOMPARE(await(api.openShort(id, key, kSol)).value("code").toInt(), 200);
            QCOMPARE(await(api.openLong(id, key, "ETHUSDT")).value("code").toInt(), 200);
        }
    }

    void init()
    {
        server().clearFaults();
        server().resetObservations();
        trading().clearFaults();
        trading().setPushIntervalMs(3600 * 1000);
        select(m_mainId);
    }

    // The record and this credential's positions on the symbol arrive; a push
    // replaces the whole record (no "favorited": the star empties); a push for
    // another symbol changes nothing.
    void firstLoadThenPushesReplaceTheRecord()
    {
        auto state = loaded();
        QCOMPARE(state->body(), SymbolDetailPageState::Body::Shown);
        QVERIFY(!state->loading());
        QCOMPARE(state->detail()->value("symbol").toString(), kSol);
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), idsOn(trading().positionsOf(m_mainKey), kSol), kWait);
        QVERIFY(!state->positions().isEmpty());

        QSignalSpy records(state.get(), &SymbolDetailPageState::recordChanged);
        trading().sendRawFrame(detailFrame("BTCUSDT", QJsonObject{{"lastPrice", 1}}));
        trading().sendRawFrame(detailFrame(kSol, QJsonObject{{"lastPrice", 42.5}}));
        QTRY_COMPARE_WITH_TIMEOUT(records.count(), 1, kWait);
        QCOMPARE(*state->detail(), (QJsonObject{{"lastPrice", 42.5}}));
        QVERIFY(!symbol::isFavorited(*state->detail()));
        QVERIFY(state->msSinceLastPush() >= 0 && state->msSinceLastPush() < 5000);
    }

    // A positions push keeps only this symbol's rows; an empty result empties the section.
    void positionsPushIsFilteredBySymbol()
    {
        auto state = loaded();
        QSignalSpy changed(state.get(), &SymbolDetailPageState::positionsChanged);
        QTRY_VERIFY_WITH_TIMEOUT(trading().positionSubscriptions().contains(m_mainKey), kWait);
        // The load's own reply and the greeting push first.
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), idsOn(trading().positionsOf(m_mainKey), kSol), kWait);
        QTest::qWait(200);
        const QJsonArray rows{QJsonObject{{"symbol", "SOLUSDT"}, {"id", 7}}, QJsonObject{{"symbol", "ETHUSDT"}, {"id", 8}}, 3};
        trading().sendRawFrame(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", "push"}, {"channel", "positions"}, {"data", rows}}).toJson()));
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), QStringList{"7"}, kWait);
        trading().sendRawFrame(QString::fromUtf8(QJsonDocument(QJsonObject{
            {"type", "push"}, {"channel", "positions"}, {"data", QJsonArray{QJsonObject{{"symbol", "BTCUSDT"}}}}}).toJson()));
        QTRY_VERIFY_WITH_TIMEOUT(state->positions().isEmpty(), kWait);
    }

    // A reply computed before a push and sent after it is older than the push:
    // the record or the positions pushed meanwhile stay.
    void replyOlderThanAPushIsNotApplied_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("positions") << QStringLiteral("/velmar/v1/positions");
        QTest::newRow("record") << QStringLiteral("/velmar/v1/symbol/detail");
    }
    void replyOlderThanAPushIsNotApplied()
    {
        QFETCH(QString, path);
        const bool positions = path.endsWith("positions");
        VelmarApi api(m_ctx->api());
        QCOMPARE(await(api.openShort(m_mainId, m_mainKey, kSol)).value("code").toInt(), 200);
        auto state = loaded();
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), idsOn(trading().positionsOf(m_mainKey), kSol), kWait);
        const QString closed = idsOf(state->positions()).value(0);
        QVERIFY(!closed.isEmpty());
        const int before = server().requestCount(path);
        server().setLag(path, 1500);
        auto reload = state->loadDetail();
        QTRY_VERIFY_WITH_TIMEOUT(server().requestCount(path) > before, kWait);  // answered as things stood
        if (positions) {
            // Closed elsewhere, and pushed.
            QCOMPARE(await(api.closePosition(m_mainId, m_mainKey, closed, kSol)).value("code").toInt(), 200);
            trading().pushNow();
            QTRY_VERIFY_WITH_TIMEOUT(!idsOf(state->positions()).contains(closed), kWait);
        } else {
            trading().sendRawFrame(detailFrame(kSol, QJsonObject{{"symbol", kSol}, {"marker", 1}}));
            QTRY_VERIFY_WITH_TIMEOUT(state->detail()->contains("marker"), kWait);
        }
        await(std::move(reload));
        server().clearFaults();
        if (positions)
            QVERIFY(!idsOf(state->positions()).contains(closed));
        else
            QVERIFY(state->detail()->contains("marker"));
        QVERIFY(!state->loading());
    }

    // Opened without a credential: the message shows at once, nothing is requested.
    void noCredentialShowsTheMessageAtOnce()
    {
        auto ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*ctx, m_env->alice()));  // no credential list loaded
        SymbolDetailPageState state(*ctx, kSol);
        QCOMPARE(state.body(), SymbolDetailPageState::Body::NoCredential);
        QTRY_VERIFY(state.attached());
        QTest::qWait(100);
        QCOMPARE(state.body(), SymbolDetailPageState::Body::NoCredential);
        QCOMPARE(server().requestCount("/velmar"), 0);
        // Selecting one loads it.
        await(ctx->keys()->autoLoadKeys());
        QTRY_COMPARE_WITH_TIMEOUT(state.body(), SymbolDetailPageState::Body::Shown, kWait);
    }

    // An empty symbol is never subscribed nor requested; the screen ends up empty.
    void emptySymbolIsNeverSubscribed()
    {
        SymbolDetailPageState state(*m_ctx, QString());
        QTRY_VERIFY(state.attached());
        QTRY_COMPARE(state.body(), SymbolDetailPageState::Body::Empty);
        QVERIFY(!m_ctx->ws()->detailSymbols().contains(QString()));
        QCOMPARE(m_ctx->ws()->detailUsers(QString()), 0);
        QCOMPARE(server().requestCount("/velmar/v1/symbol/detail"), 0);
    }

    // A reply for the credential given up, arriving after the new one's, is dropped:
    // no snapshot of the positions ever holds the old credential's rows.
    void credentialSwitchDropsTheOldCredentialsLateReply()
    {
        auto state = loaded();
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), idsOn(trading().positionsOf(m_mainKey), kSol), kWait);
        const QStringList mainIds = idsOf(state->positions());
        const QStringList otherIds = idsOn(trading().positionsOf(m_otherKey), kSol);
        QVERIFY(!mainIds.isEmpty() && mainIds != otherIds);

        server().setDelay("/velmar/v1/positions", 1500);
        const int before = server().requestCount("/velmar/v1/positions");
        state->loadDetail();
        QTRY_VERIFY_WITH_TIMEOUT(server().requestCount("/velmar/v1/positions") > before, kWait);
        select(m_otherId);  // clears at once, reloads for the other credential
        QVERIFY(state->positions().isEmpty());
        // From the switch on (pushes for the first credential were its own until then).
        QList<QStringList> seen;
        connect(state.get(), &SymbolDetailPageState::positionsChanged, this,
                [&] { seen << idsOf(state->positions()); });
        server().clearFaults();
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), otherIds, kWait);
        QTest::qWait(1800);  // the old reply has arrived by now
        QCOMPARE(idsOf(state->positions()), otherIds);
        for (const QStringList& s : std::as_const(seen))
            for (const QString& id : mainIds)
                QVERIFY2(!s.contains(id), qPrintable(id));
    }

    // Open: success, refusal and transport failure, each with its message; the
    // flag is up while the request runs and down after, whatever the outcome.
    void openOutcomes()
    {
        auto state = loaded();
        QSignalSpy messages(state.get(), &SymbolDetailPageState::message);
        const int before = int(idsOn(trading().positionsOf(m_mainKey), kSol).size());

        auto task = state->handleOpen("long", m_mainId, true);
        QVERIFY(state->opening());
        await(std::move(task));
        QVERIFY(!state->opening());
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("开仓请求已发送"));
        QCOMPARE(int(idsOn(trading().positionsOf(m_mainKey), kSol).size()), before + 1);
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), idsOn(trading().positionsOf(m_mainKey), kSol), kWait);

        server().setDrop("/velmar/v1/open_short");
        await(state->handleOpen("short", m_mainId, true));
        QVERIFY(!state->opening());
        QVERIFY2(messages.takeFirst().at(0).toString().startsWith(QStringLiteral("开仓报错: ")), "transport failure");
        // A refusal worded under "error" alone is still the backend's refusal.
        server().clearFaults();
        server().setFailure("/velmar/v1/open_short", 200, R"({"code":400,"error":"余额不足"})");
        await(state->handleOpen("short", m_mainId, true));
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("开仓失败: 余额不足"));
        server().clearFaults();

        auto unknown = std::make_unique<SymbolDetailPageState>(*m_ctx, "NOSUCHUSDT");
        QTRY_VERIFY(unknown->attached());
        QSignalSpy refused(unknown.get(), &SymbolDetailPageState::message);
        await(unknown->handleOpen("long", m_mainId, true));
        QCOMPARE(refused.takeFirst().at(0).toString(), QStringLiteral("开仓失败: 未知币种: NOSUCHUSDT"));
        QVERIFY(!unknown->opening());

        // Not confirmed: nothing goes out.
        const int opens = server().requestCount("/velmar/v1/open_long");
        await(state->handleOpen("long", m_mainId, false));
        QCOMPARE(server().requestCount("/velmar/v1/open_long"), opens);
    }

    // The credential changed while the question was open: the action is not sent and the user is told.
    void actionForACredentialNoLongerSelectedIsNotSent()
    {
        auto state = loaded();
        QTRY_VERIFY_WITH_TIMEOUT(!state->positions().isEmpty(), kWait);
        const QString orderId = symbol::orderIdOf(state->positions().first());
        select(m_otherId);
        QSignalSpy messages(state.get(), &SymbolDetailPageState::message);
        const int opens = server().requestCount("/velmar/v1/open_long");
        const int closes = server().requestCount("/velmar/v1/close_position");
        await(state->handleOpen("long", m_mainId, true));
        await(state->closePosition(orderId, m_mainId, true));
        QCOMPARE(server().requestCount("/velmar/v1/open_long"), opens);
        QCOMPARE(server().requestCount("/velmar/v1/close_position"), closes);
        QCOMPARE(messages.count(), 2);
        QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("API 凭证已切换，开仓请求未发送"));
        QCOMPARE(messages.at(1).at(0).toString(), QStringLiteral("API 凭证已切换，平仓请求未发送"));
        QVERIFY(idsOn(trading().positionsOf(m_mainKey), kSol).contains(orderId));
    }

    // Close: the flag of its own order id only; success removes the position,
    // a refusal says why; a credential switch clears the flags at once.
    void closeOutcomesAndFlags()
    {
        VelmarApi api(m_ctx->api());
        QCOMPARE(await(api.openShort(m_mainId, m_mainKey, kSol)).value("code").toInt(), 200);
        auto state = loaded();
        QTRY_VERIFY_WITH_TIMEOUT(state->positions().size() >= 2, kWait);
        const QString first = symbol::orderIdOf(state->positions().at(0));
        const QString second = symbol::orderIdOf(state->positions().at(1));
        QSignalSpy messages(state.get(), &SymbolDetailPageState::message);

        auto task = state->closePosition(first, m_mainId, true);
        QVERIFY(state->closing(first));
        QVERIFY(!state->closing(second));
        await(std::move(task));
        QVERIFY(!state->closing(first));
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("平仓请求已发送"));
        QVERIFY(!idsOn(trading().positionsOf(m_mainKey), kSol).contains(first));
        QTRY_VERIFY_WITH_TIMEOUT(!idsOf(state->positions()).contains(first), kWait);

        await(state->closePosition("123", m_mainId, true));
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("平仓失败: 未找到该持仓"));

        // Switching credential while a close is in flight: flags and rows go at once.
        server().setDelay("/velmar/v1/close_position", 800);
        auto slow = state->closePosition(second, m_mainId, true);
        QVERIFY(state->closing(second));
        select(m_otherId);
        QVERIFY(!state->closing(second));
        QVERIFY(state->positions().isEmpty());
        await(std::move(slow));
        QVERIFY(!state->closing(second));
    }

    // An open or a close that is out is known to every screen: one opened
    // after the sender was left, or the dashboard beside it, shows it busy and
    // sends nothing until the reply is in.
    void orderOutIsKnownToEveryScreen_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("open, screen left and opened again") << "symbol open" << "symbol open";
        QTest::newRow("close here, then on the dashboard") << "symbol close" << "dashboard close";
        QTest::newRow("close on the dashboard, then here") << "dashboard close" << "symbol close";
    }
    void orderOutIsKnownToEveryScreen()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        VelmarApi api(m_ctx->api());
        QCOMPARE(await(api.openShort(m_mainId, m_mainKey, kSol)).value("code").toInt(), 200);
        auto sender = loaded();
        QTRY_VERIFY_WITH_TIMEOUT(!sender->positions().isEmpty(), kWait);
        const QString orderId = symbol::orderIdOf(sender->positions().constFirst());
        DashboardPageState dashboard(*m_ctx);
        const bool opens = first.endsWith(QLatin1String("open"));
        const QString path = opens ? QStringLiteral("/velmar/v1/open_long") : QStringLiteral("/velmar/v1/close_position");
        // Long enough to outlast a second screen's first load on a loaded machine.
        server().setDelay(path, 3000);
        const int before = server().requestCount(path);

        QCoro::Task<> out = first == u"symbol open"    ? sender->handleOpen("long", m_mainId, true)
                            : first == u"symbol close" ? sender->closePosition(orderId, m_mainId, true)
                                                       : dashboard.closePosition(QJsonValue(orderId), kSol, m_mainId, true);
        std::unique_ptr<SymbolDetailPageState> other;
        if (second.startsWith(QLatin1String("symbol"))) {
            sender.reset();
            other = loaded();
            QVERIFY(opens ? other->opening() : other->closing(orderId));
            if (opens)
                await(other->handleOpen("long", m_mainId, true));
            else
                await(other->closePosition(orderId, m_mainId, true));
        } else {
            QVERIFY(dashboard.closing(orderId));
            await(dashboard.closePosition(QJsonValue(orderId), kSol, m_mainId, true));
        }
        await(std::move(out));
        QCOMPARE(server().requestCount(path), before + 1);
        QVERIFY(other ? !(opens ? other->opening() : other->closing(orderId)) : !dashboard.closing(orderId));
        if (!opens)
            QVERIFY(!idsOn(trading().positionsOf(m_mainKey), kSol).contains(orderId));
    }

    // Work finishing after the state is gone changes and shows nothing (run under ASan too).
    void nothingAppliedAfterTheScreenCloses()
    {
        auto state = loaded();
        server().resetObservations();
        server().setDelay("/velmar/v1", 400);
        state->loadDetail();
        state->handleOpen("long", m_mainId, true);
        state->toggleFavorite();
        state.reset();
        // All of it reaches the backend and is answered after the state is gone.
        QTRY_VERIFY_WITH_TIMEOUT(server().requestCount("/velmar/v1/open_long") == 1
                                     && server().requestCount("/velmar/v1/favorites") == 1
                                     && server().requestCount("/velmar/v1/symbol/detail") == 1,
                                 kWait);
        QTest::qWait(1200);
        server().clearFaults();
        // Only the load started before: no reload followed the open or the star.
        QCOMPARE(server().requestCount("/velmar/v1/symbol/detail"), 1);
        QCOMPARE(server().requestCount("/velmar/v1/positions"), 1);
        QVERIFY(!m_ctx->ws()->detailSymbols().contains(kSol));
    }

    // Two screens on one symbol, one closed: the other keeps its stream; the last one gives it up.
    void twoScreensOnOneSymbol()
    {
        auto first = loaded("ETHUSDT");
        auto second = loaded("ETHUSDT");
        QCOMPARE(m_ctx->ws()->detailUsers("ETHUSDT"), 2);
        first.reset();
        QCOMPARE(m_ctx->ws()->detailUsers("ETHUSDT"), 1);
        QVERIFY(m_ctx->ws()->detailSymbols().contains("ETHUSDT"));
        QSignalSpy records(second.get(), &SymbolDetailPageState::recordChanged);
        trading().pushNow();
        QTRY_VERIFY_WITH_TIMEOUT(!records.isEmpty(), kWait);
        QVERIFY(trading().detailSubscriptions().contains("ETHUSDT"));

        second.reset();
        QVERIFY(!m_ctx->ws()->detailSymbols().contains("ETHUSDT"));
        QTRY_VERIFY_WITH_TIMEOUT(!trading().detailSubscriptions().contains("ETHUSDT"), kWait);
    }

    // The favourite follows the service's record after the reload.
    void favoriteToggleFollowsTheService()
    {
        auto state = loaded("DOGEUSDT");
        const bool before = symbol::isFavorited(*state->detail());
        const char* change = before ? "/velmar/v1/favorites/remove" : "/velmar/v1/favorites/add";
        const int changes = server().requestCount(change);
        // A second tap while the first change is out sends nothing more.
        server().setDelay(change, 300);
        auto firstTap = state->toggleFavorite();
        await(state->toggleFavorite());
        await(std::move(firstTap));
        server().clearFaults();
        QCOMPARE(server().requestCount(change), changes + 1);
        QTRY_COMPARE_WITH_TIMEOUT(symbol::isFavorited(*state->detail()), !before, kWait);
        await(state->toggleFavorite());
        QTRY_COMPARE_WITH_TIMEOUT(symbol::isFavorited(*state->detail()), before, kWait);
    }

    // The cards' thresholds are the requesting credential's own strategy settings, by load and by push.
    void sandboxThresholdsFollowTheCredentialsConfiguration()
    {
        VelmarApi api(m_ctx->api());
        QJsonObject config = await(api.getApiConfig(m_mainId, m_mainKey)).value("data").toObject();
        QJsonObject fade = config.value("liqFade").toObject();
        fade.insert("spikeMultiplier", 7.0);
        fade.insert("minLiqRatio", 0.002);
        fade.insert("maxArmedBars", 12);
        QJsonObject pulse = config.value("liqPulse").toObject();
        pulse.insert("fiveMinLiqPct", 2.5);
        config.insert("liqFade", fade);
        config.insert("liqPulse", pulse);
        QCOMPARE(await(api.saveApiConfig(m_mainId, m_mainKey, config)).value("code").toInt(), 200);

        auto state = loaded();
        auto check = [&](const QJsonObject& record) {
            const QJsonObject f = record.value("liqFadeData").toObject();
            const QJsonObject p = record.value("liqPulseData").toObject();
            return f.value("spikeMultiplier").toDouble() == 7.0 && qAbs(f.value("minLiqRatio").toDouble() - 0.2) < 1e-9
                && f.value("maxArmedBars").toInt() == 12 && p.value("fiveMinLiqPctCfg").toDouble() == 2.5;
        };
        QVERIFY(check(*state->detail()));
        QCOMPARE(symbol::liqFadeCard(*state->detail()).conditions[0].label, QStringLiteral("爆仓量 ×7"));
        QSignalSpy records(state.get(), &SymbolDetailPageState::recordChanged);
        trading().pushNow();
        QTRY_VERIFY_WITH_TIMEOUT(!records.isEmpty(), kWait);
        QVERIFY(check(records.last().at(0).toJsonObject()));

        // The other credential still has its own defaults.
        select(m_otherId);
        const QJsonObject other = await(api.getSymbolDetail(m_otherId, kSol)).value("data").toObject();
        QCOMPARE(other.value("liqFadeData").toObject().value("spikeMultiplier").toDouble(), 10.0);
    }

    // The sandbox moves the cards through their phases: LiqFade armed with bars
    // counting up, LiqPulse just triggered then cooling down.
    void sandboxDrivesTheCardPhases()
    {
        auto state = loaded("AVAXUSDT");
        auto& market = trading().market();
        market.setRunning(false);
        market.forceLiqFade("AVAXUSDT", "armed", 2);
        QSignalSpy records(state.get(), &SymbolDetailPageState::recordChanged);
        trading().pushNow();
        QTRY_VERIFY_WITH_TIMEOUT(!records.isEmpty(), kWait);
        QCOMPARE(symbol::liqFadeCard(*state->detail()).badge.left(7), QStringLiteral("⚠ 监控中 2"));
        // Minute by minute until the next five-minute bar has closed (where the clock
        // stands inside the bar is up to the market).
        QString marketBadge;
        for (int minute = 0; minute < 6; ++minute) {
            market.advance(60'000);
            marketBadge = symbol::liqFadeCard(market.detail("AVAXUSDT", false)).badge;
            if (!marketBadge.startsWith(QStringLiteral("⚠ 监控中 2")))
                break;
        }
        // One more bar waited (or already resolved by the market).
        QVERIFY2(marketBadge.startsWith(QStringLiteral("⚠ 监控中 3")) || !marketBadge.startsWith(QStringLiteral("⚠")),
                 qPrintable(marketBadge));
        trading().pushNow();
        QTRY_COMPARE_WITH_TIMEOUT(symbol::liqFadeCard(*state->detail()).badge.section(QLatin1Char('/'), 0, 0),
                                  marketBadge.section(QLatin1Char('/'), 0, 0), kWait);

        market.forceBurst("AVAXUSDT", 1, 2.0, 8.0, 120);
        for (int i = 0; i < 60 && symbol::pulseTriggeredAt(market.detail("AVAXUSDT", false)) == 0; ++i)
            market.advance(2000);
        records.clear();
        trading().pushNow();
        QTRY_VERIFY_WITH_TIMEOUT(!records.isEmpty(), kWait);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QJsonObject record = *state->detail();
        QVERIFY(symbol::pulseTriggeredAt(record) > 0);
        QCOMPARE(symbol::liqPulseCard(record, now, state->pulseFirstSeenMs()).badge, QStringLiteral("⚡ 刚触发"));
        QVERIFY(symbol::liqPulseCard(record, now + 31'000, state->pulseFirstSeenMs()).badge.startsWith(
            QStringLiteral("⏳ 冷却中 ")));
        market.setRunning(true);
    }
};

QTEST_GUILESS_MAIN(SymbolDetailStateTest)
#include "symbol_detail_state_test.moc"
