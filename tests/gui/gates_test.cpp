// From start-up through the login gate to the home screen and back.

#include "app/velmar_app.h"
#include "pages/dashboard_page.h"
#include "pages/home_page.h"
#include "pages/login_page.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "states/dashboard_page_state.h"
#include "states/login_page_state.h"
#include "support/test_env.h"
#include "theme/app_theme.h"
#include "widgets/charts/chart_canvas.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <optional>

using namespace velmar;

class GatesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env;

    static bool showsText(QWidget* w, const QString& text)
    {
        const auto labels = w->findChildren<QLabel*>();
        for (QLabel* l : labels)
            if (l->isVisible() && l->text() == text)
                return true;
        return false;
    }

private Q_SLOTS:
    void initTestCase() { theme::applyDark(*qApp); }
    void init()
    {
        env = std::make_unique<test::TestEnv>();
        QVERIFY(env->ok());
    }
    void cleanup() { env.reset(); }

    void waitingThenLoginThenHomeThenLogout()
    {
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/me"), 600);
        AppContext ctx(env->config());
        int updateChecks = 0;
        VelmarApp app(ctx, [&](QWidget*) { ++updateChecks; });
        app.show();
        QTRY_VERIFY(app.bootstrapGate()->authGate() != nullptr);
        AuthGate* gate = app.bootstrapGate()->authGate();
        QVERIFY(showsText(gate, QStringLiteral("正在检查登录状态...")));
        QCOMPARE(updateChecks, 0);   // not while the check runs

        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<LoginPage*>(gate->current()) != nullptr, 8000);
        QTRY_COMPARE(updateChecks, 1);   // also on top of the login screen
        auto* login = qobject_cast<LoginPage*>(gate->current());
        QTRY_VERIFY(login->captchaRow()->isVisible());

        login->usernameInput()->setText(QStringLiteral("  ") + env->alice().name + QStringLiteral(" "));
        login->passwordInput()->setText(env->alice().password);
        login->captchaInput()->setText(QString::fromLatin1(test::TestEnv::kCaptcha));
        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(gate->homePage() != nullptr, 8000);
        QTRY_COMPARE(gate->credentialLoads(), 1);

        // Tabs are created once and survive switching.
        HomePage* home = gate->homePage();
        QWidget* first = home->page(0);
        QWidget* last = home->page(3);
        QTest::mouseClick(home->tabBar(), Qt::LeftButton, {}, home->tabBar()->entryRect(3).center());
        QCOMPARE(home->currentIndex(), 3);
        QTest::mouseClick(home->tabBar(), Qt::LeftButton, {}, home->tabBar()->entryRect(0).center());
        QCOMPARE(home->currentIndex(), 0);
        QCOMPARE(home->page(0), first);
        QCOMPARE(home->page(3), last);

        // Sign out and in again: fresh tabs, a second credential load, no second update check.
        QTRY_VERIFY(charts::preparedTextCount() > 0);  // the home screen's texts
        QPointer<HomePage> oldHome(home);
        QCOMPARE(test::await(ctx.auth()->logout()), std::nullopt);
        QTRY_VERIFY(qobject_cast<LoginPage*>(gate->current()) != nullptr);
        QTRY_VERIFY(oldHome.isNull());
        QCOMPARE(charts::preparedTextCount(), 0);  // none of them stays behind
        QVERIFY(env->signIn(ctx, env->bob()));
        QTRY_VERIFY(gate->homePage() != nullptr);
        QTRY_COMPARE(gate->credentialLoads(), 2);
        QVERIFY(gate->homePage() != oldHome.data());
        QTest::qWait(100);
        QCOMPARE(updateChecks, 1);
    }

    void storedCookieLandsOnHome()
    {
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        AppContext ctx(env->config());
        int updateChecks = 0;
        VelmarApp app(ctx, [&](QWidget*) { ++updateChecks; });
        app.show();
        QTRY_VERIFY(app.bootstrapGate()->authGate() != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(app.bootstrapGate()->authGate()->homePage() != nullptr, 8000);
        QTRY_COMPARE(updateChecks, 1);
        QTRY_COMPARE(app.bootstrapGate()->authGate()->credentialLoads(), 1);
    }

    // With a stored cookie the credential list is asked for while the login
    // check runs; it is applied once, after the home screen (that it is not
    // asked for a second time is the credential store's test).
    void storedCookieLoadsCredentialsDuringTheCheck()
    {
        env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("Main"),
                                               QStringLiteral("AKGATE0001"), QStringLiteral("s1"));
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        env->sandbox().server().resetObservations();
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/me"), 800);
        AppContext ctx(env->config());
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_COMPARE(env->sandbox().server().requestCount(QStringLiteral("/azelapi/velmar/keys")), 1);
        QVERIFY(ctx.auth()->isLoading());          // still checking
        QVERIFY(ctx.keys()->keys().isEmpty());     // not applied before the sign-in is confirmed
        AuthGate* gate = app.bootstrapGate()->authGate();
        QTRY_VERIFY_WITH_TIMEOUT(gate->homePage() != nullptr, 8000);
        QTRY_COMPARE(ctx.keys()->keys().size(), 1);
        QCOMPARE(gate->credentialLoads(), 1);
    }

    // A check that ends signed out (here: it times out) drops the list asked
    // for with the stored cookie; the next user to sign in sees only their own.
    void listOfAFailedCheckIsNobodys()
    {
        env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("Alice's"),
                                               QStringLiteral("AKALICE001"), QStringLiteral("s2"));
        env->sandbox().gateway().addCredential(env->bob().name, QStringLiteral("Bob's"),
                                               QStringLiteral("AKBOB00001"), QStringLiteral("s3"));
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/me"), 3000);
        AppConfig cfg = env->config();
        cfg.loginCheckTimeoutMs = 400;
        AppContext ctx(cfg);
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_VERIFY(app.bootstrapGate()->authGate() != nullptr);
        AuthGate* gate = app.bootstrapGate()->authGate();
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<LoginPage*>(gate->current()) != nullptr, 5000);
        QTest::qWait(300);  // the list of alice has come back by now
        QVERIFY(ctx.keys()->keys().isEmpty());
        // Every list the store ever takes from here on.
        QStringList applied;
        connect(ctx.keys(), &KeyProvider::changed, this, [&] {
            for (const ApiKey& k : ctx.keys()->keys())
                applied << k.name;
        });
        env->sandbox().server().clearFaults();
        QVERIFY(env->signIn(ctx, env->bob()));
        QTRY_VERIFY(gate->homePage() != nullptr);
        QTRY_COMPARE(gate->credentialLoads(), 1);
        QTRY_COMPARE(ctx.keys()->keys().size(), 1);
        QTest::qWait(300);
        QVERIFY2(!applied.contains(QStringLiteral("Alice's")), qPrintable(applied.join(u',')));
        QCOMPARE(ctx.keys()->bnKey()->name, QStringLiteral("Bob's"));
    }

    // With a stored cookie the dashboard's first loads go out as soon as the
    // credential list is in, while the check still runs; nothing shows before
    // the home screen, and the dashboard takes those replies instead of asking
    // again.
    void storedCookieStartsTheFirstLoadsDuringTheCheck()
    {
        env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("Main"),
                                               QStringLiteral("AKGATE0002"), QStringLiteral("s4"));
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        auto& server = env->sandbox().server();
        server.resetObservations();
        server.setDelay(QStringLiteral("/azelapi/me"), 800);
        AppContext ctx(env->config());
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_COMPARE(server.requestCount(QStringLiteral("/velmar/v1/tickers")), 1);
        QTRY_COMPARE(server.requestCount(QStringLiteral("/velmar/v1/positions")), 1);
        QVERIFY(ctx.auth()->isLoading());  // still checking
        QVERIFY(ctx.keys()->keys().isEmpty());
        AuthGate* gate = app.bootstrapGate()->authGate();
        QVERIFY(!gate->homePage());
        QTRY_VERIFY_WITH_TIMEOUT(gate->homePage() != nullptr, 8000);
        auto* dashboard = qobject_cast<DashboardPage*>(gate->homePage()->page(0));
        QVERIFY(dashboard);
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard->list()->tickers().isEmpty(), 5000);
        QTRY_VERIFY(!dashboard->state()->loadingPositions());
        QCOMPARE(server.requestCount(QStringLiteral("/velmar/v1/tickers")), 1);
        QCOMPARE(server.requestCount(QStringLiteral("/velmar/v1/positions")), 1);
        QVERIFY(ctx.keys()->firstLoadsKeyId().isEmpty());
    }

    // The waiting screen stays while the first loads are out, so that their
    // replies are in when the home screen is built; a slow one is not waited for
    // beyond a moment: the home screen comes while it is still out.
    void homeScreenWaitsBrieflyForTheFirstLoads_data()
    {
        // The check answers after 300 ms; positions come after that, within the
        // wait or long after it.
        QTest::addColumn<int>("positionsDelayMs");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("outAtHome");
        QTest::newRow("within the wait") << 700 << 5000 << false;
        QTest::newRow("beyond the wait") << 1500 << 100 << true;
    }
    void homeScreenWaitsBrieflyForTheFirstLoads()
    {
        QFETCH(int, positionsDelayMs);
        QFETCH(int, waitMs);
        QFETCH(bool, outAtHome);
        env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("Wait"),
                                               QStringLiteral("AKGATE0003"), QStringLiteral("s7"));
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        auto& server = env->sandbox().server();
        server.resetObservations();
        server.setDelay(QStringLiteral("/velmar/v1/positions"), positionsDelayMs);
        server.setDelay(QStringLiteral("/azelapi/me"), 300);  // time to watch the gate
        AppConfig config = env->config();
        config.firstLoadsWaitMs = waitMs;
        AppContext ctx(config);
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_VERIFY(app.bootstrapGate()->authGate() != nullptr);
        AuthGate* gate = app.bootstrapGate()->authGate();
        QVERIFY(!gate->homePage());
        std::optional<bool> outWhenBuilt;
        connect(gate, &AuthGate::rebuilt, gate, [&] {
            if (gate->homePage() && !outWhenBuilt)
                outWhenBuilt = ctx.keys()->firstLoadsOut();
        });
        if (!outAtHome) {
            // Meanwhile the home screen is built behind the waiting screen, and
            // that one is shown.
            QTRY_VERIFY_WITH_TIMEOUT(!gate->findChildren<HomePage*>().isEmpty(), 8000);
            QVERIFY(!gate->homePage());
            QPointer<HomePage> builtBehind = gate->findChildren<HomePage*>().first();
            QTRY_VERIFY_WITH_TIMEOUT(outWhenBuilt.has_value(), 8000);
            QCOMPARE(gate->homePage(), builtBehind.data());
        }
        QTRY_VERIFY_WITH_TIMEOUT(outWhenBuilt.has_value(), 8000);
        QCOMPARE(*outWhenBuilt, outAtHome);
        QCOMPARE(gate->findChildren<HomePage*>().size(), 1);
        // Either way the dashboard takes those replies (the held loads are gone
        // once taken) and does not ask again; positions may come by push first.
        auto* dashboard = qobject_cast<DashboardPage*>(gate->homePage()->page(0));
        QVERIFY(dashboard);
        QTRY_VERIFY_WITH_TIMEOUT(ctx.keys()->firstLoadsKeyId().isEmpty(), 8000);
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard->state()->loadingPositions() && !dashboard->list()->tickers().isEmpty(),
                                 8000);
        QCOMPARE(server.requestCount(QStringLiteral("/velmar/v1/positions")), 1);
        server.clearFaults();
    }

    // A sign-out while the home screen is being built behind the waiting screen
    // leaves nothing of it: no page of that user is shown or kept.
    void homeBuiltBehindTheWaitGoesWithASignOut()
    {
        env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("Behind"),
                                               QStringLiteral("AKGATE0004"), QStringLiteral("s8"));
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        auto& server = env->sandbox().server();
        server.resetObservations();
        server.setDelay(QStringLiteral("/velmar/v1/positions"), 3000);
        // The list is in before the check ends, also on a loaded machine: the
        // first loads are then out and the home screen is built behind the wait.
        server.setDelay(QStringLiteral("/azelapi/me"), 300);
        AppConfig config = env->config();
        config.firstLoadsWaitMs = 10000;
        AppContext ctx(config);
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_VERIFY(app.bootstrapGate()->authGate() != nullptr);
        AuthGate* gate = app.bootstrapGate()->authGate();
        QTRY_VERIFY_WITH_TIMEOUT(!gate->findChildren<HomePage*>().isEmpty(), 8000);
        QVERIFY(!gate->homePage());
        QCOMPARE(test::await(ctx.auth()->logout()), std::nullopt);
        QTRY_VERIFY(qobject_cast<LoginPage*>(gate->current()) != nullptr);
        QVERIFY(gate->findChildren<HomePage*>().isEmpty());
        QVERIFY(gate->findChildren<DashboardPage*>().isEmpty());
        QVERIFY(ctx.keys()->firstLoadsKeyId().isEmpty());
        server.clearFaults();
    }

    // A check that ends signed out drops the first loads asked for with the
    // stored cookie, also while they are still on their way; the next user's
    // dashboard asks for its own.
    void firstLoadsOfAFailedCheckAreNobodys()
    {
        const QString alices = env->sandbox().gateway().addCredential(env->alice().name, QStringLiteral("Alice's"),
                                                                      QStringLiteral("AKALICE002"), QStringLiteral("s5"));
        env->sandbox().gateway().addCredential(env->bob().name, QStringLiteral("Bob's"), QStringLiteral("AKBOB00002"),
                                               QStringLiteral("s6"));
        {
            auto ctx = env->makeContext();
            QVERIFY(env->signIn(*ctx, env->alice()));
        }
        auto& server = env->sandbox().server();
        server.resetObservations();
        server.setDelay(QStringLiteral("/azelapi/me"), 3000);
        server.setDelay(QStringLiteral("/velmar/v1/positions"), 700);
        AppConfig cfg = env->config();
        cfg.loginCheckTimeoutMs = 400;
        AppContext ctx(cfg);
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_COMPARE(server.requestCount(QStringLiteral("/velmar/v1/positions")), 1);
        QCOMPARE(ctx.keys()->firstLoadsKeyId(), alices);
        AuthGate* gate = app.bootstrapGate()->authGate();
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<LoginPage*>(gate->current()) != nullptr, 5000);
        QVERIFY(ctx.keys()->firstLoadsKeyId().isEmpty());
        QTest::qWait(800);  // alice's positions have come back by now
        QVERIFY(ctx.keys()->firstLoadsKeyId().isEmpty());
        QVERIFY(!QCoro::waitFor(ctx.keys()->takeFirstLoad(KeyProvider::FirstLoad::Positions, alices)));
        server.clearFaults();
        QVERIFY(env->signIn(ctx, env->bob()));
        QTRY_VERIFY(gate->homePage() != nullptr);
        auto* dashboard = qobject_cast<DashboardPage*>(gate->homePage()->page(0));
        QTRY_VERIFY_WITH_TIMEOUT(!dashboard->state()->loadingPositions() && !dashboard->list()->tickers().isEmpty(), 5000);
        QCOMPARE(ctx.keys()->bnKey()->name, QStringLiteral("Bob's"));
        QCOMPARE(dashboard->state()->lastKeyId(), ctx.keys()->bnKey()->id);
        // Bob's own loads, asked for after his sign-in.
        QCOMPARE(server.requestCount(QStringLiteral("/velmar/v1/tickers")), 2);
        QCOMPARE(server.requestCount(QStringLiteral("/velmar/v1/positions")), 2);
    }

    void startupFailureShowsItsScreen()
    {
        AppConfig cfg = env->config();
        const QString blocker = env->dataDir() + QStringLiteral("/file");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        cfg.dataDir = blocker;
        AppContext ctx(cfg);
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_VERIFY(app.bootstrapGate()->failed());
        QVERIFY(showsText(&app, QStringLiteral("App initialization failed")));
        QVERIFY(app.bootstrapGate()->authGate() == nullptr);
    }

    void loginScreenErrorsAndSingleFlight()
    {
        AppContext ctx(env->config());
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QTRY_VERIFY(app.bootstrapGate()->authGate() != nullptr);
        AuthGate* gate = app.bootstrapGate()->authGate();
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<LoginPage*>(gate->current()) != nullptr, 8000);
        auto* login = qobject_cast<LoginPage*>(gate->current());
        QTRY_VERIFY(!login->state()->captchaToken().isEmpty());

        // Empty fields: a message, no request.
        env->sandbox().server().resetObservations();
        login->usernameInput()->setText(QStringLiteral("   "));
        QTest::keyClick(login->passwordInput(), Qt::Key_Return);
        QCOMPARE(login->errorBox()->text(), QStringLiteral("请输入用户名和密码"));
        QVERIFY(login->errorBox()->isVisible());
        QCOMPARE(env->sandbox().server().requestCount(QStringLiteral("/azelapi/login")), 0);

        // A wrong captcha: mapped text and a fresh captcha; one request even when pressed twice.
        const QString firstToken = login->state()->captchaToken();
        env->sandbox().server().setDelay(QStringLiteral("/azelapi/login"), 300);
        login->usernameInput()->setText(env->alice().name);
        login->passwordInput()->setText(env->alice().password);
        login->captchaInput()->setText(QStringLiteral("NOPE"));
        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
        QCOMPARE(login->signInButton()->text(), QStringLiteral("Signing in..."));
        QVERIFY(!login->signInButton()->isEnabled());
        QTest::keyClick(login->captchaInput(), Qt::Key_Return);
        QTRY_COMPARE(login->errorBox()->text(), QStringLiteral("验证码错误"));
        QCOMPARE(env->sandbox().server().requestCount(QStringLiteral("/azelapi/login")), 1);
        QTRY_VERIFY(login->state()->captchaToken() != firstToken);
        QCOMPARE(login->captchaInput()->text(), QString());
        QCOMPARE(login->signInButton()->text(), QStringLiteral("Sign in"));
    }
};

QTEST_MAIN(GatesTest)
#include "gates_test.moc"
