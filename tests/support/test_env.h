#pragma once

// Shared test fixture: an in-process sandbox on port 0 and client contexts
// over a private temporary directory.

#include "app/app_context.h"
#include "app/config.h"
#include "sandbox/sandbox.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <memory>

namespace velmar::test {

struct TestUser {
    QString name;
    QString password;
};

class TestEnv {
public:
    // Two users ("alice", "bob") with passwords made up per run, and a fixed captcha.
    static constexpr auto kCaptcha = "K7QX";
    TestEnv();
    explicit TestEnv(sandbox::Sandbox::Options options);
    ~TestEnv();

    bool ok() const { return m_started; }
    sandbox::Sandbox& sandbox() { return *m_sandbox; }
    const TestUser& alice() const { return m_users[0]; }
    const TestUser& bob() const { return m_users[1]; }
    QString dataDir() const { return m_dir.path(); }

    // Client configuration pointing at the sandbox and the temporary directory.
    AppConfig config() const;
    // A new client context (its ApiClient initialised) over the same directory:
    // building a second one simulates a restart.
    std::unique_ptr<AppContext> makeContext();
    // Signs in through the context's AuthProvider; waits for the login check first.
    bool signIn(AppContext& ctx, const TestUser& user);

    static sandbox::Sandbox::Options defaultOptions(QList<TestUser>* users);

private:
    QTemporaryDir m_dir;
    QList<TestUser> m_users;
    std::unique_ptr<sandbox::Sandbox> m_sandbox;
    bool m_started = false;
};

// Runs a task to completion in a local event loop (tests only).
template <typename T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<>&& task)
{
    QCoro::waitFor(std::move(task));
}

// Captures every Qt message while alive (for "never logged" checks).
class MessageRecorder {
public:
    MessageRecorder();
    ~MessageRecorder();
    QStringList messages() const;
    bool contains(const QString& needle) const;
};

} // namespace velmar::test
