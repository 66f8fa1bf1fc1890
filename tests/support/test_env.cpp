/*
 * Builds sandbox options, starting the sandbox in the constructor, and gives client configurations
 * and contexts pointed at it and at a private temporary directory. signIn drives a real login
 * through the context's auth provider using the sandbox's fixed captcha. MessageRecorder shares
 * one global Qt message handler among nested instances through a mutex and a count.
 */
#include "support/test_env.h"

#include "providers/auth_provider.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/json_util.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

namespace velmar::test {

sandbox::Sandbox::Options TestEnv::defaultOptions(QList<TestUser>* users)
{
    sandbox::Sandbox::Options o;
    o.port = 0;
    o.fixedCaptcha = QString::fromLatin1(kCaptcha);
    for (const char* name : {"alice", "bob"}) {
        // Each password is the first 12 characters of a random UUID without braces, so every run
        // gets new ones.
        TestUser u{QString::fromLatin1(name), QUuid::createUuid().toString(QUuid::WithoutBraces).left(12)};
        o.users.append({u.name, u.password});
        if (users)
            users->append(u);
    }
    return o;
}

TestEnv::TestEnv() : TestEnv(sandbox::Sandbox::Options{}) {}

TestEnv::TestEnv(sandbox::Sandbox::Options options)
{
    // Defaults are used only when the caller gave no users; a caller's captcha is kept if set.
    // alice() and bob() read entries 0 and 1, so caller lists need at least two users.
    if (options.users.isEmpty()) {
        const auto defaults = defaultOptions(&m_users);
        options.users = defaults.users;
        if (options.fixedCaptcha.isEmpty())
            options.fixedCaptcha = defaults.fixedCaptcha;
    } else {
        for (const auto& u : options.users)
            m_users.append({u.first, u.second});
    }
    m_sandbox = std::make_unique<sandbox::Sandbox>(options);
    QString error;
    // A failed start is only logged; tests check ok() before going on.
    m_started = m_sandbox->start(&error);
    if (!m_started)
        qWarning("sandbox did not start: %s", qPrintable(error));
}

TestEnv::~TestEnv() = default;

AppConfig TestEnv::config() const
{
    AppConfig c = AppConfig::defaults();
    c.serviceUrl = m_sandbox->baseUrl();
    // The update URL is the sandbox address with the path /releases/.
    QUrl update = m_sandbox->baseUrl();
    update.setPath(QStringLiteral("/releases/"));
    c.updateUrl = update;
    c.dataDir = m_dir.path();
    c.supportDir = m_dir.path() + QStringLiteral("/support");
    return c;
}

std::unique_ptr<AppContext> TestEnv::makeContext()
{
    auto ctx = std::make_unique<AppContext>(config());
    const QString err = ctx->api()->init();
    if (!err.isEmpty())
        qWarning("client init failed: %s", qPrintable(err));
    return ctx;
}

bool TestEnv::signIn(AppContext& ctx, const TestUser& user)
{
    AuthProvider* auth = ctx.auth();
    // Waits up to 10 seconds for an initial check to finish, then skips the login when that check
    // already found a session.
    if (auth->isLoading() && !QTest::qWaitFor([auth] { return !auth->isLoading(); }, 10000))
        return false;
    if (auth->isLoggedIn())
        return true;
    AzelApi api(ctx.api());
    // The captcha token comes from the sandbox, and its answer is always the fixed kCaptcha text.
    const QJsonObject captcha = await(api.getCaptcha());
    const QString token = json::text(captcha.value(QLatin1String("token")));
    const auto err = await(auth->login(user.name, user.password, token, QString::fromLatin1(kCaptcha)));
    if (err)
        qWarning("sign-in failed: %s", qPrintable(*err));
    return !err && auth->isLoggedIn();
}

namespace {
QMutex g_mutex;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;
int g_recorders = 0;

// The message is stored under the lock, but the previous handler is called outside it.
void record(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    {
        QMutexLocker lock(&g_mutex);
        g_messages.append(msg);
    }
    if (g_previous)
        g_previous(type, ctx, msg);
}
} // namespace

MessageRecorder::MessageRecorder()
{
    QMutexLocker lock(&g_mutex);
    // Only the first live recorder clears old messages and installs the handler; nested ones share
    // the same list.
    if (g_recorders++ == 0) {
        g_messages.clear();
        g_previous = qInstallMessageHandler(record);
    }
}

MessageRecorder::~MessageRecorder()
{
    QMutexLocker lock(&g_mutex);
    // The last recorder to go puts the previous handler back.
    if (--g_recorders == 0)
        qInstallMessageHandler(g_previous);
}

QStringList MessageRecorder::messages() const
{
    QMutexLocker lock(&g_mutex);
    return g_messages;
}

bool MessageRecorder::contains(const QString& needle) const
{
    const auto all = messages();
    for (const QString& m : all)
        if (m.contains(needle))
            return true;
    return false;
}

} // namespace velmar::test
