// What a user waits for at a cold start, and what the client holds once it
// has run a while, side by side with a bare Qt Widgets window that uses the
// same theme and fonts.
//
// Every sample is a fresh process: this program run with --child=client or
// --child=bare. The parent hosts the sandbox on a thread of its own and signs
// in once, so that every client starts with a stored login cookie, as after a
// restart. Times count from just before the process is spawned (exec, dynamic
// loading and font set-up included) to the paint event of
//   first frame — the first paint of the window (the client's start-up spinner);
//   data frame  — the client's first paint of the dashboard list with tickers
//                 and positions in it (login check, credential list and the
//                 trading loads done);
// the frame is composed and flushed right after, in the same call.
// The bare window and the client alternate (the pair's order flips every
// run), and each client figure is divided by the bare window's first frame of
// the same pair. Memory: pairs run for VELMAR_BENCH_LIVE_MS (60 s) with the
// client showing each of its four tabs once (VELMAR_SHOW_EACH_TAB=1), then each child
// reads its own VmRSS and the Pss of /proc/self/smaps_rollup.
//
// VELMAR_BENCH_RUNS (default 9) start-up pairs, VELMAR_BENCH_MEMORY_RUNS
// (default 3) memory pairs, which live at the same time to keep the run short;
// VELMAR_BENCH_LIVE_MS (default 60000). Idle CPU: the same number of client pairs,
// one left on the dashboard and one on the research tab, CPU time over the live
// time after the first 10 s. The sandbox runs at speed 60, as ./run.sh starts it.

#include "app/app_context.h"
#include "app/config.h"
#include "app/velmar_app.h"
#include "pages/dashboard_page.h"
#include "providers/auth_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/sandbox.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/json_util.h"
#include "theme/app_theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroTask>
#include <QFile>
#include <QSet>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr auto kUser = "bench";
constexpr auto kPassword = "bench-pass-7";
constexpr auto kCaptcha = "B3NC";

qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
qint64 g_t0 = nowUs();  // as the program is loaded, for the trace

// A "Key:   123 kB" line of a /proc file, in kB; -1 when absent.
// CPU time of this process (all threads), user and system.
qint64 cpuUs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

long procKb(const char* file, const char* key)
{
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

// Notes, for the whole application, the first paint event, and the first
// paint of the dashboard list with tickers and positions. VELMAR_BENCH_TRACE=1
// also prints when each widget class is first polished and painted.
class FrameWatch : public QObject {
public:
    qint64 firstUs = -1;
    qint64 dataUs = -1;
    std::function<void()> onFirst;
    std::function<void()> onData;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        static const bool tracing = qEnvironmentVariableIsSet("VELMAR_BENCH_TRACE");
        static QSet<QByteArray> seen;
        if (tracing && (e->type() == QEvent::Paint || e->type() == QEvent::Polish)) {
            const QByteArray k = QByteArray(e->type() == QEvent::Paint ? "paint " : "polish ") + o->metaObject()->className();
            if (!seen.contains(k)) {
                seen.insert(k);
                trace(nowUs(), k.constData());
            }
        }
        if (e->type() != QEvent::Paint)
            return false;
        // The frame is composed and flushed right after, in the same call.
        if (firstUs < 0) {
            firstUs = nowUs();
            trace(firstUs, "first frame");
            if (onFirst)
                QTimer::singleShot(0, this, onFirst);
        }
        if (dataUs < 0) {
            if (auto* list = qobject_cast<velmar::DashboardList*>(o);
                list && !list->tickers().isEmpty() && !list->positions().isEmpty()) {
                dataUs = nowUs();
                trace(dataUs, "data frame");
                if (onData)
                    QTimer::singleShot(0, this, onData);
            }
        }
        return false;
    }

private:
    static void trace(qint64 us, const char* what)
    {
        if (qEnvironmentVariableIsSet("VELMAR_BENCH_TRACE"))
            std::fprintf(stderr, "TRACE %8.1f ms %s\n", (us - g_t0) / 1000.0, what);
    }
};

