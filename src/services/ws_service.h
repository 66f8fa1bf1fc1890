#pragma once

#include "services/azel_api.h"
#include "services/json_row_cache.h"
#include "services/ws_channel.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <optional>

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
// subscribes positions and per-symbol details, hands pushes to listeners.
// The socket itself (time-outs, pings, size bound, reconnection) is a WSChannel.
// Each credential gets a connection of its own: a switch closes the old one,
// so no push meant for the old credential can arrive on the new one.
//
// Note: `connect()` and `disconnect()` are channel operations; QObject's
// disconnect must be called qualified (QObject::disconnect(...)) on this class.
class WSService : public QObject {
    Q_OBJECT
public:
    explicit WSService(ApiClient* client, QObject* parent = nullptr);
    ~WSService() override;

    using QObject::connect;

    // Remembers both. A new credential gets a fresh connection; for the same
    // credential the channel is opened if needed, authenticated if it is not,
    // or only the positions subscription moves to apiKey.
    void connectAndAuth(QString keyId, QString apiKey);
    // Opens the channel unless one is open, opening or about to reconnect.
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

    // No credential to act for (it was deleted): closes the channel and forgets
    // the credential, its API key and the authentication.
    void releaseCredential();
    // Sign-out: closes the channel and forgets the credential, its API key,
    // the authentication and the wanted symbols. Nothing reconnects until the
    // next connectAndAuth.
    void signOut();
    // Shutdown: closes the channel without reconnecting.
    void disconnect();
    // disconnect(), then ends every stream.
    void dispose();

    bool isConnected() const;
    bool isAuthenticated() const { return m_authenticated; }
    const std::optional<QString>& keyId() const { return m_keyId; }
    // The credential the channel is authenticated for (none while not authenticated).
    const std::optional<QString>& authenticatedKeyId() const { return m_authKeyId; }
    bool hasApiKey() const { return m_apiKey.has_value(); }
    const QStringList& detailSymbols() const { return m_detailSymbols; }
    int reconnectAttempts() const;
    bool isReconnectPending() const;
    // The socket half, for status badges (state, time to the next attempt).
    const WSChannel* channel() const { return m_channel; }
    // Milliseconds since the epoch of the last push accepted for a listener; 0 when none yet.
    qint64 lastPushAtMs() const { return m_lastPushAtMs; }
    // Parsed rows kept from recent frames (none after sign-out or a reconnect).
    qsizetype cachedFrameRows() const { return m_frames.cachedRows(); }
    QUrl wsUrl() const;
    static QUrl wsUrlFor(const QUrl& serviceUrl);

    // Tunables. Real defaults; tests shrink them so they need not wait 30 s.
    // The reconnect delays are the table 1, 2, 4, 8, 15, 30 times this unit.
    void setBackoffUnitMs(int ms);
    void setPingIntervalMs(int ms);
    void setPongTimeoutMs(int ms);
    void setHandshakeTimeoutMs(int ms);
    // How long an authenticated connection must stay up before the delays start over.
    void setStableAfterMs(int ms);
    int pingIntervalMs() const;
    int pongTimeoutMs() const;
    // Delay (in table seconds) before reconnection attempt number `attempt`+1.
    static int reconnectDelaySeconds(int attempt) { return WSChannel::reconnectDelaySeconds(attempt); }

    static constexpr qint64 kMaxIncomingMessageBytes = WSChannel::kMaxIncomingMessageBytes;

    // Entry point of every incoming text frame; public so a benchmark and the
    // fuzz target can drive decoding and dispatch without a socket.
    void handleTextFrame(const QString& frame);

Q_SIGNALS:
    // Connection or authentication state changed.
    void changed();
    // Ticker and position streams: every list pushed while someone listens.
    // Positions carry the credential id the channel is authenticated for.
    // Tickers of the connection's credential (their stars are its favourites).
    void tickersPushed(const QJsonArray& tickers, const QString& keyId);
    void positionsPushed(const QJsonArray& positions, const QString& keyId);
    // The ticker and position streams have ended (dispose).
    void streamsClosed();

private:
    void onConnected();
    void onLost();
    void onAuthResult(const QJsonObject& message);
    void send(const QJsonObject& message);
    void sendText(const QString& text);
    void handlePush(const QJsonObject& message);
    void sendPositionsSubscription();
    void sendDetailSubscription(const QString& symbol, bool subscribe);
    void openFresh();
    void resetAuth();
    void onSignReply(const ApiClient::TextReply& signReply);

    ApiClient* m_client;
    AzelApi m_api;
    WSChannel* m_channel;
    bool m_authenticated = false;
    // Bumped whenever the connection or the credential changes: a signature
    // that comes back later belongs to a connection given up.
    quint64 m_session = 0;
    std::optional<QString> m_keyId;
    std::optional<QString> m_authKeyId;  // credential the channel is authenticated for
    bool m_authSent = false;  // this connection has sent its "auth" (a result answers it)
    std::optional<QString> m_apiKey;
    QStringList m_detailSymbols;  // insertion order
    QHash<QString, DetailStream*> m_detailControllers;
    QHash<QString, int> m_detailUsers;  // subscribeDetail calls not yet given up
    qint64 m_lastPushAtMs = 0;
    // Bar rows repeat from push to push; emptied with every connection or credential change.
    JsonRowCache m_frames;
};

} // namespace velmar
