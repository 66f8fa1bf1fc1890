#pragma once

// The trading backend of the stand-in service: the signed "/velmar" operations
// and the "/velmar/ws" push channel, over a simulated market.

#include "sandbox/market.h"
#include "sandbox/sandbox_types.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <random>
#include <vector>

class QTcpSocket;
class QWebSocket;

namespace sandbox {

class TradingBackend : public QObject {
    Q_OBJECT
public:
    // Incoming channel messages above this size are refused.
    static constexpr qint64 kMaxIncomingMessageBytes = 64 * 1024;
    static constexpr int kMaxDetailSubscriptions = 50;
    static constexpr int kDefaultPushIntervalMs = 1000;

    // Without a seed, VELMAR_SANDBOX_SEED is used when set, else a random one.
    TradingBackend(Verifier verifier, double speed, QObject* parent = nullptr);
    TradingBackend(Verifier verifier, double speed, quint64 seed, QObject* parent = nullptr);
    ~TradingBackend() override;

    // op is the path after "/velmar", e.g. "/v1/tickers"; p is the verified signed payload.
    Reply handle(const QString& op, const SignedPayload& p);

    // Takes ownership of ws and speaks the push channel on it. tcp is the underlying
    // socket (may be null); it lets the channel go fully silent, pongs included. Without
    // it, silence stops replies and pushes but Qt still answers pings.
    void acceptSocket(QWebSocket* ws, QTcpSocket* tcp);

    Market& market() { return *m_market; }
    quint64 seed() const { return m_seed; }

    // --- push control ---
    void setPushIntervalMs(int ms);
    void pushNow();

    // --- fault switches ---
    void setRefuseAuth(bool on) { m_refuseAuth = on; }
    // Accepted authentications are answered without "keyId" (it is informative only).
    void setAuthResultWithoutKeyId(bool on) { m_authResultWithoutKeyId = on; }
    // Accepts each authentication, then drops the socket at once (a server that
    // breaks every connection right after the handshake).
    void setDropAfterAuth(bool on) { m_dropAfterAuth = on; }
    // Keeps sockets open but reads nothing and sends nothing (no replies, no pushes, no pongs).
    void setSilent(bool on);
    void sendNonJsonFrame();
    // Frames that are JSON but of the wrong shape: "data" a number, list items not objects, ...
    void sendWrongTypedFrames();
    // A syntactically valid push frame of about `bytes` bytes.
    void sendOversizedFrame(qint64 bytes = 5 * 1024 * 1024);
    void sendRawFrame(const QString& text);
    void sendBinaryFrame(const QByteArray& data);
    void dropAllSockets();
    void clearFaults();
    // History pages carry "nextCursor" as a JSON number instead of text.
    void setNumericHistoryCursor(bool on) { m_numericHistoryCursor = on; }

    // --- observation ---
    int connectedCount() const;
    int authenticatedCount() const;
    // Union of the detail subscriptions of all channels, sorted.
    QStringList detailSubscriptions() const;
    // API key values the channels' positions subscriptions point at.
    QStringList positionSubscriptions() const;
    int authMessagesReceived() const { return m_authMessages; }
    // The open positions of the account with this API key value (empty when unknown).
    QJsonArray positionsOf(const QString& apiKey) const;
    // The stored configuration of the account with this API key value, and the global settings.
    QJsonObject configOf(const QString& apiKey) const;
    QJsonObject settings() const { return m_settings; }
    // Closed trades of the account, newest first, as the history operation sends them.
    QJsonArray tradesOf(const QString& apiKey) const;

Q_SIGNALS:
    // Every message a client sent on the channel, once decoded.
    void channelMessage(const QJsonObject& message);
    void channelsChanged();

private:
    struct Position {
        QString id;
        QString symbol;
        QString side;  // "BUY" or "SELL"
        double qty = 0;
        double entryPrice = 0;
        qint64 entryTime = 0;
        int leverage = 20;
        QString source;        // "manual" or "strategy"
        QString strategyName;  // "manual", "LiqFade", "LiqPulse"
        QString openReason;
        double peakPnlPct = 0;
    };
    struct Trade {
        qint64 seq = 0;
        QString orderId;
        QString symbol;
        QString side;
        double qty = 0, entryPrice = 0, closePrice = 0, pnl = 0, pnlPct = 0;
        int leverage = 20;
        qint64 entryTime = 0, closeTime = 0;
        QString source, strategyName, openReason, closeReason;
    };
    struct Account {
        QString userId;
        QString apiKey;
        QJsonObject config;
        std::vector<Position> positions;
        std::vector<Trade> trades;  // in closing order, oldest first
        qint64 nextSeq = 1;
    };
    struct Channel {
        QPointer<QWebSocket> ws;
        QPointer<QTcpSocket> tcp;
        bool authenticated = false;
        QString keyId, userId, apiKey;
        QString positionsApiKey;
        QStringList detailSymbols;
    };

