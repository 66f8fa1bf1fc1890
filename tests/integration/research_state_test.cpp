// The research tab's state against the in-process sandbox over real sockets:
// the snapshot and the channel for the selected credential, warm-up, overlapping
// loads (range change, credential switch), a snapshot whose requests all fail,
// and the channel's loss and recovery as the badge shows it.

#include "states/btc_research_page_state.h"
#include "support/test_env.h"

#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/research_backend.h"
#include "services/btc_research_api.h"
#include "services/json_util.h"
#include "services/research_ws.h"

#include <QSignalSpy>
#include <QTest>

using namespace velmar;
using velmar::test::await;

namespace {

constexpr int kWait = 10000;
const QString kFeatures = QStringLiteral("/btc-research/api/v1/features");

} // namespace

class ResearchStateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_mainId, m_otherId;

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    sandbox::ResearchBackend& research() { return *m_env->sandbox().research(); }

    static std::unique_ptr<BtcResearchPageState> makeState(AppContext& ctx)
    {
        auto state = std::make_unique<BtcResearchPageState>(ctx);
        state->setChannelTimings({20, 1000, 3000});
        return state;
    }

    // A state whose channel is authenticated and whose loads have all finished.
    std::unique_ptr<BtcResearchPageState> settledState()
    {
        auto state = makeState(*m_ctx);
        const bool ok = QTest::qWaitFor(
            [&] { return state->authenticated() && state->loadsInFlight() == 0 && !state->features().isEmpty(); },
            kWait);
        if (!ok)
            qWarning("research state did not settle");
        return state;
    }

    void select(const QString& id)
    {
        const auto key = m_ctx->keys()->findKey(id);
        QVERIFY(key);
        m_ctx->keys()->setBnKey(*key);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_mainId = m_env->sandbox().gateway().addCredential("alice", "Main", "AKRSMAIN0001", "secret-main-1");
        m_otherId = m_env->sandbox().gateway().addCredential("alice", "Other", "AKRSOTHER002", "secret-other-2");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        await(m_ctx->keys()->autoLoadKeys());
        QCOMPARE(m_ctx->keys()->keys().size(), 2);
    }

    void init()
    {
        server().clearFaults();
        server().resetObservations();
        research().clearFaults();
        research().setPushIntervalMs(200);
        select(m_mainId);
    }

    // Nothing before the first turn of the event loop; then the snapshot of the
    // default range, the channel for the credential, and pushes merged.
    void snapshotAndChannelForTheSelectedCredential()
    {
        auto state = makeState(*m_ctx);
        QVERIFY(!state->hasCredential());
        QCOMPARE(server().requestCount(kFeatures), 0);
        auto s = state.get();
        QVERIFY(QTest::qWaitFor([&] { return s->authenticated() && s->loadsInFlight() == 0 && !s->features().isEmpty(); },
                                kWait));
        QCOMPARE(state->keyId(), m_mainId);
        QCOMPARE(state->channel()->keyId(), m_mainId);
        QCOMPARE(state->range(), 240);
        // 240 rows from the snapshot, the forming minute at most one more (then trimmed).
        QCOMPARE(state->features().size(), 240);
        QVERIFY(state->flowBars().size() == 240 && state->liquidationBars().size() == 240);
        QVERIFY(state->gamma() && state->gamma()->contains("strikes"));
        QVERIFY(state->volatility() && state->volatility()->contains("atmIv7d"));
        QVERIFY(!state->signalRows().isEmpty());
        QVERIFY(!state->notReady());
        QVERIFY(state->errorText().isEmpty());
        // Every start loads twice: at once and after authentication.
        QCOMPARE(server().requestCount(kFeatures), 2);
        // Pushes arrive and are merged; the badge is live with the push age.
        QSignalSpy features(state.get(), &BtcResearchPageState::featuresChanged);
        QVERIFY(features.wait(kWait));
        const auto change = features.last().at(0).value<SeriesChange>();
        QVERIFY(change.kind == SeriesChange::Kind::Replaced || change.kind == SeriesChange::Kind::Appended);
        QVERIFY(state->lastPushAtMs() > 0);
        const auto badge = state->badge();
        QVERIFY2(badge.text.startsWith(QStringLiteral("实时 · ")), qPrintable(badge.text));
        QCOMPARE(badge.tone, BtcResearchPageState::BadgeTone::Live);
        // Times stay ordered whatever the pushes did.
        qint64 prev = 0;
        for (const QJsonObject& r : state->features()) {
            const qint64 t = research::tsMs(r.value("ts")).value_or(0);
            QVERIFY(t > prev);
            prev = t;
        }
    }

    // The warm-up banner from the state reply, cleared by the first research push.
    void warmUpBannerClearedByAPush()
    {
        sandbox::Sandbox::Options o;
        o.researchWarmUpMs = 10 * 60 * 1000;  // ended by the test
        test::TestEnv env(o);
        QVERIFY(env.ok());
        const QString id = env.sandbox().gateway().addCredential("alice", "Main", "AKWARM000001", "secret-warm");
        auto ctx = env.makeContext();
        QVERIFY(env.signIn(*ctx, env.alice()));
        await(ctx->keys()->autoLoadKeys());
        env.sandbox().research()->setPushIntervalMs(100);
        auto state = makeState(*ctx);
        auto s = state.get();
        QVERIFY(QTest::qWaitFor([&] { return s->keyId() == id && s->notReady(); }, kWait));
        QVERIFY(state->features().isEmpty());
        QVERIFY(state->errorText().isEmpty());  // warming up is not a failure
        // Both loads done (the one after authentication too), so only a push can clear it.
        QVERIFY(QTest::qWaitFor([&] { return s->authenticated() && s->loadsInFlight() == 0; }, kWait));
        QTest::qWait(300);  // pushes stay away while warming up
        QVERIFY(state->notReady() && state->lastPushAtMs() == 0);
        env.sandbox().research()->setWarmUpMs(0);
        QVERIFY(QTest::qWaitFor([&] { return !s->notReady(); }, kWait));
        QVERIFY(state->lastPushAtMs() > 0);
        QVERIFY(!state->features().isEmpty());
    }

    // A 240-row snapshot held back by the service finishes after the 60-row one
    // asked for later: the older one is dropped, the series keeps 60 rows.
    void rangeChangeDropsTheDelayedOlderSnapshot()
    {
        auto state = settledState();
        QCOMPARE(state->features().size(), 240);
        server().setDelay(kFeatures, 800);
        const int before = server().requestCount(kFeatures);
        state->loadSnapshot();  // 240 rows, held back
        QVERIFY(QTest::qWaitFor([&] { return server().requestCount(kFeatures) == before + 1; }, kWait));
        server().setDelay(kFeatures, 0);
        state->setRange(60);
        auto s = state.get();
        QVERIFY(QTest::qWaitFor([&] { return s->features().size() == 60; }, kWait));
        QVERIFY(QTest::qWaitFor([&] { return s->loadsInFlight() == 0; }, kWait));
        QTest::qWait(100);
        QCOMPARE(state->range(), 60);
        QVERIFY2(state->features().size() <= 60, qPrintable(QString::number(state->features().size())));
        QVERIFY(state->flowBars().size() <= 60 && state->liquidationBars().size() <= 60);
    }

    // A switch empties everything at once, closes the old channel, opens one for
    // the new credential, and a load still in flight for the old one is dropped.
    void credentialSwitchNeverShowsTheOldSeries()
    {
        auto state = settledState();
        ResearchWS* oldChannel = state->channel();
        QSignalSpy resets(state.get(), &BtcResearchPageState::featuresChanged);
        // A load for the old credential, held back by the service.
        server().setDelay(kFeatures, 800);
        const int before = server().requestCount(kFeatures);
        state->loadSnapshot();
        QVERIFY(QTest::qWaitFor([&] { return server().requestCount(kFeatures) == before + 1; }, kWait));
        // The new credential's rows will not come (its feature requests fail), so
        // any rows beyond a pushed minute or two could only be the old credential's.
        server().setDelay(kFeatures, 0);
        server().setFailure(kFeatures, 500, "{\"error\":\"down\"}");
        select(m_otherId);
        QCOMPARE(state->keyId(), m_otherId);
        QVERIFY(state->features().isEmpty() && state->flowBars().isEmpty() && state->liquidationBars().isEmpty());
        QVERIFY(!state->gamma() && !state->volatility() && state->signalRows().isEmpty());
        QVERIFY(!resets.isEmpty());
        QCOMPARE(resets.last().at(0).value<SeriesChange>().kind, SeriesChange::Kind::Reset);
        QVERIFY(state->channel() != oldChannel);
        QCOMPARE(state->channel()->keyId(), m_otherId);
        auto s = state.get();
        QVERIFY(QTest::qWaitFor([&] { return s->authenticated() && research().authenticatedCount() == 1; }, kWait));
        // The held-back reply for the old credential has come and gone.
        QTest::qWait(1200);
        QVERIFY(QTest::qWaitFor([&] { return s->loadsInFlight() == 0; }, kWait));
        QVERIFY2(state->features().size() <= 3, qPrintable(QString::number(state->features().size())));
        QVERIFY(!state->flowBars().isEmpty());  // the new credential's other series did load
        // Selecting it again changes nothing.
        ResearchWS* channel = state->channel();
        select(m_otherId);
        QCOMPARE(state->channel(), channel);
    }

    // Deselection (sign-out clears the store) leaves nothing behind and no channel.
    void noCredentialLeavesNothing()
    {
        auto state = settledState();
        m_ctx->keys()->clear();
        QVERIFY(!state->hasCredential());
        QVERIFY(!state->channel());
        QVERIFY(state->features().isEmpty() && !state->gamma() && !state->volatility());
        QVERIFY(QTest::qWaitFor([&] { return research().connectedCount() == 0; }, kWait));
        // The list comes back: the first credential is selected and loaded again.
        await(m_ctx->keys()->autoLoadKeys());
        auto s = state.get();
        QVERIFY(QTest::qWaitFor([&] { return s->authenticated() && !s->features().isEmpty(); }, kWait));
    }

    // Every request failing is a failed load: the red banner with the first
    // failure's text, the series kept; one good reply clears it.
    void allFailedSnapshotShowsTheBanner()
    {
        auto state = settledState();
        research().setPushIntervalMs(3600 * 1000);  // only the loads change the series here
        QTest::qWait(300);
        const QList<QJsonObject> held = state->features();
        server().setFailure(QStringLiteral("/btc-research/api/"), 503, "busy", "text/plain");
        BtcResearchApi api(m_ctx->api());
        const QJsonObject failed = await(api.getState(m_mainId));
        QVERIFY(failed.contains("error"));
        await(state->loadSnapshot());
        auto s = state.get();
        // (A reload after a re-authentication on a slow machine may finish it instead.)
        QVERIFY(QTest::qWaitFor([&] { return !s->errorText().isEmpty() && s->loadsInFlight() == 0; }, kWait));
        QCOMPARE(state->errorText(), json::text(failed.value("error")));
        QVERIFY(!state->errorText().isEmpty());
        QCOMPARE(state->features().size(), held.size());
        QVERIFY(state->gamma() && state->volatility());
        // A failure whose "error" says nothing ("" or false) still reads as one,
        // with its reason, and does not clear the banner.
        for (const char* body : {R"({"code":503,"error":"","msg":"研究服务维护中"})",
                                 R"({"code":503,"error":false,"msg":"研究服务维护中"})"}) {
            server().setFailure(QStringLiteral("/btc-research/api/"), 503, body);
            await(state->loadSnapshot());
            QVERIFY(QTest::qWaitFor([&] { return s->loadsInFlight() == 0; }, kWait));
            QCOMPARE(state->errorText(), QStringLiteral("研究服务维护中"));
        }
        // Only the state request answers: enough to count as a load.
        server().clearFaults();
        for (const char* op : {"signals/latest", "features", "options/iv-rv", "options/flow", "options/gamma-wall",
                               "liquidations"})
            server().setFailure(QStringLiteral("/btc-research/api/v1/") + QLatin1String(op), 503, "busy", "text/plain");
        await(state->loadSnapshot());
        QVERIFY(QTest::qWaitFor([&] { return s->errorText().isEmpty() && s->loadsInFlight() == 0; }, kWait));
        // A failed iv-rv reply empties the volatility cards; gamma keeps its last state.
        QVERIFY(!state->volatility());
        QVERIFY(state->gamma());
    }

    // Loss shows in the badge; the channel comes back by itself and reloads.
    void channelLossAndRecoveryInTheBadge()
    {
        auto state = settledState();
        QCOMPARE(state->badge().tone, BtcResearchPageState::BadgeTone::Live);
        const int loads = server().requestCount(kFeatures);
        QStringList seen;  // every badge text the page would have shown
        connect(state.get(), &BtcResearchPageState::channelChanged, this,
                [&seen, s = state.get()] { seen << s->badge().text; });
        research().dropAllSockets();
        auto s = state.get();
        QVERIFY(QTest::qWaitFor([&] { return seen.contains(QStringLiteral("连接中")); }, kWait));
        QCOMPARE(BtcResearchPageState::describeBadge(false, false, 1000, 1000).tone, BtcResearchPageState::BadgeTone::Warn);
        QVERIFY(QTest::qWaitFor([&] { return s->authenticated(); }, kWait));
        QVERIFY(seen.indexOf(QStringLiteral("连接中")) < seen.lastIndexOf(QStringLiteral("鉴权中")));
        QVERIFY(state->badge().text.startsWith(QStringLiteral("实时")));
        // A new authentication reloads the snapshot.
        QVERIFY(QTest::qWaitFor([&] { return server().requestCount(kFeatures) > loads; }, kWait));
        QVERIFY(QTest::qWaitFor([&] { return s->loadsInFlight() == 0; }, kWait));
    }

    void badgeTexts_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("authenticated");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<qint64>("quiet");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("live");
        QTest::newRow("not connected") << false << false << qint64(3000) << qint64(3000) << "连接中" << false;
        QTest::newRow("authenticating") << true << false << qint64(-1) << qint64(-1) << "鉴权中" << false;
        QTest::newRow("live, nothing pushed yet") << true << true << qint64(-1) << qint64(5000) << "实时" << true;
        QTest::newRow("live 12s") << true << true << qint64(12400) << qint64(12400) << "实时 · 12s" << true;
        QTest::newRow("live at two minutes") << true << true << qint64(120000) << qint64(120000) << "实时 · 2m" << true;
        QTest::newRow("quiet past two minutes") << true << true << qint64(121000) << qint64(121000) << "实时 · 2m"
                                                << false;
        QTest::newRow("quiet since authentication") << true << true << qint64(-1) << qint64(130000) << "实时" << false;
        QTest::newRow("an hour") << true << true << qint64(3 * 3600 * 1000) << qint64(3 * 3600 * 1000) << "实时 · 3h"
                                 << false;
    }
    void badgeTexts()
    {
        QFETCH(bool, connected);
        QFETCH(bool, authenticated);
        QFETCH(qint64, age);
        QFETCH(qint64, quiet);
        QFETCH(QString, text);
        QFETCH(bool, live);
        const auto b = BtcResearchPageState::describeBadge(connected, authenticated, age, quiet);
        QCOMPARE(b.text, text);
        QCOMPARE(b.tone == BtcResearchPageState::BadgeTone::Live, live);
    }

    // A snapshot is read before the pushes that come while it is out: the
    // minute that closes meanwhile keeps its final figures and the newer minute
    // stays, in every series.
    void pushesDuringASnapshotSurviveIt()
    {
        auto state = settledState();
        sandbox::ResearchMarket& market = research().market();
        market.setRunning(false);
        const QString gamma = QStringLiteral("/btc-research/api/v1/options/gamma-wall");
        server().setDelay(gamma, 800);  // holds the whole load back
        const int featureLoads = server().requestCount(kFeatures);
        auto load = state->loadSnapshot();
        QTRY_VERIFY(server().requestCount(kFeatures) > featureLoads);
        const qint64 forming = research::tsMs(market.currentFeature().value("ts")).value_or(0);
        QVERIFY(forming > 0);
        // The forming minute closes and the next begins; both are pushed.
        market.advance(forming + sandbox::ResearchMarket::kMinuteMs - market.simNow() + 5000);
        research().pushNow();
        auto newestTs = [](const QList<QJsonObject>& rows) {
            return rows.isEmpty() ? 0 : research::tsMs(rows.last().value("ts")).value_or(0);
        };
        QTRY_VERIFY_WITH_TIMEOUT(newestTs(state->features()) > forming && newestTs(state->flowBars()) > forming
                                     && newestTs(state->liquidationBars()) > forming,
                                 kWait);
        await(std::move(load));
        server().setDelay(gamma, 0);
        market.setRunning(true);
        QCOMPARE(state->loadsInFlight(), 0);
        const QJsonObject finalFeature = market.features(2).first().toObject();
        const QJsonObject finalFlow = market.flowBars(2).first().toObject();
        const QJsonObject finalLiq = market.liquidationBars(2).first().toObject();
        auto rowAt = [](const QList<QJsonObject>& rows, qint64 ts) {
            for (const QJsonObject& r : rows)
                if (research::tsMs(r.value("ts")) == ts)
                    return r;
            return QJsonObject();
        };
        QCOMPARE(rowAt(state->features(), forming), finalFeature);
        QCOMPARE(rowAt(state->flowBars(), forming), finalFlow);
        QCOMPARE(rowAt(state->liquidationBars(), forming), finalLiq);
        QVERIFY(newestTs(state->features()) > forming);
        QVERIFY(newestTs(state->flowBars()) > forming);
        QVERIFY(newestTs(state->liquidationBars()) > forming);
    }

    // Volatility, gamma and the end of warm-up pushed while a snapshot is out
    // are newer than its replies (computed before them): the snapshot does not
    // put the older figures back.
    void optionsPushedDuringASnapshotSurviveIt()
    {
        auto state = settledState();
        sandbox::ResearchMarket& market = research().market();
        market.setRunning(false);
        const QJsonObject volBefore = market.volState();
        const QJsonObject gammaBefore = market.gamma();
        server().setLag(QStringLiteral("/btc-research/api/v1/"), 1500);
        const int featureLoads = server().requestCount(kFeatures);
        auto load = state->loadSnapshot();
        QTRY_VERIFY(server().requestCount(kFeatures) > featureLoads);
        market.advance(2 * sandbox::ResearchMarket::kMinuteMs + 5000);
        // (The figures must have moved for this to show anything.)
        QVERIFY(market.volState() != volBefore);
        QVERIFY(market.gamma() != gammaBefore);
        research().pushNow();
        QTRY_VERIFY_WITH_TIMEOUT(state->volatility() && *state->volatility() == market.volState(), kWait);
        await(std::move(load));
        server().setLag(QStringLiteral("/btc-research/api/v1/"), 0);
        market.setRunning(true);
        QCOMPARE(*state->volatility(), market.volState());
        QVERIFY(state->gamma());
        QCOMPARE(*state->gamma(), market.gamma());
        QVERIFY(!state->notReady());
    }

    void cleanupTestCase()
    {
        m_ctx.reset();
        m_env.reset();
    }
};

QTEST_GUILESS_MAIN(ResearchStateTest)
#include "research_state_test.moc"
