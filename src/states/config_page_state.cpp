/*
 * Holds a configuration form as the texts of its fields, and marks changes by comparing each text
 * with the one last loaded. loadSettings fetches the global settings and then, unless that request
 * itself failed, the selected credential's configuration, and fillSection puts each section into
 * the form. Generation counters and m_latest tickets drop replies that a newer load or a
 * credential switch has made stale. saveSettings checks saveBlockedReason, parses every field
 * through buildPayloads, takes a snapshot, and sends the global half and then the per-credential
 * half. Credential changes reach onKeyChanged only after attachKeys has run, one event-loop turn
 * after the constructor starts the first load.
 */
#include "states/config_page_state.h"

#include "services/api_client.h"

#include "app/app_context.h"
#include "providers/key_provider.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"
#include "utils/formatters.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace velmar {

namespace {

using S = ConfigPageState::Section;
using K = ConfigPageState::Kind;

// These are the kinds passed to m_latest.begin, one for each of the two requests that a load
// makes.
const QString kSettingsKind = QStringLiteral("settings");
const QString kConfigKind = QStringLiteral("config");

// Integers beyond 2^53 cannot travel through a JSON number exactly.
constexpr qint64 kMaxExactInteger = (qint64(1) << 53);

// Gives the display prefix that fieldName joins to a label for error and change messages. The
// final return is reached only for a value outside the four enumerators.
QString sectionPrefix(S section)
{
    switch (section) {
    case S::Global: return QStringLiteral("全局");
    case S::Manual: return QStringLiteral("手动");
    case S::LiqFade: return QStringLiteral("LiqFade");
    case S::LiqPulse: return QStringLiteral("LiqPulse");
    }
    return {};
}

// Builds the name used in messages. The index is not checked, so it must lie below kFieldCount.
// For example, index 2 gives the Manual prefix, a space and that row's label.
QString fieldName(int i)
{
    const auto& f = ConfigPageState::fields()[i];
    return sectionPrefix(f.section) + QLatin1Char(' ') + QString::fromUtf8(f.label);
}

// Any value other than the first three names the PulseNotify switch, including a value out of
// range.
QString switchName(int which)
{
    switch (which) {
    case ConfigPageState::FadeEnabled: return QStringLiteral("LiqFade 自动做空");
    case ConfigPageState::FadeNotify: return QStringLiteral("LiqFade 邮件通知");
    case ConfigPageState::PulseEnabled: return QStringLiteral("LiqPulse 爆仓脉冲");
    default: return QStringLiteral("LiqPulse 邮件通知");
    }
}

} // namespace

