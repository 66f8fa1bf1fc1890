// The credential store against the sandbox gateway over a real socket.

#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace velmar;
using velmar::test::await;

namespace {

// Keeps the list order, so comparisons check the order of credentials as well as which ones are
// present.
QStringList ids(const QList<ApiKey>& keys)
{
    QStringList out;
    for (const ApiKey& k : keys)
        out << k.id;
    return out;
}

// Used as the API key of the first credential; the tests compare it back unchanged after a load.
const QString kLongKey = QStringLiteral("AKAKAKAK0123456789ZZZZZZZZ");

} // namespace

// Each test builds its own TestEnv with the sandbox gateway behind a real HTTP server, signs a
// user in and then drives the KeyProvider. Nothing carries over between tests or data rows.
class KeyProviderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The gateway can answer the list either as a bare array or wrapped in a "data" object, and
    // the provider must read both.
    void loadsBothReplyShapes_data()
    {
        QTest::addColumn<bool>("wrapped");
        QTest::newRow("bare list") << false;
        QTest::newRow("{\"data\": [...]}") << true;
    }
    void loadsBothReplyShapes()
    {
        QFETCH(bool, wrapped);
        test::TestEnv env;
        QVERIFY(env.ok());
        // Set before any request, so even the first list is served in the chosen shape.
        env.sandbox().gateway().switches().keysWrapped = wrapped;
        auto& gw = env.sandbox().gateway();
        const QString a = gw.addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey, QStringLiteral("s1"));
        const QString b = gw.addCredential(QStringLiteral("alice"), QStringLiteral("PM"), QStringLiteral("short"),
                                           QStringLiteral("s2"), QStringLiteral("portfolio"));
        // Bob's credential is stored at the gateway but must not appear in Alice's list.
        gw.addCredential(QStringLiteral("bob"), QStringLiteral("Bob's"), QStringLiteral("bobkey"), QStringLiteral("s3"));

        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        KeyProvider* keys = ctx->keys();
        QSignalSpy spy(keys, &KeyProvider::changed);
        // One load emits changed once. The list holds a then b in the order they were added, and
        // the first one becomes the selection.
        await(keys->autoLoadKeys());

        QCOMPARE(spy.count(), 1);
        QCOMPARE(ids(keys->keys()), (QStringList{a, b}));
        QCOMPARE(keys->keys().first().name, QStringLiteral("Main"));
        QCOMPARE(keys->keys().first().apiKey, kLongKey);
        // Main was added without the fifth argument, yet its exchange comes back non-empty.
        QVERIFY(!keys->keys().first().exchange.isEmpty());
        QVERIFY(keys->bnKey());
        QCOMPARE(keys->bnKey()->id, a);
    }

    // A failed list load keeps the previous list and selection and emits no changed.
    void failedLoadChangesNothing()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        const QString a = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey,
                                                                QStringLiteral("s1"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        KeyProvider* keys = ctx->keys();
        await(keys->autoLoadKeys());
        QCOMPARE(ids(keys->keys()), QStringList{a});

        // The gateway fails the list (a 401 would end the session instead).
        env.sandbox().server().setFailure(QStringLiteral("/azelapi/velmar/keys"), 500, "{}", "application/json");
        // Made after the first load, so it counts only what the failed load emits, which must be
        // nothing.
        QSignalSpy spy(keys, &KeyProvider::changed);
        await(keys->autoLoadKeys());
        QCOMPARE(spy.count(), 0);
        QCOMPARE(ids(keys->keys()), QStringList{a});
        // The selection also survives the failure, not only the list.
        QCOMPARE(keys->bnKey()->id, a);
    }

    // A deleted credential does not stay selected: the first remaining one (or
    // none) takes its place, and listeners are told.
    void deletedSelectionMovesToTheFirstRemaining_data()
    {
        QTest::addColumn<bool>("othersRemain");
        QTest::newRow("another credential remains") << true;
        QTest::newRow("the last one deleted") << false;
    }
    // Deletions go through AzelApi straight to the gateway. The provider only learns of them on
    // its next load, which must then move or clear the selection.
    void deletedSelectionMovesToTheFirstRemaining()
    {
        QFETCH(bool, othersRemain);
        test::TestEnv env;
        QVERIFY(env.ok());
        auto& gw = env.sandbox().gateway();
        const QString a = gw.addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey, QStringLiteral("s1"));
        const QString b = gw.addCredential(QStringLiteral("alice"), QStringLiteral("B"), QStringLiteral("AKB"), QStringLiteral("s2"));
        const QString c = gw.addCredential(QStringLiteral("alice"), QStringLiteral("C"), QStringLiteral("AKC"), QStringLiteral("s3"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        KeyProvider* keys = ctx->keys();
        await(keys->autoLoadKeys());
        // b is chosen by hand, so the test can show the selection is neither reset to the first
        // credential nor lost on an unrelated deletion.
        keys->setBnKey(*keys->findKey(b));

        // Shares the context's client and its session, but bypasses the provider.
        AzelApi api(ctx->api());
        // An unrelated deletion keeps the selection.
        QVERIFY(!await(api.deleteKey(c)).contains(QLatin1String("error")));
        await(keys->autoLoadKeys());
        QCOMPARE(keys->bnKey()->id, b);

        QVERIFY(!await(api.deleteKey(b)).contains(QLatin1String("error")));
        // In the last-one case a is deleted too, so the gateway holds nothing for Alice.
        if (!othersRemain)
            QVERIFY(!await(api.deleteKey(a)).contains(QLatin1String("error")));
        // Made after all deletions, so exactly one emission comes from the load that moves or
        // clears the selection.
        QSignalSpy spy(keys, &KeyProvider::changed);
        await(keys->autoLoadKeys());
        QCOMPARE(spy.count(), 1);
        if (othersRemain) {
            QCOMPARE(ids(keys->keys()), QStringList{a});
            QVERIFY(keys->bnKey());
            QCOMPARE(keys->bnKey()->id, a);
        } else {
            QVERIFY(keys->keys().isEmpty());
            QVERIFY(!keys->bnKey());
        }
    }

    // Signing out forgets the list and the selection, whichever provider was made first.
    void signOutForgetsThePreviousUser_data()
    {
        QTest::addColumn<bool>("keysFirst");
        QTest::newRow("auth first") << false;
        QTest::newRow("keys first") << true;
    }
    // keysFirst decides whether the key provider is made before the auth provider, since the first
    // ctx->keys() call creates it. The sign-out must clear the store in both orders.
    void signOutForgetsThePreviousUser()
    {
        QFETCH(bool, keysFirst);
        test::TestEnv env;
        QVERIFY(env.ok());
        auto& gw = env.sandbox().gateway();
        const QString a = gw.addCredential(QStringLiteral("alice"), QStringLiteral("Alice's"), kLongKey, QStringLiteral("s1"));
        const QString b = gw.addCredential(QStringLiteral("bob"), QStringLiteral("Bob's"), QStringLiteral("bobkey"),
                                           QStringLiteral("s2"));
        auto ctx = env.makeContext();
        KeyProvider* keys = keysFirst ? ctx->keys() : nullptr;
        AuthProvider* auth = ctx->auth();
        if (!keys)
            keys = ctx->keys();

        QVERIFY(env.signIn(*ctx, env.alice()));
        await(keys->autoLoadKeys());
        QCOMPARE(keys->bnKey()->id, a);

        QSignalSpy spy(keys, &KeyProvider::changed);
        // A successful logout returns no error text.
        QCOMPARE(await(auth->logout()), std::nullopt);
        // The number of emissions is not fixed; only that listeners were told at least once.
        QVERIFY(spy.count() >= 1);
        QVERIFY(keys->keys().isEmpty());
        QVERIFY(!keys->bnKey());

        // Bob signs in on the same context, and the next load shows only his credential, selected.
        QVERIFY(env.signIn(*ctx, env.bob()));
        await(keys->autoLoadKeys());
        QCOMPARE(ids(keys->keys()), QStringList{b});
        QCOMPARE(keys->bnKey()->id, b);
    }

    // A failed sign-out keeps the user, and so the credentials.
    void failedSignOutKeepsCredentials()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        const QString a = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey,
                                                                QStringLiteral("s1"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        KeyProvider* keys = ctx->keys();
        await(keys->autoLoadKeys());
        // The switch makes the gateway fail the logout; has_value() means an error text came back.
        env.sandbox().gateway().switches().failLogout = true;
        QVERIFY(await(ctx->auth()->logout()).has_value());
        QCOMPARE(ids(keys->keys()), QStringList{a});
        QCOMPARE(keys->bnKey()->id, a);
    }

    // A load that was under way when the store was cleared must not bring the old list back.
    void loadStartedBeforeClearIsDropped()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey, QStringLiteral("s1"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        KeyProvider* keys = ctx->keys();
        // The load is started and the store is cleared before it is awaited. Whatever it fetched
        // arrives after the clear and must be discarded.
        QCoro::Task<> pending = keys->autoLoadKeys();
        keys->clear();
        // Made after clear(), so any emission from clear itself is excluded; the late load must
        // emit none.
        QSignalSpy spy(keys, &KeyProvider::changed);
        await(std::move(pending));
        QCOMPARE(spy.count(), 0);
        QVERIFY(keys->keys().isEmpty());
        QVERIFY(!keys->bnKey());
    }

    // Lists come back in any order: only the newest load's list is applied, so
    // an older one cannot bring back (and select) a credential deleted since.
    void olderListArrivingLastIsDropped()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        const QString a = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey,
                                                                QStringLiteral("s1"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        KeyProvider* keys = ctx->keys();
        auto& server = env.sandbox().server();
        // The first load gets a list that still holds a credential gone by the second.
        server.setFailure(QStringLiteral("/azelapi/velmar/keys"), 200,
                          R"([{"id":"GONE1","name":"Gone","apiKey":"AKGONE0000000001"}])", "application/json");
        server.setDelay(QStringLiteral("/azelapi/velmar/keys"), 400);
        QCoro::Task<> older = keys->autoLoadKeys();
        // Waits until the stale request has reached the server before lifting the faults, so only
        // the first load gets the stale list.
        QTRY_COMPARE(server.requestCount(QStringLiteral("/azelapi/velmar/keys")), 1);
        server.clearFaults();
        // The second load gets the real list and applies it while the older reply is still
        // delayed.
        await(keys->autoLoadKeys());
        QCOMPARE(ids(keys->keys()), QStringList{a});
        // The older load finishes last, and its stale list must change neither the list nor the
        // selection.
        await(std::move(older));
        QCOMPARE(ids(keys->keys()), QStringList{a});
        QCOMPARE(keys->bnKey()->id, a);
    }

    // A prefetched list is held until the next load takes it (no second
    // request), whether it has arrived already or is still on its way; a
    // dropped one is never applied and the next load asks again.
    void prefetchFeedsTheNextLoad_data()
    {
        // The delay decides whether the prefetched list is already in or still in flight when the
        // load takes it; drop discards it first.
        QTest::addColumn<int>("keysDelayMs");
        QTest::addColumn<bool>("drop");
        QTest::newRow("arrived, then taken") << 0 << false;
        QTest::newRow("still on its way when taken") << 400 << false;
        QTest::newRow("dropped before the load") << 0 << true;
        QTest::newRow("dropped while on its way") << 400 << true;
    }
    void prefetchFeedsTheNextLoad()
    {
        QFETCH(int, keysDelayMs);
        QFETCH(bool, drop);
        test::TestEnv env;
        QVERIFY(env.ok());
        env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey, QStringLiteral("s1"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        sandbox::HttpServer& server = env.sandbox().server();
        // Zeroes the request counts so the sign-in's own traffic is not counted below.
        server.resetObservations();
        server.setDelay(QStringLiteral("/azelapi/velmar/keys"), keysDelayMs);
        KeyProvider* keys = ctx->keys();
        QSignalSpy changed(keys, &KeyProvider::changed);
        QSignalSpy settled(keys, &KeyProvider::prefetchSettled);
        // Sends one list request and holds the answer instead of applying it.
        keys->prefetch();
        QTRY_COMPARE(server.requestCount(QStringLiteral("/azelapi/velmar/keys")), 1);
        // With no delay the answer is awaited first. With 400 ms the load below starts while the
        // request is still out and must wait for it.
        if (keysDelayMs == 0)
            QTRY_COMPARE(settled.count(), 1);  // in before anybody asks
        QCOMPARE(changed.count(), 0);  // held, not applied
        QVERIFY(keys->keys().isEmpty());
        if (drop)
            keys->dropPrefetch();
        await(keys->autoLoadKeys());
        QCOMPARE(keys->keys().size(), 1);
        QCOMPARE(changed.count(), 1);
        // A taken prefetch means no second request; after a drop the load asks again, for 2 in
        // total.
        QCOMPARE(server.requestCount(QStringLiteral("/azelapi/velmar/keys")), drop ? 2 : 1);
        // Once the load has run, no prefetch is left waiting, whether it was taken or dropped.
        QVERIFY(!keys->prefetchPending());
    }

    // The prefetched list comes in and a sign-out drops it before the load
    // waiting for it has run: the load is woken once, goes on without it and
    // applies nothing of the previous user.
    void prefetchDroppedInTheTurnItArrives()
    {
        // With the 300 ms delay the load below is already waiting on the prefetch when its answer
        // arrives.
        test::TestEnv env;
        QVERIFY(env.ok());
        env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey, QStringLiteral("s1"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        sandbox::HttpServer& server = env.sandbox().server();
        server.resetObservations();
        server.setDelay(QStringLiteral("/azelapi/velmar/keys"), 300);
        KeyProvider* keys = ctx->keys();
        // The handler clears the store on the first settle only, in the same event-loop turn,
        // before the waiting load can run.
        int settled = 0;
        QObject watch;
        connect(keys, &KeyProvider::prefetchSettled, &watch, [&] {
            if (++settled == 1)
                keys->clear();  // a sign-out handled in the same turn
        });
        keys->prefetch();
        // Started right after the prefetch, so it waits on the prefetched answer instead of asking
        // at once.
        QCoro::Task<> load = keys->autoLoadKeys();
        // Two requests show the load was woken, found the prefetch gone, and fetched for itself.
        // The timeout allows for two 300 ms delays.
        QTRY_VERIFY_WITH_TIMEOUT(server.requestCount(QStringLiteral("/azelapi/velmar/keys")) == 2, 5000);
        await(std::move(load));
        // The pause leaves time for a stray second wake-up to apply the old list, which the checks
        // below would catch.
        QTest::qWait(100);  // a second wake-up would come now
        QVERIFY(keys->keys().isEmpty());
        QVERIFY(!keys->bnKey());
    }

    // A held first load still on its way when another credential asks: whoever
    // waited for the first one is told it is nobody's.
    void heldLoadOfASwitchedCredentialReleasesItsWaiter()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        const QString first = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey,
                                                                    QStringLiteral("s1"));
        const QString second = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Spare"),
                                                                     QStringLiteral("AKSPARE0000000001"), QStringLiteral("s2"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        sandbox::HttpServer& server = env.sandbox().server();
        // The delay keeps the held positions load in flight while the other credential asks.
        server.setDelay(QStringLiteral("/velmar/v1/positions"), 400);
        KeyProvider* keys = ctx->keys();
        // The prefetch also sends the first trading loads for the credential it selects, which
        // here is the first one added.
        keys->prefetch();
        QTRY_VERIFY(server.requestCount(QStringLiteral("/velmar/v1/positions")) >= 1);
        // Names the credential the held loads belong to.
        QCOMPARE(keys->firstLoadsKeyId(), first);
        bool done = false;
        std::optional<QJsonObject> earlier;
        // Waits on the held positions load for the first credential, and suspends while its answer
        // is delayed.
        auto take = [&]() -> QCoro::Task<> {
            earlier = co_await keys->takeFirstLoad(KeyProvider::FirstLoad::Positions, first);
            done = true;
        };
        QCoro::Task<> waiting = take();
        // Not finished yet, because the positions answer is still in flight.
        QVERIFY(!done);
        // Asking for the second credential gets nothing at once, and it also releases the earlier
        // waiter with nothing instead of leaving it hanging.
        QVERIFY(!await(keys->takeFirstLoad(KeyProvider::FirstLoad::Positions, second)));
        QTRY_VERIFY(done);
        QVERIFY(!earlier);
        await(std::move(waiting));
    }

    // With the prefetched list the first trading loads of the credential it
    // selects go out at once and are held: taken once, only for that
    // credential, waited for while still out; a drop (failed check) or a
    // sign-out throws them away, also while they are still on their way.
    void firstLoadsAreHeldForTheSelectedCredential_data()
    {
        // Together with delays, the rows cover taking the held loads when in or still out, asking
        // for another credential, and throwing them away by a drop or a sign-out before the take.
        QTest::addColumn<int>("positionsDelayMs");
        QTest::addColumn<QString>("before");  // what happens before the take
        QTest::addColumn<bool>("forSelected");
        QTest::addColumn<bool>("expectHeld");
        QTest::addColumn<bool>("together");  // both waited for at once, both answers in one turn
        QTest::newRow("in, taken") << 0 << "" << true << true << false;
        QTest::newRow("still out, waited for") << 400 << "" << true << true << false;
        // With both endpoints delayed alike, both waiters sleep and both answers land in the same
        // turn. Each waiter must still be woken exactly once with its own answer.
        QTest::newRow("both out, waited for together") << 400 << "" << true << true << true;
        QTest::newRow("asked for another credential") << 0 << "" << false << false << false;
        QTest::newRow("dropped") << 0 << "drop" << true << false << false;
        QTest::newRow("dropped while out") << 400 << "drop" << true << false << false;
        QTest::newRow("signed out while out") << 400 << "clear" << true << false << false;
    }
    void firstLoadsAreHeldForTheSelectedCredential()
    {
        QFETCH(int, positionsDelayMs);
        QFETCH(QString, before);
        QFETCH(bool, forSelected);
        QFETCH(bool, expectHeld);
        QFETCH(bool, together);
        test::TestEnv env;
        QVERIFY(env.ok());
        const QString first = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey,
                                                                    QStringLiteral("s1"));
        const QString second = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Spare"),
                                                                     QStringLiteral("AKSPARE0000000001"), QStringLiteral("s2"));
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        sandbox::HttpServer& server = env.sandbox().server();
        server.resetObservations();
        server.setDelay(QStringLiteral("/velmar/v1/positions"), positionsDelayMs);
        // In the together row the tickers answer is delayed as much as the positions one.
        if (together)
            server.setDelay(QStringLiteral("/velmar/v1/tickers"), positionsDelayMs);
        KeyProvider* keys = ctx->keys();
        QSignalSpy changed(keys, &KeyProvider::changed);
        keys->prefetch();
        // The prefetch sends exactly one tickers and one positions request, for the selected
        // credential.
        QTRY_COMPARE(server.requestCount(QStringLiteral("/velmar/v1/tickers")), 1);
        QTRY_COMPARE(server.requestCount(QStringLiteral("/velmar/v1/positions")), 1);
        QCOMPARE(keys->firstLoadsKeyId(), first);
        if (together) {
            std::optional<QJsonObject> tickers, positions;
            // Each coroutine writes its result through the pointer, so both can be suspended at
            // once.
            auto take = [keys, &first](KeyProvider::FirstLoad load, std::optional<QJsonObject>* into) -> QCoro::Task<> {
                *into = co_await keys->takeFirstLoad(load, first);
            };
            QCoro::Task<> a = take(KeyProvider::FirstLoad::Tickers, &tickers);
            QCoro::Task<> b = take(KeyProvider::FirstLoad::Positions, &positions);
            await(std::move(a));
            await(std::move(b));
            // The pause leaves time for a duplicate wake-up, which would overwrite a result or
            // fail on a finished task.
            QTest::qWait(100);  // any second wake-up would come now
            QVERIFY(tickers && positions);
            QCOMPARE(tickers->value("code").toInt(), 200);
            QCOMPARE(positions->value("code").toInt(), 200);
            return;
        }
        // Holding the first loads applies nothing to the list yet.
        QCOMPARE(changed.count(), 0);  // nothing applied yet
        if (before == u"drop")
            keys->dropPrefetch();
        else if (before == u"clear")
            keys->clear();
        // Asking with the credential that is not selected must get nothing back.
        const QString asked = forSelected ? first : second;
        const std::optional<QJsonObject> tickers = await(keys->takeFirstLoad(KeyProvider::FirstLoad::Tickers, asked));
        const std::optional<QJsonObject> positions = await(keys->takeFirstLoad(KeyProvider::FirstLoad::Positions, asked));
        QCOMPARE(tickers.has_value(), expectHeld);
        QCOMPARE(positions.has_value(), expectHeld);
        if (expectHeld) {
            QCOMPARE(tickers->value("code").toInt(), 200);
            QVERIFY(tickers->value("data").isArray() && !tickers->value("data").toArray().isEmpty());
            QCOMPARE(positions->value("code").toInt(), 200);
            QVERIFY(positions->value("data").isArray());
        }
        // Taken or thrown away: never handed out again, also after a late answer.
        QTest::qWait(positionsDelayMs + 100);
        QVERIFY(!await(keys->takeFirstLoad(KeyProvider::FirstLoad::Tickers, first)));
        QVERIFY(!await(keys->takeFirstLoad(KeyProvider::FirstLoad::Positions, first)));
        // Once taken or thrown away, no credential is named as owning held loads.
        QVERIFY(keys->firstLoadsKeyId().isEmpty());
        // Still one tickers request, so the takes above never sent a fresh one.
        QCOMPARE(server.requestCount(QStringLiteral("/velmar/v1/tickers")), 1);
    }
};

// Creates the application object the tests need for the event loop and sockets, then runs every
// test slot.
QTEST_MAIN(KeyProviderTest)
#include "key_provider_test.moc"
