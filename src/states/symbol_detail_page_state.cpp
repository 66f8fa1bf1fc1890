#include "states/symbol_detail_page_state.h"

#include "app/app_context.h"
#include "providers/key_provider.h"
#include "providers/orders_out.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"
#include "services/ws_service.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimer>

namespace velmar {

namespace {

const QString kPositions = QStringLiteral("positions");
const QString kDetail = QStringLiteral("detail");

enum class Action { Open, Close };

QString actionName(Action a)
{
    return a == Action::Open ? QStringLiteral("开仓") : QStringLiteral("平仓");
}

// "<action>请求已发送", "<action>失败: msg" or "<action>报错: error".
// (Texts are built outside the coroutines: g++ 12 rejects QStringLiteral there.)
QString outcomeText(Action a, const QJsonObject& reply)
{
    const QString action = actionName(a);
    if (isBackendSuccess(reply))
        return action + QStringLiteral("请求已发送");
    if (isRequestFailure(reply))
        return action + QStringLiteral("报错: ") + json::text(reply.value(QLatin1String("error")));
    // The service's reason, as the dashboard words it ("msg", else the code).
    return action + QStringLiteral("失败: ") + backendFailureText(reply);
}

QString switchedText(Action a)
{
    return QStringLiteral("API 凭证已切换，") + actionName(a) + QStringLiteral("请求未发送");
}

QString favoriteFailureText(const QJsonObject& reply)
{
    return QStringLiteral("操作失败: ") + json::text(reply.value(QLatin1String("error")));
}

} // namespace

SymbolDetailPageState::SymbolDetailPageState(AppContext& context, QString symbol, QObject* parent)
    : QObject(parent), m_api(context.api()), m_ws(context.ws()), m_keys(context.keys()), m_symbol(std::move(symbol)),
      m_orders(context.orders())
{
    connect(m_orders, &OrdersOut::changed, this, &SymbolDetailPageState::openingChanged);
    connect(m_orders, &OrdersOut::changed, this, &SymbolDetailPageState::closingChanged);
    // An empty symbol has nothing to subscribe to.
    if (!m_symbol.isEmpty()) {
        m_ws->subscribeDetail(m_symbol);
        m_subscribed = true;
        m_stream = m_ws->detailStream(m_symbol);
        connect(m_stream, &DetailStream::record, this, &SymbolDetailPageState::onDetailPushed);
    }
    connect(m_ws, &WSService::positionsPushed, this, &SymbolDetailPageState::onPositionsPushed);
    // The body reads the selection: it may change before we attach.
    connect(m_keys, &KeyProvider::changed, this, &SymbolDetailPageState::bodyChanged);
    QTimer::singleShot(0, this, &SymbolDetailPageState::attachKeys);
}

SymbolDetailPageState::~SymbolDetailPageState()
{
    if (m_subscribed && m_ws)
        m_ws->unsubscribeDetail(m_symbol);
}

std::optional<ApiKey> SymbolDetailPageState::selected() const
{
    return m_keys->bnKey();
}

QString SymbolDetailPageState::currentKeyId() const
{
    const auto key = selected();
    return key ? key->id : QString();
}

SymbolDetailPageState::Body SymbolDetailPageState::body() const
{
    // Without a credential there is nothing to wait for.
    if (!selected())
        return Body::NoCredential;
    if (m_detail)
        return Body::Shown;
    return m_loading ? Body::Loading : Body::Empty;
}

qint64 SymbolDetailPageState::msSinceLastPush() const
{
    return m_sinceLastPush.isValid() ? m_sinceLastPush.elapsed() : -1;
}

symbol::ChannelState SymbolDetailPageState::channelState() const
{
    if (!m_ws)
        return symbol::ChannelState::Offline;
    if (m_ws->isAuthenticated())
        return symbol::ChannelState::Live;
    if (m_ws->isConnected() || m_ws->isReconnectPending())
        return symbol::ChannelState::Reconnecting;
    return symbol::ChannelState::Offline;
}

void SymbolDetailPageState::attachKeys()
{
    m_attached = true;
    connect(m_keys, &KeyProvider::changed, this, &SymbolDetailPageState::onKeyChanged);
    onKeyChanged();
}

void SymbolDetailPageState::resetForCredential()
{
    // Nothing of the previous credential may be shown or acted on from now on.
    m_loads.invalidateAll();
    ++m_credentialEpoch;
    m_positions.clear();
    m_togglingFavorite = false;
    Q_EMIT positionsChanged();
    // Opens and closes out are the other credential's: its buttons read afresh.
    Q_EMIT openingChanged();
    Q_EMIT closingChanged();
}

void SymbolDetailPageState::onKeyChanged()
{
    const std::optional<ApiKey> key = selected();
    if (key && key->id != m_lastKeyId) {
        m_lastKeyId = key->id;
        resetForCredential();
        loadDetail();
        if (m_ws)
            m_ws->connectAndAuth(key->id, key->apiKey);
    } else if (!key && m_lastKeyId) {
        m_lastKeyId.reset();
        m_detail.reset();
        resetForCredential();
    }
    Q_EMIT bodyChanged();
}

bool SymbolDetailPageState::channelStandsForSelection() const
{
    const auto key = selected();
    return key && m_ws && m_ws->isAuthenticated() && m_ws->keyId() == key->id;
}

void SymbolDetailPageState::onDetailPushed(const QJsonObject& record)
{
    // Detail records carry the credential's favourites and thresholds.
    if (!channelStandsForSelection())
        return;
    m_sinceLastPush.start();
    ++m_detailPushes;
    setDetail(record);
    setLoading(false);
}

void SymbolDetailPageState::onPositionsPushed(const QJsonArray& list)
{
    if (!channelStandsForSelection())
        return;
    ++m_positionPushes;
    m_positions = symbol::positionsFor(list, m_symbol);
    Q_EMIT positionsChanged();
}

void SymbolDetailPageState::setDetail(const QJsonObject& record)
{
    const bool wasShown = m_detail.has_value();
    m_detail = record;
    const qint64 triggered = symbol::pulseTriggeredAt(record);
    if (triggered != m_pulseTriggeredAt) {
        m_pulseTriggeredAt = triggered;
        m_pulseSeenAt = triggered > 0 ? QDateTime::currentMSecsSinceEpoch() : 0;
    }
    Q_EMIT recordChanged(record);
    if (!wasShown)
        Q_EMIT bodyChanged();
}

void SymbolDetailPageState::setLoading(bool on)
{
    if (m_loading == on)
        return;
    m_loading = on;
    Q_EMIT bodyChanged();
}

bool SymbolDetailPageState::opening() const
{
    return m_orders->isOut(OrdersOut::Kind::Open, currentKeyId(), m_symbol);
}

bool SymbolDetailPageState::closing(const QString& orderId) const
{
    return m_orders->isOut(OrdersOut::Kind::Close, currentKeyId(), orderId);
}

QCoro::Task<> SymbolDetailPageState::loadDetail()
{
    const std::optional<ApiKey> key = selected();
    if (!key || m_symbol.isEmpty()) {
        setLoading(false);
        co_return;
    }
    // Both start now (tasks run eagerly); the refresh ends when both are in.
    QCoro::Task<> positions = loadPositions(m_loads.begin(kPositions, key->id), key->apiKey);
    QCoro::Task<> record = loadRecord(m_loads.begin(kDetail, key->id));
    co_await record;
    co_await positions;
}

QCoro::Task<> SymbolDetailPageState::loadRecord(LoadTicket ticket)
{
    const quint64 pushesBefore = m_detailPushes;
    QPointer<SymbolDetailPageState> self(this);
    const QJsonObject reply = co_await m_api.getSymbolDetail(ticket.keyId, m_symbol);
    if (!self || !m_loads.isCurrent(ticket, currentKeyId()))
        co_return;  // closed, superseded, or for a credential no longer selected
    const QJsonValue data = reply.value(QLatin1String("data"));
    // A record pushed while the reply was out is newer than the reply.
    if (isBackendSuccess(reply) && data.isObject() && m_detailPushes == pushesBefore)
        setDetail(data.toObject());
    setLoading(false);
}

QCoro::Task<> SymbolDetailPageState::loadPositions(LoadTicket ticket, QString apiKey)
{
    QPointer<SymbolDetailPageState> self(this);
    const quint64 pushesBefore = m_positionPushes;
    const QJsonObject reply = co_await m_api.getPositions(ticket.keyId, apiKey);
    if (!self || !m_loads.isCurrent(ticket, currentKeyId()))
        co_return;
    const QJsonValue data = reply.value(QLatin1String("data"));
    // A push that came while the reply was out must not be undone by it.
    if (!isBackendSuccess(reply) || !data.isArray() || m_positionPushes != pushesBefore)
        co_return;
    m_positions = symbol::positionsFor(data, m_symbol);
    Q_EMIT positionsChanged();
}

QCoro::Task<> SymbolDetailPageState::handleOpen(QString side, QString askedKeyId, bool confirmed)
{
    const std::optional<ApiKey> key = selected();
    if (!confirmed || !key || m_symbol.isEmpty() || m_orders->isOut(OrdersOut::Kind::Open, key->id, m_symbol))
        co_return;
    if (key->id != askedKeyId) {
        Q_EMIT message(switchedText(Action::Open));
        co_return;
    }
    // Noted for every screen until the reply is in, even if this one goes.
    const OrdersOut::Mark mark = m_orders->begin(OrdersOut::Kind::Open, key->id, m_symbol);
    if (!mark.held())
        co_return;
    QPointer<SymbolDetailPageState> self(this);
    QJsonObject reply;
    if (side == u"long")
        reply = co_await m_api.openLong(key->id, key->apiKey, m_symbol);
    else
        reply = co_await m_api.openShort(key->id, key->apiKey, m_symbol);
    if (!self)
        co_return;
    Q_EMIT message(outcomeText(Action::Open, reply));
    if (isBackendSuccess(reply))
        loadDetail();
}

QCoro::Task<> SymbolDetailPageState::closePosition(QString orderId, QString askedKeyId, bool confirmed)
{
    const std::optional<ApiKey> key = selected();
    // A position without an order id cannot be closed by id.
    if (!confirmed || !key || orderId.isEmpty() || m_orders->isOut(OrdersOut::Kind::Close, key->id, orderId))
        co_return;
    if (key->id != askedKeyId) {
        Q_EMIT message(switchedText(Action::Close));
        co_return;
    }
    const OrdersOut::Mark mark = m_orders->begin(OrdersOut::Kind::Close, key->id, orderId);
    if (!mark.held())
        co_return;
    QPointer<SymbolDetailPageState> self(this);
    const QJsonObject reply = co_await m_api.closePosition(key->id, key->apiKey, QJsonValue(orderId), m_symbol);
    if (!self)
        co_return;
    Q_EMIT message(outcomeText(Action::Close, reply));
    if (isBackendSuccess(reply))
        loadDetail();
}

QCoro::Task<> SymbolDetailPageState::toggleFavorite()
{
    const std::optional<ApiKey> key = selected();
    // A second tap while the first change is out would send the same change:
    // the star still shows what it was.
    if (!key || !m_detail || m_symbol.isEmpty() || m_togglingFavorite)
        co_return;
    QPointer<SymbolDetailPageState> self(this);
    const quint64 epoch = m_credentialEpoch;
    m_togglingFavorite = true;
    QJsonObject reply;
    if (symbol::isFavorited(*m_detail))
        reply = co_await m_api.removeFavorite(key->id, m_symbol);
    else
        reply = co_await m_api.addFavorite(key->id, m_symbol);
    if (!self)
        co_return;
    if (epoch == m_credentialEpoch)
        m_togglingFavorite = false;
    // A refusal is followed silently by the reload; a request that never got an answer is said.
    if (isRequestFailure(reply))
        Q_EMIT message(favoriteFailureText(reply));
    loadDetail();
}

} // namespace velmar
