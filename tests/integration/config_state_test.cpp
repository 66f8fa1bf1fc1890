// The strategy configuration state against the in-process sandbox: loading
// fills the form, a save sends exactly what was typed for the credential on
// screen, and failures, refusals and unreadable text are never reported as a
// saved configuration.

#include "states/config_page_state.h"
#include "support/test_env.h"

#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/trading_backend.h"
#include "services/api_client.h"
#include "services/json_util.h"
#include "services/velmar_api.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace velmar;
using velmar::test::await;
using S = ConfigPageState::Section;

namespace {

int field(S s, const char* key)
{
    return ConfigPageState::fieldIndex(s, key);
}

// A configuration whose every value differs from its fallback.
QJsonObject distinctConfig()
{
    return QJsonObject{
        {"leverage", 7}, {"orderAmount", 0.3}, {"stopLoss", 12.5}, {"takeProfitPct", 4},
        {"takeProfitTrigger", 6}, {"trailingCallback", 2.5},
        {"liqFade", QJsonObject{{"enabled", true}, {"notifyEmail", true}, {"orderAmount", 55}, {"leverage", 9},
                                {"stopLossPct", 11}, {"takeProfitPct", 3}, {"takeProfitTrigger", 8},
                                {"trailingCallback", 4}, {"min24hVolume", 2e8}, {"spikeMultiplier", 12},
                                {"fadeMultiplier", 6}, {"lookbackWindows", 11}, {"minConsecNetShort", 6},
                                {"maxArmedBars", 31}, {"minLiqRatio", 0.0002}}},
        {"liqPulse", QJsonObject{{"enabled", false}, {"notifyEmail", true}, {"orderAmount", 66}, {"leverage", 8},
                                 {"stopLossPct", 13}, {"takeProfitPct", 21}, {"takeProfitTrigger", 9},
                                 {"trailingCallback", 5}, {"min24hVolume", 3e8}, {"fiveMinLiqPct", 2},
                                 {"oneMinLiqPct", 0.7}, {"oneMinPumpPct", 25}, {"cooldownMinutes", 45}}},
    };
}

} // namespace

class ConfigStateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_aId, m_aKey = QStringLiteral("AKCONFIGA0001"), m_bId, m_bKey = QStringLiteral("AKCONFIGB0002");

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }
    sandbox::TradingBackend& trading() { return *m_env->sandbox().trading(); }

    void select(const QString& id)
    {
        const auto key = m_ctx->keys()->findKey(id);
        QVERIFY(key);
        m_ctx->keys()->setBnKey(*key);
    }

    void storeConfig(const QString& id, const QString& apiKey, const QJsonObject& config)
    {
        VelmarApi api(m_ctx->api());
        QCOMPARE(await(api.saveApiConfig(id, apiKey, config)).value("code").toInt(), 200);
    }

    std::unique_ptr<ConfigPageState> loadedState()
    {
        auto state = std::make_unique<ConfigPageState>(*m_ctx);
        if (!QTest::qWaitFor([&] { return state->attached() && !state->loading(); }, 10000))
            qWarning("configuration did not load");
        return state;
    }

    // Runs a save and returns its (ok, message).
    std::pair<bool, QString> save(ConfigPageState& state)
    {
        QSignalSpy spy(&state, &ConfigPageState::saveFinished);
        await(state.saveSettings());
        if (spy.size() != 1)
            return {false, QStringLiteral("<%1 messages>").arg(spy.size())};
        return {spy[0][0].toBool(), spy[0][1].toString()};
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_aId = m_env->sandbox().gateway().addCredential("alice", "Alpha", m_aKey, "secret-a");
        m_bId = m_env->sandbox().gateway().addCredential("alice", "Beta", m_bKey, "secret-b");
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        await(m_ctx->keys()->autoLoadKeys());
        QCOMPARE(m_ctx->keys()->keys().size(), 2);
        trading().setPushIntervalMs(3600 * 1000);
    }

    void init()
    {
        server().clearFaults();
        trading().clearFaults();
        select(m_aId);
        storeConfig(m_aId, m_aKey, distinctConfig());
        server().resetObservations();
    }

    // Every field and switch is filled from the replies, values shown exactly as sent.
    void loadFillsEveryField()
    {
        auto state = loadedState();
        QCOMPARE(state->text(field(S::Manual, "leverage")), QStringLiteral("7"));
        QCOMPARE(state->text(field(S::Manual, "orderAmount")), QStringLiteral("0.3"));
        QCOMPARE(state->text(field(S::Manual, "trailingCallback")), QStringLiteral("2.5"));
        QCOMPARE(state->text(field(S::LiqFade, "min24hVolume")), QStringLiteral("200000000"));
        QCOMPARE(state->text(field(S::LiqFade, "minLiqRatio")), QStringLiteral("0.0002"));
        QCOMPARE(state->text(field(S::LiqPulse, "oneMinLiqPct")), QStringLiteral("0.7"));
        QCOMPARE(state->text(field(S::LiqPulse, "cooldownMinutes")), QStringLiteral("45"));
        QCOMPARE(state->text(field(S::Global, "topN")), json::text(trading().settings().value("topN")));
        // No field keeps its fallback: each came from the reply.
        const auto& table = ConfigPageState::fields();
        for (int i = 0; i < ConfigPageState::kFieldCount; ++i) {
            if (table[i].section != S::Global)
                QVERIFY2(state->text(i) != QString::fromUtf8(table[i].fallback), table[i].key);
        }
        QVERIFY(state->switchOn(ConfigPageState::FadeEnabled));
        QVERIFY(state->switchOn(ConfigPageState::FadeNotify));
        QVERIFY(!state->switchOn(ConfigPageState::PulseEnabled));
        QVERIFY(state->switchOn(ConfigPageState::PulseNotify));
        QCOMPARE(state->changeCount(), 0);
        QVERIFY(state->saveBlockedReason().isEmpty());
    }

    // Missing strategy objects mean defaults with both switches off, also right
    // after another credential's values were on screen.
    void missingStrategyObjectsGiveDefaults()
    {
        QJsonObject bare = distinctConfig();
        bare.remove("liqFade");
        bare.remove("liqPulse");
        storeConfig(m_bId, m_bKey, bare);
        auto state = loadedState();
        QCOMPARE(state->text(field(S::LiqFade, "leverage")), QStringLiteral("9"));
        select(m_bId);
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading() && state->formKeyId() == m_bId, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(state->saveBlockedReason().isEmpty(), 5000);
        const auto& table = ConfigPageState::fields();
        for (int i = 0; i < ConfigPageState::kFieldCount; ++i) {
            if (table[i].section == S::LiqFade || table[i].section == S::LiqPulse)
                QCOMPARE(state->text(i), QString::fromUtf8(table[i].fallback));
        }
        QCOMPARE(state->text(field(S::LiqPulse, "takeProfitPct")), QStringLiteral("20"));
        QCOMPARE(state->text(field(S::LiqFade, "takeProfitPct")), QStringLiteral("0"));
        for (int s = 0; s < ConfigPageState::kSwitchCount; ++s)
            QVERIFY(!state->switchOn(s));
        QCOMPARE(state->text(field(S::Manual, "leverage")), QStringLiteral("7"));
    }

    // A switch stored as something other than a boolean shows off, but an
    // unrelated edit never saves it as off unasked (that could stop a running
    // strategy): the save is refused, naming it, until the user sets it.
    void unreadableSwitchIsNeverSavedUnasked_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::newRow("number 1") << QJsonValue(1);
        QTest::newRow("text true") << QJsonValue(QStringLiteral("true"));
        QTest::newRow("text 1") << QJsonValue(QStringLiteral("1"));
    }
    void unreadableSwitchIsNeverSavedUnasked()
    {
        QFETCH(QJsonValue, stored);
        QJsonObject config = distinctConfig();
        QJsonObject fade = config.value("liqFade").toObject();
        fade.insert("enabled", stored);
        config.insert("liqFade", fade);
        storeConfig(m_aId, m_aKey, config);
        auto state = loadedState();
        QVERIFY(!state->switchOn(ConfigPageState::FadeEnabled));
        QVERIFY(state->saveBlockedReason().contains(QStringLiteral("LiqFade 自动做空")));
        state->setText(field(S::LiqFade, "orderAmount"), QStringLiteral("123"));
        const auto [ok, message] = save(*state);
        QVERIFY(!ok);
        QVERIFY2(message.contains(QStringLiteral("LiqFade 自动做空")), qPrintable(message));
        QCOMPARE(trading().configOf(m_aKey).value("liqFade").toObject().value("enabled"), stored);

        // Set by the user, it is sent as shown.
        state->setSwitch(ConfigPageState::FadeEnabled, true);
        QVERIFY(state->saveBlockedReason().isEmpty());
        QCOMPARE(save(*state).first, true);
        QCOMPARE(trading().configOf(m_aKey).value("liqFade").toObject().value("enabled"), QJsonValue(true));
        QCOMPARE(trading().configOf(m_aKey).value("liqFade").toObject().value("orderAmount"), QJsonValue(123));
    }

    // The save sends exactly the typed values, integers as integers, to the
    // credential on screen; the strategies then run with them.
    void saveSendsTypedValues()
    {
        const QJsonObject bBefore = trading().configOf(m_bKey);
        auto state = loadedState();
        state->setText(field(S::Global, "topN"), QStringLiteral(" 45 "));
        state->setText(field(S::Manual, "leverage"), QStringLiteral("+25"));
        state->setText(field(S::Manual, "orderAmount"), QStringLiteral("150.5"));
        state->setText(field(S::LiqFade, "minLiqRatio"), QStringLiteral("1e-5"));
        state->setText(field(S::LiqPulse, "cooldownMinutes"), QStringLiteral("-3"));
        state->setSwitch(ConfigPageState::PulseEnabled, true);
        state->setSwitch(ConfigPageState::FadeNotify, false);
        QCOMPARE(state->changeCount(), 7);
        QCOMPARE(state->riskyChanges(),
                 (QStringList{QStringLiteral("手动 杠杆倍数: 7 → +25"), QStringLiteral("手动 开仓金额: 0.3 → 150.5"),
                              QStringLiteral("LiqPulse 爆仓脉冲: 停用 → 启用")}));
        const auto [ok, message] = save(*state);
        QVERIFY2(ok, qPrintable(message));
        QCOMPARE(message, QStringLiteral("设置已保存"));
        QCOMPARE(state->changeCount(), 0);

        QJsonObject expected = distinctConfig();
        expected["leverage"] = 25;
        expected["orderAmount"] = 150.5;
        QJsonObject fade = expected["liqFade"].toObject();
        fade["notifyEmail"] = false;
        fade["minLiqRatio"] = 1e-5;
        expected["liqFade"] = fade;
        QJsonObject pulse = expected["liqPulse"].toObject();
        pulse["enabled"] = true;
        pulse["cooldownMinutes"] = -3;
        expected["liqPulse"] = pulse;
        QCOMPARE(trading().configOf(m_aKey), expected);
        QCOMPARE(trading().configOf(m_bKey), bBefore);  // B untouched
        QCOMPARE(trading().settings().value("topN"), QJsonValue(45));
        QCOMPARE(trading().settings().value("minTurnover").toDouble(),
                 state->text(field(S::Global, "minTurnover")).toDouble());
    }

    // The screen closes while the first half of a save is out (Back right
    // after "保存策略配置"): the save still ends as it began, both halves sent,
    // and nothing of the closed state is touched when the replies come.
    void saveEndsAfterTheScreenCloses()
    {
        auto state = loadedState();
        state->setText(field(S::Manual, "leverage"), QStringLiteral("9"));
        state->setSwitch(ConfigPageState::FadeEnabled, !state->switchOn(ConfigPageState::FadeEnabled));
        const bool fadeSent = state->switchOn(ConfigPageState::FadeEnabled);
        server().setDelay(QStringLiteral("/velmar/v1/settings/save"), 300);
        const int firstHalves = server().requestCount(QStringLiteral("/velmar/v1/settings/save"));
        const int secondHalves = server().requestCount(QStringLiteral("/velmar/v1/config/save"));
        // Quitting waits for the whole save: it is one write from its first request to its last reply.
        QSignalSpy settled(m_ctx->api(), &ApiClient::writesSettled);
        state->saveSettings();
        QVERIFY(QTest::qWaitFor(
            [&] { return server().requestCount(QStringLiteral("/velmar/v1/settings/save")) > firstHalves; }, 5000));
        // Leaving now would lose nothing: the save carries every change.
        QCOMPARE(state->unsentChangeCount(), 0);
        QVERIFY(state->changeCount() > 0);
        state.reset();
        QTRY_COMPARE_WITH_TIMEOUT(server().requestCount(QStringLiteral("/velmar/v1/config/save")), secondHalves + 1, 5000);
        server().clearFaults();
        QTRY_COMPARE(trading().configOf(m_aKey).value("leverage"), QJsonValue(9));
        QCOMPARE(trading().configOf(m_aKey).value("liqFade").toObject().value("enabled"), QJsonValue(fadeSent));
        QTRY_COMPARE(m_ctx->api()->writesOut(), 0);
        QCOMPARE(settled.count(), 1);
    }

    // Only both replies with "code" 200 count as saved; the message says which part failed.
    void failuresAreNotSuccess_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("configRequests");
        QTest::newRow("config refused") << "/velmar/v1/config/save" << false << "保存失败: 策略配置: 参数错误" << 1;
        QTest::newRow("settings refused") << "/velmar/v1/settings/save" << false << "保存失败: 全局采集配置: 参数错误"
                                          << 1;
        QTest::newRow("config transport") << "/velmar/v1/config/save" << true << "保存失败: 策略配置: " << 1;
        QTest::newRow("settings transport") << "/velmar/v1/settings/save" << true << "保存失败: 全局采集配置: " << 0;
    }

    void failuresAreNotSuccess()
    {
        QFETCH(QString, path);
        QFETCH(bool, drop);
        QFETCH(QString, expected);
        QFETCH(int, configRequests);
        auto state = loadedState();
        if (drop)
            server().setDrop(path);
        else
            server().setFailure(path, 200, R"({"code":400,"msg":"参数错误"})");
        const auto [ok, message] = save(*state);
        QVERIFY(!ok);
        QVERIFY2(message.startsWith(expected), qPrintable(message));
        // (the network layer may resend a request whose connection dropped)
        if (configRequests == 0)
            QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/config/save")), 0);
        else
            QVERIFY(server().requestCount(QStringLiteral("/velmar/v1/config/save")) >= 1);
    }

    // A→B where B's configuration cannot be loaded: A's values are gone from the
    // form and nothing can be saved for B.
    void failedLoadNeverSendsPreviousValues()
    {
        auto state = loadedState();
        const QJsonObject bBefore = trading().configOf(m_bKey);
        server().setFailure(QStringLiteral("/velmar/v1/config/get"), 500, R"({"msg":"down"})");
        select(m_bId);
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading() && state->formKeyId() == m_bId, 5000);
        QVERIFY(state->text(field(S::Manual, "leverage")).isEmpty());
        QVERIFY(state->text(field(S::LiqFade, "orderAmount")).isEmpty());
        QVERIFY(!state->switchOn(ConfigPageState::FadeEnabled));
        QVERIFY(!state->saveBlockedReason().isEmpty());
        const auto [ok, message] = save(*state);
        QVERIFY(!ok);
        QVERIFY(message.startsWith(QStringLiteral("保存失败: ")));
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/config/save")), 0);
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/settings/save")), 0);
        QCOMPARE(trading().configOf(m_bKey), bBefore);
    }

    // A load overtaken by a credential change stops where it is: its late
    // settings reply must not outdate the newer credential's configuration load.
    void overtakenLoadLeavesTheNewerOneAlone()
    {
        QJsonObject bConfig = distinctConfig();
        bConfig.insert("leverage", 9);
        storeConfig(m_bId, m_bKey, bConfig);
        server().setDelay(QStringLiteral("/velmar/v1/settings"), 500);
        server().setDelay(QStringLiteral("/velmar/v1/config/get"), 800);
        auto state = std::make_unique<ConfigPageState>(*m_ctx);
        QTRY_VERIFY(server().requestCount(QStringLiteral("/velmar/v1/settings")) >= 1);
        server().setDelay(QStringLiteral("/velmar/v1/settings"), 0);
        select(m_bId);
        const QString bLeverage = QStringLiteral("9");
        QTRY_COMPARE_WITH_TIMEOUT(state->text(field(S::Manual, "leverage")), bLeverage, 5000);
        // The first credential's late replies change nothing.
        QTRY_VERIFY_WITH_TIMEOUT(server().requestCount(QStringLiteral("/velmar/v1/settings")) >= 2, 5000);
        QTest::qWait(1000);
        QCOMPARE(state->formKeyId(), m_bId);
        QCOMPARE(state->text(field(S::Manual, "leverage")), bLeverage);
        QVERIFY(state->saveBlockedReason().isEmpty());
        QVERIFY(!state->loading());
    }

    // Text that does not parse refuses the save, marks the field and names it.
    void invalidTextRefusesSave_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("fraction in integer") << field(S::Manual, "leverage") << "20.5" << "手动 杠杆倍数";
        QTest::newRow("letters in real") << field(S::LiqPulse, "orderAmount") << "abc" << "LiqPulse 开仓金额";
        QTest::newRow("inf") << field(S::LiqFade, "minLiqRatio") << "inf" << "LiqFade 爆仓比值门槛";
        QTest::newRow("nan") << field(S::Manual, "stopLoss") << "nan" << "手动 强制止损(%)";
        QTest::newRow("empty") << field(S::Global, "topN") << "" << "全局 监控涨幅榜前N名";
        QTest::newRow("too large") << field(S::LiqFade, "maxArmedBars") << "99999999999999999999" << "LiqFade 最大等待确认";
        QTest::newRow("sign alone") << field(S::Manual, "leverage") << "+" << "手动 杠杆倍数";
        QTest::newRow("exponent in integer") << field(S::Manual, "leverage") << "1e1" << "手动 杠杆倍数";
        QTest::newRow("other digits in integer") << field(S::Manual, "leverage") << "٣" << "手动 杠杆倍数";
        QTest::newRow("blank inside integer") << field(S::Manual, "leverage") << "1 0" << "手动 杠杆倍数";
    }

    void invalidTextRefusesSave()
    {
        QFETCH(int, index);
        QFETCH(QString, text);
        QFETCH(QString, name);
        auto state = loadedState();
        state->setText(index, text);
        const auto [ok, message] = save(*state);
        QVERIFY2(!ok, qPrintable(message));
        QVERIFY2(message.contains(name), qPrintable(message));
        QVERIFY(state->invalidFields().contains(index));
        QCOMPARE(state->invalidFields().size(), 1);
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/settings/save")), 0);
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/config/save")), 0);
        // Typing into the field clears its mark.
        state->setText(index, QStringLiteral("5"));
        QVERIFY(!state->invalidFields().contains(index));
    }

    // A notification for the credential already shown keeps the user's edits.
    void sameCredentialKeepsEdits()
    {
        auto state = loadedState();
        const int i = field(S::Manual, "orderAmount");
        state->setText(i, QStringLiteral("321"));
        select(m_aId);
        QTest::qWait(300);
        QCOMPARE(state->text(i), QStringLiteral("321"));
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/config/get")), 1);
    }

    // The save sends the form as it was when pressed; a load that lands meanwhile changes nothing sent.
    void saveTakesACopy()
    {
        auto state = loadedState();
        const int i = field(S::Manual, "orderAmount");
        state->setText(i, QStringLiteral("111"));
        server().setDelay(QStringLiteral("/velmar/v1/settings/save"), 400);
        auto task = state->saveSettings();
        QVERIFY(state->saving());
        state->setText(i, QStringLiteral("999"));
        state->loadSettings();
        await(std::move(task));
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading(), 5000);
        QCOMPARE(trading().configOf(m_aKey).value("orderAmount").toDouble(), 111.0);
    }

    // A load that lands while a save is out fills the form with what the service
    // held before the save; once the save is done the form shows what it holds
    // now, with nothing marked as changed (a next save must not undo the first).
    void formFollowsTheServiceAfterASaveALoadOverlapped_data()
    {
        QTest::addColumn<int>("trigger");
        QTest::newRow("reload") << 0;
        QTest::newRow("switch to another credential") << 1;
        QTest::newRow("switch away and back") << 2;
    }
    void formFollowsTheServiceAfterASaveALoadOverlapped()
    {
        QFETCH(int, trigger);
        select(m_aId);
        auto state = loadedState();
        const int topN = field(S::Global, "topN");
        const int amount = field(S::Manual, "orderAmount");
        const QString newTopN = QString::number(trading().settings().value("topN").toInt() + 7);
        state->setText(topN, newTopN);
        state->setText(amount, QStringLiteral("111"));
        server().setDelay(QStringLiteral("/velmar/v1/settings/save"), 400);
        auto task = state->saveSettings();
        QVERIFY(state->saving());
        if (trigger == 0) {
            state->loadSettings();
        } else {
            select(m_bId);
            if (trigger == 2) {
                QTRY_VERIFY_WITH_TIMEOUT(!state->loading() && state->formKeyId() == m_bId, 5000);
                select(m_aId);
            }
        }
        await(std::move(task));
        server().setDelay(QStringLiteral("/velmar/v1/settings/save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!state->saving() && !state->loading(), 5000);
        QCOMPARE(json::text(trading().settings().value("topN")), newTopN);
        QCOMPARE(trading().configOf(m_aKey).value("orderAmount").toDouble(), 111.0);
        QTRY_COMPARE(state->text(topN), newTopN);
        QVERIFY(!state->fieldChanged(topN));
        if (trigger != 1) {
            QCOMPARE(state->text(amount), QStringLiteral("111"));
            QCOMPARE(state->changeCount(), 0);
        }
    }

    // The same, with an edit made after the overlapping load and before the
    // save ends: the reload that follows the save keeps what the user typed.
    void reloadAfterASaveKeepsLaterEdits_data()
    {
        QTest::addColumn<bool>("andBack");
        QTest::newRow("switch to another credential") << false;
        QTest::newRow("switch away and back") << true;
    }
    void reloadAfterASaveKeepsLaterEdits()
    {
        QFETCH(bool, andBack);
        select(m_aId);
        auto state = loadedState();
        state->setText(field(S::Manual, "orderAmount"), QStringLiteral("111"));
        server().setDelay(QStringLiteral("/velmar/v1/settings/save"), 800);
        auto task = state->saveSettings();
        select(m_bId);
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading() && state->formKeyId() == m_bId, 5000);
        if (andBack) {
            select(m_aId);
            QTRY_VERIFY_WITH_TIMEOUT(!state->loading() && state->formKeyId() == m_aId, 5000);
        }
        QVERIFY(state->saving());  // the edit below comes while the save is out
        const int leverage = field(S::Manual, "leverage");
        state->setText(leverage, QStringLiteral("25"));
        state->setSwitch(ConfigPageState::PulseNotify, !state->switchOn(ConfigPageState::PulseNotify));
        const bool pulseNotify = state->switchOn(ConfigPageState::PulseNotify);
        await(std::move(task));
        server().setDelay(QStringLiteral("/velmar/v1/settings/save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!state->saving() && !state->loading(), 5000);
        QCOMPARE(state->text(leverage), QStringLiteral("25"));
        QVERIFY(state->fieldChanged(leverage));
        QCOMPARE(state->switchOn(ConfigPageState::PulseNotify), pulseNotify);
        QVERIFY(state->switchChanged(ConfigPageState::PulseNotify));
    }

    // A part that failed to load blocks the save; picking the same credential
    // again asks for it again, keeping what was typed meanwhile.
    void repickRetriesAFailedLoad()
    {
        server().setFailure(QStringLiteral("/velmar/v1/config/get"), 503, R"({"msg":"busy"})");
        auto state = loadedState();
        QVERIFY(!state->saveBlockedReason().isEmpty());
        const int topN = field(S::Global, "topN");
        state->setText(topN, QStringLiteral("33"));
        server().clearFaults();
        select(m_aId);
        QTRY_VERIFY_WITH_TIMEOUT(!state->loading() && state->saveBlockedReason().isEmpty(), 5000);
        QCOMPARE(state->text(field(S::Manual, "orderAmount")),
                 json::text(distinctConfig().value("orderAmount")));
        QCOMPARE(state->text(topN), QStringLiteral("33"));
        // A re-pick with everything loaded asks nothing.
        const int loads = server().requestCount(QStringLiteral("/velmar/v1/config/get"));
        select(m_aId);
        QTest::qWait(200);
        QCOMPARE(server().requestCount(QStringLiteral("/velmar/v1/config/get")), loads);
    }

    // The strategies of the simulated service run with the stored configuration:
    // disabled opens nothing, enabled opens shorts with the stored amount and leverage.
    void strategiesUseStoredConfiguration()
    {
        auto trigger = [this] {
            for (const QString& s : trading().market().symbols())
                QMetaObject::invokeMethod(&trading().market(), "strategyTriggered", Q_ARG(QString, QStringLiteral("LiqFade")),
                                          Q_ARG(QString, s), Q_ARG(double, trading().market().lastPrice(s)));
        };
        QJsonObject cfg = distinctConfig();
        QJsonObject fade = cfg["liqFade"].toObject();
        fade["enabled"] = false;
        fade["min24hVolume"] = 0;
        cfg["liqFade"] = fade;
        storeConfig(m_bId, m_bKey, cfg);
        const int before = int(trading().positionsOf(m_bKey).size());
        trigger();
        QCOMPARE(int(trading().positionsOf(m_bKey).size()), before);

        fade["enabled"] = true;
        fade["leverage"] = 3;
        cfg["liqFade"] = fade;
        storeConfig(m_bId, m_bKey, cfg);
        trigger();
        const QJsonArray after = trading().positionsOf(m_bKey);
        QVERIFY(after.size() > before);
        QCOMPARE(after.last().toObject().value("leverage").toInt(), 3);
    }
};

QTEST_GUILESS_MAIN(ConfigStateTest)
#include "config_state_test.moc"
