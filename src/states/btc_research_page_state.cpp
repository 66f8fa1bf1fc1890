#include "states/btc_research_page_state.h"

#include "app/app_context.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "services/json_util.h"
#include "services/research_ws.h"
#include "services/signed_envelope.h"
#include "services/ws_channel.h"
#include "utils/charts/chart_math.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimer>
#include <cmath>

namespace velmar {

namespace research {

std::optional<double> num(const QJsonValue& v)
{
    return json::finiteNumber(v);
}

QString numStr(const QJsonValue& v, int decimals)
{
    const std::optional<double> x = num(v);
    return x ? charts::fixedText(*x, decimals) : QStringLiteral("--");
}

QString pct(const QJsonValue& v, int decimals)
{
    const std::optional<double> x = num(v);
    // A huge fraction may overflow once scaled.
    if (!x || !std::isfinite(*x * 100))
        return QStringLiteral("--");
    return charts::fixedText(*x * 100, decimals) + QLatin1Char('%');
}

QString pctSigned(const QJsonValue& v)
{
    const QString text = pct(v, 2);
    const std::optional<double> x = num(v);
    return x && *x > 0 && text != QLatin1String("--") ? QLatin1Char('+') + text : text;
}

QList<QJsonObject> listOfMap(const QJsonValue& v)
{
    QList<QJsonObject> out;
    if (!v.isArray())
        return out;
    const QJsonArray list = v.toArray();
    out.reserve(list.size());
    for (const QJsonValue& e : list)
        if (e.isObject())
            out.append(e.toObject());
    return out;
}

bool ready(const QJsonValue& data)
{
    return data.isObject() && data.toObject().value(QLatin1String("status")) != QLatin1String("not_ready");
}

std::optional<qint64> tsMs(const QJsonValue& v)
{
    return json::timeMs(v);
}

SeriesChange appendByTs(QList<QJsonObject>& series, const QJsonObject& row, int range)
{
    static const QString kTs = QStringLiteral("ts");
    const std::optional<qint64> t = tsMs(row.value(kTs));
    if (!t)
        return SeriesChange::none();  // a row without a time has no place in a time series
    const std::optional<qint64> last = series.isEmpty() ? std::nullopt : tsMs(series.constLast().value(kTs));
    if (last && *t == *last) {
        series.last() = row;
        return SeriesChange::replaced(int(series.size()) - 1);
    }
    if (!last || *t > *last) {
        series.append(row);
        const int dropped = std::max(0, int(series.size()) - std::max(1, range));
        if (dropped > 0)
            series.remove(0, dropped);
        return SeriesChange::appended(dropped);
    }
    // Older than the newest row: it may only correct its own minute.
    for (qsizetype i = series.size() - 2; i >= 0; --i) {
        const std::optional<qint64> ti = tsMs(series.at(i).value(kTs));
        if (ti && *ti == *t) {
            series[i] = row;
            return SeriesChange::replaced(int(i));
        }
        if (ti && *ti < *t)
            break;
    }
    return SeriesChange::none();
}

} // namespace research

namespace {

const QString kSnapshot = QStringLiteral("snapshot");
const QString kData = QStringLiteral("data");

// The text of a failed reply: the folded "error" first, else the refusal
// (never empty: a failed load must not read as a success).
QString failureText(const QJsonObject& reply)
{
    if (namesAnError(reply.value(QLatin1String("error"))))
        return json::text(reply.value(QLatin1String("error")));
    return backendFailureText(reply);
}

} // namespace

BtcResearchPageState::BtcResearchPageState(AppContext& context, QObject* parent)
    : QObject(parent), m_api(context.api()), m_ctx(context), m_keysSource(context.keys())
{
    connect(context.auth(), &AuthProvider::signedOut, this, &BtcResearchPageState::onSignedOut);
    // After the first frame, as the screen would.
    QTimer::singleShot(0, this, &BtcResearchPageState::attachKeys);
}

BtcResearchPageState::~BtcResearchPageState()
{
    // Forgotten first, so its last status report reaches no one.
    if (ResearchWS* ws = m_channel.data()) {
        m_channel = nullptr;
        ws->disconnect();
        delete ws;
    }
}

void BtcResearchPageState::attachKeys()
{
    m_keyProvider = m_keysSource;
    connect(m_keyProvider, &KeyProvider::changed, this, &BtcResearchPageState::onKeyChanged);
    onKeyChanged();
}

void BtcResearchPageState::onKeyChanged()
{
    if (!m_keyProvider)
        return;
    const std::optional<ApiKey>& key = m_keyProvider->bnKey();
    if (key && key->id != m_keyId) {
        m_keyId = key->id;
        forgetShown();
        start();
        return;
    }
    if (!key && m_keyId) {
        m_keyId.reset();
        stopChannel();
        forgetShown();
    }
}

void BtcResearchPageState::onSignedOut()
{
    m_keyId.reset();
    stopChannel();
    forgetShown();
}

void BtcResearchPageState::forgetShown()
{
    // Nothing of the previous credential stays: not its series, not its
    // banners, not a load still in flight.
    m_loads.invalidateAll();
    m_signals.clear();
    m_vol.reset();
    m_features.clear();
    m_flowBars.clear();
    m_liqBars.clear();
    m_pushedSinceLoad = {};
    m_notReady = false;
    m_errorText.clear();
    m_lastPushAtMs = 0;
    const bool hadGamma = m_gamma.has_value();
    m_gamma.reset();
    Q_EMIT featuresChanged(SeriesChange::reset());
    Q_EMIT flowBarsChanged(SeriesChange::reset());
    Q_EMIT liquidationBarsChanged(SeriesChange::reset());
    if (hadGamma)
        Q_EMIT gammaChanged();
    Q_EMIT viewChanged();
    Q_EMIT channelChanged();
}

void BtcResearchPageState::stopChannel()
{
    if (ResearchWS* old = m_channel.data()) {
        m_channel = nullptr;
        old->disconnect();
        // Later: this may run inside one of the channel's own callbacks.
        old->deleteLater();
    }
    m_connected = false;
    m_authenticated = false;
    m_authenticatedAtMs = 0;
    Q_EMIT channelChanged();
}

void BtcResearchPageState::start()
{
    stopChannel();
    loadSnapshot();
    // Each callback first checks that it comes from the channel of the credential shown.
    auto own = std::make_shared<ResearchWS*>(nullptr);
    ResearchWS::Callbacks cb{
        [this, own](bool c, bool a) {
            if (fromCurrentChannel(*own))
                onStatus(c, a);
        },
        [this, own] {
            if (fromCurrentChannel(*own))
                loadSnapshot();
        },
        [this, own](const QJsonObject& d) {
            if (fromCurrentChannel(*own))
                onResearch(d);
        },
        [this, own](const std::optional<QJsonObject>& b) {
            if (fromCurrentChannel(*own))
                onFlow(b);
        },
        [this, own](const std::optional<QJsonObject>& b) {
            if (fromCurrentChannel(*own))
                onLiq(b);
        },
        [this, own](const QJsonObject& d) {
            if (fromCurrentChannel(*own))
                onOptionsState(d);
        },
    };
    auto* ws = new ResearchWS(m_ctx.api(), *m_keyId, std::move(cb), this);
    *own = ws;
    if (m_timings.backoffUnitMs > 0)
        ws->channel().setBackoffUnitMs(m_timings.backoffUnitMs);
    if (m_timings.pingIntervalMs > 0)
        ws->channel().setPingIntervalMs(m_timings.pingIntervalMs);
    if (m_timings.pongTimeoutMs > 0)
        ws->channel().setPongTimeoutMs(m_timings.pongTimeoutMs);
    m_channel = ws;
    ws->connect();
}

bool BtcResearchPageState::fromCurrentChannel(const ResearchWS* source) const
{
    return source && source == m_channel.data() && m_keyId && source->keyId() == *m_keyId;
}

void BtcResearchPageState::onStatus(bool connected, bool authenticated)
{
    if (authenticated && !m_authenticated)
        m_authenticatedAtMs = QDateTime::currentMSecsSinceEpoch();
    m_connected = connected;
    m_authenticated = authenticated;
    Q_EMIT channelChanged();
}

void BtcResearchPageState::notePush()
{
    m_lastPushAtMs = QDateTime::currentMSecsSinceEpoch();
    Q_EMIT channelChanged();
}

void BtcResearchPageState::onResearch(const QJsonObject& data)
{
    notePush();
    m_notReady = false;
    if (m_loadsInFlight > 0)
        m_pushedSinceLoad.research = true;
    if (const std::optional<QJsonObject> feature = json::asMap(data.value(QLatin1String("feature")))) {
        if (m_loadsInFlight > 0)
            m_pushedSinceLoad.features.append(*feature);
        const SeriesChange change = research::appendByTs(m_features, *feature, m_range);
        if (change.kind != SeriesChange::Kind::None)
            Q_EMIT featuresChanged(change);
    }
    const QJsonValue list = data.value(QLatin1String("signals"));
    if (list.isArray()) {
        m_signals = research::listOfMap(list);
        if (m_loadsInFlight > 0)
            m_pushedSinceLoad.signalRows = m_signals;
    }
    Q_EMIT viewChanged();
}

void BtcResearchPageState::onFlow(const std::optional<QJsonObject>& bar)
{
    if (!bar)
        return;
    notePush();
    if (m_loadsInFlight > 0)
        m_pushedSinceLoad.flow.append(*bar);
    const SeriesChange change = research::appendByTs(m_flowBars, *bar, m_range);
    if (change.kind != SeriesChange::Kind::None)
        Q_EMIT flowBarsChanged(change);
}

void BtcResearchPageState::onLiq(const std::optional<QJsonObject>& bar)
{
    if (!bar)
        return;
    notePush();
    if (m_loadsInFlight > 0)
        m_pushedSinceLoad.liq.append(*bar);
    const SeriesChange change = research::appendByTs(m_liqBars, *bar, m_range);
    if (change.kind != SeriesChange::Kind::None)
        Q_EMIT liquidationBarsChanged(change);
}

void BtcResearchPageState::onOptionsState(const QJsonObject& data)
{
    notePush();
    if (std::optional<QJsonObject> vol = json::asMap(data.value(QLatin1String("volState")))) {
        if (m_loadsInFlight > 0)
            m_pushedSinceLoad.vol = vol;
        m_vol = std::move(vol);
        Q_EMIT viewChanged();
    }
    if (std::optional<QJsonObject> gamma = json::asMap(data.value(QLatin1String("gamma")))) {
        if (m_loadsInFlight > 0)
            m_pushedSinceLoad.gamma = gamma;
        m_gamma = std::move(gamma);
        Q_EMIT gammaChanged();
        Q_EMIT viewChanged();
    }
}

void BtcResearchPageState::setRange(int minutes)
{
    if (minutes == m_range || minutes < 1)
        return;
    m_range = minutes;
    Q_EMIT viewChanged();
    loadSnapshot();
}

QCoro::Task<> BtcResearchPageState::loadSnapshot()
{
    if (!m_keyId)
        co_return;
    QPointer<BtcResearchPageState> self(this);
    const QString keyId = *m_keyId;
    const int range = m_range;
    const LoadTicket ticket = m_loads.begin(kSnapshot, keyId);
    ++m_loadsInFlight;
    m_pushedSinceLoad = {};
    // All seven start now (tasks run eagerly); the load ends when all are in.
    QCoro::Task<QJsonObject> tState = m_api.getState(keyId);
    QCoro::Task<QJsonObject> tSignals = m_api.getSignals(keyId);
    QCoro::Task<QJsonObject> tFeatures = m_api.getFeatures(keyId, range);
    QCoro::Task<QJsonObject> tIvRv = m_api.getIvRv(keyId);
    QCoro::Task<QJsonObject> tFlow = m_api.getFlow(keyId, range);
    QCoro::Task<QJsonObject> tGamma = m_api.getGamma(keyId);
    QCoro::Task<QJsonObject> tLiq = m_api.getLiquidations(keyId, range);
    const QJsonObject state = co_await tState;
    const QJsonObject sigs = co_await tSignals;
    const QJsonObject features = co_await tFeatures;
    const QJsonObject ivRv = co_await tIvRv;
    const QJsonObject flow = co_await tFlow;
    const QJsonObject gamma = co_await tGamma;
    const QJsonObject liq = co_await tLiq;
    if (!self)
        co_return;
    --m_loadsInFlight;
    // Another credential, another range or a newer load: the newer one decides.
    if (!m_loads.isCurrent(ticket, m_keyId.value_or(QString())) || range != m_range) {
        Q_EMIT loadFinished();
        co_return;
    }
    const QJsonObject* replies[] = {&state, &sigs, &features, &ivRv, &flow, &gamma, &liq};
    const QJsonObject* firstFailure = nullptr;
    bool anyGood = false;
    for (const QJsonObject* r : replies) {
        if (isBackendSuccess(*r))
            anyGood = true;
        else if (!firstFailure)
            firstFailure = r;
    }
    if (!anyGood) {
        // Nothing answered: a failed load, not an empty success. The series stay.
        m_errorText = failureText(*firstFailure);
        Q_EMIT viewChanged();
        Q_EMIT loadFinished();
        co_return;
    }
    auto usable = [](const QJsonObject& r) { return isBackendSuccess(r) && research::ready(r.value(kData)); };
    // What was pushed while the load was out is newer than its replies.
    if (isBackendSuccess(state) && !m_pushedSinceLoad.research)
        m_notReady = !research::ready(state.value(kData));
    // A series from the snapshot, with what was pushed while it was out merged over it.
    auto seriesOf = [this](const QJsonObject& reply, const char* key, const QList<QJsonObject>& pushed) {
        QList<QJsonObject> rows = research::listOfMap(reply.value(kData).toObject().value(QLatin1String(key)));
        for (const QJsonObject& row : pushed)
            research::appendByTs(rows, row, m_range);
        return rows;
    };
    if (usable(sigs))
        m_signals = m_pushedSinceLoad.signalRows
                        ? *m_pushedSinceLoad.signalRows
                        : research::listOfMap(sigs.value(kData).toObject().value(QLatin1String("signals")));
    if (usable(features)) {
        m_features = seriesOf(features, "rows", m_pushedSinceLoad.features);
        Q_EMIT featuresChanged(SeriesChange::reset());
    }
    if (m_pushedSinceLoad.vol)
        m_vol = m_pushedSinceLoad.vol;
    else
        m_vol = usable(ivRv) ? std::optional<QJsonObject>(ivRv.value(kData).toObject()) : std::nullopt;
    if (usable(flow)) {
        m_flowBars = seriesOf(flow, "bars", m_pushedSinceLoad.flow);
        Q_EMIT flowBarsChanged(SeriesChange::reset());
    }
    if (m_pushedSinceLoad.gamma) {
        m_gamma = m_pushedSinceLoad.gamma;
        Q_EMIT gammaChanged();
    } else if (usable(gamma)) {
        m_gamma = gamma.value(kData).toObject();
        Q_EMIT gammaChanged();
    }
    if (usable(liq)) {
        m_liqBars = seriesOf(liq, "bars", m_pushedSinceLoad.liq);
        Q_EMIT liquidationBarsChanged(SeriesChange::reset());
    }
    m_errorText.clear();
    if (m_loadsInFlight == 0)
        m_pushedSinceLoad = {};
    Q_EMIT viewChanged();
    Q_EMIT loadFinished();
}

BtcResearchPageState::Badge BtcResearchPageState::describeBadge(bool connected, bool authenticated, qint64 pushAgeMs,
                                                                qint64 quietMs)
{
    Badge b;
    if (!connected) {
        b.text = QStringLiteral("连接中");
        return b;
    }
    if (!authenticated) {
        b.text = QStringLiteral("鉴权中");
        return b;
    }
    b.text = QStringLiteral("实时");
    if (pushAgeMs >= 0) {
        const qint64 s = pushAgeMs / 1000;
        const QString age = s < 60     ? QStringLiteral("%1s").arg(s)
                            : s < 3600 ? QStringLiteral("%1m").arg(s / 60)
                                       : QStringLiteral("%1h").arg(s / 3600);
        b.text += QStringLiteral(" · ") + age;
    }
    b.tone = quietMs >= 0 && quietMs > kQuietPushMs ? BadgeTone::Warn : BadgeTone::Live;
    return b;
}

BtcResearchPageState::Badge BtcResearchPageState::badge() const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 age = m_lastPushAtMs > 0 ? std::max<qint64>(0, now - m_lastPushAtMs) : -1;
    const qint64 since = std::max(m_lastPushAtMs, m_authenticatedAtMs);
    const qint64 quiet = since > 0 ? std::max<qint64>(0, now - since) : -1;
    return describeBadge(m_connected, m_authenticated, age, quiet);
}

} // namespace velmar
