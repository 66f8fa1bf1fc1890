// The research tab as drawn: the stat cards, signal cards, direction and state
// labels as tables, and the page against the sandbox — the hint without a
// credential, the banners, the range chips, and a hidden tab that builds
// nothing and hands its charts each series once when shown again.

#include "pages/btc_research_page.h"
#include "states/btc_research_page_state.h"
#include "support/test_env.h"
#include "theme/app_theme.h"

#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/research_backend.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace velmar;

// Lets QJsonValue serve as a column type in the data tables below, which QFETCH needs.
Q_DECLARE_METATYPE(QJsonValue)

namespace {

// Upper bound, in milliseconds, for every wait on the sandbox in this file.
constexpr int kWait = 10000;

QJsonObject obj(const char* json)
{
    // Input that is invalid or not an object yields an empty object, since QJsonDocument::object()
    // returns one in that case.
    return QJsonDocument::fromJson(json).object();
}

QJsonValue val(const char* json)
{
    // Wrapped in brackets because a bare scalar such as null or "short_vol" would not parse as a
    // document on its own. The array's first element is returned.
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

std::optional<QJsonObject> optObj(const char* json)
{
    // A null pointer stands for an absent input and maps to nullopt, which is distinct from an
    // empty object.
    if (!json)
        return std::nullopt;
    return obj(json);
}

} // namespace

// Counts paints of a widget and layout requests of its parent.
class RepaintProbe : public QObject {
public:
    RepaintProbe(QWidget* widget) : m_widget(widget)
    {
        widget->installEventFilter(this);
        // Requires the widget to have a parent. Layout requests land on the parent, because the
        // layout that places the widget belongs to it.
        widget->parentWidget()->installEventFilter(this);
    }
    int paints = 0;
    int layouts = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            ++paints;
        else if (watched == m_widget->parentWidget() && event->type() == QEvent::LayoutRequest)
            ++layouts;
        // Returning false only observes: every event still reaches its widget.
        return false;
    }

private:
    QWidget* m_widget;
};

// One sandbox and one signed-in context are shared by all the tests here, set up once in
// initTestCase(). init() only clears server faults, so a fault set in one test does not carry
// over.
class BtcResearchPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_id;

