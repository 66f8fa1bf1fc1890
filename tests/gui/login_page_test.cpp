// The login screen after an outage: no login is sent without a captcha, the
// captcha comes back by itself, and the first attempt with the right code
// succeeds.

#include "pages/login_page.h"
#include "providers/auth_provider.h"
#include "sandbox/http_server.h"
#include "states/login_page_state.h"
#include "support/test_env.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace velmar;

class LoginPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> env;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<LoginPage> page;

    sandbox::HttpServer& server() { return env->sandbox().server(); }
    int loginRequests() { return server().requestCount(QStringLiteral("/azelapi/login")); }

    // The login screen, opened while the gateway drops every connection.
    bool openDuringOutage()
    {
        server().setDrop(QStringLiteral("/azelapi/"));
        ctx = env->makeContext();
        AuthProvider* auth = ctx->auth();
        if (!QTest::qWaitFor([auth] { return !auth->isLoading(); }, 10000) || auth->isLoggedIn())
            return false;
        page = std::make_unique<LoginPage>(*ctx);
        page->resize(460, 860);
        page->show();
        // The first captcha load fails and a quiet retry is scheduled.
        return QTest::qWaitFor([this] { return page->state()->captchaRetryIn() >= 0; }, 5000);
    }

    void typeCredentials()
    {
        page->usernameInput()->setText(env->alice().name);
        page->passwordInput()->setText(env->alice().password);
    }

    void signInWithTheRightCode()
    {
        const int before = loginRequests();
        page->captchaInput()->setText(QString::fromLatin1(test::TestEnv::kCaptcha));
        QTest::mouseClick(page->signInButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(ctx->auth()->isLoggedIn(), 8000);
        QCOMPARE(loginRequests(), before + 1);
    }

private Q_SLOTS:
    void initTestCase() { theme::applyDark(*qApp); }
    void init()
    {
        env = std::make_unique<test::TestEnv>();
        QVERIFY(env->ok());
    }
    void cleanup()
    {
        page.reset();
        ctx.reset();
        env.reset();
    }

    // The service comes back while the screen is shown: the captcha appears by itself.
    void captchaReturnsWithTheService()
    {
        QVERIFY(openDuringOutage());
        QVERIFY(!page->captchaRow()->isVisible());
        QVERIFY(page->errorBox()->isHidden());   // the retries are quiet
        // The retries back off: a later wait is longer than the first.
        QTRY_VERIFY_WITH_TIMEOUT(page->state()->captchaRetryIn() > LoginPageState::kFirstRetryMs, 5000);

        server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(page->captchaRow()->isVisible(), 5000);
        QCOMPARE(page->state()->captchaRetryIn(), -1);
        QCOMPARE(loginRequests(), 0);
        typeCredentials();
        signInWithTheRightCode();
    }

    // Two captchas asked for in a row, the first answered last: the newest
    // request's picture stays, the late one is dropped.
    void lateCaptchaDoesNotReplaceTheNewest()
    {
        ctx = env->makeContext();
        AuthProvider* auth = ctx->auth();
        QVERIFY(QTest::qWaitFor([auth] { return !auth->isLoading(); }, 10000));
        page = std::make_unique<LoginPage>(*ctx);
        page->show();
        LoginPageState* state = page->state();
        QTRY_VERIFY(!state->captchaToken().isEmpty());
        QStringList shown;
        connect(state, &LoginPageState::captchaReplaced, this, [&] { shown << state->captchaToken(); });
        server().setDelay(QStringLiteral("/azelapi/captcha"), 500);
        state->loadCaptcha();
        QTest::qWait(50);
        server().setDelay(QStringLiteral("/azelapi/captcha"), 0);
        state->loadCaptcha();
        QTRY_COMPARE(shown.size(), 1);
        QTest::qWait(800);  // the first request's answer has come by now
        QVERIFY(server().requestCount(QStringLiteral("/azelapi/captcha")) >= 3);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(state->captchaToken(), shown.first());
    }

    // "Sign in" without a captcha sends no login: it fetches the captcha and asks for it.
    void signInWithoutCaptchaAsksForItFirst()
    {
        QVERIFY(openDuringOutage());
        typeCredentials();
        QTest::mouseClick(page->signInButton(), Qt::LeftButton);
        // Still down: the failure is said, and nothing was sent.
        QTRY_VERIFY(!page->errorBox()->isHidden());
        QVERIFY(page->errorBox()->text() != QStringLiteral("验证码错误"));
        QTRY_VERIFY(page->signInButton()->isEnabled());
        QCOMPARE(loginRequests(), 0);

        server().clearFaults();
        QTest::mouseClick(page->signInButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page->captchaRow()->isVisible(), 5000);
        QTRY_COMPARE(page->errorBox()->text(), QStringLiteral("请输入验证码"));
        QVERIFY(page->signInButton()->isEnabled());
        QCOMPARE(loginRequests(), 0);
        signInWithTheRightCode();
    }

    // With a captcha on display a sign-in is sent at once (and a wrong code
    // brings a fresh captcha).
    void withACaptchaTheLoginIsSent()
    {
        ctx = env->makeContext();
        page = std::make_unique<LoginPage>(*ctx);
        page->show();
        QTRY_VERIFY(page->captchaRow()->isVisible());
        const QString firstToken = page->state()->captchaToken();
        // The captcha is drawn once; exposes and the page's other changes
        // (the button's loading text) do not draw it again.
        CaptchaPreview* preview = page->captchaPreview();
        QTRY_COMPARE(preview->picturesDrawn(), 1);
        preview->setSvg(page->state()->captchaSvg(), page->state()->captchaPlainText());
        preview->repaint();
        QCOMPARE(preview->picturesDrawn(), 1);
        typeCredentials();
        page->captchaInput()->setText(QStringLiteral("WRONG"));
        QTest::mouseClick(page->signInButton(), Qt::LeftButton);
        QTRY_COMPARE(page->errorBox()->text(), QStringLiteral("验证码错误"));
        QCOMPARE(loginRequests(), 1);
        QTRY_VERIFY(page->state()->captchaToken() != firstToken);
        QCOMPARE(page->state()->captchaRetryIn(), -1);
        // The fresh captcha is a new picture, drawn once.
        QTRY_COMPARE(preview->picturesDrawn(), 2);
        preview->repaint();
        QCOMPARE(preview->picturesDrawn(), 2);
        signInWithTheRightCode();
    }
};

QTEST_MAIN(LoginPageTest)
#include "login_page_test.moc"
