/*
 * Drives one QWebSocket at a time through the statuses, with five timers: handshake deadline,
 * repeating ping, pong deadline, reconnection and stability. open() and every reconnection run
 * connectSocket(). Every loss (error, close, silence, fail()) funnels into onLost(), which drops
 * the socket, schedules the next attempt and emits lost. The attempt count grows as each
 * reconnection fires, and returns to zero only after the stability window or close().
 */
#include "services/ws_channel.h"

#include <QDebug>
#include <QWebSocket>

namespace velmar {

WSChannel::WSChannel(QString logPrefix, QObject* parent) : WSChannel(std::move(logPrefix), Texts{}, parent) {}

WSChannel::WSChannel(QString logPrefix, Texts texts, QObject* parent)
    : QObject(parent), m_prefix(std::move(logPrefix)), m_texts(std::move(texts))
{
    m_reconnectTimer.setSingleShot(true);
    // The count rises when the reconnection fires, so the first delay uses attempt 0: losses in a
    // row wait 1, 2, then 4 s, and so on.
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        ++m_reconnectAttempts;
        connectSocket();
    });
    m_pingTimer.setInterval(m_pingIntervalMs);
    connect(&m_pingTimer, &QTimer::timeout, this, &WSChannel::sendPing);
    m_pongTimer.setSingleShot(true);
    connect(&m_pongTimer, &QTimer::timeout, this, [this] {
        onLost(m_socket, m_texts.pongTimeout.isEmpty() ? QString() : m_texts.pongTimeout.arg(m_pongTimeoutMs));
    });
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        onLost(m_socket,
               m_texts.handshakeTimeout.isEmpty() ? QString() : m_texts.handshakeTimeout.arg(m_handshakeTimeoutMs));
    });
    m_stableTimer.setSingleShot(true);
    // Started only by markAuthenticated(), and stopped by dropSocket(), so a connection lost
    // inside the window keeps the grown delays.
    connect(&m_stableTimer, &QTimer::timeout, this, [this] { m_reconnectAttempts = 0; });
}

WSChannel::~WSChannel()
{
    // The socket is our child; keep its last signals from reaching a half-destroyed channel.
    if (m_socket)
        QObject::disconnect(m_socket, nullptr, this, nullptr);
}

void WSChannel::log(const QString& line) const
{
    if (!line.isEmpty())
        qInfo().noquote() << m_prefix + line;
}

int WSChannel::reconnectDelaySeconds(int attempt)
{
    static constexpr int kDelays[] = {1, 2, 4, 8, 15, 30};
    constexpr int n = int(std::size(kDelays));
    if (attempt < 0)
        attempt = 0;
    // Attempts past the table repeat its last entry, and negatives take the first: attempt 3 gives
    // 8, attempt 9 gives 30, and -2 gives 1.
    return kDelays[attempt < n ? attempt : n - 1];
}

QUrl WSChannel::addressFor(const QUrl& serviceUrl, const QString& path)
{
    QString base = serviceUrl.toString();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.startsWith(QLatin1String("https://")))
        base.replace(0, 8, QStringLiteral("wss://"));
    else if (base.startsWith(QLatin1String("http://")))
        base.replace(0, 7, QStringLiteral("ws://"));
    return QUrl(base + path);
}

void WSChannel::setPingIntervalMs(int ms)
{
    m_pingIntervalMs = ms;
    m_pingTimer.setInterval(ms);
}

void WSChannel::setStatus(Status s)
{
    if (m_status == s)
        return;
    m_status = s;
    Q_EMIT statusChanged(s);
}

void WSChannel::open(const QUrl& url)
{
    m_url = url;
    m_reconnectTimer.stop();
    // Disconnects the old socket's signals before aborting it, so replacing a connection emits no
    // lost and schedules nothing.
    dropSocket(false);
    connectSocket();
}

