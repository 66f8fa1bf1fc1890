#pragma once

// The research backend of the stand-in service: the signed "/btc-research"
// operations and the "/btc-research/ws" push channel over a simulated BTC
// derivatives market.

#include "sandbox/research_market.h"
#include "sandbox/sandbox_types.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <vector>

class QTcpSocket;
class QWebSocket;

namespace sandbox {

class ResearchBackend : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxIncomingMessageBytes = 64 * 1024;
    static constexpr int kDefaultPushIntervalMs = 1000;
    static constexpr int kMaxLimit = ResearchMarket::kHistoryMinutes;

    // Without a seed, VELMAR_SANDBOX_SEED is used when set, else a random one.
    ResearchBackend(Verifier verifier, double speed, QObject* parent = nullptr);
    ResearchBackend(Verifier verifier, double speed, quint64 seed, QObject* parent = nullptr);
    ~ResearchBackend() override;

    // op is the path after "/btc-research", e.g. "/api/v1/state/latest".
    Reply handle(const QString& op, const SignedPayload& p);

    // Takes ownership of ws and speaks the push channel on it (see TradingBackend).
    void acceptSocket(QWebSocket* ws, QTcpSocket* tcp);

    ResearchMarket& market() { return *m_market; }

    // --- push control ---
    void setPushIntervalMs(int ms);
    // Re-pushes the forming minute (and the minute just closed, if any) to subscribers.
    void pushNow();

    // --- fault switches ---
    // Warm-up: replies carry {"status": "not_ready"} and no research is pushed
    // for this long (wall-clock), counted from now. 0 ends it.
    void setWarmUpMs(qint64 ms);
    bool warmingUp() const;
    void setRefuseAuth(bool on) { m_refuseAuth = on; }
    // Sockets stay open but nothing is read or sent, pongs included.
    void setSilent(bool on);
    void sendRawFrame(const QString& text);
    // Frames that are not JSON, not objects, or pushes of the wrong shape.
    void sendMalformedFrames();
    void sendOversizedFrame(qint64 bytes = 5 * 1024 * 1024);
    void dropAllSockets();
    void clearFaults();

    // --- observation ---
    int connectedCount() const { return int(m_channels.size()); }
    int authenticatedCount() const;
    int subscribedCount() const;
    int authMessagesReceived() const { return m_authMessages; }

Q_SIGNALS:
    // Every message a client sent on the channel, once decoded.
    void channelMessage(const QJsonObject& message);
    void channelsChanged();

private:
    struct Channel {
        QPointer<QWebSocket> ws;
        QPointer<QTcpSocket> tcp;
        bool authenticated = false;
        bool subscribed = false;
        QString keyId, userId;
    };

    void init(Verifier verifier, double speed, quint64 seed);
    Channel* channelOf(QWebSocket* ws);
    void onChannelText(QWebSocket* ws, const QString& text);
    void onChannelClosed(QWebSocket* ws);
    // `text`: the message as received (the signed object must be in it verbatim).
    void handleAuth(Channel& ch, const QJsonObject& msg, const QString& text);
    void handleSubscribe(Channel& ch, const QJsonObject& msg);
    void send(Channel& ch, const QJsonObject& msg);
    void pushAll(Channel& ch);
    void onMinuteClosed();

    Verifier m_verifier;
    std::unique_ptr<ResearchMarket> m_market;
    std::vector<std::unique_ptr<Channel>> m_channels;
    QTimer m_pushTimer;
    QDeadlineTimer m_warmUp{0};
    bool m_refuseAuth = false;
    bool m_silent = false;
    int m_authMessages = 0;
    bool m_minuteClosed = false;  // a minute ended since the last push
};

} // namespace sandbox
