// Signing in, staying signed in across restarts, signing out, against the sandbox.

#include "providers/auth_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/cookie_store.h"
#include "support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QTest>

using namespace velmar;
using velmar::test::await;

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
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
            QCOMPARE(ctx->auth()->user()->username, env->alice().name);
        }
        // New client objects over the same directory: the check finds the user.
        auto again = env->makeContext();
        AuthProvider* auth = again->auth();
        QTRY_VERIFY_WITH_TIMEOUT(!auth->isLoading(), 8000);
        QVERIFY(auth->isLoggedIn());
        QCOMPARE(auth->user()->uid, env->sandbox().gateway().uidFor(env->alice().name));
    }

    void logoutClearsCookiesInMemoryAndOnDisk()
    {
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
        const QString cookieDir = env->dataDir() + QStringLiteral("/.cookies");
        QVERIFY(!QDir(cookieDir).entryList(QDir::Files).isEmpty());
        QCOMPARE(await(ctx->auth()->logout()), std::nullopt);
        QVERIFY(!ctx->auth()->isLoggedIn());
        QVERIFY(!ctx->auth()->user().has_value());
        QVERIFY(QDir(cookieDir).entryList(QDir::Files).isEmpty());
        QVERIFY(ctx->api()->cookieJar()->cookiesForUrl(ctx->api()->urlFor(QStringLiteral("/azelapi/me"))).isEmpty());
        auto again = env->makeContext();
        QTRY_VERIFY_WITH_TIMEOUT(!again->auth()->isLoading(), 8000);
        QVERIFY(!again->auth()->isLoggedIn());
    }

    void logoutFailureKeepsTheUserSignedIn()
    {
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->alice()));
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
        env->sandbox().server().setDrop(QStringLiteral("/azelapi/logout"));
        const auto err = await(ctx->auth()->logout());
        QVERIFY(err.has_value());
        QVERIFY(ctx->auth()->isLoggedIn());
    }

    void checkTimesOutAndEndsSignedOut()
    {
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/me"), 9000);
        auto ctx = env->makeContext();   // the default 6 s limit
        AuthProvider* auth = ctx->auth();
        QVERIFY(auth->isLoading());
        QElapsedTimer t;
        t.start();
        QTRY_VERIFY_WITH_TIMEOUT(!auth->isLoading(), 9000);
        QVERIFY(t.elapsed() >= 5500);
        QVERIFY(!auth->isLoggedIn());
        // The late reply (a signed-in user) is dropped.
        QTest::qWait(3500);
        QVERIFY(!auth->isLoggedIn());
    }

    void loginWithoutUidFallsBackToMe()
    {
        env->sandbox().gateway().switches().omitLoginUid = true;
        auto ctx = env->makeContext();
        QVERIFY(env->signIn(*ctx, env->bob()));
        QCOMPARE(ctx->auth()->user()->uid, env->sandbox().gateway().uidFor(env->bob().name));
        QVERIFY(env->sandbox().server().requestCount(QStringLiteral("/azelapi/me")) >= 2);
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
        QVERIFY(!rec.contains(QString::fromLatin1(sandbox::Gateway::kCookieName)));
    }
};

QTEST_GUILESS_MAIN(SessionTest)
#include "session_test.moc"
