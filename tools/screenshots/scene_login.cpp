// The login screen (self-drawn captcha, SVG captcha, an error, the captcha
// asked for after an outage, in the smallest window) and the home screen.

#include "screenshot.h"

#include "app/velmar_app.h"
#include "pages/home_page.h"
#include "pages/login_page.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "states/login_page_state.h"

#include <QLineEdit>
#include <QPushButton>

using namespace velmar;

namespace {
// Polls until the auth gate's current page is a LoginPage whose captcha SVG has arrived. On
// timeout it returns the last page seen, which may be null or may lack a captcha.
LoginPage* waitForLogin(shots::Shot& shot, VelmarApp& app)
{
    LoginPage* login = nullptr;
    shot.waitFor([&] {
        // The gate may not exist yet while bootstrap runs, hence the null check.
        AuthGate* gate = app.bootstrapGate()->authGate();
        login = gate ? qobject_cast<LoginPage*>(gate->current()) : nullptr;
        return login && !login->state()->captchaSvg().isEmpty();
    });
    return login;
}
} // namespace

VELMAR_SCREENSHOT_SCENE(login)
{
    auto& gw = shot.env().sandbox().gateway();
    {
        // This switch lasts until it is changed at the third block, so the second and fourth
        // blocks also get the Text style.
        gw.switches().captchaStyle = sandbox::Gateway::CaptchaStyle::Text;
        AppContext ctx(shot.env().config());
        VelmarApp app(ctx, [](QWidget*) {});
        app.resize(460, 860);
        if (LoginPage* login = waitForLogin(shot, app)) {
            login->usernameInput()->setText(shot.env().alice().name);
            login->passwordInput()->setText(QStringLiteral("password"));
            shot.save(&app, QStringLiteral("login_drawn_captcha.png"));
            // Unlike the last block, which types TestEnv::kCaptcha, this block types a fixed code
            // and then waits for the resulting error.
            login->captchaInput()->setText(QStringLiteral("0000"));
            login->signInButton()->click();
            shot.waitFor([login] { return !login->state()->error().isEmpty(); });
            shot.settle(300);
            shot.save(&app, QStringLiteral("login_error.png"));
        }
    }
    {
        // "Sign in" pressed once the service is back, with no captcha shown yet.
        auto& server = shot.env().sandbox().server();
        // Requests under /azelapi/ are dropped until the login state reports a captcha retry delay
        // of zero or more.
        server.setDrop(QStringLiteral("/azelapi/"));
        AppContext ctx(shot.env().config());
        VelmarApp app(ctx, [](QWidget*) {});
        LoginPage* login = nullptr;
        shot.waitFor([&] {
            AuthGate* gate = app.bootstrapGate()->authGate();
            login = gate ? qobject_cast<LoginPage*>(gate->current()) : nullptr;
            return login && login->state()->captchaRetryIn() >= 0;
        });
        // Cleared before signing in, so the sign-in reaches a working service.
        server.clearFaults();
        if (login) {
            login->usernameInput()->setText(shot.env().alice().name);
            login->passwordInput()->setText(QStringLiteral("password"));
            login->signInButton()->click();
            // Waits for that exact error string, set when sign-in is pressed with the captcha
            // empty.
            shot.waitFor([login] { return login->state()->error() == QStringLiteral("请输入验证码"); });
            // Grabbed at 400×600, the smallest window size.
            shot.save(&app, QStringLiteral("login_captcha_asked.png"), QSize(400, 600));
        }
    }
    {
        // Switches the gateway to path-drawn SVG captchas for this block.
        gw.switches().captchaStyle = sandbox::Gateway::CaptchaStyle::Paths;
        AppContext ctx(shot.env().config());
        VelmarApp app(ctx, [](QWidget*) {});
        app.resize(460, 860);
        if (waitForLogin(shot, app))
            shot.save(&app, QStringLiteral("login_svg_captcha.png"));
    }
    {
        AppContext ctx(shot.env().config());
        VelmarApp app(ctx, [](QWidget*) {});
        app.resize(460, 860);
        if (LoginPage* login = waitForLogin(shot, app)) {
            login->usernameInput()->setText(shot.env().alice().name);
            login->passwordInput()->setText(shot.env().alice().password);
            login->captchaInput()->setText(QString::fromLatin1(test::TestEnv::kCaptcha));
            login->signInButton()->click();
            // The home page exists only after a successful sign-in. The settle lets its content
            // load.
            shot.waitFor([&] { return app.bootstrapGate()->authGate()->homePage() != nullptr; });
            shot.settle(1500);
            shot.save(&app, QStringLiteral("home.png"));
        }
    }
}
