// The chart column of the symbol detail screen, fed by the push channel's detail
// stream: a symbol with a matched spot market (also with the crosshair over the
// 24-hour OI change chart) and one without.

#include "screenshot.h"

#include "sandbox/gateway.h"
#include "sandbox/trading_backend.h"
#include "services/ws_service.h"
#include "theme/app_theme.h"
#include "widgets/charts/symbol_charts_view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>

using namespace velmar;

VELMAR_SCREENSHOT_SCENE(symbol_charts)
{
    auto& env = shot.env();
    auto ctx = env.makeContext();
    if (!env.signIn(*ctx, env.alice()))
        return;
    const QString apiKey = QStringLiteral("Vb3xQm8RkT2pLs6nWc9yHd4fJg7aZe1u");
    const QString keyId = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Charts"),
                                                                apiKey, QStringLiteral("charts-secret"));
    env.sandbox().trading()->setPushIntervalMs(250);
    WSService* ws = ctx->ws();
    // One authenticated socket serves both symbols.
    ws->connectAndAuth(keyId, apiKey);

    for (const auto& [symbol, file] : {std::pair{QStringLiteral("BTCUSDT"), QStringLiteral("symbol_charts_spot.png")},
                                       std::pair{QStringLiteral("MYROUSDT"), QStringLiteral("symbol_charts_no_market.png")}}) {
        // A fresh page for each symbol. Its view is the connection's context, so the record
        // handler goes away with it at the end of the iteration.
        QWidget page;
        page.setAutoFillBackground(true);
        page.setPalette(QPalette(theme::color(theme::kBackground)));
        auto* layout = new QVBoxLayout(&page);
        layout->setContentsMargins(16, 16, 16, 0);
        auto* view = new SymbolChartsView(&page);
        layout->addWidget(view);
        int records = 0;
        // The subscription is made before connecting to detailStream(symbol). That stream then
        // feeds each record to the view.
        ws->subscribeDetail(symbol);
        QObject::connect(ws->detailStream(symbol), &DetailStream::record, view,
                         [view, &records](const QJsonObject& r) {
                             view->setDetail(r);
                             ++records;
                         });
        // Waits for at least two records, not just the first one.
        shot.waitFor([&records] { return records >= 2; });
        // The height is the view's height plus the layout's 16 px top margin.
        shot.save(&page, file, QSize(460, view->height() + 16));
        if (symbol == u"BTCUSDT") {
            // Card index 2 is the one the crosshair shot hovers over.
            const QRectF oi = view->cardRect(2);
            // 62% across the card and 110 px below its top. For a card 400 px wide at x = 16, that
            // is x = 264.
            const QPointF at(oi.left() + oi.width() * 0.62, oi.top() + 110);
            // With no buttons held, this is a plain hover move that draws the crosshair.
            QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(view, &move);
            shot.save(&page, QStringLiteral("symbol_charts_crosshair.png"), QSize(460, view->height() + 16));
        }
        // Unsubscribed before the next symbol is shown.
        ws->unsubscribeDetail(symbol);
    }
}