// The table is a function-local static, built once on the first call. Its row order defines the
// field indices used by m_values, m_loadedValues, m_invalid and the view. Keys repeat across
// sections (orderAmount and leverage each appear three times), so only section plus key identifies
// a row.
const std::array<ConfigPageState::FieldSpec, ConfigPageState::kFieldCount>& ConfigPageState::fields()
{
    static const std::array<FieldSpec, kFieldCount> table{{
        {S::Global, "监控涨幅榜前N名", "影响性能", "topN", K::Integer, "30"},
        {S::Global, "最小24h成交额", "USDT", "minTurnover", K::Real, "50000000"},
        {S::Manual, "杠杆倍数", "x", "leverage", K::Integer, "20"},
        {S::Manual, "开仓金额", "USDT", "orderAmount", K::Real, "100"},
        {S::Manual, "强制止损(%)", "%", "stopLoss", K::Real, "20"},
        {S::Manual, "固定止盈(%)", "%", "takeProfitPct", K::Real, "0"},
        {S::Manual, "移动止盈触发(%)", "%", "takeProfitTrigger", K::Real, "0"},
        {S::Manual, "移动止盈回调(%)", "%", "trailingCallback", K::Real, "10"},
        {S::LiqFade, "开仓金额", "USDT", "orderAmount", K::Real, "100"},
        {S::LiqFade, "开仓杠杆", "x", "leverage", K::Integer, "20"},
        {S::LiqFade, "止损比例(%)", "%", "stopLossPct", K::Real, "20"},
        {S::LiqFade, "固定止盈(%)", "%", "takeProfitPct", K::Real, "0"},
        {S::LiqFade, "移动止盈触发(%)", "%", "takeProfitTrigger", K::Real, "10"},
        {S::LiqFade, "追踪止盈回调(%)", "%", "trailingCallback", K::Real, "10"},
        {S::LiqFade, "最小24h交易额", "USDT", "min24hVolume", K::Real, "100000000"},
        {S::LiqFade, "峰值触发倍数", "Spike", "spikeMultiplier", K::Real, "10"},
        {S::LiqFade, "衰减确认倍数", "Fade", "fadeMultiplier", K::Real, "5"},
        {S::LiqFade, "回看窗口(5m)", "Bars", "lookbackWindows", K::Integer, "10"},
        {S::LiqFade, "连续净空爆仓", "Bars", "minConsecNetShort", K::Integer, "5"},
        {S::LiqFade, "最大等待确认", "Bars", "maxArmedBars", K::Integer, "30"},
        {S::LiqFade, "爆仓比值门槛", "Ratio", "minLiqRatio", K::Real, "0.0001"},
        {S::LiqPulse, "开仓金额", "USDT", "orderAmount", K::Real, "100"},
        {S::LiqPulse, "开仓杠杆", "x", "leverage", K::Integer, "20"},
        {S::LiqPulse, "止损比例(%)", "%", "stopLossPct", K::Real, "20"},
        {S::LiqPulse, "固定止盈(%)", "%", "takeProfitPct", K::Real, "20"},
        {S::LiqPulse, "移动止盈触发(%)", "%", "takeProfitTrigger", K::Real, "10"},
        {S::LiqPulse, "移动止盈回调(%)", "%", "trailingCallback", K::Real, "10"},
        {S::LiqPulse, "最小24h成交额", "USDT", "min24hVolume", K::Real, "100000000"},
        {S::LiqPulse, "5分钟爆仓/OI(%)", "%", "fiveMinLiqPct", K::Real, "1"},
        {S::LiqPulse, "1分钟爆仓/OI(%)", "%", "oneMinLiqPct", K::Real, "0.5"},
        {S::LiqPulse, "1分钟涨幅(%)", "%", "oneMinPumpPct", K::Real, "30"},
        {S::LiqPulse, "同币种冷却", "分钟", "cooldownMinutes", K::Integer, "30"},
    }};
    return table;
}

// Searches the table in order and matches on both section and key. For example, (Manual,
// "leverage") gives 2 and (LiqFade, "leverage") gives 9.
int ConfigPageState::fieldIndex(Section section, const char* key)
{
    const auto& table = fields();
    for (int i = 0; i < kFieldCount; ++i) {
        if (table[i].section == section && qstrcmp(table[i].key, key) == 0)
            return i;
    }
    return -1;
}

// The returned task is not awaited. It runs up to its first co_await and resumes when the reply
// arrives. m_loading starts true, so the form shows as loading from the start.
ConfigPageState::ConfigPageState(AppContext& context, QObject* parent)
    : QObject(parent), m_api(context.api()), m_keys(context.keys())
{
    loadSettings();
    // After the first frame, as the screen would: the page is on display by then.
    QTimer::singleShot(0, this, &ConfigPageState::attachKeys);
}

ConfigPageState::~ConfigPageState() = default;

// From here on, KeyProvider::changed drives onKeyChanged. m_attached records that this connection
// has been made.
void ConfigPageState::attachKeys()
{
    m_attached = true;
    connect(m_keys, &KeyProvider::changed, this, &ConfigPageState::onKeyChanged);
}

// Returns empty when no credential is selected. The result is compared with m_formKeyId and passed
// to m_latest.isCurrent.
QString ConfigPageState::selectedId() const
{
    const std::optional<ApiKey>& key = m_keys->bnKey();
    return key ? key->id : QString();
}

void ConfigPageState::onKeyChanged()
{
    // Only a different credential reloads: a notification for the same one
    // (a list reload, a re-pick) must not throw away the user's edits. A part
    // that failed to load is asked for again then (a re-pick is the retry),
    // keeping the edits.
    if (selectedId() == m_formKeyId) {
        // This retry runs only when a credential is shown, no load is in flight and at least one
        // half failed to load. Passing true keeps the user's edits.
        if (!m_formKeyId.isEmpty() && !m_loading && (!m_globalLoaded || !m_configLoaded))
            loadSettings(true);
        return;
    }
    loadSettings();
}

