#pragma once

#include "services/azel_api.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <optional>

class QWebSocket;

namespace velmar {

class ApiClient;

// The detail records of one symbol, shared by every listener of that symbol.
// Listeners connect to `record` with their own context object; `ended` is the
// end of the stream (the symbol was given up), after which the source is deleted.
class DetailStream : public QObject {
    Q_OBJECT
public:
    explicit DetailStream(QString symbol, QObject* parent = nullptr)
        : QObject(parent), m_symbol(std::move(symbol)) {}
    const QString& symbol() const { return m_symbol; }

Q_SIGNALS:
    void record(const QJsonObject& data);
    void ended();

private:
    QString m_symbol;
};

// The one push channel to the trading backend ("/velmar/ws"), owned by the
// application context. Authenticates with a gateway-signed {"keyId": id},
// subscribes positions and per-symbol details, hands pushes to listeners, and
// reconnects on its own with growing delays.
//
// Note: `connect()` and `disconnect()` are channel operations; QObject's
// disconnect must be called qualified (QObject::disconnect(...)) on this class.
class WSService : public QObject {
    Q_OBJECT
public:
    explicit WSService(ApiClient* client, QObject* parent = nullptr);
    ~WSService() override;

    using QObject::connect;

    // Remembers both; opens the channel if needed, otherwise authenticates
    // (again, when the id differs from the authenticated one) or moves the
    // positions subscription to apiKey.
    void connectAndAuth(QString keyId, QString apiKey);
    // Opens the channel unless one is open or opening.
    void connect();
    // Signs {"keyId": id} with the gateway and sends "auth".
    QCoro::Task<> auth(QString keyId);
    void subscribePositions(QString apiKey);
    // Counted per symbol: each call needs its own unsubscribeDetail.
    void subscribeDetail(QString symbol);
    // Gives one subscription up; the last one unsubscribes and ends the
    // symbol's stream for all its listeners.
    void unsubscribeDetail(QString symbol);
    int detailUsers(const QString& symbol) const { return m_detailUsers.value(symbol); }
    // The symbol's stream, created on first request; owned by the service.
    DetailStream* detailStream(const QString& symbol);

    // Shutdown, used by no screen: closes the channel without reconnecting.
    void disconnect();
    // disconnect(), then ends every stream.
    void dispose();

    bool isConnected() const { return m_connected; }
    bool isAuthenticated() const { return m_authenticated; }
    const std::optional<QString>& keyId() const { return m_keyId; }
    const QStringList& detailSymbols() const { return m_detailSymbols; }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    bool isReconnectPending() const { return m_reconnectTimer.isActive(); }
    QUrl wsUrl() const;
    static QUrl wsUrlFor(const QUrl& serviceUrl);

    // Tunables. Real defaults; tests shrink them so they need not wait 30 s.
    // The reconnect delays are the table 1, 2, 4, 8, 30 times this unit.
    void setBackoffUnitMs(int ms) { m_backoffUnitMs = ms; }
    void setPingIntervalMs(int ms);
    void setPongTimeoutMs(int ms) { m_pongTimeoutMs = ms; }
    void setHandshakeTimeoutMs(int ms) { m_handshakeTimeoutMs = ms; }
    int pingIntervalMs() const { return m_pingIntervalMs; }
    int pongTimeoutMs() const { return m_pongTimeoutMs; }
    // Delay (in table seconds) before reconnection attempt number `attempt`+1.
    static int reconnectDelaySeconds(int attempt);

    static constexpr qint64 kMaxIncomingMessageBytes = 4ll * 1024 * 1024;

    // Entry point of every incoming text frame; public so a benchmark can drive
    // decoding and dispatch without a socket.
    void handleTextFrame(const QString& frame);

Q_SIGNALS:
    // Connection or authentication state changed.
    void changed();
    // Ticker and position streams: every list pushed while someone listens.
    void tickersPushed(const QJsonArray& tickers);
    void positionsPushed(const QJsonArray& positions);
    // The ticker and position streams have ended (dispose).
    void streamsClosed();

private:
    void open();
    void onHandshakeDone();
    void onDisconnected(QWebSocket* socket);
    void scheduleReconnect();
    void send(const QJsonObject& message);
    void handlePush(const QJsonObject& message);
    void sendPositionsSubscription();
    void sendDetailSubscription(const QString& symbol, bool subscribe);
    void dropChannel();
    void sendPing();
    void onSignReply(QJsonObject reply);

    ApiClient* m_client;
    AzelApi m_api;
    QPointer<QWebSocket> m_channel;  // open or opening
    QTimer m_reconnectTimer;
    QTimer m_pingTimer;
    QTimer m_pongTimer;       // armed while a ping waits for any sign of life
    QTimer m_handshakeTimer;  // bounds a handshake the server never answers
    int m_reconnectAttempts = 0;
    bool m_connected = false;  // handshake completed and not yet lost
    bool m_authenticated = false;
    bool m_stopped = false;    // disconnect(): no reconnection
    std::optional<QString> m_keyId;
    std::optional<QString> m_authKeyId;  // credential the channel is authenticated for
    std::optional<QString> m_apiKey;
    QStringList m_detailSymbols;  // insertion order
    QHash<QString, DetailStream*> m_detailControllers;
    QHash<QString, int> m_detailUsers;  // subscribeDetail calls not yet given up

    int m_backoffUnitMs = 1000;
    int m_pingIntervalMs = 15000;
    int m_pongTimeoutMs = 10000;
    int m_handshakeTimeoutMs = 15000;
};

} // namespace velmar