int runChild(int argc, char** argv, const QString& kind, int liveMs)
{
    QApplication app(argc, argv);
    velmar::theme::applyDark(app);
    FrameWatch watch;
    app.installEventFilter(&watch);
    QStringList args;
    for (const QString& a : QApplication::arguments())
        if (!a.startsWith(QLatin1String("--child=")) && !a.startsWith(QLatin1String("--live-ms=")))
            args.append(a);
    const velmar::AppConfig config = velmar::AppConfig::fromArguments(args);
    std::unique_ptr<velmar::AppContext> ctx;
    std::unique_ptr<QWidget> window;
    if (kind == u"client") {
        ctx = std::make_unique<velmar::AppContext>(config);
        // No automatic update check: the release host is not part of this measurement.
        window = std::make_unique<velmar::VelmarApp>(*ctx, [](QWidget*) {});
    } else {
        // The same theme and fonts, one window with Latin and Chinese text.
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
        window->resize(velmar::VelmarApp::kDesignSize);
    }
    window->show();

    // Idle CPU is counted from 10 s after the data frame (the tab tour and the
    // first loads are over) to the end of the live time.
    qint64 cpuMark = -1, wallMark = -1;
    auto markCpu = [&] {
        cpuMark = cpuUs();
        wallMark = nowUs();
    };
    auto finish = [&] {
        const long cpuPermille =
            cpuMark >= 0 && nowUs() > wallMark ? long((cpuUs() - cpuMark) * 1000 / (nowUs() - wallMark)) : -1;
        std::printf("RESULT %lld %lld %ld %ld %ld\n", static_cast<long long>(watch.firstUs),
                    static_cast<long long>(watch.dataUs), procKb("/proc/self/status", "VmRSS"),
                    procKb("/proc/self/smaps_rollup", "Pss"), cpuPermille);
        std::fflush(stdout);
        app.quit();
    };
    auto live = [&] {
        if (liveMs >= 20000)
            QTimer::singleShot(10000, &app, markCpu);
        QTimer::singleShot(liveMs, &app, finish);
    };
    if (kind == u"client") {
        watch.onData = live;
    } else {
        watch.onFirst = live;
    }
    QTimer::singleShot(liveMs + 120000, &app, [&] { app.exit(2); });
    return app.exec();
}

struct Sample {
    double firstMs = -1;
    double dataMs = -1;
    long rssKb = -1;
    long pssKb = -1;
    double cpuPercent = -1;  // of one core, while live
    bool ok() const { return firstMs > 0; }
};

// The sandbox on a thread of its own, so that this thread may block on its children.
struct Host {
    QThread thread;
    QObject* anchor = nullptr;  // lives on the thread; owns the sandbox
    sandbox::Sandbox* sandbox = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    QString serviceUrl;
    bool ok = false;

