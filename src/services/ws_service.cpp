#include "services/ws_service.h"

#include "services/api_client.h"
#include "services/json_util.h"

#include <QDebug>
#include <QJsonDocument>
#include <QWebSocket>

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
    : QObject(parent), m_client(client), m_api(client)
{
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        ++m_reconnectAttempts;
        connect();
    });
    m_pingTimer.setInterval(m_pingIntervalMs);
    connect(&m_pingTimer, &QTimer::timeout, this, &WSService::sendPing);
    m_pongTimer.setSingleShot(true);
    connect(&m_pongTimer, &QTimer::timeout, this, [this] {
        wsLog(QStringLiteral("心跳超时: %1ms 内没有回应，视为断开").arg(m_pongTimeoutMs));
        onDisconnected(m_channel);
    });
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        wsLog(QStringLiteral("握手超时: %1ms").arg(m_handshakeTimeoutMs));
        onDisconnected(m_channel);
    });
}

WSService::~WSService()
{
    // The socket is our child; keep its last signals from reaching a half-destroyed service.
    if (m_channel)
        QObject::disconnect(m_channel, nullptr, this, nullptr);
}

QUrl WSService::wsUrlFor(const QUrl& serviceUrl)
{
    QString base = serviceUrl.toString();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.startsWith(QLatin1String("https://")))
        base.replace(0, 8, QStringLiteral("wss://"));
    else if (base.startsWith(QLatin1String("http://")))
        base.replace(0, 7, QStringLiteral("ws://"));
    return QUrl(base + QStringLiteral("/velmar/ws"));
}

QUrl WSService::wsUrl() const
{
    return wsUrlFor(m_client->config().serviceUrl);
}

int WSService::reconnectDelaySeconds(int attempt)
{
    static constexpr int kDelays[] = {1, 2, 4, 8, 30};
    if (attempt < 0)
        attempt = 0;
    return attempt < 5 ? kDelays[attempt] : 30;
}

void WSService::setPingIntervalMs(int ms)
{
    m_pingIntervalMs = ms;
    m_pingTimer.setInterval(ms);
}

void WSService::connectAndAuth(QString keyId, QString apiKey)
{
    m_keyId = keyId;
    m_apiKey = apiKey;
    if (!m_connected) {
        connect();  // authenticates once the handshake completes
        return;
    }
    if (m_authenticated && m_authKeyId == keyId) {
        subscribePositions(std::move(apiKey));
        return;
    }
    if (m_authenticated) {
        // Another credential: its positions may be subscribed only once the
        // channel is authenticated for it.
        m_authenticated = false;
        Q_EMIT changed();
    }
    auth(std::move(keyId));
}

void WSService::connect()
{
    m_stopped = false;
    if (m_channel)
        return;  // open, or the handshake is under way
    m_reconnectTimer.stop();
    open();
}

void WSService::open()
{
    const QUrl url = wsUrl();
    wsLog(QStringLiteral("正在连接: ") + url.toString());
    if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))) {
        wsLog(QStringLiteral("连接失败: 无效的地址"));
        scheduleReconnect();
        return;
    }
    auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    ws->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    ws->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
    ws->setSslConfiguration(clientSslConfiguration(m_client->config()));
    m_channel = ws;

    connect(ws, &QWebSocket::connected, this, [this, ws] {
        if (ws == m_channel)
            onHandshakeDone();
    });
    connect(ws, &QWebSocket::disconnected, this, [this, ws] { onDisconnected(ws); });
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, ws] {
        if (ws != m_channel)
            return;
        wsLog(QStringLiteral("错误: ") + ws->errorString());
        onDisconnected(ws);
    });
    connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& frame) {
        if (ws != m_channel)
            return;
        m_pongTimer.stop();  // any frame proves the peer alive
        handleTextFrame(frame);
    });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray&) {
        if (ws != m_channel)
            return;
        m_pongTimer.stop();
        wsLog(QStringLiteral("解析消息失败: 收到二进制帧，只接受文本帧"));
    });
    connect(ws, &QWebSocket::pong, this, [this, ws] {
        if (ws == m_channel)
            m_pongTimer.stop();
    });

    m_handshakeTimer.start(m_handshakeTimeoutMs);
    ws->open(url);
}

void WSService::onHandshakeDone()
{
    m_handshakeTimer.stop();
    m_connected = true;
    // Only a completed handshake proves the way back; failed handshakes keep growing the delay.
    m_reconnectAttempts = 0;
    wsLog(QStringLiteral("已连接"));
    m_pingTimer.start();
    Q_EMIT changed();
    if (m_keyId && m_connected)
        auth(*m_keyId);
}

void WSService::dropChannel()
{
    m_handshakeTimer.stop();
    m_pingTimer.stop();
    m_pongTimer.stop();
    QWebSocket* ws = m_channel;
    m_channel = nullptr;
    if (!ws)
        return;
    QObject::disconnect(ws, nullptr, this, nullptr);
    ws->abort();
    ws->deleteLater();
}

