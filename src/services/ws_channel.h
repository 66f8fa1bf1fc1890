#pragma once

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <optional>
#include <QString>
#include <QTimer>
#include <QUrl>

class QWebSocket;

namespace velmar {

// The socket half of a push channel, shared by every protocol spoken over a
// WebSocket: opening with a handshake time-out, pings (no frame or pong within
// the time-out counts as lost), a bound on incoming messages, and reconnection
// with growing delays. The protocol (authentication, subscriptions, dispatch)
// lives in its owner, which calls markAuthenticated() once the peer accepted it:
// only a connection that then stays up for the stability window resets the delays,
// so a server that breaks every connection right after the handshake is retried
// ever more slowly instead of every second.
class WSChannel : public QObject {
    Q_OBJECT
public:
    enum class Status {
        Closed,         // never opened, or close()d: no reconnection
        Connecting,     // handshake under way
        Connected,      // handshake done, the protocol has not confirmed authentication
        Authenticated,  // markAuthenticated() on the current connection
        Reconnecting,   // lost; a reconnection is pending (see msUntilReconnect)
    };
    Q_ENUM(Status)

    // Log lines of the owner's protocol, each written after `prefix`; an empty
    // text is not logged. The defaults are the trading channel's.
    struct Texts {
        QString connecting = QStringLiteral("正在连接: ");        // + address
        QString connected = QStringLiteral("已连接");
        QString connectFailed = QStringLiteral("连接失败: ");     // + reason
        QString invalidAddress = QStringLiteral("无效的地址");
        QString error = QStringLiteral("错误: ");                 // + socket error
        QString lost = QStringLiteral("连接断开");
        QString reconnect = QStringLiteral("%1s 后重连 (第 %2 次)");  // delay, attempt number
        QString handshakeTimeout = QStringLiteral("握手超时: %1ms");
        QString pongTimeout = QStringLiteral("心跳超时: %1ms 内没有回应，视为断开");
        QString tooLarge = QStringLiteral("消息过大，已拒绝 (上限 %1 字节)");
        QString binaryFrame = QStringLiteral("解析消息失败: 收到二进制帧，只接受文本帧");
    };

    explicit WSChannel(QString logPrefix, QObject* parent = nullptr);
    WSChannel(QString logPrefix, Texts texts, QObject* parent = nullptr);
    ~WSChannel() override;

    void setSslConfiguration(std::optional<QSslConfiguration> ssl) { m_ssl = std::move(ssl); }

    // Opens a fresh connection to url (any current one is dropped without a
    // `lost`, a pending reconnection cancelled) and keeps it open until close().
    void open(const QUrl& url);
    // Ends the channel for good: no reconnection, delays start over.
    void close();
    // Drops the current connection as lost and reconnects with the growing
    // delays (a refused authentication, a protocol breach).
    void fail(const QString& reason);

    // Sends one text frame on an open connection; false when none is open or the write failed.
    bool sendText(const QString& text);

    // The protocol accepted this connection: status Authenticated, and the
    // stability window starts.
    void markAuthenticated();
    // The peer withdrew it (a later refusal on the same connection): open again.
    void markUnauthenticated();

    Status status() const { return m_status; }
    bool isOpen() const { return m_status == Status::Connected || m_status == Status::Authenticated; }
    bool isActive() const { return m_status != Status::Closed; }  // open, opening or about to reconnect
    bool isReconnectPending() const { return m_reconnectTimer.isActive(); }
    // Time left until the pending reconnection, -1 when none is pending.
    int msUntilReconnect() const { return m_reconnectTimer.isActive() ? m_reconnectTimer.remainingTime() : -1; }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    QUrl url() const { return m_url; }
    const QString& logPrefix() const { return m_prefix; }

    // Tunables: real defaults; tests shrink them.
    void setBackoffUnitMs(int ms) { m_backoffUnitMs = ms; }
    void setPingIntervalMs(int ms);
    void setPongTimeoutMs(int ms) { m_pongTimeoutMs = ms; }
    void setHandshakeTimeoutMs(int ms) { m_handshakeTimeoutMs = ms; }
    void setStableAfterMs(int ms) { m_stableAfterMs = ms; }
    int pingIntervalMs() const { return m_pingIntervalMs; }
    int pongTimeoutMs() const { return m_pongTimeoutMs; }
    int handshakeTimeoutMs() const { return m_handshakeTimeoutMs; }
    int stableAfterMs() const { return m_stableAfterMs; }

    static constexpr int kDefaultPingIntervalMs = 15000;
    static constexpr int kDefaultPongTimeoutMs = 10000;
    static constexpr int kDefaultHandshakeTimeoutMs = 15000;
    static constexpr int kDefaultStableAfterMs = 10000;
    static constexpr qint64 kMaxIncomingMessageBytes = 4ll * 1024 * 1024;

    // Delay (in units, seconds by default) before reconnection number attempt+1:
    // 1, 2, 4, 8, 15, then 30.
    static int reconnectDelaySeconds(int attempt);

    // The address of a channel at `path` of the service: its "https://" becomes
    // "wss://", "http://" becomes "ws://", and the path is appended.
    static QUrl addressFor(const QUrl& serviceUrl, const QString& path);

Q_SIGNALS:
    // The handshake of the current connection completed.
    void connected();
    // One text frame of the current connection.
    void message(const QString& text);
    // The current connection was lost (error, close, silence, fail()); a
    // reconnection is scheduled.
    void lost();
    // status() changed.
    void statusChanged(velmar::WSChannel::Status status);

private:
    void connectSocket();
    void onLost(QWebSocket* socket, const QString& why);
    void dropSocket(bool graceful);
    void scheduleReconnect();
    void sendPing();
    void setStatus(Status s);
    void log(const QString& line) const;

    QString m_prefix;
    Texts m_texts;
    std::optional<QSslConfiguration> m_ssl;  // empty: Qt's default
    QUrl m_url;
    QPointer<QWebSocket> m_socket;
    Status m_status = Status::Closed;
    QTimer m_reconnectTimer;
    QTimer m_pingTimer;
    QTimer m_pongTimer;       // armed while a ping waits for any sign of life
    QTimer m_handshakeTimer;  // bounds a handshake the server never answers
    QTimer m_stableTimer;     // authenticated long enough: delays start over
    int m_reconnectAttempts = 0;

    int m_backoffUnitMs = 1000;
    int m_pingIntervalMs = kDefaultPingIntervalMs;
    int m_pongTimeoutMs = kDefaultPongTimeoutMs;
    int m_handshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
    int m_stableAfterMs = kDefaultStableAfterMs;
};

} // namespace velmar