    ~Host()
    {
        if (anchor)
            QMetaObject::invokeMethod(anchor, [this] { delete anchor; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

Host* g_host = nullptr;
QString g_program;

QProcess* spawn(const QString& kind, int liveMs, int finalTab = 0)
{
    auto* child = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (kind == u"client" && liveMs > 0) {
        env.insert(QStringLiteral("VELMAR_SHOW_EACH_TAB"), QStringLiteral("1"));
        env.insert(QStringLiteral("VELMAR_FINAL_TAB"), QString::number(finalTab));
    }
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--child=") + kind, QStringLiteral("--live-ms=%1").arg(liveMs),
                     QStringLiteral("--service-url"), g_host->serviceUrl, QStringLiteral("--data-dir"),
                     g_host->dir->path()};
    child->start(g_program, args);
    return child;
}

Sample collect(QProcess* child, qint64 startedUs, int timeoutMs)
{
    if (!child->waitForFinished(timeoutMs)) {
        child->kill();
        child->waitForFinished(2000);
    }
    const QByteArray last = child->readAllStandardOutput().trimmed().split('\n').last();
    const QList<QByteArray> words = last.split(' ');
    if (words.size() != 6 || words[0] != "RESULT")
        std::fprintf(stderr, "child: exit %d, last line \"%s\"\n", child->exitCode(), last.constData());
    delete child;
    Sample s;
    if (words.size() == 6 && words[0] == "RESULT") {
        s.firstMs = (words[1].toLongLong() - startedUs) / 1000.0;
        const qint64 data = words[2].toLongLong();
        s.dataMs = data > 0 ? (data - startedUs) / 1000.0 : -1;
        s.rssKb = words[3].toLong();
        s.pssKb = words[4].toLong();
        if (const long permille = words[5].toLong(); permille >= 0)
            s.cpuPercent = permille / 10.0;
    }
    return s;
}

Sample runOnce(const QString& kind)
{
    const qint64 started = nowUs();
    return collect(spawn(kind, 0), started, 40000);
}

struct Stats {
    double min = 0, median = 0, max = 0;
};
Stats stats(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

struct Row {
    const char* name;
    Stats s;
    const char* unit;
};
std::vector<Row> g_rows;

void report(benchmark::State& state, const char* name, const std::vector<double>& values, const char* unit)
{
    const Stats s = stats(values);
    g_rows.push_back({name, s, unit});
    state.counters[std::string(name) + "_median"] = s.median;
}

void BM_ColdStart(benchmark::State& state)
{
    if (!g_host || !g_host->ok) {
        state.SkipWithError("sandbox not running");
        return;
    }
    const int runs = envInt("VELMAR_BENCH_RUNS", 9);
    std::vector<double> bareFirst, clientFirst, clientData, firstRatio, dataRatio;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            Sample bare, client;
            if (i % 2 == 0) {
                bare = runOnce(QStringLiteral("bare"));
                client = runOnce(QStringLiteral("client"));
            } else {
                client = runOnce(QStringLiteral("client"));
                bare = runOnce(QStringLiteral("bare"));
            }
            if (!bare.ok() || !client.ok() || client.dataMs < 0) {
                state.SkipWithError("a child failed");
                return;
            }
            bareFirst.push_back(bare.firstMs);
            clientFirst.push_back(client.firstMs);
            clientData.push_back(client.dataMs);
            firstRatio.push_back(client.firstMs / bare.firstMs);
            dataRatio.push_back(client.dataMs / bare.firstMs);
        }
        state.SetIterationTime(stats(clientData).median / 1000.0);
    }
    report(state, "bare_first_frame", bareFirst, "ms");
    report(state, "client_first_frame", clientFirst, "ms");
    report(state, "client_data_frame", clientData, "ms");
    report(state, "first_frame_ratio", firstRatio, "x");
    report(state, "data_frame_ratio", dataRatio, "x");
}
BENCHMARK(BM_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MemoryAfterLive(benchmark::State& state)
{
    if (!g_host || !g_host->ok) {
        state.SkipWithError("sandbox not running");
        return;
    }
    const int runs = envInt("VELMAR_BENCH_MEMORY_RUNS", 3);
    const int liveMs = envInt("VELMAR_BENCH_LIVE_MS", 60000);
    std::vector<double> bareRss, clientRss, barePss, clientPss, rssRatio, pssRatio;
    for (auto _ : state) {
        std::vector<std::pair<QProcess*, qint64>> bare, client;
        for (int i = 0; i < runs; ++i) {
            bare.emplace_back(spawn(QStringLiteral("bare"), liveMs), nowUs());
            client.emplace_back(spawn(QStringLiteral("client"), liveMs), nowUs());
        }
        for (int i = 0; i < runs; ++i) {
            const Sample b = collect(bare[i].first, bare[i].second, liveMs + 130000);
            const Sample c = collect(client[i].first, client[i].second, liveMs + 130000);
            if (!b.ok() || !c.ok() || b.rssKb <= 0 || c.rssKb <= 0) {
                state.SkipWithError("a child failed");
                return;
            }
            bareRss.push_back(b.rssKb / 1024.0);
            clientRss.push_back(c.rssKb / 1024.0);
            barePss.push_back(b.pssKb / 1024.0);
            clientPss.push_back(c.pssKb / 1024.0);
            rssRatio.push_back(double(c.rssKb) / b.rssKb);
            pssRatio.push_back(double(c.pssKb) / b.pssKb);
        }
        state.SetIterationTime(liveMs / 1000.0);
    }
    report(state, "bare_rss", bareRss, "MiB");
    report(state, "client_rss", clientRss, "MiB");
    report(state, "bare_pss", barePss, "MiB");
    report(state, "client_pss", clientPss, "MiB");
    report(state, "rss_ratio", rssRatio, "x");
    report(state, "pss_ratio", pssRatio, "x");
}
BENCHMARK(BM_MemoryAfterLive)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// Idle CPU of the whole client while the sandbox runs at speed 60 (a research
// minute and its pushes every wall second): the client left on the dashboard
// with the research tab merging in the background, side by side with the client
// left on the research tab. Both have shown every tab once.
void BM_IdleCpu(benchmark::State& state)
{
    if (!g_host || !g_host->ok) {
        state.SkipWithError("sandbox not running");
        return;
    }
    const int runs = envInt("VELMAR_BENCH_MEMORY_RUNS", 3);
    const int liveMs = std::max(20000, envInt("VELMAR_BENCH_LIVE_MS", 60000));
    std::vector<double> onDashboard, onResearch;
    for (auto _ : state) {
        std::vector<std::pair<QProcess*, qint64>> dash, research;
        for (int i = 0; i < runs; ++i) {
            dash.emplace_back(spawn(QStringLiteral("client"), liveMs, 0), nowUs());
            research.emplace_back(spawn(QStringLiteral("client"), liveMs, 2), nowUs());
        }
        for (int i = 0; i < runs; ++i) {
            const Sample d = collect(dash[i].first, dash[i].second, liveMs + 130000);
            const Sample r = collect(research[i].first, research[i].second, liveMs + 130000);
            if (d.cpuPercent < 0 || r.cpuPercent < 0) {
                state.SkipWithError("a child failed");
                return;
            }
            onDashboard.push_back(d.cpuPercent);
            onResearch.push_back(r.cpuPercent);
        }
        state.SetIterationTime(liveMs / 1000.0);
    }
    report(state, "cpu_on_dashboard", onDashboard, "% of a core");
    report(state, "cpu_on_research", onResearch, "% of a core");
}
BENCHMARK(BM_IdleCpu)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

bool prepareHost(Host& host)
{
    host.dir = std::make_unique<QTemporaryDir>();
    host.thread.start();
    QString error;
    bool started = false;
    host.anchor = new QObject;
    host.anchor->moveToThread(&host.thread);
    QMetaObject::invokeMethod(
        host.anchor,
        [&] {
            sandbox::Sandbox::Options o;
            o.port = 0;
            o.speed = 60;  // as ./run.sh starts it
            o.fixedCaptcha = QString::fromLatin1(kCaptcha);
            o.users = {{QString::fromLatin1(kUser), QString::fromLatin1(kPassword)}};
            host.sandbox = new sandbox::Sandbox(o, host.anchor);
            started = host.sandbox->start(&error);
            if (started) {
                host.serviceUrl = host.sandbox->baseUrl().toString();
                host.sandbox->gateway().addCredential(QString::fromLatin1(kUser), QStringLiteral("Main"),
                                                      QStringLiteral("AKBENCH000001"),
                                                      QStringLiteral("bench-secret"));
            }
        },
        Qt::BlockingQueuedConnection);
    if (!started) {
        std::fprintf(stderr, "sandbox: %s\n", qPrintable(error));
        return false;
    }
    // Sign in once; the cookie store in the shared directory carries the session to the children.
    velmar::AppConfig c = velmar::AppConfig::defaults();
    c.serviceUrl = QUrl(host.serviceUrl);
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
    QString child;
    int liveMs = 0;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--child="))
            child = QString::fromLatin1(a.mid(8));
        else if (a.startsWith("--live-ms="))
            liveMs = a.mid(10).toInt();
    }
    if (!child.isEmpty())
        return runChild(argc, argv, child, liveMs);

    QCoreApplication app(argc, argv);
    g_program = QCoreApplication::applicationFilePath();
    Host host;
    g_host = &host;
    prepareHost(host);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-20s %10s %10s %10s\n", "", "min", "median", "max");
    for (const Row& r : g_rows)
        std::printf("%-20s %10.2f %10.2f %10.2f %s\n", r.name, r.s.min, r.s.median, r.s.max, r.unit);
    benchmark::Shutdown();
    return 0;
}
