// The research tab's eight chart cards, fed with the series fetched from the
// sandbox's research backend through the client's research API (four hours of
// minutes and the gamma state), and the same cards before any data has arrived.

#include "screenshot.h"

#include "sandbox/gateway.h"
#include "services/btc_research_api.h"
#include "theme/app_theme.h"
#include "widgets/charts/research_charts_view.h"

#include <QJsonArray>
#include <QLabel>
#include <QVBoxLayout>

using namespace velmar;
using charts::ResearchChartsView;

namespace {

// Collects the objects at reply["data"][key]. Non-object entries are skipped, and a missing key
// gives an empty list.
QList<QJsonObject> listOf(const QJsonObject& reply, const char* key)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : reply.value("data").toObject().value(QLatin1StringView(key)).toArray())
        if (v.isObject())
            out << v.toObject();
    return out;
}

// Rebuilds the research page's layout around a ResearchChartsView: a title label above each of its
// two sections, with the view itself hidden.
struct ChartsPage {
    QWidget page;
    ResearchChartsView* view = nullptr;

    ChartsPage()
    {
        page.setAutoFillBackground(true);
        page.setPalette(QPalette(theme::color(theme::kBackground)));
        auto* layout = new QVBoxLayout(&page);
        layout->setContentsMargins(16, 12, 16, 0);
        layout->setSpacing(8);
        view = new ResearchChartsView(&page);
        // The view stays hidden. addWidget reparents its sections into this page's layout, and
        // only they are drawn.
        view->hide();
        // As the page composes it: a title above each section.
        for (auto [title, section] : {std::pair{QStringLiteral("期货 / 衍生品"), view->futuresSection()},
                                      std::pair{QStringLiteral("期权流 / Gamma"), view->optionsSection()}}) {
            auto* label = new QLabel(title, &page);
            label->setFont(theme::font(14, QFont::DemiBold));
            layout->addWidget(label);
            layout->addWidget(section);
        }
        layout->addStretch();
    }
    // The saves below use this as the grab height, so the full column is captured at 460 px wide.
    int height() const { return page.sizeHint().height(); }
};

} // namespace

VELMAR_SCREENSHOT_SCENE(research_charts)
{
    auto& env = shot.env();
    auto ctx = env.makeContext();
    if (!env.signIn(*ctx, env.alice()))
        return;
    // Added after sign-in. Its id is passed to every research API call.
    const QString keyId = env.sandbox().gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Research"),
                                                                QStringLiteral("Rk4bWq9ZsT2mLx7nVc3yHd8fJp6aGe1u"),
                                                                QStringLiteral("research-secret"));
    BtcResearchApi api(ctx->api());
    // Grabbed before any request is made, so every card is shown without data.
    ChartsPage empty;
    shot.save(&empty.page, QStringLiteral("research_charts_empty.png"), QSize(460, empty.height()));

    ChartsPage live;
    int replies = 0;
    // Using the view as the context ties each reply handler to the view's lifetime.
    QObject* context = live.view;
    // Each reply replaces its series wholesale through SeriesChange::reset() and bumps the counter
    // the wait checks.
    QCoro::connect(api.getFeatures(keyId, 240), context, [&](const QJsonObject& r) {
        live.view->applyFeatures(listOf(r, "rows"), SeriesChange::reset());
        ++replies;
    });
    QCoro::connect(api.getFlow(keyId, 240), context, [&](const QJsonObject& r) {
        live.view->applyFlowBars(listOf(r, "bars"), SeriesChange::reset());
        ++replies;
    });
    QCoro::connect(api.getLiquidations(keyId, 240), context, [&](const QJsonObject& r) {
        live.view->applyLiquidationBars(listOf(r, "bars"), SeriesChange::reset());
        ++replies;
    });
    QCoro::connect(api.getGamma(keyId), context, [&](const QJsonObject& r) {
        live.view->applyGamma(r.value("data").toObject());
        ++replies;
    });
    // On timeout the scene only warns, then saves whatever has arrived.
    if (!shot.waitFor([&replies] { return replies == 4; }))
        qWarning("research replies missing");
    shot.save(&live.page, QStringLiteral("research_charts.png"), QSize(460, live.height()));
}