// Global fields are left alone because they do not belong to a credential. Every other field goes
// back to empty and every switch to off. The generation bump tells a save in flight that the form
// it copied has been replaced.
void ConfigPageState::clearCredentialFields()
{
    const auto& table = fields();
    for (int i = 0; i < kFieldCount; ++i) {
        if (table[i].section == S::Global)
            continue;
        m_values[i].clear();
        m_loadedValues[i].clear();
        m_invalid.remove(i);
    }
    m_switches.fill(false);
    m_loadedSwitches.fill(false);
    m_configLoaded = false;
    ++m_formGeneration;
    Q_EMIT formChanged();
}

// For example, a Real field received as the double 0.0002 shows "0.0002". A string "abc" shows as
// it is, and a later save will reject it. A missing key shows the table's fallback. The loaded
// reference always moves to the received value.
void ConfigPageState::fillSection(Section section, const QJsonObject& source, bool keepEdits)
{
    // The bump comes first, so a save whose snapshot predates this fill will not adopt its sent
    // values as the new reference.
    ++m_formGeneration;
    const auto& table = fields();
    for (int i = 0; i < kFieldCount; ++i) {
        if (table[i].section != section)
            continue;
        const QJsonValue v = source.value(QLatin1String(table[i].key));
        // A received value shows exactly as its text; absent or non-finite numbers show the fallback.
        QString loaded;
        if (v.isString())
            loaded = v.toString();
        else if (json::integer(v))
            loaded = json::text(v);  // exact, never through double
        else if (const auto d = json::finiteNumber(v); d && v.isDouble())
            loaded = fmt::plainNumber(*d);  // 0.0002, never 2e-04
        else
            loaded = QString::fromUtf8(table[i].fallback);
        // fieldChanged compares against the old reference, so this test has to run before
        // m_loadedValues is overwritten below.
        if (!keepEdits || !fieldChanged(i)) {
            m_values[i] = loaded;
            m_invalid.remove(i);
        }
        m_loadedValues[i] = loaded;
    }
    auto fill = [&](Switch which, const char* key) {
        const QJsonValue v = source.value(QLatin1String(key));
        // Only a JSON true counts as on. Values such as 1 or "true" show as off, and they are
        // flagged unread just below.
        const bool on = v == QJsonValue(true);
        if (!keepEdits || !switchChanged(which)) {
            m_switches[which] = on;
            // Shown off, but it may well be on at the service (1, "true"):
            // saving it as off unasked could stop a running strategy.
            m_unreadSwitches[which] = !v.isUndefined() && !v.isNull() && !v.isBool();
        }
        m_loadedSwitches[which] = on;
    };
    // The Global and Manual sections carry no switches.
    if (section == S::LiqFade) {
        fill(FadeEnabled, "enabled");
        fill(FadeNotify, "notifyEmail");
    } else if (section == S::LiqPulse) {
        fill(PulseEnabled, "enabled");
        fill(PulseNotify, "notifyEmail");
    }
}

// Emits only on a real transition, so listeners get one signal each time the flag flips.
void ConfigPageState::setLoading(bool on)
{
    if (m_loading == on)
        return;
    m_loading = on;
    Q_EMIT loadingChanged();
}

// Out-of-range indices and unchanged text are ignored. An edit clears the field's invalid mark
// until the next parse.
void ConfigPageState::setText(int field, const QString& text)
{
    if (field < 0 || field >= kFieldCount || m_values[field] == text)
        return;
    m_values[field] = text;
    m_invalid.remove(field);
    Q_EMIT formChanged();
}

void ConfigPageState::setSwitch(int which, bool on)
{
    if (which < 0 || which >= kSwitchCount || m_switches[which] == on)
        return;
    m_switches[which] = on;
    m_unreadSwitches[which] = false;  // set by the user: sent as shown
    Q_EMIT formChanged();
}

// There is no range check here, so callers must pass indices below kFieldCount.
bool ConfigPageState::fieldChanged(int field) const
{
    return m_values[field] != m_loadedValues[field];
}

bool ConfigPageState::switchChanged(int which) const
{
    return m_switches[which] != m_loadedSwitches[which];
}

// A field edited back to its loaded text counts as unchanged, because only the difference from the
// reference is counted.
int ConfigPageState::changeCount() const
{
    int n = 0;
    for (int i = 0; i < kFieldCount; ++i)
        n += fieldChanged(i) ? 1 : 0;
    for (int s = 0; s < kSwitchCount; ++s)
        n += switchChanged(s) ? 1 : 0;
    return n;
}

