// The dashboard's state against the in-process sandbox: REST loads for the
// selected credential, channel pushes over the real socket, favourites, closing
// and the life of the state object.

#include "states/dashboard_page_state.h"
#include "support/test_env.h"

#include "providers/auth_provider.h"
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

QStringList symbolsOf(const QList<QJsonObject>& rows)
{
    QStringList out;
    for (const QJsonObject& r : rows)
        out << r.value(QStringLiteral("symbol")).toString();
    return out;
}

QStringList idsOf(const QJsonArray& rows)
{
    QStringList out;
    for (const QJsonValue& r : rows)
        out << json::text(r.toObject().value(QStringLiteral("id")));
    return out;
}

QStringList idsOf(const QList<QJsonObject>& rows)
{
    QStringList out;
    for (const QJsonObject& r : rows)
        out << json::text(r.value(QStringLiteral("id")));
    return out;
}

QString pushFrame(const char* channel, const QJsonArray& data)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "push"}, {"channel", channel}, {"data", data}})
                                 .toJson(QJsonDocument::Compact));
}

} // namespace

class DashboardStateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_mainId, m_mainKey = QStringLiteral("AKDASHMAIN0001"), m_otherId, m_otherKey = QStringLiteral("AKDASHOTHER002");

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    sandbox::TradingBackend& trading() { return *m_env->sandbox().trading(); }

    // A state in m_ctx whose first load for the main credential has finished.
    std::unique_ptr<DashboardPageState> loadedState()
    {
        auto state = std::make_unique<DashboardPageState>(*m_ctx);
        const bool ok = QTest::qWaitFor([&] { return state->lastKeyId() == m_mainId; }, 10000);
        if (!ok)
            qWarning("dashboard state did not attach");
        // A second load we can wait for; the first, started just before, is answered meanwhile.
        await(state->loadData());
        QTest::qWait(150);
        return state;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_mainId = m_env->sandbox().gateway().addCredential("alice", "Main", m_mainKey, "secret-main-1");
        m_otherId = m_env->sandbox().gateway().addCredential("alice", "Other", m_otherKey, "secret-other-2");
        QVERIFY(!m_mainId.isEmpty() && !m_otherId.isEmpty());
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        // Only explicit pushes in these tests.
        trading().setPushIntervalMs(3600 * 1000);
        // Enough open positions for the tests that close some.
        VelmarApi api(m_ctx->api());
        for (const char* symbol : {"ETHUSDT", "SOLUSDT", "BTCUSDT"})
            QCOMPARE(await(api.openShort(m_mainId, m_mainKey, symbol)).value("code").toInt(), 200);
    }

    void init()
    {
        server().clearFaults();
        server().resetObservations();
        trading().clearFaults();
        const auto main = m_ctx->keys()->findKey(m_mainId);
        if (main)
            m_ctx->keys()->setBnKey(*main);
    }

    // Without a credential nothing is requested and both sections keep loading;
    // a refresh then ends the loading; the credential list arriving starts the
    // first load and the channel authentication.
    void firstLoadWaitsForTheCredential()
    {
        auto ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*ctx, m_env->alice()));
        DashboardPageState state(*ctx);
        QVERIFY(!state.attached());
        QTRY_VERIFY(state.attached());
        QTest::qWait(100);
        QVERIFY(state.loadingTickers());
        QVERIFY(state.loadingPositions());
        QCOMPARE(server().requestCount("/velmar"), 0);

        await(state.loadData());
        QVERIFY(!state.loadingTickers());
        QVERIFY(!state.loadingPositions());
        QVERIFY(state.tickers().isEmpty());

        await(ctx->keys()->autoLoadKeys());
        QVERIFY(ctx->keys()->bnKey().has_value());
        QCOMPARE(state.lastKeyId(), std::optional<QString>(m_mainId));
        QTRY_VERIFY_WITH_TIMEOUT(!state.tickers().isEmpty() && !state.positions().isEmpty(), 10000);
        QCOMPARE(idsOf(state.positions()), idsOf(trading().positionsOf(m_mainKey)));
        QCOMPARE(ctx->ws()->keyId(), std::optional<QString>(m_mainId));
        QTRY_VERIFY_WITH_TIMEOUT(ctx->ws()->isAuthenticated(), 10000);
    }

    // A new credential empties the positions at once and keeps the tickers; the
    // same credential notified again reloads nothing.
    void credentialSwitch()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QVERIFY(!state->positions().isEmpty());
        const QList<QJsonObject> tickersBefore = state->tickers();
        QVERIFY(!tickersBefore.isEmpty());

        const int positionRequests = server().requestCount("/velmar/v1/positions");
        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_mainId));
        QTest::qWait(200);
        QCOMPARE(server().requestCount("/velmar/v1/positions"), positionRequests);

        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_otherId));
        QVERIFY(state->positions().isEmpty());
        QCOMPARE(state->tickers(), tickersBefore);
        QCOMPARE(state->lastKeyId(), std::optional<QString>(m_otherId));
        QVERIFY(state->loadingPositions());  // "加载中..." until the new credential's first reply or push
        QTRY_VERIFY_WITH_TIMEOUT(!state->positions().isEmpty(), 10000);
        QVERIFY(!state->loadingPositions());
        QCOMPARE(idsOf(state->positions()), idsOf(trading().positionsOf(m_otherKey)));
        QVERIFY(idsOf(state->positions()) != idsOf(trading().positionsOf(m_mainKey)));
    }

    // Pushes over the channel replace the lists whole, in the order received.
    void pushesReplaceTheLists()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(trading().positionSubscriptions().contains(m_mainKey), 10000);

        const QJsonArray tickers{QJsonObject{{"symbol", "ZZZUSDT"}, {"changePct", 9.5}},
                                 QJsonObject{{"symbol", "AAAUSDT"}, {"changePct", 1}}};
        trading().sendRawFrame(pushFrame("tickers", tickers));
        QTRY_COMPARE(symbolsOf(state->tickers()), (QStringList{"ZZZUSDT", "AAAUSDT"}));

        const QJsonArray positions{QJsonObject{{"symbol", "SOLUSDT"}, {"id", 1}}};
        trading().sendRawFrame(pushFrame("positions", positions));
        QTRY_COMPARE(symbolsOf(state->positions()), QStringList{"SOLUSDT"});

        trading().sendRawFrame(pushFrame("tickers", QJsonArray{}));
        QTRY_VERIFY(state->tickers().isEmpty());
        QCOMPARE(symbolsOf(state->positions()), QStringList{"SOLUSDT"});
    }

    // An element that is not an object drops the whole event; a dropped push
    // does not end the loading state, a good one does.
    void pushWithANonObjectElementIsDropped()
    {
        auto ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*ctx, m_env->alice()));
        QSignalSpy tickerPushes(ctx->ws(), &WSService::tickersPushed);
        QSignalSpy positionPushes(ctx->ws(), &WSService::positionsPushed);
        ctx->ws()->connectAndAuth(m_mainId, m_mainKey);
        // The backend greets a new channel with both lists; let those pass first.
        QTRY_VERIFY_WITH_TIMEOUT(tickerPushes.count() >= 1 && positionPushes.count() >= 1, 10000);
        tickerPushes.clear();
        positionPushes.clear();
        DashboardPageState state(*ctx);  // this context has no credential list: no REST load
        QTRY_VERIFY(state.attached());
        QVERIFY(state.loadingTickers() && state.loadingPositions());

        trading().sendRawFrame(pushFrame("tickers", QJsonArray{QJsonObject{{"symbol", "BTCUSDT"}}, 7}));
        trading().sendRawFrame(pushFrame("positions", QJsonArray{"x", QJsonObject{{"symbol", "BTCUSDT"}}}));
        QTRY_COMPARE(tickerPushes.count(), 1);
        QTRY_COMPARE(positionPushes.count(), 1);
        QVERIFY(state.tickers().isEmpty());
        QVERIFY(state.positions().isEmpty());
        QVERIFY(state.loadingTickers());
        QVERIFY(state.loadingPositions());

        trading().sendRawFrame(pushFrame("tickers", QJsonArray{QJsonObject{{"symbol", "BTCUSDT"}}}));
        QTRY_COMPARE(symbolsOf(state.tickers()), QStringList{"BTCUSDT"});
        QVERIFY(!state.loadingTickers());
        QVERIFY(state.loadingPositions());

        // Once filled, a bad event leaves the list as it was.
        trading().sendRawFrame(pushFrame("tickers", QJsonArray{QJsonObject{{"symbol", "ETHUSDT"}}, QJsonArray{}}));
        QTRY_COMPARE(tickerPushes.count(), 3);
        QCOMPARE(symbolsOf(state.tickers()), QStringList{"BTCUSDT"});
    }

    // A refused or malformed REST reply keeps the list and still ends loading.
    void failedLoadKeepsTheLists()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        const QList<QJsonObject> tickers = state->tickers();
        const QList<QJsonObject> positions = state->positions();
        server().setFailure("/velmar/v1/tickers", 500, "{\"msg\":\"down\"}");
        server().setFailure("/velmar/v1/positions", 200, "{\"code\":200,\"data\":[{\"symbol\":\"X\"},1]}");
        await(state->loadData());
        QCOMPARE(state->tickers(), tickers);
        QCOMPARE(state->positions(), positions);
        server().setFailure("/velmar/v1/tickers", 200, "{\"code\":\"200\",\"data\":[]}");
        await(state->loadData());
        QCOMPARE(state->tickers(), tickers);
    }

    // Toggling a star adds or removes the symbol and reloads, so the star follows the service.
    void toggleFavoriteReloads()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QJsonObject target;
        for (const QJsonObject& t : state->tickers()) {
            if (t.value("favorited") != QJsonValue(true)) {
                target = t;
                break;
            }
        }
        QVERIFY(!target.isEmpty());
        const QString symbol = target.value("symbol").toString();
        auto starOf = [&]() -> std::optional<bool> {
            for (const QJsonObject& t : state->tickers())
                if (t.value("symbol").toString() == symbol)
                    return t.value("favorited") == QJsonValue(true);
            return std::nullopt;
        };

        // A second tap while the first change is out sends nothing more.
        const int tickerLoads = server().requestCount("/velmar/v1/tickers");
        server().setDelay("/velmar/v1/favorites/add", 300);
        auto firstTap = state->toggleFavorite(target);
        await(state->toggleFavorite(target));
        await(std::move(firstTap));
        server().clearFaults();
        QCOMPARE(server().requestCount("/velmar/v1/favorites/add"), 1);
        QTRY_VERIFY(server().requestCount("/velmar/v1/tickers") > tickerLoads);
        QTRY_COMPARE(starOf(), std::optional<bool>(true));

        QJsonObject starred = target;
        starred.insert("favorited", true);
        await(state->toggleFavorite(starred));
        QCOMPARE(server().requestCount("/velmar/v1/favorites/remove"), 1);
        QTRY_VERIFY(starOf() != std::optional<bool>(true));
    }

    // After a switch the list keeps the previous credential's stars until the
    // new credential's list comes: a tap on them sends nothing.
    void starsOfThePreviousCredentialSendNothing()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QVERIFY(!state->tickers().isEmpty());
        const QJsonObject row = state->tickers().first();
        const int adds = server().requestCount("/velmar/v1/favorites/add");
        const int removes = server().requestCount("/velmar/v1/favorites/remove");
        server().setDelay("/velmar/v1/tickers", 1500);
        server().setDrop("/velmar/ws", true);  // no pushed list either
        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_otherId));
        QTRY_COMPARE(state->lastKeyId(), std::optional<QString>(m_otherId));
        QCOMPARE(state->tickers().first(), row);  // still the previous list
        QCOMPARE(state->tickersKeyId(), m_mainId);
        await(state->toggleFavorite(row));
        QCOMPARE(server().requestCount("/velmar/v1/favorites/add"), adds);
        QCOMPARE(server().requestCount("/velmar/v1/favorites/remove"), removes);
        // Once this credential's list is in, its stars act.
        server().clearFaults();
        QTRY_COMPARE_WITH_TIMEOUT(state->tickersKeyId(), m_otherId, 8000);
        await(state->toggleFavorite(state->tickers().first()));
        QCOMPARE(server().requestCount("/velmar/v1/favorites/add") + server().requestCount("/velmar/v1/favorites/remove"),
                 adds + removes + 1);
    }

    // The typed text is trimmed and upper-cased; a refusal is reported as a failure.
    void addFavoriteMessages()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QSignalSpy messages(state.get(), &DashboardPageState::message);

        await(state->addFavorite(QStringLiteral("  ethusdt ")));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("ETHUSDT 已加入关注"));
        const QJsonObject sent = QJsonDocument::fromJson(server().lastBody("/azelapi/velmar/sign")).object();
        QCOMPARE(sent.value("data").toObject().value("symbol").toString(), QStringLiteral("ETHUSDT"));

        // Already listed: the backend refuses with its reason.
        await(state->addFavorite(QStringLiteral("ETHUSDT")));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("添加关注失败: ETHUSDT 已在关注列表中"));

        // The request itself fails.
        server().setFailure("/azelapi/velmar/sign", 503, "gateway down", "text/plain");
        await(state->addFavorite(QStringLiteral("SOLUSDT")));
        QCOMPARE(messages.count(), 1);
        const QString failure = messages.takeFirst().at(0).toString();
        QVERIFY2(failure.startsWith(QStringLiteral("添加关注失败: ")) && failure.size() > 8, qPrintable(failure));

        // Blank input sends nothing.
        const int adds = server().requestCount("/velmar/v1/favorites/add");
        await(state->addFavorite(QStringLiteral("   ")));
        QCOMPARE(server().requestCount("/velmar/v1/favorites/add"), adds);
        QCOMPARE(messages.count(), 0);

        // Put the list back for the other tests.
        server().clearFaults();
        await(state->toggleFavorite(QJsonObject{{"symbol", "ETHUSDT"}, {"favorited", true}}));
    }

    void closePositionOutcomes()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QSignalSpy messages(state.get(), &DashboardPageState::message);
        QVERIFY(!state->positions().isEmpty());

        // Not confirmed: nothing is sent.
        const QJsonObject first = state->positions().first();
        await(state->closePosition(DashboardPageState::orderIdOf(first), first.value("symbol").toString(), m_mainId, false));
        QCOMPARE(server().requestCount("/velmar/v1/close_position"), 0);
        QCOMPARE(messages.count(), 0);

        // "idStr" wins over "id".
        QJsonObject withBoth = first;
        withBoth.insert("idStr", json::text(first.value("id")));
        withBoth.insert("id", 424242);
        await(state->closePosition(DashboardPageState::orderIdOf(withBoth), first.value("symbol").toString(), m_mainId, true));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("平仓指令已发送"));
        const QString closedId = json::text(first.value("id"));
        QVERIFY(!idsOf(trading().positionsOf(m_mainKey)).contains(closedId));
        QTRY_VERIFY(!idsOf(state->positions()).contains(closedId));

        // Refused by the backend: its reason is shown.
        await(state->closePosition(QJsonValue(QStringLiteral("no-such-order")), QStringLiteral("BTCUSDT"), m_mainId, true));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("平仓失败: 未找到该持仓"));

        // The request fails on the way: reported as an error, not a refusal.
        server().setDrop("/velmar/v1/close_position");
        await(state->closePosition(QJsonValue(QStringLiteral("1")), QStringLiteral("BTCUSDT"), m_mainId, true));
        QCOMPARE(messages.count(), 1);
        const QString error = messages.takeFirst().at(0).toString();
        QVERIFY2(error.startsWith(QStringLiteral("平仓请求出错: ")) && error.size() > 8, qPrintable(error));

        // A failed status is a failure, whatever code its body carries.
        server().clearFaults();
        server().setFailure("/velmar/v1/close_position", 502, R"({"code":200,"msg":"upstream"})");
        await(state->closePosition(QJsonValue(QStringLiteral("1")), QStringLiteral("BTCUSDT"), m_mainId, true));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("平仓失败: upstream"));

        // A refusal worded under "error" alone is still the backend's refusal.
        server().setFailure("/velmar/v1/close_position", 200, R"({"code":400,"error":"持仓不存在"})");
        await(state->closePosition(QJsonValue(QStringLiteral("1")), QStringLiteral("BTCUSDT"), m_mainId, true));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("平仓失败: 持仓不存在"));
        server().clearFaults();
    }

    // A close is sent once, and only for the credential the user was asked about.
    void closeSentOnceForTheCredentialAsked()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QSignalSpy messages(state.get(), &DashboardPageState::message);
        const QJsonObject position = state->positions().value(0);
        QVERIFY(!position.isEmpty());
        const QJsonValue orderId = DashboardPageState::orderIdOf(position);
        const QString symbol = position.value("symbol").toString();

        // Confirmed twice while the first close is still out: one request.
        server().setDelay("/velmar/v1/close_position", 600);
        auto first = state->closePosition(orderId, symbol, m_mainId, true);
        QTRY_VERIFY(state->closing(DashboardPageState::orderIdText(position)));
        await(state->closePosition(orderId, symbol, m_mainId, true));
        await(std::move(first));
        QCOMPARE(server().requestCount("/velmar/v1/close_position"), 1);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("平仓指令已发送"));
        QVERIFY(!state->closing(DashboardPageState::orderIdText(position)));
        server().clearFaults();

        // Another credential selected while the dialog was open: nothing is sent.
        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_otherId));
        QTRY_COMPARE(state->lastKeyId(), std::optional<QString>(m_otherId));
        await(state->closePosition(orderId, symbol, m_mainId, true));
        QCOMPARE(server().requestCount("/velmar/v1/close_position"), 1);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst().at(0).toString(), QStringLiteral("API 凭证已切换，平仓请求未发送"));
    }

    // Away to another credential and back while a close is still out: the same
    // close is not sent a second time, and its row still shows it as out.
    void closeOutSurvivesASwitchAwayAndBack()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        const QJsonObject position = state->positions().value(0);
        QVERIFY(!position.isEmpty());
        const QJsonValue orderId = DashboardPageState::orderIdOf(position);
        const QString idText = DashboardPageState::orderIdText(position);
        const QString symbol = position.value("symbol").toString();
        const int before = server().requestCount("/velmar/v1/close_position");

        server().setDelay("/velmar/v1/close_position", 1500);
        auto first = state->closePosition(orderId, symbol, m_mainId, true);
        QTRY_VERIFY(state->closing(idText));
        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_otherId));
        QTRY_COMPARE(state->lastKeyId(), std::optional<QString>(m_otherId));
        QVERIFY(!state->closing(idText));  // not this credential's
        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_mainId));
        QTRY_COMPARE(state->lastKeyId(), std::optional<QString>(m_mainId));
        QVERIFY(state->closing(idText));
        await(state->closePosition(orderId, symbol, m_mainId, true));
        await(std::move(first));
        server().clearFaults();
        QCOMPARE(server().requestCount("/velmar/v1/close_position"), before + 1);
        QVERIFY(!state->closing(idText));
    }

    // Replies for the credential selected before arrive late (the sandbox holds
    // them back) and must not replace the new credential's lists.
    void lateRepliesForThePreviousCredentialAreDropped()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        const int tickerRequests = server().requestCount("/velmar/v1/tickers");
        const int positionRequests = server().requestCount("/velmar/v1/positions");
        server().setFailure("/velmar/v1/tickers", 200, R"({"code":200,"data":[{"symbol":"OLDUSDT"}]})");
        server().setDelay("/velmar/v1/tickers", 1200);
        server().setFailure("/velmar/v1/positions", 200, R"({"code":200,"data":[{"symbol":"OLDUSDT","idStr":"OLD1"}]})");
        server().setDelay("/velmar/v1/positions", 1200);
        QCoro::Task<> oldLoad = state->loadData();
        QTRY_VERIFY_WITH_TIMEOUT(server().requestCount("/velmar/v1/tickers") > tickerRequests
                                     && server().requestCount("/velmar/v1/positions") > positionRequests,
                                 10000);
        server().clearFaults();

        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_otherId));
        QTRY_VERIFY_WITH_TIMEOUT(!state->positions().isEmpty(), 10000);
        await(std::move(oldLoad));  // both held-back replies are in now
        QTest::qWait(100);
        QVERIFY(!symbolsOf(state->tickers()).contains("OLDUSDT"));
        QVERIFY(!symbolsOf(state->positions()).contains("OLDUSDT"));
        QCOMPARE(idsOf(state->positions()), idsOf(trading().positionsOf(m_otherKey)));
        QVERIFY(!state->tickers().isEmpty());
    }

    // A quick switch A -> B -> A while the signing of A's authentication is held
    // back; a late "auth_result" for B and a positions push then arrive on A's
    // connection: B's positions are never shown under A.
    void quickDoubleSwitchNeverShowsTheOtherCredentialsPositions()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), 10000);
        server().setDelay("/azelapi/velmar/sign", 1500);
        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_otherId));
        m_ctx->keys()->setBnKey(*m_ctx->keys()->findKey(m_mainId));
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isConnected() && trading().connectedCount() == 1, 10000);
        QVERIFY(!m_ctx->ws()->isAuthenticated());
        QSignalSpy tickers(m_ctx->ws(), &WSService::tickersPushed);
        trading().sendRawFrame(QStringLiteral(R"({"type":"auth_result","ok":true,"keyId":"%1"})").arg(m_otherId));
        trading().sendRawFrame(pushFrame("positions", QJsonArray{QJsonObject{{"symbol", "FOREIGN"}, {"idStr", "B1"}}}));
        trading().sendRawFrame(pushFrame("tickers", QJsonArray{QJsonObject{{"symbol", "MARKUSDT"}}}));
        // Frames come in order: the ticker list is the last of the three.
        QTRY_VERIFY_WITH_TIMEOUT(!tickers.isEmpty(), 10000);
        QVERIFY(!symbolsOf(state->positions()).contains("FOREIGN"));
        // Nor are tickers whose stars are nobody's shown as this credential's.
        QVERIFY(!symbolsOf(state->tickers()).contains("MARKUSDT"));

        // A push the channel labels with another credential is refused by the screen too.
        Q_EMIT m_ctx->ws()->positionsPushed(QJsonArray{QJsonObject{{"symbol", "FOREIGN"}}}, m_otherId);
        QVERIFY(!symbolsOf(state->positions()).contains("FOREIGN"));

        server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), 10000);
        QCOMPARE(m_ctx->ws()->authenticatedKeyId(), std::optional<QString>(m_mainId));
        trading().pushNow();
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(state->positions()), idsOf(trading().positionsOf(m_mainKey)), 10000);
        QVERIFY(!symbolsOf(state->positions()).contains("FOREIGN"));
    }

    // A positions reply computed before a push but arriving after it is older
    // than the pushed list: it neither brings back a position the push closed
    // nor makes a notifier announce a close and a new opening of the same order.
    void positionsReplyOlderThanAPushIsNotApplied()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), 10000);
        const QJsonObject position = state->positions().value(0);
        QVERIFY(!position.isEmpty());
        const QString id = DashboardPageState::orderIdText(position);
        const int before = server().requestCount("/velmar/v1/positions");
        server().setLag("/velmar/v1/positions", 1500);
        auto reload = state->loadData();
        QTRY_VERIFY(server().requestCount("/velmar/v1/positions") > before);  // answered with the position
        // Closed meanwhile (elsewhere), and pushed.
        VelmarApi api(m_ctx->api());
        QCOMPARE(await(api.closePosition(m_mainId, m_mainKey, DashboardPageState::orderIdOf(position),
                                         position.value("symbol").toString()))
                     .value("code")
                     .toInt(),
                 200);
        trading().pushNow();
        auto shown = [&] {
            for (const QJsonObject& p : state->positions())
                if (DashboardPageState::orderIdText(p) == id)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!shown(), 10000);
        await(std::move(reload));
        server().clearFaults();
        QVERIFY(!shown());
        QVERIFY(!state->loadingPositions());
        // Enough positions stay open for the tests after this one.
        QCOMPARE(await(api.openShort(m_mainId, m_mainKey, "SOLUSDT")).value("code").toInt(), 200);
    }

    // The same for the ticker list: a list pushed while a reload is out (with
    // its stars) is newer than the reload's reply.
    void tickersReplyOlderThanAPushIsNotApplied()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), 10000);
        const int before = server().requestCount("/velmar/v1/tickers");
        server().setLag("/velmar/v1/tickers", 1500);
        auto reload = state->loadData();
        QTRY_VERIFY(server().requestCount("/velmar/v1/tickers") > before);
        trading().sendRawFrame(pushFrame("tickers", QJsonArray{QJsonObject{{"symbol", "PUSHEDUSDT"}}}));
        QTRY_COMPARE_WITH_TIMEOUT(symbolsOf(state->tickers()), QStringList{"PUSHEDUSDT"}, 10000);
        await(std::move(reload));
        server().clearFaults();
        QCOMPARE(symbolsOf(state->tickers()), QStringList{"PUSHEDUSDT"});
        QVERIFY(!state->loadingTickers());
    }

    // The first tickers load fails while the channel is down: the loading ends
    // (no spinner turning for ever).
    void failedFirstTickersLoadEndsLoading()
    {
        server().setFailure("/velmar/ws", 503, R"({"error":"down"})");
        server().setFailure("/velmar/v1/tickers", 500, R"({"msg":"down"})");
        auto ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*ctx, m_env->alice()));
        DashboardPageState state(*ctx);
        QTRY_VERIFY(state.attached());
        QVERIFY(state.loadingTickers());
        await(ctx->keys()->autoLoadKeys());
        QTRY_VERIFY_WITH_TIMEOUT(!state.loadingPositions(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!state.loadingTickers(), 10000);
        QVERIFY(state.tickers().isEmpty());
        QVERIFY(!ctx->ws()->isConnected());
    }

    // Sign out with a live channel, then sign in as a user without credentials:
    // nothing of the first user is shown, kept or still pushed.
    void signOutThenAnotherUserSeesNothingOfTheFirst()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        env.sandbox().trading()->setPushIntervalMs(50);
        const QString key = QStringLiteral("AKSIGNOUT00001");
        const QString id = env.sandbox().gateway().addCredential("alice", "Main", key, "secret-so");
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        VelmarApi api(ctx->api());
        QCOMPARE(await(api.openShort(id, key, "ETHUSDT")).value("code").toInt(), 200);
        auto first = std::make_unique<DashboardPageState>(*ctx);
        await(ctx->keys()->autoLoadKeys());
        QTRY_VERIFY_WITH_TIMEOUT(!first->positions().isEmpty() && ctx->ws()->isAuthenticated(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(env.sandbox().trading()->positionSubscriptions(), QStringList{key}, 10000);

        QCOMPARE(await(ctx->auth()->logout()), std::nullopt);
        // The channel is closed and knows nobody.
        QVERIFY(!ctx->ws()->isConnected() && !ctx->ws()->isAuthenticated());
        QVERIFY(!ctx->ws()->keyId() && !ctx->ws()->hasApiKey() && !ctx->ws()->authenticatedKeyId());
        QTRY_COMPARE_WITH_TIMEOUT(env.sandbox().trading()->connectedCount(), 0, 10000);
        // The state that was on screen keeps nothing.
        QVERIFY(first->positions().isEmpty());
        QVERIFY(first->tickers().isEmpty());
        QVERIFY(!first->lastKeyId());
        QVERIFY(ctx->keys()->keys().isEmpty() && !ctx->keys()->bnKey());

        // The next user, without credentials, on a new home screen.
        first.reset();
        QVERIFY(env.signIn(*ctx, env.bob()));
        DashboardPageState second(*ctx);
        await(ctx->keys()->autoLoadKeys());
        QTRY_VERIFY(second.attached());
        QTest::qWait(400);  // many push intervals
        QVERIFY(second.positions().isEmpty());
        QVERIFY(second.tickers().isEmpty());
        QCOMPARE(env.sandbox().trading()->connectedCount(), 0);
        QVERIFY(!ctx->ws()->isConnected() && !ctx->ws()->isReconnectPending());
        QCOMPARE(env.sandbox().server().requestCount("/velmar/v1/positions"), 1);  // the first user's load only
    }

    // A position without "idStr" closes by its numeric "id", sent exactly as
    // received: no rounding through double, no exponent.
    void numericOrderIdIsSentExactly_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("sent");
        QTest::newRow("12345") << QByteArray("12345") << "12345";
        QTest::newRow("2^53 + 1") << QByteArray("9007199254740993") << "9007199254740993";
        QTest::newRow("nineteen digits") << QByteArray("1234567890123456789") << "1234567890123456789";
        QTest::newRow("negative") << QByteArray("-9007199254740993") << "-9007199254740993";
        QTest::newRow("real") << QByteArray("12345.5") << "12345.5";
        // A null "idStr" is no id.
        QTest::newRow("null idStr") << QByteArray("42,\"idStr\":null") << "42";
    }
    void numericOrderIdIsSentExactly()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, sent);
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();
        const QJsonObject position =
            QJsonDocument::fromJson("{\"symbol\":\"BTCUSDT\",\"id\":" + raw + "}").object();
        QCOMPARE(DashboardPageState::orderIdText(position), sent);
        await(state->closePosition(DashboardPageState::orderIdOf(position), "BTCUSDT", m_mainId, true));
        const QJsonObject body = QJsonDocument::fromJson(server().lastBody("/azelapi/velmar/sign")).object();
        QCOMPARE(body.value("data").toObject().value("orderId"), QJsonValue(sent));
    }

    // Replies and pushes that arrive after the state is gone touch nothing.
    void nothingAppliedAfterDestruction()
    {
        await(m_ctx->keys()->autoLoadKeys());
        auto state = loadedState();  // the state brings the channel up
        QTRY_VERIFY_WITH_TIMEOUT(m_ctx->ws()->isAuthenticated(), 10000);
        server().resetObservations();
        server().setDelay("/velmar/v1", 300);
        const QJsonObject first = state->positions().value(0);
        QVERIFY(!first.isEmpty());
        auto load = state->loadData();
        auto close = state->closePosition(DashboardPageState::orderIdOf(first), first.value("symbol").toString(), m_mainId, true);
        auto toggle = state->toggleFavorite(QJsonObject{{"symbol", "BTCUSDT"}, {"favorited", true}});
        state.reset();
        QSignalSpy tickerPushes(m_ctx->ws(), &WSService::tickersPushed);
        trading().pushNow();
        QTRY_VERIFY_WITH_TIMEOUT(tickerPushes.count() >= 1, 5000);
        // All three requests reach the backend and are answered after the state is gone.
        QTRY_VERIFY_WITH_TIMEOUT(server().requestCount("/velmar/v1/close_position") == 1 &&
                                     server().requestCount("/velmar/v1/favorites/remove") == 1,
                                 5000);
        QTest::qWait(800);
        // Only the load started before: no reload followed the close or the star.
        QCOMPARE(server().requestCount("/velmar/v1/tickers"), 1);
        QCOMPARE(server().requestCount("/velmar/v1/positions"), 1);
        server().clearFaults();
        VelmarApi api(m_ctx->api());
        await(api.addFavorite(m_mainId, "BTCUSDT"));
    }
};

QTEST_MAIN(DashboardStateTest)
#include "dashboard_state_test.moc"
