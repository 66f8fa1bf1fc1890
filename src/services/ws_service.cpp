#include "services/ws_service.h"

#include "services/api_client.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"

#include <QDebug>
#include <QJsonDocument>
#include <QDateTime>

namespace velmar {

namespace {

void wsLog(const QString& line)
{
    qInfo().noquote() << QStringLiteral("[ws] ") + line;
}

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

const QString kType = QStringLiteral("type");
const QString kChannel = QStringLiteral("channel");
const QString kSymbol = QStringLiteral("symbol");

void logAuthSkipped()
{
    wsLog(QStringLiteral("auth: 未连接，跳过"));
}

QJsonObject authPayload(const QString& keyId)
{
    return QJsonObject{{QStringLiteral("keyId"), keyId}};
}

} // namespace

WSService::WSService(ApiClient* client, QObject* parent)
    : QObject(parent), m_client(client), m_api(client), m_channel(new WSChannel(QStringLiteral("[ws] "), this))
{
    m_channel->setSslConfiguration(clientSslConfiguration(m_client->config()));
    connect(m_channel, &WSChannel::connected, this, &WSService::onConnected);
    connect(m_channel, &WSChannel::lost, this, &WSService::onLost);
    connect(m_channel, &WSChannel::message, this, &WSService::handleTextFrame);
    connect(m_channel, &WSChannel::statusChanged, this, [this] { Q_EMIT changed(); });
}

WSService::~WSService()
{
    // The channel is our child; keep its last signals from reaching a half-destroyed service.
    QObject::disconnect(m_channel, nullptr, this, nullptr);
}

QUrl WSService::wsUrlFor(const QUrl& serviceUrl)
{
    return WSChannel::addressFor(serviceUrl, QStringLiteral("/velmar/ws"));
}

QUrl WSService::wsUrl() const
{
    return wsUrlFor(m_client->config().serviceUrl);
}

bool WSService::isConnected() const { return m_channel->isOpen(); }
int WSService::reconnectAttempts() const { return m_channel->reconnectAttempts(); }
bool WSService::isReconnectPending() const { return m_channel->isReconnectPending(); }
void WSService::setBackoffUnitMs(int ms) { m_channel->setBackoffUnitMs(ms); }
void WSService::setPingIntervalMs(int ms) { m_channel->setPingIntervalMs(ms); }
void WSService::setPongTimeoutMs(int ms) { m_channel->setPongTimeoutMs(ms); }
void WSService::setHandshakeTimeoutMs(int ms) { m_channel->setHandshakeTimeoutMs(ms); }
void WSService::setStableAfterMs(int ms) { m_channel->setStableAfterMs(ms); }
int WSService::pingIntervalMs() const { return m_channel->pingIntervalMs(); }
int WSService::pongTimeoutMs() const { return m_channel->pongTimeoutMs(); }

void WSService::resetAuth()
{
    ++m_session;
    m_authenticated = false;
    m_authSent = false;
    m_authKeyId.reset();
    m_frames.clear();
}

void WSService::openFresh()
{
    resetAuth();
    m_channel->open(wsUrl());
}

void WSService::connectAndAuth(QString keyId, QString apiKey)
{
    const bool sameCredential = m_keyId == keyId;
    m_keyId = keyId;
    m_apiKey = apiKey;
    if (!sameCredential) {
        // A connection of its own for this credential (the old one is closed).
        openFresh();
        Q_EMIT changed();
        return;
    }
    if (!m_channel->isActive()) {
        connect();  // authenticates once the handshake completes
        return;
    }
    if (!m_channel->isOpen())
        return;  // opening or about to reconnect: authenticates once open
    if (m_authenticated) {
        subscribePositions(std::move(apiKey));
        return;
    }
    auth(std::move(keyId));
}

void WSService::connect()
{
    if (m_channel->isActive())
        return;  // open, opening, or a reconnection is pending
    openFresh();
}

void WSService::onConnected()
{
    ++m_session;  // a signature asked for on an earlier connection is not sent on this one
    m_authSent = false;
    Q_EMIT changed();
    if (m_keyId)
        auth(*m_keyId);
}

void WSService::onLost()
{
    resetAuth();
    Q_EMIT changed();
}

QCoro::Task<> WSService::auth(QString keyId)
{
    // (No QStringLiteral in coroutine bodies: g++ 12 rejects it there.)
    if (!m_channel->isOpen()) {
        logAuthSkipped();
        co_return;
    }
    if (m_keyId != keyId) {
        // Authenticating for another credential needs a connection of its own.
        m_keyId = keyId;
        m_apiKey.reset();
        openFresh();
        Q_EMIT changed();
        co_return;
    }
    const quint64 session = m_session;
    QPointer<WSService> self(this);
    const ApiClient::TextReply reply = co_await m_api.sign(keyId, authPayload(keyId));
    if (!self)
        co_return;
    // Signed for a connection or a credential given up meanwhile.
    if (session != m_session || m_keyId != keyId)
        co_return;
    onSignReply(reply);
}

void WSService::onSignReply(const ApiClient::TextReply& signReply)
{
    QJsonObject reply = signReply.folded;
    if (!reply.contains(QLatin1String("error")) && json::hasValue(reply, QLatin1String("signed"))) {
        // The signed value goes out as the gateway wrote it.
        sendText(channelAuthMessage(signedValueText(reply.value(QLatin1String("signed")), signReply.body)));
        m_authSent = true;
        return;
    }
    // A signed object never reaches a log line, not even next to an error.
    reply.remove(QLatin1String("signed"));
    wsLog(QStringLiteral("签名失败: ") + compact(reply));
    // An unauthenticated channel receives no positions and, kept alive by its
    // pings, never drops by itself: start over, with the growing delays.
    m_channel->fail(QString());
}

void WSService::subscribePositions(QString apiKey)
{
    m_apiKey = std::move(apiKey);
    if (m_authenticated)
        sendPositionsSubscription();
    else
        wsLog(QStringLiteral("subscribePositions: 未认证，等待认证后自动订阅"));
}

void WSService::sendPositionsSubscription()
{
    if (!m_apiKey)
        return;
    send(QJsonObject{{kType, QStringLiteral("subscribe")},
                     {kChannel, QStringLiteral("positions")},
                     {QStringLiteral("apiKey"), *m_apiKey}});
}

void WSService::sendDetailSubscription(const QString& symbol, bool subscribe)
{
    send(QJsonObject{{kType, subscribe ? QStringLiteral("subscribe") : QStringLiteral("unsubscribe")},
                     {kChannel, QStringLiteral("detail")},
                     {kSymbol, symbol}});
}

void WSService::subscribeDetail(QString symbol)
{
    ++m_detailUsers[symbol];
    if (!m_detailSymbols.contains(symbol))
        m_detailSymbols.append(symbol);
    sendDetailSubscription(symbol, true);
}

void WSService::unsubscribeDetail(QString symbol)
{
    // Every screen subscribes once and gives up once: the stream ends with its last user.
    auto users = m_detailUsers.find(symbol);
    if (users != m_detailUsers.end() && --*users > 0)
        return;
    m_detailUsers.remove(symbol);
    m_detailSymbols.removeAll(symbol);
    sendDetailSubscription(symbol, false);
    if (DetailStream* source = m_detailControllers.take(symbol)) {
        Q_EMIT source->ended();
        source->deleteLater();
    }
}

DetailStream* WSService::detailStream(const QString& symbol)
{
    DetailStream*& source = m_detailControllers[symbol];
    if (!source)
        source = new DetailStream(symbol, this);
    return source;
}

void WSService::send(const QJsonObject& message)
{
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void WSService::sendText(const QString& text)
{
    if (!m_channel->isOpen())
        return;
    if (!m_channel->sendText(text))
        wsLog(QStringLiteral("发送失败: 连接不可写"));
}

void WSService::handleTextFrame(const QString& frame)
{
    QJsonParseError err{};
    const QJsonDocument doc = m_frames.parse(frame.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError) {
        wsLog(QStringLiteral("解析消息失败: ") + err.errorString());
        return;
    }
    if (!doc.isObject()) {
        wsLog(QStringLiteral("解析消息失败: 消息不是 JSON 对象"));
        return;
    }
    const QJsonObject message = doc.object();
    const QJsonValue typeValue = message.value(kType);
    if (!typeValue.isString()) {
        if (!typeValue.isUndefined() && !typeValue.isNull())
            wsLog(QStringLiteral("解析消息失败: \"type\" 不是文本"));
        return;
    }
    const QString type = typeValue.toString();
    if (type == QLatin1String("push")) {
        handlePush(message);
    } else if (type == QLatin1String("auth_result")) {
        onAuthResult(message);
    } else if (type == QLatin1String("error")) {
        wsLog(QStringLiteral("服务端错误: ") + json::text(message.value(QLatin1String("msg"))));
    }
}

void WSService::onAuthResult(const QJsonObject& message)
{
    const QJsonValue ok = message.value(QLatin1String("ok"));
    const QString named = json::text(message.value(QLatin1String("keyId")));
    if (ok.isBool() && ok.toBool()) {
        // Only the answer to this connection's own "auth" counts. Its "keyId"
        // is informative: a missing one is this connection's credential, but
        // one naming another credential confirms nothing.
        if (!m_keyId || !m_authSent || (!named.isEmpty() && named != *m_keyId)) {
            wsLog(QStringLiteral("认证结果不属于当前凭证，已忽略: keyId=") + named);
            return;
        }
        m_authenticated = true;
        m_authKeyId = m_keyId;
        m_channel->markAuthenticated();
        wsLog(QStringLiteral("认证成功: keyId=") + named);
        sendPositionsSubscription();
        for (const QString& symbol : std::as_const(m_detailSymbols))
            sendDetailSubscription(symbol, true);
    } else {
        if (!named.isEmpty() && named != m_keyId.value_or(QString())) {
            wsLog(QStringLiteral("认证结果不属于当前凭证，已忽略: keyId=") + named);
            return;
        }
        m_authenticated = false;
        m_authKeyId.reset();
        m_channel->markUnauthenticated();
        wsLog(QStringLiteral("认证失败: ") + json::text(message.value(QLatin1String("msg"))));
        // The answer to our own "auth" (or a later revocation): start over,
        // with the growing delays, rather than stay open and receive nothing
        // (the loss reports the change).
        if (m_authSent) {
            m_channel->fail(QString());
            return;
        }
    }
    Q_EMIT changed();
}

void WSService::handlePush(const QJsonObject& message)
{
    const QString channel = message.value(kChannel).toString();
    const QJsonValue data = message.value(QLatin1String("data"));
    if (channel == QLatin1String("tickers")) {
        if (data.isArray()) {
            m_lastPushAtMs = QDateTime::currentMSecsSinceEpoch();
            // Their stars are the favourites of the credential the connection
            // has authenticated for; before that they carry none.
            const bool forCredential = m_authenticated && m_authKeyId && m_authKeyId == m_keyId;
            Q_EMIT tickersPushed(data.toArray(), forCredential ? *m_authKeyId : QString());
        }
    } else if (channel == QLatin1String("positions")) {
        // Positions of a credential the channel no longer stands for are dropped.
        if (data.isArray() && m_authenticated && m_authKeyId && m_authKeyId == m_keyId) {
            m_lastPushAtMs = QDateTime::currentMSecsSinceEpoch();
            Q_EMIT positionsPushed(data.toArray(), *m_authKeyId);
        }
    } else if (channel == QLatin1String("detail")) {
        const QJsonValue symbol = message.value(kSymbol);
        if (!symbol.isString() || !data.isObject())
            return;
        if (DetailStream* source = m_detailControllers.value(symbol.toString())) {
            m_lastPushAtMs = QDateTime::currentMSecsSinceEpoch();
            Q_EMIT source->record(data.toObject());
        }
    }
}

void WSService::disconnect()
{
    resetAuth();
    m_channel->close();
    Q_EMIT changed();
}

void WSService::releaseCredential()
{
    m_keyId.reset();
    m_apiKey.reset();
    m_lastPushAtMs = 0;
    disconnect();
}

void WSService::signOut()
{
    m_detailSymbols.clear();
    releaseCredential();
}

void WSService::dispose()
{
    disconnect();
    Q_EMIT streamsClosed();
    const auto sources = std::exchange(m_detailControllers, {});
    for (DetailStream* source : sources) {
        Q_EMIT source->ended();
        source->deleteLater();
    }
}

} // namespace velmar