// During a save, an item counts only if it differs both from the reference and from what is being
// sent. For example, leverage loaded as "20" and sent as "25" is not counted. If the user then
// edits it to "30", it is counted.
int ConfigPageState::unsentChangeCount() const
{
    if (!m_saving)
        return changeCount();
    int n = 0;
    for (int i = 0; i < kFieldCount; ++i)
        n += fieldChanged(i) && m_values[i] != m_sendingValues[i] ? 1 : 0;
    for (int s = 0; s < kSwitchCount; ++s)
        n += switchChanged(s) && m_switches[s] != m_sendingSwitches[s] ? 1 : 0;
    return n;
}

// The checks run in order and the first that holds is returned. The key-id test catches a form
// that still holds another credential's values. Unread switches block a save because they would
// otherwise be sent as off.
QString ConfigPageState::saveBlockedReason() const
{
    if (!m_keys->bnKey())
        return QStringLiteral("请先添加 API 凭证");
    if (m_loading)
        return QStringLiteral("配置加载中");
    if (!m_globalLoaded)
        return QStringLiteral("全局采集配置未能加载，无法保存");
    if (!m_configLoaded || m_formKeyId != selectedId())
        return QStringLiteral("当前凭证的策略配置未能加载，无法保存");
    QStringList unread;
    for (int which = 0; which < kSwitchCount; ++which)
        if (m_unreadSwitches[which])
            unread << switchName(which);
    if (!unread.isEmpty())
        return QStringLiteral("无法识别的开关值: ") + unread.join(QStringLiteral("、")) + QStringLiteral("，请先设置");
    return {};
}

// Matching is by key across all sections, so leverage and orderAmount changes are listed for
// Manual, LiqFade and LiqPulse alike. Only the two enable switches are listed, not the notify
// ones.
QStringList ConfigPageState::riskyChanges() const
{
    QStringList out;
    const auto& table = fields();
    for (int i = 0; i < kFieldCount; ++i) {
        const bool risky = qstrcmp(table[i].key, "leverage") == 0 || qstrcmp(table[i].key, "orderAmount") == 0;
        if (risky && fieldChanged(i))
            out << fieldName(i) + QStringLiteral(": ") + m_loadedValues[i] + QStringLiteral(" → ") + m_values[i];
    }
    for (int s : {FadeEnabled, PulseEnabled}) {
        if (!switchChanged(s))
            continue;
        auto state = [](bool on) { return on ? QStringLiteral("启用") : QStringLiteral("停用"); };
        out << switchName(s) + QStringLiteral(": ") + state(m_loadedSwitches[s]) + QStringLiteral(" → ")
                + state(m_switches[s]);
    }
    return out;
}