private Q_SLOTS:
    void initTestCase()
    {
        // Applied before any widget exists. Expected colours are compared against the theme's
        // constants.
        theme::applyDark(*qApp);
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        // Gives alice a credential at the gateway, so that after sign-in and key loading a key is
        // on hand for the research channel.
        m_id = m_env->sandbox().gateway().addCredential("alice", "Main", "AKPAGE000001", "secret-page-1");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        test::await(m_ctx->keys()->autoLoadKeys());
        QVERIFY(m_ctx->keys()->bnKey().has_value());
        // Pushes every 100 ms, so the 350 ms off-screen wait in the hidden-page test sees several
        // of them.
        m_env->sandbox().research()->setPushIntervalMs(100);
    }

    void init()
    {
        m_env->sandbox().server().clearFaults();
    }

    // One stat card: its value text and colour for given inputs.
    void statCards_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<QByteArray>("feature");
        QTest::addColumn<QByteArray>("vol");
        QTest::addColumn<QByteArray>("gamma");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<QString>("value");
        QTest::addColumn<uint>("colour");
        QTest::addColumn<QString>("sub");
        // An empty array marks an absent input; statCards() turns it into no row or nullopt.
        const QByteArray none;
        // Per these rows, stress 86.04 is red, 70 (even given as text) is amber, 50 is yellow,
        // 12.3 is green, and "NaN" gives "--" in grey.
        QTest::newRow("1 stress high") << 0 << QByteArray(R"({"leverageStressScore": 86.04})") << none << none << none
                                       << "86.0" << uint(theme::kLoss) << "";
        QTest::newRow("1 stress 70") << 0 << QByteArray(R"({"leverageStressScore": "70"})") << none << none << none
                                     << "70.0" << uint(theme::kAmber) << "";
        QTest::newRow("1 stress 50") << 0 << QByteArray(R"({"leverageStressScore": 50})") << none << none << none
                                     << "50.0" << uint(theme::kYellow) << "";
        QTest::newRow("1 stress low") << 0 << QByteArray(R"({"leverageStressScore": 12.3})") << none << none << none
                                      << "12.3" << uint(theme::kProfit) << "";
        QTest::newRow("1 stress NaN") << 0 << QByteArray(R"({"leverageStressScore": "NaN"})") << none << none << none
                                      << "--" << uint(theme::kSecondaryText) << "";
        QTest::newRow("2 liquidation signal") << 1 << none << none << none
                                              << QByteArray(R"({"signalType":"liquidation_cascade_risk","score":91.25,"state":"elevated"})")
                                              << "91.3" << uint(theme::kLoss) << "elevated";
        QTest::newRow("2 no such signal") << 1 << none << none << none
                                          << QByteArray(R"({"signalType":"iv_rv","score":91})") << "--"
                                          << uint(theme::kSecondaryText) << "";
        QTest::newRow("3 skew valid") << 2 << none << QByteArray(R"({"skew25dValid": true, "skew25d7d": 0.0123})")
                                      << none << none << "+1.23%" << uint(theme::kText) << "";
        // The validity flag must be a JSON boolean: the string "true" leaves the skew card at
        // "--".
        QTest::newRow("3 skew valid as text") << 2 << none
                                              << QByteArray(R"({"skew25dValid": "true", "skew25d7d": 0.0123})") << none
                                              << none << "--" << uint(theme::kText) << "";
        QTest::newRow("4 implied 7/30") << 3 << none << QByteArray(R"({"atmIv7d": 0.523, "atmIv30d": "0.48"})") << none
                                        << none << "52.3%/48.0%" << uint(theme::kText) << "";
        QTest::newRow("5 realised") << 4 << none << QByteArray(R"({"rv30d": 0.4})") << none << none << "40.0%"
                                    << uint(theme::kText) << "";
        QTest::newRow("6 spread positive") << 5 << none << QByteArray(R"({"ivRvSpread30d": 0.05})") << none << none
                                           << "+5.00%" << uint(theme::kProfit) << "";
        QTest::newRow("6 spread negative") << 5 << none << QByteArray(R"({"ivRvSpread30d": -0.05})") << none << none
                                           << "-5.00%" << uint(theme::kLoss) << "";
        // A zero spread, an absent one and "inf" are all red; only a positive spread is green.
        QTest::newRow("6 spread zero") << 5 << none << QByteArray(R"({"ivRvSpread30d": 0})") << none << none << "0.00%"
                                       << uint(theme::kLoss) << "";
        QTest::newRow("6 spread absent is red") << 5 << none << none << none << none << "--" << uint(theme::kLoss) << "";
        QTest::newRow("6 spread inf is red") << 5 << none << QByteArray(R"({"ivRvSpread30d": "inf"})") << none << none
                                             << "--" << uint(theme::kLoss) << "";
        QTest::newRow("7 gamma wall") << 6 << none << none
                                      << QByteArray(R"({"nearestGammaWall": 65000, "distanceToGammaWallPct": 0.0123})")
                                      << none << "65000" << uint(theme::kText) << "距 1.23%";
        QTest::newRow("8 put wall") << 7 << none << none << QByteArray(R"({"maxPutWall": "60000"})") << none << "60000"
                                    << uint(theme::kLoss) << "";
        QTest::newRow("9 call wall") << 8 << none << none << QByteArray(R"({"maxCallWall": 70000})") << none << "70000"
                                     << uint(theme::kProfit) << "";
        // Halves round away from zero: 101.5 gives $102 and -101.5 gives $-102.
        QTest::newRow("10 price half up") << 9 << QByteArray(R"({"perpClose": 101.5})") << none << none << none << "$102"
                                          << uint(theme::kText) << "";
        QTest::newRow("10 price negative half") << 9 << QByteArray(R"({"perpClose": -101.5})") << none << none << none
                                                << "$-102" << uint(theme::kText) << "";
        QTest::newRow("10 price missing") << 9 << QByteArray(R"({"ts": 1})") << none << none << none << "--"
                                          << uint(theme::kText) << "";
        QTest::newRow("11 max pain") << 10 << none << none << QByteArray(R"({"maxPain": 64999.6})") << none << "65000"
                                     << uint(theme::kText) << "";
        QTest::newRow("12 pinning") << 11 << none << none << QByteArray(R"({"gammaPinningScore": "abc"})") << none
                                    << "--" << uint(theme::kText) << "";
    }
    void statCards()
    {
        QFETCH(int, card);
        QFETCH(QByteArray, feature);
        QFETCH(QByteArray, vol);
        QFETCH(QByteArray, gamma);
        QFETCH(QByteArray, signal);
        QFETCH(QString, value);
        QFETCH(uint, colour);
        QFETCH(QString, sub);
        QList<QJsonObject> features;
        if (!feature.isEmpty())
            features << QJsonObject{{"leverageStressScore", 1}} << obj(feature);  // the last row counts
        QList<QJsonObject> signalRows;
        if (!signal.isEmpty())
            signalRows << obj(signal);
        const auto cards = BtcResearchPage::buildStatCards(features, signalRows,
                                                           optObj(vol.isEmpty() ? nullptr : vol.constData()),
                                                           optObj(gamma.isEmpty() ? nullptr : gamma.constData()));
        QCOMPARE(cards.size(), 12);
        QCOMPARE(cards[card].value, value);
        QCOMPARE(uint(cards[card].color), colour);
        // The gamma-wall card keeps its distance prefix with "--" when no gamma object is given.
        QCOMPARE(cards[card].sub, card == 6 && gamma.isEmpty() ? QStringLiteral("距 --") : sub);
    }

    void labelsAndStaticTexts()
    {
        // With every input empty, the labels and the small flags can still be checked: they do not
        // depend on the data.
        const auto cards = BtcResearchPage::buildStatCards({}, {}, std::nullopt, std::nullopt);
        QStringList labels;
        for (const auto& c : cards)
            labels << c.label;
        QCOMPARE(labels, (QStringList{"杠杆压力", "清算风险", "25Δ偏斜(7D)", "隐含波动7/30D", "已实现波动30D",
                                      QStringLiteral("IV\u2212RV 30D"), "Gamma墙(近)", "Put墙(OI)", "Call墙(OI)",
                                      "当前价格", "最大痛点", "Gamma钉住分"}));
        // Cards 3 and 9 are marked small and card 0 is not.
        QVERIFY(cards[3].small && cards[9].small && !cards[0].small);
    }

    void directions_data()
    {
        QTest::addColumn<QJsonValue>("direction");
        QTest::addColumn<QString>("label");
        QTest::addColumn<uint>("colour");
        QTest::newRow("short_covering green") << val(R"("short_covering")") << "空头回补" << uint(theme::kProfit);
        QTest::newRow("crowded_long green") << val(R"("crowded_long")") << "多头拥挤" << uint(theme::kProfit);
        QTest::newRow("long_vol red") << val(R"("long_vol")") << "买波动候选" << uint(theme::kLoss);
        QTest::newRow("short_vol green") << val(R"("short_vol")") << "卖波动候选" << uint(theme::kProfit);
        QTest::newRow("pinning grey") << val(R"("pinning")") << "钉住" << uint(theme::kSecondaryText);
        QTest::newRow("avoid_long red") << val(R"("avoid_long")") << "避免做多" << uint(theme::kLoss);
        QTest::newRow("breakout_up green") << val(R"("breakout_up")") << "向上突破" << uint(theme::kProfit);
        QTest::newRow("breakout_down red") << val(R"("breakout_down")") << "向下突破" << uint(theme::kLoss);
        QTest::newRow("neutral grey") << val(R"("neutral")") << "中性" << uint(theme::kSecondaryText);
        // Per the row names, an unknown direction is shown as its raw text; one containing "put"
        // is red. Matching is case-sensitive, so "LONG" stays raw and grey.
        QTest::newRow("unknown with put red") << val(R"("heavy_put_demand")") << "heavy_put_demand" << uint(theme::kLoss);
        QTest::newRow("case-sensitive") << val(R"("LONG")") << "LONG" << uint(theme::kSecondaryText);
        // An undefined value and a JSON null both give an empty label in grey.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "" << uint(theme::kSecondaryText);
        QTest::newRow("null") << val("null") << "" << uint(theme::kSecondaryText);
    }
    void directions()
    {
        QFETCH(QJsonValue, direction);
        QFETCH(QString, label);
        QFETCH(uint, colour);
        QCOMPARE(BtcResearchPage::directionLabel(direction), label);
        QCOMPARE(uint(BtcResearchPage::dirColor(direction)), colour);
    }

    void positionStates_data()
    {
        QTest::addColumn<QJsonValue>("state");
        QTest::addColumn<QString>("label");
        QTest::addColumn<uint>("colour");
        QTest::newRow("long build-up") << val(R"("long_build_up_or_trend_leverage")") << "多头建仓 / 趋势加杠杆"
                                       << uint(theme::kAccent);
        QTest::newRow("deleveraging") << val(R"("long_liquidation_or_deleveraging")") << "多头清算 / 去杠杆"
                                      << uint(theme::kAccent);
        QTest::newRow("neutral") << val(R"("neutral")") << "中性" << uint(theme::kText);
        // Unknown state text is shown as is, in the accent colour; an absent state gives "--".
        QTest::newRow("other text") << val(R"("sideways")") << "sideways" << uint(theme::kAccent);
        QTest::newRow("absent") << QJsonValue() << "--" << uint(theme::kText);
    }
    void positionStates()
    {
        QFETCH(QJsonValue, state);
        QFETCH(QString, label);
        QFETCH(uint, colour);
        QCOMPARE(BtcResearchPage::positionStateLabel(state), label);
        QCOMPARE(uint(BtcResearchPage::positionStateColor(state)), colour);
    }

    void signalCard()
    {
        const auto card = BtcResearchPage::buildSignalCard(
            obj(R"({"signalType":"iv_rv","direction":"short_vol","score":"64.25","reasons":["IV above RV", 3, "x"]})"));
        QCOMPARE(card.typeLabel, QStringLiteral("波动率定价 (IV vs RV)"));
        QCOMPARE(card.directionLabel, QStringLiteral("卖波动候选"));
        QCOMPARE(uint(card.directionColor), uint(theme::kProfit));
        QCOMPARE(card.score, QStringLiteral("64.3"));
        // Every reason gets a bullet prefix, and a non-string item is turned into text, e.g. 3
        // gives "• 3".
        QCOMPARE(card.reasons, (QStringList{"• IV above RV", "• 3", "• x"}));
        const auto bare = BtcResearchPage::buildSignalCard(obj(R"({"signalType":"custom","reasons":"not a list"})"));
        QCOMPARE(bare.typeLabel, QStringLiteral("custom"));
        // Reasons that are not a list give no reasons at all rather than a single item.
        QVERIFY(bare.directionLabel.isEmpty() && bare.reasons.isEmpty());
        QCOMPARE(bare.score, QStringLiteral("--"));
    }

    // Setting the cards again, as every push does: equal cards neither repaint
    // nor lay the column out again; other texts repaint; the column is laid out
    // again only when the height changes.
    void equalCardsChangeNothing_data()
    {
        QTest::addColumn<bool>("signalList");
        QTest::addColumn<int>("change");  // 0 none, 1 a text, 2 the height
        QTest::addColumn<bool>("repaints");
        QTest::addColumn<bool>("relayouts");
        QTest::newRow("figures: equal") << false << 0 << false << false;
        QTest::newRow("figures: a value") << false << 1 << true << false;
        QTest::newRow("figures: a row more") << false << 2 << true << true;
        QTest::newRow("signals: equal") << true << 0 << false << false;
        QTest::newRow("signals: a score") << true << 1 << true << false;
        QTest::newRow("signals: a reason more") << true << 2 << true << true;
    }
    void equalCardsChangeNothing()
    {
        QFETCH(bool, signalList);
        QFETCH(int, change);
        QFETCH(bool, repaints);
        QFETCH(bool, relayouts);
        QWidget column;
        // A real layout with a trailing stretch, so that a change in a widget's height shows up as
        // a layout request on the column.
        auto* layout = new QVBoxLayout(&column);
        auto* grid = new ResearchStatGrid(&column);
        auto* list = new ResearchSignalList(&column);
        layout->addWidget(grid);
        layout->addWidget(list);
        layout->addStretch(1);
        const QList<StatCardView> figures =
            BtcResearchPage::buildStatCards({obj(R"({"ts": 1, "oiZ": 1.5, "fundingZ": -0.5})")}, {}, std::nullopt,
                                            std::nullopt);
        const QList<SignalCardView> signalCards = {
            BtcResearchPage::buildSignalCard(obj(R"({"signalType": "iv_rv", "direction": "short_vol", "score": 71,
                                                     "reasons": ["IV above RV", "term structure flat"]})")),
            BtcResearchPage::buildSignalCard(obj(R"({"signalType": "position_state", "direction": "long_bias",
                                                     "score": 55, "reasons": ["OI up with price"]})"))};
        grid->setCards(figures);
        list->setCards(signalCards);
        column.resize(420, 700);
        column.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        // Both widgets must have painted once before the probe attaches, and the 50 ms wait lets
        // pending frames pass, so that only repaints caused by the second setCards are counted.
        QTRY_VERIFY(grid->paintCount() > 0 && list->paintCount() > 0);
        QTest::qWait(50);

        // The cast gives both branches of the conditional one type.
        QWidget* widget = signalList ? static_cast<QWidget*>(list) : grid;
        RepaintProbe probe(widget);
        QList<StatCardView> nextFigures = figures;
        QList<SignalCardView> nextSignals = signalCards;
        if (change == 1) {
            nextFigures[4].value = QStringLiteral("9.99");
            nextSignals[1].score = QStringLiteral("66.0");
        } else if (change == 2) {
            // A repeated first card adds a row to the grid, and an extra reason lengthens the
            // first signal card; either way the widget grows taller.
            nextFigures << nextFigures.first();
            nextSignals[0].reasons << QStringLiteral("• one more");
        }
        if (signalList)
            list->setCards(nextSignals);
        else
            grid->setCards(nextFigures);
        // Waits several frames so any deferred paint or layout would have happened.
        QTest::qWait(100);  // several frames
        QCOMPARE(probe.paints > 0, repaints);
        QCOMPARE(probe.layouts > 0, relayouts);
        if (change == 1 && !signalList)
            QCOMPARE(grid->shownValue(4), QStringLiteral("9.99"));
        if (change == 2 && signalList)
            QCOMPARE(list->shownReasons(0).size(), 3);
    }

    // The page against the sandbox: loads while off screen (another tab, or its
    // window minimised), builds once when back on screen, hands each series to
    // the charts once then, and each change as it comes after that.
    void hiddenPageCatchesUpWhenShown_data()
    {
        QTest::addColumn<bool>("minimise");
        QTest::newRow("hidden tab") << false;
        QTest::newRow("minimised window") << true;
    }
    void hiddenPageCatchesUpWhenShown()
    {
        QFETCH(bool, minimise);
        QWidget window;
        window.resize(460, 900);
        auto* page = new BtcResearchPage(*m_ctx, &window);
        page->resize(460, 900);
        // One call into a chart sink: which chart, whether it was a reset or a change, and how
        // many rows it carried.
        struct Call {
            int which;
            SeriesChange::Kind kind;
            qsizetype rows;
        };
        QList<Call> calls;
        int gammaCalls = 0;
        auto record = [&calls](int which) {
            // Each sink is tagged with its chart index. The indices line up with pushed[0..2]
            // below: features, flow bars and liquidation bars.
            return [&calls, which](const QList<QJsonObject>& rows, SeriesChange c) {
                calls.append({which, c.kind, rows.size()});
            };
        };
        page->setChartSinks({record(0), record(1), record(2),
                             [&gammaCalls](const std::optional<QJsonObject>&) { ++gammaCalls; }});
        BtcResearchPageState* s = page->state();
        // What the state merged while the page was off screen.
        bool pushed[4] = {};
        // The hidden tab is off screen from the start; the minimised window only becomes off
        // screen once it goes down.
        bool offScreen = !minimise;
        // Locals are destroyed in reverse order, so watch is destroyed first and ends the
        // connections before the flags they write to.
        QObject watch;  // goes before the flags above
        connect(s, &BtcResearchPageState::featuresChanged, &watch, [&] { pushed[0] |= offScreen; });
        connect(s, &BtcResearchPageState::flowBarsChanged, &watch, [&] { pushed[1] |= offScreen; });
        connect(s, &BtcResearchPageState::liquidationBarsChanged, &watch, [&] { pushed[2] |= offScreen; });
        connect(s, &BtcResearchPageState::gammaChanged, &watch, [&] { pushed[3] |= offScreen; });
        if (!minimise)
            page->hide();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Settled means authenticated, at least one push received, and no snapshot load still
        // running.
        QVERIFY(QTest::qWaitFor([&] { return s->authenticated() && s->lastPushAtMs() > 0 && s->loadsInFlight() == 0; },
                                kWait));
        if (minimise) {
            // Loaded and drawn on screen first, then the window goes down.
            QVERIFY(QTest::qWaitFor([&] { return page->statGrid()->paintCount() > 0; }, kWait));
            QTest::qWait(50);
            window.showMinimized();
            QVERIFY(page->isVisible());  // Qt keeps this true for a minimised window
            QVERIFY(!page->onScreen());
            // Drops what the on-screen build delivered, so that only the catch-up is counted
            // later.
            calls.clear();
            gammaCalls = 0;
            offScreen = true;
        }
        const int builtOff = page->renderCount();
        const qint64 pushAt = s->lastPushAtMs();
        QTest::qWait(350);  // more pushes while off screen
        // The state keeps merging pushes while the page stays unbuilt and the sinks get nothing.
        QVERIFY(s->lastPushAtMs() > pushAt);
        QCOMPARE(page->renderCount(), builtOff);
        QVERIFY(calls.isEmpty());
        QCOMPARE(gammaCalls, 0);
        QVERIFY(page->futuresSection() && page->optionsSection());
        if (minimise) {
            // The channel drops and comes back while the window is down: the
            // badge keeps its text until the window is up again.
            const QString badgeBefore = page->badge()->text();
            QVERIFY(badgeBefore.startsWith(QStringLiteral("实时")));
            QString badgeWhileDown;
            // Records the badge at the moment the state reports the channel down.
            connect(s, &BtcResearchPageState::channelChanged, &watch, [&] {
                if (!s->connected())
                    badgeWhileDown = page->badge()->text();
            });
            // Dropping every socket forces the state to reconnect and authenticate again.
            m_env->sandbox().research()->dropAllSockets();
            QVERIFY(QTest::qWaitFor([&] { return !badgeWhileDown.isEmpty(); }, kWait));
            QCOMPARE(badgeWhileDown, badgeBefore);
            QVERIFY(QTest::qWaitFor([&] { return s->authenticated() && s->loadsInFlight() == 0; }, kWait));
            QCOMPARE(page->badge()->text(), badgeBefore);
            QCOMPARE(page->renderCount(), builtOff);
        }

        offScreen = false;
        if (minimise)
            window.showNormal();
        else
            page->show();
        QVERIFY(page->onScreen());
        // The catch-up as it happened, before later pushes come in.
        const int builtOn = page->renderCount();
        // Copied right after showing, before qWaitForWindowExposed lets later pushes add further
        // calls.
        const QList<Call> caughtUp = calls;
        const int gammaCaughtUp = gammaCalls;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Exactly one build on return, however many pushes arrived while off screen.
        QCOMPARE(builtOn, builtOff + 1);
        // Each series that changed goes over whole, once, in one go (all of them
        // for a page that never showed them).
        QList<int> reset;
        for (const Call& c : caughtUp) {
            QCOMPARE(c.kind, SeriesChange::Kind::Reset);
            // 240 rows because the 240 range chip is the one selected.
            QCOMPARE(c.rows, qsizetype(240));
            reset << c.which;
        }
        QList<int> expected;
        for (int i = 0; i < 3; ++i)
            if (pushed[i] || !minimise)
                expected << i;
        QCOMPARE(reset, expected);
        QVERIFY(pushed[0]);  // features come with every push
        QCOMPARE(gammaCaughtUp, pushed[3] || !minimise ? 1 : 0);
        QVERIFY(page->showsContent());
        QCOMPARE(page->stateBanner()->text(),
                 BtcResearchPage::positionStateLabel(s->features().constLast().value("positionState")));
        // Card 9 is the price card, whose value starts with '$'.
        QVERIFY(page->statGrid()->shownValue(9).startsWith(QLatin1Char('$')));
        QVERIFY(page->badge()->text().startsWith(QStringLiteral("实时")));
        QVERIFY(page->rangeChip(240)->isChecked() && !page->rangeChip(60)->isChecked());
        QVERIFY(!page->errorBanner()->isVisible() && !page->warmUpBanner()->isVisible());

        // While shown, pushes go over one change at a time.
        calls.clear();
        QVERIFY(QTest::qWaitFor([&] { return !calls.isEmpty(); }, kWait));
        // Once the catch-up is done, live pushes arrive as changes rather than whole resets.
        QVERIFY(calls.first().kind != SeriesChange::Kind::Reset);

        // A chip asks for its range: the chip follows, the snapshot reloads to 60 rows.
        QTest::mouseClick(page->rangeChip(60), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return s->features().size() == 60; }, kWait));
        QVERIFY(QTest::qWaitFor([&] { return page->rangeChip(60)->isChecked(); }, kWait));
        QVERIFY(!page->rangeChip(240)->isChecked());

        // A failed load shows the red banner with its reason.
        m_env->sandbox().server().setFailure(QStringLiteral("/btc-research/api/"), 503, "busy", "text/plain");
        // Awaits a load directly instead of waiting for one to happen on its own.
        test::await(s->loadSnapshot());
        QVERIFY(QTest::qWaitFor([&] { return page->errorBanner()->isVisible(); }, kWait));
        QCOMPARE(page->errorBanner()->text(), s->errorText());
        m_env->sandbox().server().clearFaults();
        test::await(s->loadSnapshot());
        QVERIFY(QTest::qWaitFor([&] { return !page->errorBanner()->isVisible(); }, kWait));
    }

    // A page built over a state that has been loading and merging before it
    // (the home screen builds its widgets late) hands the charts every series
    // the state holds when first shown, not only the changes after it.
    void pageOverARunningStateShowsWhatItHolds()
    {
        QWidget window;
        window.resize(460, 900);
        // The state is parented to the window and starts connecting and loading on its own before
        // any page exists.
        auto* early = new BtcResearchPageState(*m_ctx, &window);
        QVERIFY(QTest::qWaitFor([&] { return early->authenticated() && early->lastPushAtMs() > 0 && early->loadsInFlight() == 0; },
                                kWait));
        auto* page = new BtcResearchPage(*m_ctx, early, &window);
        QCOMPARE(page->state(), early);
        // The page takes over the state, so the state is destroyed with the page.
        QCOMPARE(early->parent(), page);
        page->resize(460, 900);
        QList<qsizetype> resets;
        int gammaCalls = 0;
        auto record = [&resets](const QList<QJsonObject>& rows, SeriesChange c) {
            if (c.kind == SeriesChange::Kind::Reset)
                resets.append(rows.size());
        };
        page->setChartSinks({record, record, record, [&gammaCalls](const std::optional<QJsonObject>&) { ++gammaCalls; }});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // On the first show each of the three series arrives once, whole, with all 240 held rows.
        QCOMPARE(resets, QList<qsizetype>({240, 240, 240}));
        QVERIFY(gammaCalls >= 1);  // a live push may follow once shown
        QCOMPARE(page->stateBanner()->text(),
                 BtcResearchPage::positionStateLabel(early->features().constLast().value("positionState")));
    }

    void hintWithoutCredential()
    {
        // A fresh context that was never signed in, so no key is available.
        auto ctx = m_env->makeContext();  // signed out: no credential
        QWidget window;
        auto* page = new BtcResearchPage(*ctx, &window);
        window.resize(460, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(50);
        QVERIFY(!page->showsContent());
        QCOMPARE(page->hint()->text(), QStringLiteral("请先在「我的」里添加 API 凭证"));
        QVERIFY(page->hint()->isVisible());
        // Without a credential the state opens no channel.
        QVERIFY(!page->state()->channel());
    }
};

// Generates main(), which creates the application object and runs every private slot of the class
// as a test.
QTEST_MAIN(BtcResearchPageTest)
#include "btc_research_page_test.moc"
