// Signing in, staying signed in across restarts, signing out, against the sandbox.

#include "providers/auth_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "providers/key_provider.h"
#include "services/cookie_store.h"
#include "services/json_util.h"
#include "states/login_page_state.h"
#include "support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QSignalSpy>
#include <QTest>

using namespace velmar;
using velmar::test::await;

// init() gives each test function a fresh environment and cleanup() drops it, so cookies, gateway
// switches and server faults do not carry from one test into the next.
class SessionTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env;

private Q_SLOTS:
    void init()
    {
        env = std::make_unique<test::TestEnv>();
        QVERIFY(env->ok());
    }
    void cleanup() { env.reset(); }

    void loginCookieSurvivesARestart()
    {
        {
            // The inner scope destroys the first context before the second is made, so the second
            // can learn of the login only from what was stored on disk.
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
            QCOMPARE(ctx->auth()->user()->username, env->alice().name);
        }
        // New client objects over the same directory: the check finds the user.
        auto again = env->makeContext();
        AuthProvider* auth = again->auth();
        // The new context starts its login check by itself, and the wait ends when the check
        // finishes, with an 8 s limit.
        QTRY_VERIFY_WITH_TIMEOUT(!auth->isLoading(), 8000);
        QVERIFY(auth->isLoggedIn());
        // The uid is compared with the gateway's own uid for alice, which shows the user came from
        // the server's answer.
        QCOMPARE(auth->user()->uid, env->sandbox().gateway().uidFor(env->alice().name));
    }

    void logoutClearsCookiesInMemoryAndOnDisk()
    {
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        // The cookie directory is read before logout so that the check afterwards looks at the
        // same place.
        const QString cookieDir = ctx->api()->cookieJar()->directory();
        // A cookie file present before logout makes the empty-directory check after it meaningful.
        QVERIFY(!QDir(cookieDir).entryList(QDir::Files).isEmpty());
        // logout yields no value on success and an error text on failure, as the tests below rely
        // on.
        QCOMPARE(await(ctx->auth()->logout()), std::nullopt);
        QVERIFY(!ctx->auth()->isLoggedIn());
        QVERIFY(!ctx->auth()->user().has_value());
        QVERIFY(QDir(cookieDir).entryList(QDir::Files).isEmpty());
        // Besides the files on disk, the jar in memory must hold no cookie for the me URL.
        QVERIFY(ctx->api()->cookieJar()->cookiesForUrl(ctx->api()->urlFor(QStringLiteral("/azelapi/me"))).isEmpty());
        // A fresh context over the same directory confirms that nothing survived to sign the user
        // back in.
        auto again = env->makeContext();
        QTRY_VERIFY_WITH_TIMEOUT(!again->auth()->isLoading(), 8000);
        QVERIFY(!again->auth()->isLoggedIn());
    }

    void logoutFailureKeepsTheUserSignedIn()
    {
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        // The logout is answered with a 502 and an HTML body. The error must still be a non-empty
        // text, and the user stays signed in because the server never confirmed the logout.
        env->sandbox().server().setFailure(QStringLiteral("/azelapi/logout"), 502, "<html>bad gateway</html>", "text/html");
        const auto err = await(ctx->auth()->logout());
        QVERIFY(err.has_value());
        QVERIFY(!err->isEmpty());
        QVERIFY(ctx->auth()->isLoggedIn());
    }

    void logoutWhileUnreachableSaysNetworkError()
    {
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        // With setDrop the server gives no answer to logout, so logout returns an error and the
        // session is kept.
        env->sandbox().server().setDrop(QStringLiteral("/azelapi/logout"));
        const auto err = await(ctx->auth()->logout());
        QVERIFY(err.has_value());
        QVERIFY(ctx->auth()->isLoggedIn());
    }

    void checkTimesOutAndEndsSignedOut()
    {
        {
            // Signing in first leaves a stored cookie, so the next context really sends its login
            // check.
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        // The me reply is held 9 s, longer than the default 6 s limit, so the limit ends the
        // check.
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/me"), 9000);
        auto ctx = env->makeContext();   // the default 6 s limit
        AuthProvider* auth = ctx->auth();
        // A new context is already loading when it is made, before any event loop has run.
        QVERIFY(auth->isLoading());
        QElapsedTimer t;
        t.start();
        QTRY_VERIFY_WITH_TIMEOUT(!auth->isLoading(), 9000);
        // At least 5.5 s must pass, a little under the 6 s limit, which shows the check ended by
        // timing out and not by an early answer.
        QVERIFY(t.elapsed() >= 5500);
        QVERIFY(!auth->isLoggedIn());
        // The late reply (a signed-in user) is dropped.
        QTest::qWait(3500);
        // The 9 s reply has come in by now, and it must not sign the user in.
        QVERIFY(!auth->isLoggedIn());
    }

    void loginWithoutUidFallsBackToMe()
    {
        // omitLoginUid makes the gateway's login reply carry no uid, so the client has to ask me
        // for it.
        env->sandbox().gateway().switches().omitLoginUid = true;
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->bob()));
        QCOMPARE(ctx->auth()->user()->uid, env->sandbox().gateway().uidFor(env->bob().name));
        // Two or more me requests are expected: the startup check and the lookup after login.
        QVERIFY(env->sandbox().server().requestCount(QStringLiteral("/azelapi/me")) >= 2);
    }

    void loginWithoutUidAndAFailingMeIsAFailure_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("me answers 500") << 500 << QByteArray("{}") << QStringLiteral("服务器错误 (500)");
        QTest::newRow("me answers without uid") << 200 << QByteArray(R"({"username":"bob"})") << QStringLiteral("登录失败");
    }
    void loginWithoutUidAndAFailingMeIsAFailure()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        env->sandbox().gateway().switches().omitLoginUid = true;
        auto ctx = env->makeContext();
        // The startup check is allowed to finish before the fault is set on me, so the fault hits
        // only the lookup made after login.
        QTRY_VERIFY_WITH_TIMEOUT(!ctx->auth()->isLoading(), 8000);
        env->sandbox().server().setFailure(QStringLiteral("/azelapi/me"), status, body, "application/json");
        AzelApi api(ctx->api());
        // Login needs a captcha token, and the test environment fixes the matching answer as
        // kCaptcha.
        const QString token = await(api.getCaptcha()).value(QLatin1String("token")).toString();
        // Signals are counted from here on, so a failed login must leave the count at zero.
        QSignalSpy changed(ctx->auth(), &AuthProvider::changed);
        const auto err = await(ctx->auth()->login(env->bob().name, env->bob().password, token,
                                                  QString::fromLatin1(test::TestEnv::kCaptcha)));
        // value_or gives an empty text if the login unexpectedly succeeds, so the comparison fails
        // and shows both values.
        QCOMPARE(err.value_or(QString()), expected);
        QVERIFY(!ctx->auth()->isLoggedIn());
        QVERIFY(!ctx->auth()->user().has_value());
        QCOMPARE(changed.count(), 0);
    }

    void logoutClearsCookiesTheServerDidNotExpire()
    {
        // logoutKeepsCookie makes the gateway's logout reply leave the cookie unexpired, so the
        // client must clear its stores by itself.
        env->sandbox().gateway().switches().logoutKeepsCookie = true;
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
            QCOMPARE(await(ctx->auth()->logout()), std::nullopt);
            QVERIFY(ctx->api()->cookieJar()->storedCookies().isEmpty());
            QVERIFY(QDir(ctx->api()->cookieJar()->directory()).entryList(QDir::Files).isEmpty());
        }
        auto again = env->makeContext();
        // The jar of the new context loads from disk, and it must find nothing there.
        QVERIFY(again->api()->cookieJar()->storedCookies().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!again->auth()->isLoading(), 8000);
        QVERIFY(!again->auth()->isLoggedIn());
    }

    // The gateway forgets the session: the first 401 signs the user out once,
    // with the message on the next login screen; later 401s change nothing.
    void forgottenSessionSignsOutOnce()
    {
        const QString keyId = env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("main"),
                                                                     QStringLiteral("AK-alice-0001"), QStringLiteral("s"));
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        await(ctx->keys()->autoLoadKeys());
        QVERIFY(!ctx->keys()->keys().isEmpty());
        QSignalSpy expired(ctx->auth(), &AuthProvider::sessionExpired);
        QSignalSpy signedOut(ctx->auth(), &AuthProvider::signedOut);

        // A 401 that refuses something else (a credential the gateway does not
        // know) while the session lives signs nobody out.
        AzelApi api(ctx->api());
        // The sign request gets a 401 whose body names an unknown key while the session still
        // lives, and the client must not take that as a lost session.
        env->sandbox().server().setFailure("/azelapi/velmar/sign", 401, R"({"error":"unknown key_id"})");
        QCOMPARE(await(api.sign(keyId, QJsonObject{})).folded.value(QLatin1String("statusCode")).toInt(), 401);
        // A short wait gives any sign-out that the 401 might trigger time to happen before the
        // checks.
        QTest::qWait(300);
        QVERIFY(ctx->auth()->isLoggedIn());
        QCOMPARE(signedOut.count(), 0);
        env->sandbox().server().clearFaults();

        // forgetSessions drops the server's sessions, so the next request gets a 401 that does
        // mean the session has ended.
        env->sandbox().gateway().forgetSessions();
        const QJsonObject a = await(api.sign(keyId, QJsonObject{})).folded;
        QCOMPARE(a.value(QLatin1String("statusCode")).toInt(), 401);
        QTRY_VERIFY(!ctx->auth()->isLoggedIn());
        QCOMPARE(expired.count(), 1);
        QCOMPARE(expired.first().first().toString(), QStringLiteral("登录已过期，请重新登录"));
        QCOMPARE(signedOut.count(), 1);
        // Ending the session also empties the key list and the cookie store.
        QVERIFY(ctx->keys()->keys().isEmpty());
        QVERIFY(ctx->api()->cookieJar()->storedCookies().isEmpty());

        // More requests of the dead session: no second sign-out.
        await(api.sign(keyId, QJsonObject{}));
        await(api.me());
        // The extra 401s from sign and me leave both counts at one.
        QCOMPARE(expired.count(), 1);
        QCOMPARE(signedOut.count(), 1);

        // The login screen shows the message once.
        LoginPageState first(ctx->api(), ctx->auth());
        // The first login screen state built after the expiry takes the message, and the second
        // finds it already used up.
        QCOMPARE(first.error(), QStringLiteral("登录已过期，请重新登录"));
        LoginPageState second(ctx->api(), ctx->auth());
        QVERIFY(second.error().isEmpty());

        // Signing in again starts a new session that works.
        QVERIFY(env->signIn(*ctx, env->alice()));
        QVERIFY(await(api.sign(keyId, QJsonObject{})).folded.contains(QLatin1String("signed")));
        QCOMPARE(expired.count(), 1);
    }

    // A slow sign-out answered after the next user has signed in touches
    // neither that user's session nor their cookie (the answer expires the
    // session cookie it was sent with).
    void lateSignOutAnswerLeavesTheNextUserAlone()
    {
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        auto& server = env->sandbox().server();
        // The logout reply is held 1.5 s so the next steps happen while the request is still out.
        server.setDelay(QStringLiteral("/azelapi/logout"), 1500);
        // The task is kept and awaited only after bob has signed in.
        QCoro::Task<std::optional<QString>> logout = ctx->auth()->logout();
        // Waits until the logout request has reached the server, so it was sent with alice's
        // cookie.
        QTRY_COMPARE(server.requestCount(QStringLiteral("/azelapi/logout")), 1);
        // Meanwhile the gateway forgets the session: the next request ends it.
        env->sandbox().gateway().forgetSessions();
        AzelApi api(ctx->api());
        // With the sessions forgotten, the key list gets a 401, which ends alice's session on the
        // client.
        QCOMPARE(await(api.listKeys()).statusCode, 401);
        QTRY_VERIFY(!ctx->auth()->isLoggedIn());
        QVERIFY(env->signIn(*ctx, env->bob()));
        // The late logout answer succeeds, but it must neither sign bob out nor remove his cookie.
        QCOMPARE(await(std::move(logout)), std::nullopt);
        QVERIFY(ctx->auth()->isLoggedIn());
        QCOMPARE(ctx->auth()->user()->username, env->bob().name);
        QVERIFY(!ctx->api()->cookieJar()->cookiesForUrl(ctx->api()->urlFor(QStringLiteral("/azelapi/me"))).isEmpty());
        // A me call still returns a uid, which shows bob's session also works on the server.
        QVERIFY(json::hasValue(await(api.me()), QLatin1StringView("uid")));
    }

    // A login check that timed out is answered after the next user has begun
    // signing in, and that answer expires the stored cookie it was sent with:
    // the new user's cookie of the same name stays.
    void lateCheckAnswerLeavesTheNextUserAlone()
    {
        auto& gateway = env->sandbox().gateway();
        auto& server = env->sandbox().server();
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        gateway.forgetSessions();
        gateway.switches().meExpiresUnknownCookie = true;
        // The sign-in then asks "me" after its login reply, which keeps it
        // open while the check's answer comes in.
        gateway.switches().omitLoginUid = true;
        // me is answered 1.5 s late, long after the 300 ms check limit set below, so the check
        // times out and its answer arrives later.
        server.setLag(QStringLiteral("/azelapi/me"), 1500);
        server.resetObservations();
        AppConfig cfg = env->config();
        cfg.loginCheckTimeoutMs = 300;
        AppContext ctx(cfg);
        // An empty text from init() is read as success.
        QVERIFY(ctx.api()->init().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!ctx.auth()->isLoading(), 5000);
        QVERIFY(!ctx.auth()->isLoggedIn());
        // So far only the startup check has reached me.
        QCOMPARE(server.requestCount(QStringLiteral("/azelapi/me")), 1);

        // Because omitLoginUid is set, bob's sign-in asks me after its login reply, and the late
        // answer to the check comes in while it waits.
        QVERIFY(env->signIn(ctx, env->bob()));
        server.clearFaults();
        const QString bob = gateway.uidFor(env->bob().name);
        QCOMPARE(ctx.auth()->user()->uid, bob);
        AzelApi api(ctx.api());
        QCOMPARE(json::text(await(api.me()).value(QLatin1String("uid"))), bob);
        QVERIFY(ctx.auth()->isLoggedIn());
        const QUrl me = ctx.api()->urlFor(QStringLiteral("/azelapi/me"));
        // Exactly one cookie for the me URL is left: bob's, not removed by the expiry and not
        // duplicated.
        QCOMPARE(ctx.api()->cookieJar()->cookiesForUrl(me).size(), 1);
        // A second jar loaded from the same directory shows the disk holds that same single cookie
        // value.
        PersistentCookieJar restarted(ctx.api()->cookieJar()->directory());
        QVERIFY(restarted.load());
        QCOMPARE(restarted.cookiesForUrl(me).size(), 1);
        QCOMPARE(restarted.cookiesForUrl(me).first().value(), ctx.api()->cookieJar()->cookiesForUrl(me).first().value());
    }

    // A 401 answered to a request of an earlier session does not end the new one.
    void staleUnauthorizedIsIgnored()
    {
        auto ctx = env->makeContext();
        QTRY_VERIFY_WITH_TIMEOUT(!ctx->auth()->isLoading(), 8000);
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/velmar/keys"), 1500);
        AzelApi api(ctx->api());
        // The key list is requested while signed out and its reply is held 1.5 s, so its 401
        // arrives during the new session.
        auto pending = api.listKeys();  // sent signed out: answered 401 after the sign-in below
        QVERIFY(env->signIn(*ctx, env->alice()));
        const ApiClient::RawReply r = await(std::move(pending));
        QCOMPARE(r.statusCode, 401);
        QVERIFY(ctx->auth()->isLoggedIn());
    }

    void storeMovesOutOfTheDocumentsFolderOnce()
    {
        QString privateDir;
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
            privateDir = ctx->api()->cookieJar()->directory();
        }
        // The store must already live outside the data directory's .cookies folder.
        QVERIFY(!privateDir.startsWith(env->dataDir() + QStringLiteral("/.cookies")));
        // Put the store where older versions kept it.
        const QString legacy = env->dataDir() + QStringLiteral("/.cookies/");
        QVERIFY(QDir().mkpath(legacy));
        const QStringList files = QDir(privateDir).entryList(QDir::Files);
        QVERIFY(!files.isEmpty());
        // Each store file is moved into the old folder, which leaves the private directory empty.
        for (const QString& f : files)
            QVERIFY(QFile::rename(QDir(privateDir).filePath(f), legacy + f));

        // A new context must find the login in the old folder, move the files back under the same
        // names, and remove the old folder.
        auto again = env->makeContext();
        QTRY_VERIFY_WITH_TIMEOUT(!again->auth()->isLoading(), 8000);
        QVERIFY(again->auth()->isLoggedIn());
        QVERIFY(!QDir(legacy).exists());
        QCOMPARE(QDir(privateDir).entryList(QDir::Files), files);
    }

    void loginFailuresMapToTheirTexts_data()
    {
        QTest::addColumn<bool>("wrongCaptcha");
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<QString>("expected");
        QTest::newRow("captcha") << true << false << QStringLiteral("验证码错误");
        QTest::newRow("credentials") << false << true << QStringLiteral("用户名或密码错误");
    }
    void loginFailuresMapToTheirTexts()
    {
        QFETCH(bool, wrongCaptcha);
        QFETCH(bool, wrongPassword);
        QFETCH(QString, expected);
        auto ctx = env->makeContext();
        QTRY_VERIFY_WITH_TIMEOUT(!ctx->auth()->isLoading(), 8000);
        AzelApi api(ctx->api());
        const QString token = await(api.getCaptcha()).value(QLatin1String("token")).toString();
        // Each row spoils exactly one input, so each error text can be traced to a single cause.
        const auto err = await(ctx->auth()->login(env->alice().name,
                                                  wrongPassword ? QStringLiteral("nope") : env->alice().password, token,
                                                  wrongCaptcha ? QStringLiteral("ZZZZ") : QString::fromLatin1(test::TestEnv::kCaptcha)));
        QCOMPARE(err.value_or(QString()), expected);
        QVERIFY(!ctx->auth()->isLoggedIn());
    }

    void secretsNeverReachTheLog()
    {
        test::MessageRecorder rec;
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        await(ctx->auth()->logout());
        QVERIFY(!rec.contains(env->alice().password));
        QVERIFY(!rec.contains(QString::fromLatin1(test::TestEnv::kCaptcha)));
        // The cookie's name is checked as well: no printed message may even name the session
        // cookie.
        QVERIFY(!rec.contains(QString::fromLatin1(sandbox::Gateway::kCookieName)));
    }
};

// The session tests show no widgets, so QTEST_GUILESS_MAIN starts the test without a GUI
// application.
QTEST_GUILESS_MAIN(SessionTest)
#include "session_test.moc"