// For example, " -42 " trims to "-42", start is 1, the digits pass and the result is -42. A lone
// "+" fails because the size equals start. "1e3" fails the digit check. A value above 2^53 parses
// but is refused by the bound.
std::optional<qint64> ConfigPageState::parseInteger(const QString& text)
{
    // An optional sign and ASCII digits only (toLongLong alone would take
    // other forms of digits and surrounding blanks).
    const QString t = text.trimmed();
    const qsizetype start = t.startsWith(u'+') || t.startsWith(u'-') ? 1 : 0;
    if (t.size() == start || !std::all_of(t.begin() + start, t.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 v = t.toLongLong(&ok);
    // toLongLong signals overflow through ok, so an over-long run of digits fails here instead of
    // wrapping.
    if (!ok || v > kMaxExactInteger || v < -kMaxExactInteger)
        return std::nullopt;
    return v;
}

std::optional<double> ConfigPageState::parseReal(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Each strategy object starts with its enable and notify flags, and its numeric fields are added
// to it. m_invalid is rebuilt from nothing on every call, so old marks vanish for fields that now
// parse. A field that fails is named in badLabels and left out of the payload, so the caller must
// not send when this returns false.
bool ConfigPageState::buildPayloads(QJsonObject* settings, QJsonObject* config, QStringList* badLabels)
{
    QJsonObject fade{{QStringLiteral("enabled"), m_switches[FadeEnabled]},
                     {QStringLiteral("notifyEmail"), m_switches[FadeNotify]}};
    QJsonObject pulse{{QStringLiteral("enabled"), m_switches[PulseEnabled]},
                      {QStringLiteral("notifyEmail"), m_switches[PulseNotify]}};
    const auto& table = fields();
    m_invalid.clear();
    for (int i = 0; i < kFieldCount; ++i) {
        QJsonValue value(QJsonValue::Undefined);  // a default QJsonValue is null, not "none"
        if (table[i].kind == K::Integer) {
            if (const auto v = parseInteger(m_values[i]))
                value = *v;
        } else if (const auto v = parseReal(m_values[i])) {
            value = *v;
        }
        if (value.isUndefined()) {
            m_invalid.insert(i);
            badLabels->append(fieldName(i));
            continue;
        }
        const QString key = QLatin1String(table[i].key);
        switch (table[i].section) {
        case S::Global: settings->insert(key, value); break;
        case S::Manual: config->insert(key, value); break;
        case S::LiqFade: fade.insert(key, value); break;
        case S::LiqPulse: pulse.insert(key, value); break;
        }
    }
    // The two strategy objects nest under config, while the Manual fields sit at its top level.
    config->insert(QStringLiteral("liqFade"), fade);
    config->insert(QStringLiteral("liqPulse"), pulse);
    return m_invalid.isEmpty();
}

// Builds both payloads only to refresh the invalid marks, then drops them. formChanged lets the
// view redraw the marks.
bool ConfigPageState::validate()
{
    QJsonObject settings, config;
    QStringList bad;
    const bool ok = buildPayloads(&settings, &config, &bad);
    Q_EMIT formChanged();
    return ok;
}

// Each call takes a new generation. After every await, the code checks that the object still
// exists before it touches any state.
QCoro::Task<> ConfigPageState::loadSettings(bool keepEdits)
{
    // This is set before the no-credential branch, so that branch's setLoading(false) always
    // balances it.
    setLoading(true);
    const quint64 generation = ++m_loadGeneration;
    QPointer<ConfigPageState> self(this);
    const std::optional<ApiKey> key = m_keys->bnKey();
    if (!key) {
        if (!m_formKeyId.isEmpty()) {
            m_formKeyId.clear();
            clearCredentialFields();
        }
        setLoading(false);
        co_return;
    }
    // On a different credential, edits are discarded and outstanding tickets invalidated. Replies
    // still due for the old id then fail isCurrent and are dropped.
    if (key->id != m_formKeyId) {
        // Nothing of the previous credential may stay in a form that could be saved for this one.
        keepEdits = false;
        m_formKeyId = key->id;
        m_latest.invalidateAll();
        clearCredentialFields();
    }

    const LoadTicket settingsTicket = m_latest.begin(kSettingsKind, key->id);
    const QJsonObject settings = co_await m_api.getSettings(key->id);
    if (!self)
        co_return;
    // A newer load owns the form now: going on would outdate its configuration load.
    if (generation != m_loadGeneration)
        co_return;
    // A reply is used only if its ticket is still current, the service reported success and data
    // is an object. Otherwise m_globalLoaded keeps its old value, and a later re-pick in
    // onKeyChanged can ask again.
    if (m_latest.isCurrent(settingsTicket, selectedId()) && isBackendSuccess(settings)
        && settings.value(QLatin1String("data")).isObject()) {
        fillSection(S::Global, settings.value(QLatin1String("data")).toObject(), keepEdits);
        m_globalLoaded = true;
        Q_EMIT formChanged();
    }

    // A settings call that never reached the service ends the load, as a raised error would.
    if (!isRequestFailure(settings)) {
        // Unlike the settings request, the configuration request also carries the credential's
        // apiKey.
        const LoadTicket configTicket = m_latest.begin(kConfigKind, key->id);
        const QJsonObject reply = co_await m_api.getApiConfig(key->id, key->apiKey);
        if (!self)
            co_return;
        const QJsonValue data = reply.value(QLatin1String("data"));
        if (m_latest.isCurrent(configTicket, selectedId()) && isBackendSuccess(reply) && data.isObject()) {
            const QJsonObject cfg = data.toObject();
            fillSection(S::Manual, cfg, keepEdits);
            // A missing strategy object means defaults with both switches off, never
            // "keep what the form held": that could be another credential's values.
            fillSection(S::LiqFade, cfg.value(QLatin1String("liqFade")).toObject(), keepEdits);
            fillSection(S::LiqPulse, cfg.value(QLatin1String("liqPulse")).toObject(), keepEdits);
            m_configLoaded = true;
            Q_EMIT formChanged();
        }
    }

    // An older load that finishes after a newer one has started leaves m_loading for the newer
    // load to clear.
    if (generation == m_loadGeneration)
        setLoading(false);
}

QCoro::Task<> ConfigPageState::saveSettings()
{
    const std::optional<ApiKey> key = m_keys->bnKey();
    // A second save while one is out is ignored, and no message is sent.
    if (!key || m_saving)
        co_return;
    if (const QString reason = saveBlockedReason(); !reason.isEmpty()) {
        Q_EMIT saveFinished(false, QStringLiteral("保存失败: ") + reason);
        co_return;
    }
    // Everything sent is taken now: a load or an edit landing during the save changes nothing sent.
    QJsonObject settings, config;
    QStringList bad;
    // buildPayloads refreshes the invalid marks, so formChanged goes out before any refusal is
    // reported.
    const bool parsed = buildPayloads(&settings, &config, &bad);
    Q_EMIT formChanged();
    if (!parsed) {
        Q_EMIT saveFinished(false, QStringLiteral("保存失败: 无法识别的数值: ") + bad.join(QStringLiteral("、")));
        co_return;
    }
    const QString keyId = key->id;
    const QString apiKey = key->apiKey;
    // These copies serve unsentChangeCount while the save is out. After success, they also become
    // the new reference.
    const std::array<QString, kFieldCount> sentValues = m_values;
    const std::array<bool, kSwitchCount> sentSwitches = m_switches;
    // The form generation is recorded here to detect a load that fills or clears the form while
    // the save is out.
    const quint64 formGeneration = m_formGeneration;

    QPointer<ConfigPageState> self(this);
    m_saving = true;
    m_sendingValues = sentValues;
    m_sendingSwitches = sentSwitches;
    Q_EMIT savingChanged();

    QStringList failures;
    bool globalSaved = false, configSaved = false;
    // The screen may close while the save is out: the save still ends as it
    // began, both halves sent, with nothing of the state touched.
    VelmarApi api = m_api;
    // Both halves are one write: quitting waits for the second too.
    const ApiClient::WriteHold hold(api.client());
    // The global half goes first. The configuration half is skipped only when this request itself
    // failed, not when the service refused it.
    const QJsonObject first = co_await api.saveSettings(keyId, settings);
    // If the object was destroyed, the copied api and the captured key still send the second half,
    // and no member is read or written.
    if (!self) {
        if (!isRequestFailure(first))
            co_await api.saveApiConfig(keyId, apiKey, config);
        co_return;
    }
    globalSaved = isBackendSuccess(first);
    if (!globalSaved)
        failures << QStringLiteral("全局采集配置: ") + backendFailureText(first);
    if (!isRequestFailure(first)) {
        const QJsonObject second = co_await m_api.saveApiConfig(keyId, apiKey, config);
        if (!self)
            co_return;
        configSaved = isBackendSuccess(second);
        if (!configSaved)
            failures << QStringLiteral("策略配置: ") + backendFailureText(second);
    } else {
        failures << QStringLiteral("策略配置: 未发送");
    }

    // An unchanged generation means no load touched the form, so the sent values can become the
    // reference. Per-credential fields move only if the form still shows the credential the save
    // was for.
    if (formGeneration == m_formGeneration) {
        // What was saved is the new reference for the change marks.
        const auto& table = fields();
        for (int i = 0; i < kFieldCount; ++i) {
            const bool global = table[i].section == S::Global;
            if ((global && globalSaved) || (!global && configSaved && m_formKeyId == keyId))
                m_loadedValues[i] = sentValues[i];
        }
        if (configSaved && m_formKeyId == keyId)
            m_loadedSwitches = sentSwitches;
    } else if (globalSaved || configSaved) {
        // A load refilled the form while the save was out, possibly with what
        // the service held before it: ask again, so that the form (and what a
        // next save would send) is what the service holds now, keeping what
        // the user has typed since.
        loadSettings(true);
    }

    // The saving flag is cleared before the closing signals, so listeners see the finished state.
    m_saving = false;
    Q_EMIT savingChanged();
    Q_EMIT formChanged();
    if (failures.isEmpty())
        Q_EMIT saveFinished(true, QStringLiteral("设置已保存"));
    else
        Q_EMIT saveFinished(false, QStringLiteral("保存失败: ") + failures.join(QStringLiteral("；")));
}

} // namespace velmar
