// Fuzz target: push-channel frames through WSService into the dashboard state
// and the order ids it would send. Each input is split
// into lines, one text frame per line. The channel is authenticated for the
// credential on screen before each input, so position pushes reach the state.

#include "app/app_context.h"
#include "providers/key_provider.h"
#include "services/ws_service.h"
#include "states/dashboard_page_state.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace velmar;

namespace {

struct Harness {
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<DashboardPageState> state;
};

Harness* g_harness = nullptr;

const QString kAuthOk = QStringLiteral(R"({"type":"auth_result","ok":true,"keyId":"K"})");

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false");
    auto* h = new Harness;
    h->app = std::make_unique<QCoreApplication>(*argc, *argv);
    AppConfig config = AppConfig::defaults();
    config.serviceUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));  // nothing listens; nothing is awaited
    h->ctx = std::make_unique<AppContext>(config);
    h->ctx->keys()->applyKeyList(QJsonArray{QJsonObject{{"id", "K"}, {"name", "k"}, {"apiKey", "AK"}}});
    h->state = std::make_unique<DashboardPageState>(*h->ctx);
    QCoreApplication::processEvents();  // attaches the state to the selected credential
    g_harness = h;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WSService* ws = g_harness->ctx->ws();
    ws->handleTextFrame(kAuthOk);
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QString& frame : input.split(QLatin1Char('\n')))
        ws->handleTextFrame(frame);
    DashboardPageState* state = g_harness->state.get();
    // The order ids a close would send (the row views are built in the GUI
    // library, which clang 14 cannot compile with coverage; see the notes).
    for (const QJsonObject& p : state->positions())
        DashboardPageState::orderIdText(p);
    return 0;
}
