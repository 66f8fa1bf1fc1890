// Cold start to the first frame, and resident memory with all four tabs live,
// of the client against the sandbox, side by side with a bare Qt Widgets window
// using the same fonts. Every iteration is a fresh child process (this same
// program run with --child=client or --child=bare); the parent hosts the
// sandbox and signs in once so that the client starts signed in, as after a
// restart.
//
// Reported per variant: first_frame_ms (manual time), ready_ms (client: home
// screen drawn with live dashboard data), rss_kb after two seconds live. The
// ratios client / bare are printed at the end.

#include "app/app_context.h"
#include "app/config.h"
#include "app/velmar_app.h"
#include "pages/dashboard_page.h"
#include "providers/auth_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/sandbox.h"
#include "sandbox/trading_backend.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/json_util.h"
#include "services/velmar_api.h"
#include "states/dashboard_page_state.h"
#include "theme/app_theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QRegularExpression>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <memory>

namespace {

constexpr auto kUser = "bench";
constexpr auto kPassword = "bench-pass-7";
constexpr auto kCaptcha = "B3NC";
constexpr int kLiveMs = 2000;

long residentKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Notes the first paint of a top-level window.
// Times are wall-clock milliseconds since the epoch, so that the parent can
// count from the moment it started the process (exec and loading included).
class FirstFrame : public QObject {
public:
    explicit FirstFrame(QWidget* w) { w->installEventFilter(this); }
    qint64 ms = -1;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && ms < 0)
            ms = QDateTime::currentMSecsSinceEpoch();
        return false;
    }
};

int runChild(int argc, char** argv, const QString& kind)
{
    QApplication app(argc, argv);
    velmar::theme::applyDark(app);
    const velmar::AppConfig config = velmar::AppConfig::fromArguments(QApplication::arguments().filter(
        QRegularExpression(QStringLiteral("^(?!--child)"))));
    std::unique_ptr<velmar::AppContext> ctx;
    std::unique_ptr<QWidget> window;
    if (kind == u"client") {
        ctx = std::make_unique<velmar::AppContext>(config);
        window = std::make_unique<velmar::VelmarApp>(*ctx, [](QWidget*) {});
    } else {
        // The same fonts and theme, one window with Latin and Chinese text.
        window = std::make_unique<QWidget>();
        auto* l = new QVBoxLayout(window.get());
        auto* title = new QLabel(QStringLiteral("控制台 Dashboard"), window.get());
        title->setFont(velmar::theme::font(20, QFont::Bold));
        auto* body = new QLabel(QStringLiteral("实时监控与持仓管理 BTCUSDT 65432.10"), window.get());
        body->setFont(velmar::theme::font(12));
        auto* mono = new QLabel(QStringLiteral("+1.50%"), window.get());
        mono->setFont(velmar::theme::monoFont(12));
        l->addWidget(title);
        l->addWidget(body);
        l->addWidget(mono);
    }
    FirstFrame first(window.get());
    window->resize(460, 860);
    window->show();

    qint64 readyMs = -1;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (first.ms < 0)
            return;
        if (kind == u"client") {
            auto* page = window->findChild<velmar::DashboardPage*>();
            if (!page || page->state()->tickers().isEmpty() || page->state()->positions().isEmpty())
                return;
        }
        readyMs = QDateTime::currentMSecsSinceEpoch();
        poll.stop();
        QTimer::singleShot(kLiveMs, &app, [&] {
            std::printf("RESULT %lld %lld %ld\n", static_cast<long long>(first.ms), static_cast<long long>(readyMs),
                        residentKb());
            std::fflush(stdout);
            app.quit();
        });
    });
    poll.start();
    QTimer::singleShot(30000, &app, [&] { app.exit(2); });
    return app.exec();
}

struct Sample {
    qint64 firstMs = -1;
    qint64 readyMs = -1;
    long rssKb = -1;
};

struct Host {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<sandbox::Sandbox> sandbox;
    QString serviceUrl;
    bool ok = false;
};

Host* g_host = nullptr;
QString g_program;

