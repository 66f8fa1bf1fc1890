#include "states/dashboard_page_state.h"

#include "app/app_context.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "providers/orders_out.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"
#include "services/ws_service.h"

#include <QDateTime>
#include <QTimer>

namespace velmar {

DashboardPageState::DashboardPageState(AppContext& context, QObject* parent)
    : QObject(parent), m_api(context.api()), m_ws(context.ws()), m_keysSource(context.keys()),
      m_orders(context.orders())
{
    connect(m_orders, &OrdersOut::changed, this, &DashboardPageState::closingChanged);
    connect(m_ws, &WSService::tickersPushed, this, &DashboardPageState::onTickersPushed);
    connect(m_ws, &WSService::positionsPushed, this, &DashboardPageState::onPositionsPushed);
    connect(m_ws, &WSService::changed, this, &DashboardPageState::connectionChanged);
    // Sign-out ends the channel for the user and clears what this screen shows.
    AuthProvider* auth = context.auth();
    connect(auth, &AuthProvider::signedOut, m_ws, &WSService::signOut, Qt::UniqueConnection);
    connect(auth, &AuthProvider::signedOut, this, &DashboardPageState::onSignedOut);
    // After the first frame, as the screen would: the page is on display by then.
    QTimer::singleShot(0, this, &DashboardPageState::attachKeys);
}

DashboardPageState::~DashboardPageState() = default;

void DashboardPageState::attachKeys()
{
    m_keyProvider = m_keysSource;
    connect(m_keyProvider, &KeyProvider::changed, this, &DashboardPageState::onKeyChanged);
    onKeyChanged();
}

std::optional<ApiKey> DashboardPageState::selected() const
{
    return m_keysSource->bnKey();
}

QString DashboardPageState::currentKeyId() const
{
    const std::optional<ApiKey> key = selected();
    return key ? key->id : QString();
}

void DashboardPageState::forgetShown()
{
    m_loads.invalidateAll();
    m_positions.clear();
    // Closes and star changes still out stay noted under their credential: back
    // on it, the same close or change must not be sent a second time.
    Q_EMIT positionsChanged();
}

QString DashboardPageState::outKey(const QString& keyId, const QString& item)
{
    return keyId + QLatin1Char('\n') + item;
}

void DashboardPageState::onKeyChanged()
{
    if (!m_keyProvider)
        return;
    const std::optional<ApiKey> key = m_keyProvider->bnKey();
    if (!key) {
        if (!m_lastKeyId)
            return;
        // The credential is gone (deleted, signed out): act for none.
        m_lastKeyId.reset();
        forgetShown();
        m_tickers.clear();  // its favourite stars belong to it
        Q_EMIT tickersChanged();
        setLoadingTickers(false);
        setLoadingPositions(false);
        m_ws->releaseCredential();
        return;
    }
    if (key->id == m_lastKeyId)
        return;
    m_lastKeyId = key->id;
    // Positions belong to the credential; the monitored list stays until the new one arrives.
    forgetShown();
    setLoadingPositions(true);
    loadData();
    m_ws->connectAndAuth(key->id, key->apiKey);
}

void DashboardPageState::onSignedOut()
{
    m_lastKeyId.reset();
    forgetShown();
    m_favoriting.clear();
    m_tickers.clear();
    Q_EMIT tickersChanged();
    setLoadingTickers(true);
    setLoadingPositions(true);
}

std::optional<QList<QJsonObject>> DashboardPageState::objectList(const QJsonValue& list)
{
    if (!list.isArray())
        return std::nullopt;
    const QJsonArray array = list.toArray();
    QList<QJsonObject> out;
    out.reserve(array.size());
    for (const QJsonValue& v : array) {
        if (!v.isObject())
            return std::nullopt;
        out.append(v.toObject());
    }
    return out;
}

void DashboardPageState::onTickersPushed(const QJsonArray& list, const QString& keyId)
{
    // Their stars are the favourites of the credential the channel stands for:
    // another credential's list is not shown as this one's.
    const QString current = currentKeyId();
    if (!current.isEmpty() && keyId != current)
        return;
    auto rows = objectList(list);
    if (!rows)
        return;
    m_tickers = std::move(*rows);
    m_tickersKeyId = keyId;
    ++m_tickerPushes;
    setLoadingTickers(false);
    Q_EMIT tickersChanged();
}

void DashboardPageState::onPositionsPushed(const QJsonArray& list, const QString& keyId)
{
    // Only the positions of the credential on screen.
    if (!m_lastKeyId || keyId != *m_lastKeyId)
        return;
    auto rows = objectList(list);
    if (!rows)
        return;
    m_positions = std::move(*rows);
    ++m_positionPushes;
    setLoadingPositions(false);
    Q_EMIT positionsChanged();
}

void DashboardPageState::setLoadingTickers(bool on)
{
    if (m_loadingTickers == on)
        return;
    m_loadingTickers = on;
    Q_EMIT loadingChanged();
}

void DashboardPageState::setLoadingPositions(bool on)
{
    if (m_loadingPositions == on)
        return;
    m_loadingPositions = on;
    Q_EMIT loadingChanged();
}

QCoro::Task<> DashboardPageState::loadData()
{
    const std::optional<ApiKey> key = selected();
    if (!key) {
        setLoadingTickers(false);
        setLoadingPositions(false);
        co_return;
    }
    // Both start now (tasks run eagerly); the load ends when both are in.
    QCoro::Task<> tickers = loadTickers(key->id);
    QCoro::Task<> positions = loadPositions(key->id, key->apiKey);
    co_await tickers;
    co_await positions;
}

QCoro::Task<> DashboardPageState::loadTickers(QString keyId)
{
    QPointer<DashboardPageState> self(this);
    const LoadTicket ticket = m_loads.begin(QStringLiteral("tickers"), keyId);
    const quint64 pushesBefore = m_tickerPushes;
    // The first load may have been asked for with the credential list.
    std::optional<QJsonObject> held = co_await m_keysSource->takeFirstLoad(KeyProvider::FirstLoad::Tickers, keyId);
    if (!self)
        co_return;
    QJsonObject reply;
    if (held) {
        reply = std::move(*held);
    } else {
        reply = co_await m_api.getTickers(keyId);
        if (!self)
            co_return;
    }
    // A newer load, or another credential selected meanwhile: the newer one decides.
    if (!m_loads.isCurrent(ticket, currentKeyId()))
        co_return;
    // A list pushed while the reply was out is the newer one (its stars too).
    if (isBackendSuccess(reply) && m_tickerPushes == pushesBefore) {
        if (auto rows = objectList(reply.value(QLatin1String("data")))) {
            m_tickers = std::move(*rows);
            m_tickersKeyId = keyId;
            Q_EMIT tickersChanged();
        }
    }
    setLoadingTickers(false);
}

QCoro::Task<> DashboardPageState::loadPositions(QString keyId, QString apiKey)
{
    QPointer<DashboardPageState> self(this);
    const LoadTicket ticket = m_loads.begin(QStringLiteral("positions"), keyId);
    const quint64 pushesBefore = m_positionPushes;
    std::optional<QJsonObject> held = co_await m_keysSource->takeFirstLoad(KeyProvider::FirstLoad::Positions, keyId);
    if (!self)
        co_return;
    QJsonObject reply;
    if (held) {
        reply = std::move(*held);
    } else {
        reply = co_await m_api.getPositions(keyId, apiKey);
        if (!self)
            co_return;
    }
    if (!m_loads.isCurrent(ticket, currentKeyId()))
        co_return;
    // A push that came while the reply was out is newer than the reply: the
    // reply must not bring back a position it reported closed (nor drop one it opened).
    if (isBackendSuccess(reply) && m_positionPushes == pushesBefore) {
        if (auto rows = objectList(reply.value(QLatin1String("data")))) {
            m_positions = std::move(*rows);
            Q_EMIT positionsChanged();
        }
    }
    setLoadingPositions(false);
}

QCoro::Task<> DashboardPageState::toggleFavorite(QJsonObject ticker)
{
    const std::optional<ApiKey> key = selected();
    const QString symbol = json::text(ticker.value(QLatin1String("symbol")));
    // A second tap while the first is out would send the same change again:
    // the row still shows the star as it was.
    if (!key || symbol.isEmpty() || m_favoriting.contains(outKey(key->id, symbol)))
        co_return;
    // The list still shows another credential's stars (this one's is on its
    // way): a tap there would add or remove the opposite of what is meant.
    if (m_tickersKeyId != key->id)
        co_return;
    QPointer<DashboardPageState> self(this);
    const QString out = outKey(key->id, symbol);
    m_favoriting.insert(out);
    const QJsonValue favorited = ticker.value(QLatin1String("favorited"));
    if (favorited.isBool() && favorited.toBool())
        co_await m_api.removeFavorite(key->id, symbol);
    else
        co_await m_api.addFavorite(key->id, symbol);
    if (!self)
        co_return;
    m_favoriting.remove(out);
    // The star follows the service's list, whatever the reply said.
    loadData();
}

QString DashboardPageState::normalizeSymbol(const QString& typed)
{
    return typed.trimmed().toUpper();
}

QCoro::Task<> DashboardPageState::addFavorite(QString typed)
{
    const QString symbol = normalizeSymbol(typed);
    if (symbol.isEmpty())
        co_return;
    const std::optional<ApiKey> key = selected();
    if (!key)
        co_return;
    QPointer<DashboardPageState> self(this);
    const QJsonObject reply = co_await m_api.addFavorite(key->id, symbol);
    if (!self)
        co_return;
    loadData();
    // A refusal is not a success: say why instead of claiming the symbol was added.
    if (isBackendSuccess(reply))
        Q_EMIT message(symbol + QStringLiteral(" 已加入关注"));
    else
        Q_EMIT message(QStringLiteral("添加关注失败: ") + backendFailureText(reply));
}

QJsonValue DashboardPageState::orderIdOf(const QJsonObject& position)
{
    // A null "idStr" is no id: the numeric one stands.
    if (json::hasValue(position, QLatin1StringView("idStr")))
        return position.value(QLatin1String("idStr"));
    return position.value(QLatin1String("id"));
}

QString DashboardPageState::orderIdText(const QJsonObject& position)
{
    return json::text(orderIdOf(position));
}

DashboardPageState::ConnectionLine DashboardPageState::describeConnection(WSChannel::Status status,
                                                                          int msUntilReconnect, qint64 pushAgeMs)
{
    ConnectionLine line;
    switch (status) {
    case WSChannel::Status::Authenticated:
        line.text = QStringLiteral("实时");
        break;
    case WSChannel::Status::Connecting:
    case WSChannel::Status::Connected:
        line.text = QStringLiteral("连接中");
        break;
    case WSChannel::Status::Reconnecting:
        line.text = QStringLiteral("%1 秒后重连").arg(qMax(1, (msUntilReconnect + 999) / 1000));
        break;
    case WSChannel::Status::Closed:
        line.text = QStringLiteral("离线");
        break;
    }
    if (pushAgeMs < 0) {
        line.text += QStringLiteral(" · 尚无推送");
        line.freshness = status == WSChannel::Status::Authenticated ? Freshness::Fresh : Freshness::Dead;
        return line;
    }
    line.text += QStringLiteral(" · %1 秒前更新").arg(pushAgeMs / 1000);
    line.freshness = pushAgeMs > kDeadPushMs ? Freshness::Dead
                     : pushAgeMs > kStalePushMs ? Freshness::Stale
                                                 : Freshness::Fresh;
    // Not live: never green, whatever the last push's age.
    if (status == WSChannel::Status::Closed)
        line.freshness = Freshness::Dead;
    else if (status != WSChannel::Status::Authenticated && line.freshness == Freshness::Fresh)
        line.freshness = Freshness::Stale;
    return line;
}

DashboardPageState::ConnectionLine DashboardPageState::connectionLine() const
{
    const WSChannel* channel = m_ws->channel();
    const qint64 last = m_ws->lastPushAtMs();
    const qint64 age = last > 0 ? qMax<qint64>(0, QDateTime::currentMSecsSinceEpoch() - last) : -1;
    return describeConnection(channel->status(), channel->msUntilReconnect(), age);
}

bool DashboardPageState::closing(const QString& orderId) const
{
    return m_orders->isOut(OrdersOut::Kind::Close, currentKeyId(), orderId);
}

QCoro::Task<> DashboardPageState::closePosition(QJsonValue orderId, QString symbol, QString askedKeyId,
                                                bool confirmed)
{
    const std::optional<ApiKey> key = selected();
    const QString idText = json::text(orderId);
    if (!key || !confirmed || m_orders->isOut(OrdersOut::Kind::Close, key->id, idText))
        co_return;
    // The user confirmed a position of the credential shown then.
    if (key->id != askedKeyId) {
        Q_EMIT message(QStringLiteral("API 凭证已切换，平仓请求未发送"));
        co_return;
    }
    QPointer<DashboardPageState> self(this);
    // Noted for every screen until the reply is in, even if this one goes.
    const OrdersOut::Mark mark = m_orders->begin(OrdersOut::Kind::Close, key->id, idText);
    if (!mark.held())
        co_return;
    const QJsonObject reply = co_await m_api.closePosition(key->id, key->apiKey, orderId, symbol);
    if (!self)
        co_return;
    if (isBackendSuccess(reply)) {
        Q_EMIT message(QStringLiteral("平仓指令已发送"));
        loadData();
    } else if (isRequestFailure(reply)) {
        // The request itself failed (network, time-out, signing): not a refusal.
        Q_EMIT message(QStringLiteral("平仓请求出错: ") + json::text(reply.value(QLatin1String("error"))));
    } else {
        Q_EMIT message(QStringLiteral("平仓失败: ") + backendFailureText(reply));
    }
}

} // namespace velmar