void WSService::onDisconnected(QWebSocket* socket)
{
    if (!socket || socket != m_channel)
        return;  // a late signal of a channel already given up
    const auto code = socket->closeCode();
    if (code == QWebSocketProtocol::CloseCodeTooMuchData)
        wsLog(QStringLiteral("消息过大，已拒绝 (上限 %1 字节)").arg(kMaxIncomingMessageBytes));
    wsLog(QStringLiteral("连接断开"));
    dropChannel();
    m_connected = false;
    m_authenticated = false;
    m_authKeyId.reset();
    Q_EMIT changed();
    if (!m_stopped)
        scheduleReconnect();
}

void WSService::scheduleReconnect()
{
    m_reconnectTimer.stop();
    const int seconds = reconnectDelaySeconds(m_reconnectAttempts);
    wsLog(QStringLiteral("%1s 后重连 (第 %2 次)").arg(seconds).arg(m_reconnectAttempts + 1));
    m_reconnectTimer.start(seconds * m_backoffUnitMs);
}

void WSService::sendPing()
{
    if (!m_channel || !m_connected)
        return;
    if (!m_pongTimer.isActive())
        m_pongTimer.start(m_pongTimeoutMs);
    m_channel->ping();
}

QCoro::Task<> WSService::auth(QString keyId)
{
    // (No QStringLiteral in coroutine bodies: g++ 12 rejects it there.)
    if (!m_connected || !m_channel) {
        logAuthSkipped();
        co_return;
    }
    m_keyId = keyId;
    QPointer<WSService> self(this);
    const QJsonObject reply = co_await m_api.sign(keyId, authPayload(keyId));
    if (!self)
        co_return;
    onSignReply(reply);
}

void WSService::onSignReply(QJsonObject reply)
{
    if (!reply.contains(QLatin1String("error")) && json::hasValue(reply, QLatin1String("signed"))) {
        send(QJsonObject{{kType, QStringLiteral("auth")}, {QStringLiteral("signed"), reply.value(QLatin1String("signed"))}});
        return;
    }
    // A signed object never reaches a log line, not even next to an error.
    reply.remove(QLatin1String("signed"));
    wsLog(QStringLiteral("签名失败: ") + compact(reply));
}

void WSService::subscribePositions(QString apiKey)
{
    m_apiKey = std::move(apiKey);
    if (m_authenticated && m_authKeyId == m_keyId)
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
    if (!m_channel || !m_connected)
        return;
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    if (m_channel->sendTextMessage(text) <= 0)
        wsLog(QStringLiteral("发送失败: ") + m_channel->errorString());
}

void WSService::handleTextFrame(const QString& frame)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(frame.toUtf8(), &err);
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
        const QJsonValue ok = message.value(QLatin1String("ok"));
        m_authenticated = ok.isBool() && ok.toBool();
        if (m_authenticated) {
            const QString confirmed = json::text(message.value(QLatin1String("keyId")));
            m_authKeyId = confirmed.isEmpty() ? m_keyId : std::optional<QString>(confirmed);
            wsLog(QStringLiteral("认证成功: keyId=") + confirmed);
            // A late result for a credential given up meanwhile must not carry
            // the current credential's positions; its own result will.
            if (m_authKeyId == m_keyId)
                sendPositionsSubscription();
            for (const QString& symbol : std::as_const(m_detailSymbols))
                sendDetailSubscription(symbol, true);
        } else {
            m_authKeyId.reset();
            wsLog(QStringLiteral("认证失败: ") + json::text(message.value(QLatin1String("msg"))));
        }
        Q_EMIT changed();
    } else if (type == QLatin1String("error")) {
        wsLog(QStringLiteral("服务端错误: ") + json::text(message.value(QLatin1String("msg"))));
    }
}

void WSService::handlePush(const QJsonObject& message)
{
    const QString channel = message.value(kChannel).toString();
    const QJsonValue data = message.value(QLatin1String("data"));
    if (channel == QLatin1String("tickers")) {
        if (data.isArray())
            Q_EMIT tickersPushed(data.toArray());
    } else if (channel == QLatin1String("positions")) {
        // Positions of a credential the channel no longer stands for are dropped.
        if (data.isArray() && m_authenticated && m_authKeyId == m_keyId)
            Q_EMIT positionsPushed(data.toArray());
    } else if (channel == QLatin1String("detail")) {
        const QJsonValue symbol = message.value(kSymbol);
        if (!symbol.isString() || !data.isObject())
            return;
        if (DetailStream* source = m_detailControllers.value(symbol.toString()))
            Q_EMIT source->record(data.toObject());
    }
}

void WSService::disconnect()
{
    m_stopped = true;
    m_reconnectTimer.stop();
    m_handshakeTimer.stop();
    m_pingTimer.stop();
    m_pongTimer.stop();
    if (QWebSocket* ws = m_channel) {
        m_channel = nullptr;
        QObject::disconnect(ws, nullptr, this, nullptr);
        QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        QTimer::singleShot(2000, ws, &QObject::deleteLater);  // a peer that never answers the close
        ws->close();
    }
    m_connected = false;
    m_authenticated = false;
    m_authKeyId.reset();
    Q_EMIT changed();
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