Sample runOnce(const QString& kind)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    child.start(g_program, {QStringLiteral("--child=") + kind, QStringLiteral("--service-url"), g_host->serviceUrl,
                            QStringLiteral("--data-dir"), g_host->dir->path()});
    // The sandbox lives in this process: keep its event loop turning while the child runs.
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(40000, &loop, &QEventLoop::quit);
    if (child.state() != QProcess::NotRunning)
        loop.exec();
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(2000);
    }
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
    Sample s;
    if (words.size() == 4 && words[0] == "RESULT") {
        s.firstMs = words[1].toLongLong() - started;
        s.readyMs = words[2].toLongLong() - started;
        s.rssKb = words[3].toLong();
    }
    return s;
}

Sample g_last[2];

void runVariant(benchmark::State& state, const QString& kind, int slot)
{
    if (!g_host || !g_host->ok) {
        state.SkipWithError("sandbox not running");
        return;
    }
    double rss = 0, ready = 0, first = 0;
    int n = 0;
    for (auto _ : state) {
        const Sample s = runOnce(kind);
        if (s.firstMs < 0) {
            state.SkipWithError("child failed");
            return;
        }
        state.SetIterationTime(s.firstMs / 1000.0);
        first += s.firstMs;
        ready += s.readyMs;
        rss += s.rssKb;
        ++n;
    }
    state.counters["first_frame_ms"] = first / n;
    state.counters["ready_ms"] = ready / n;
    state.counters["rss_kb"] = rss / n;
    g_last[slot] = {qint64(first / n), qint64(ready / n), long(rss / n)};
}

void BM_StartupBareWindow(benchmark::State& state)
{
    runVariant(state, QStringLiteral("bare"), 0);
}
void BM_StartupClientFourTabs(benchmark::State& state)
{
    runVariant(state, QStringLiteral("client"), 1);
}
BENCHMARK(BM_StartupBareWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupClientFourTabs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

bool prepareHost(Host& host)
{
    host.dir = std::make_unique<QTemporaryDir>();
    sandbox::Sandbox::Options o;
    o.port = 0;
    o.fixedCaptcha = QString::fromLatin1(kCaptcha);
    o.users = {{QString::fromLatin1(kUser), QString::fromLatin1(kPassword)}};
    host.sandbox = std::make_unique<sandbox::Sandbox>(o);
    QString error;
    if (!host.sandbox->start(&error)) {
        std::fprintf(stderr, "sandbox: %s\n", qPrintable(error));
        return false;
    }
    host.serviceUrl = host.sandbox->baseUrl().toString();
    host.sandbox->gateway().addCredential(QString::fromLatin1(kUser), QStringLiteral("Main"),
                                          QStringLiteral("AKBENCH000001"), QStringLiteral("bench-secret"));
    // Sign in once; the cookie store in the shared directory carries the session to the children.
    velmar::AppConfig c = velmar::AppConfig::defaults();
    c.serviceUrl = host.sandbox->baseUrl();
    c.dataDir = host.dir->path();
    c.supportDir = host.dir->path() + QStringLiteral("/support");
    velmar::AppContext ctx(c);
    if (!ctx.api()->init().isEmpty())
        return false;
    velmar::AzelApi api(ctx.api());
    const QJsonObject captcha = QCoro::waitFor(api.getCaptcha());
    const auto err = QCoro::waitFor(ctx.auth()->login(QString::fromLatin1(kUser), QString::fromLatin1(kPassword),
                                                      velmar::json::text(captcha.value(QLatin1String("token"))),
                                                      QString::fromLatin1(kCaptcha)));
    if (err) {
        std::fprintf(stderr, "sign-in: %s\n", qPrintable(*err));
        return false;
    }
    host.ok = true;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--child="))
            return runChild(argc, argv, QString::fromLatin1(a.mid(8)));
    }
    QCoreApplication app(argc, argv);
    g_program = QCoreApplication::applicationFilePath();
    Host host;
    g_host = &host;
    prepareHost(host);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_last[0].firstMs > 0 && g_last[1].firstMs > 0) {
        std::printf("\nclient / bare: first frame %.2fx (%lld / %lld ms), resident memory %.2fx (%ld / %ld kB); "
                    "client home live after %lld ms\n",
                    double(g_last[1].firstMs) / g_last[0].firstMs, static_cast<long long>(g_last[1].firstMs),
                    static_cast<long long>(g_last[0].firstMs), double(g_last[1].rssKb) / g_last[0].rssKb,
                    g_last[1].rssKb, g_last[0].rssKb, static_cast<long long>(g_last[1].readyMs));
    }
    benchmark::Shutdown();
    return 0;
}