    void init(Verifier verifier, double speed, quint64 seed);
    Account& account(const SignedPayload& p);
    Account* accountByApiKey(const QString& apiKey);
    void seedAccount(Account& a);
    QStringList& favorites(const QString& keyId);
    QString newOrderId();
    Position makePosition(const QString& symbol, const QString& side, double amount, int leverage,
                          const QString& source, const QString& strategy, const QString& reason,
                          double price, qint64 when) const;
    Trade closeInto(Account& a, size_t index, double price, const QString& reason, qint64 when);
    QJsonObject positionJson(const Position& pos) const;
    static QJsonObject tradeJson(const Trade& t);
    QJsonArray positionsJson(const Account& a) const;
    QJsonObject defaultConfig() const;

    Reply opTickers(const SignedPayload& p);
    Reply opFavorite(const SignedPayload& p, bool add);
    Reply opOpen(Account& a, const SignedPayload& p, const QString& side);
    Reply opClose(Account& a, const SignedPayload& p);
    Reply opDetail(const SignedPayload& p);
    // The market's record with the strategy thresholds of the credential's configuration.
    QJsonObject detailFor(const QString& keyId, const QString& apiKey, const QString& symbol);
    Reply opHistory(const Account& a, const SignedPayload& p);
    Reply opStats(const Account& a);
    Reply opConfigSave(Account& a, const SignedPayload& p);

    void onMarketTicked();
    void onStrategyTriggered(const QString& strategy, const QString& symbol, double price);

    Channel* channelOf(QWebSocket* ws);
    void onChannelText(QWebSocket* ws, const QString& text);
    void onChannelClosed(QWebSocket* ws);
    // `text`: the message as received (the signed object must be in it verbatim).
    void handleAuth(Channel& ch, const QJsonObject& msg, const QString& text);
    void handleSubscribe(Channel& ch, const QJsonObject& msg, bool subscribe);
    void send(Channel& ch, const QJsonObject& msg);
    void sendError(Channel& ch, const QString& text);
    void pushTickers(Channel& ch);
    void pushPositions(Channel& ch);
    void pushDetail(Channel& ch, const QString& symbol);
    Account* positionsAccountFor(const Channel& ch);
    void broadcastText(const QString& text);

    Verifier m_verifier;
    quint64 m_seed = 0;
    std::unique_ptr<Market> m_market;
    std::mt19937_64 m_rng;
    QHash<QString, Account> m_accounts;       // by API key value
    QHash<QString, QStringList> m_favorites;  // by credential id
    QJsonObject m_settings;
    qint64 m_nextOrderId = 0;

    std::vector<std::unique_ptr<Channel>> m_channels;
    QTimer m_pushTimer;
    bool m_refuseAuth = false;
    bool m_authResultWithoutKeyId = false;
    bool m_dropAfterAuth = false;
    bool m_silent = false;
    bool m_numericHistoryCursor = false;
    int m_authMessages = 0;
};

} // namespace sandbox