void WSChannel::connectSocket()
{
    log(m_texts.connecting + m_url.toString());
    // A bad address creates no socket, yet it is retried with the same growing delays until open()
    // or close(). With no socket, fail() has nothing to act on.
    if (!m_url.isValid() || (m_url.scheme() != QLatin1String("ws") && m_url.scheme() != QLatin1String("wss"))) {
        log(m_texts.connectFailed + m_texts.invalidAddress);
        setStatus(Status::Reconnecting);
        scheduleReconnect();
        return;
    }
    auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // A message or frame above 4 MiB ends the connection with CloseCodeTooMuchData, which onLost()
    // reports.
    ws->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    ws->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
    if (m_ssl)
        ws->setSslConfiguration(*m_ssl);
    m_socket = ws;

    // Every handler checks that the signal comes from the current socket: a
    // socket given up may still report its end.
    connect(ws, &QWebSocket::connected, this, [this, ws] {
        if (ws != m_socket)
            return;
        m_handshakeTimer.stop();
        // The handshake answered with 101 from this very address: QWebSocket
        // follows no redirect, so no other origin ever sees the handshake.
        log(m_texts.connected);
        m_pingTimer.start();
        setStatus(Status::Connected);
        Q_EMIT connected();
    });
    connect(ws, &QWebSocket::disconnected, this, [this, ws] { onLost(ws, QString()); });
    // If both error and disconnected arrive, the first drops the socket and clears m_socket, so
    // the second is ignored.
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, ws] {
        if (ws == m_socket)
            onLost(ws, m_texts.error + ws->errorString());
    });
    connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& frame) {
        if (ws != m_socket)
            return;
        m_pongTimer.stop();  // any frame proves the peer alive
        Q_EMIT message(frame);
    });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray&) {
        if (ws != m_socket)
            return;
        m_pongTimer.stop();
        log(m_texts.binaryFrame);
    });
    connect(ws, &QWebSocket::pong, this, [this, ws] {
        if (ws == m_socket)
            m_pongTimer.stop();
    });

    setStatus(Status::Connecting);
    // The deadline starts before open(), so a server that never answers the handshake still ends
    // in a loss and a reconnection.
    m_handshakeTimer.start(m_handshakeTimeoutMs);
    ws->open(m_url);
}

void WSChannel::dropSocket(bool graceful)
{
    m_handshakeTimer.stop();
    m_pingTimer.stop();
    m_pongTimer.stop();
    m_stableTimer.stop();
    QWebSocket* ws = m_socket;
    m_socket = nullptr;
    if (!ws)
        return;
    QObject::disconnect(ws, nullptr, this, nullptr);
    // A close handshake is only attempted on a connected socket. The socket is deleted on
    // disconnected or after 2 s, whichever comes first.
    if (graceful && ws->state() == QAbstractSocket::ConnectedState) {
        QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        QTimer::singleShot(2000, ws, &QObject::deleteLater);  // a peer that never answers the close
        ws->close();
    } else {
        ws->abort();
        ws->deleteLater();
    }
}

void WSChannel::onLost(QWebSocket* socket, const QString& why)
{
    if (!socket || socket != m_socket)
        return;  // a late signal of a socket already given up
    log(why);
    if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData && !m_texts.tooLarge.isEmpty())
        log(m_texts.tooLarge.arg(kMaxIncomingMessageBytes));
    log(m_texts.lost);
    // The order matters: the status is Reconnecting and the next attempt is pending before lost is
    // emitted, so its handlers see a consistent channel.
    dropSocket(false);
    setStatus(Status::Reconnecting);
    scheduleReconnect();
    Q_EMIT lost();
}

void WSChannel::fail(const QString& reason)
{
    if (!m_socket)
        return;
    onLost(m_socket, reason);
}

void WSChannel::close()
{
    m_reconnectTimer.stop();
    dropSocket(true);
    m_reconnectAttempts = 0;
    setStatus(Status::Closed);
}

void WSChannel::scheduleReconnect()
{
    m_reconnectTimer.stop();
    // For example, with attempts at 2 and the 1000 ms unit, the delay is 4 s, logged as attempt 3,
    // and the timer runs 4000 ms.
    const int seconds = reconnectDelaySeconds(m_reconnectAttempts);
    if (!m_texts.reconnect.isEmpty())
        log(m_texts.reconnect.arg(seconds).arg(m_reconnectAttempts + 1));
    m_reconnectTimer.start(seconds * m_backoffUnitMs);
}

void WSChannel::sendPing()
{
    if (!m_socket || !isOpen())
        return;
    // The deadline is armed only if it is not already running, so pings sent while waiting do not
    // push it back: with the defaults, a ping at 15 s followed by silence until 25 s counts as
    // lost.
    if (!m_pongTimer.isActive())
        m_pongTimer.start(m_pongTimeoutMs);
    m_socket->ping();
}

bool WSChannel::sendText(const QString& text)
{
    if (!m_socket || !isOpen())
        return false;
    return m_socket->sendTextMessage(text) > 0;
}

void WSChannel::markAuthenticated()
{
    if (!m_socket || !isOpen())
        return;
    setStatus(Status::Authenticated);
    m_stableTimer.start(m_stableAfterMs);
}

void WSChannel::markUnauthenticated()
{
    // The connection stays; only its standing with the peer is gone, so it
    // no longer counts as stable either.
    m_stableTimer.stop();
    if (m_status == Status::Authenticated)
        setStatus(Status::Connected);
}

} // namespace velmar
