#pragma once

#include "services/azel_api.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace velmar {

class ApiClient;
class WSChannel;

// The research push channel ("/btc-research/ws") for one credential: opens a
// connection on the shared channel core, authenticates with a gateway-signed
// {"keyId": id}, subscribes to "btc_research" for "BTCUSDT" and hands each push
// to one of four callbacks. Reconnects by itself with growing delays until
// disconnect(). The research screen builds one per selected credential and
// deletes it when the credential changes.
//
// A refused or failed authentication drops the connection and reconnects with
// the growing delays (it never stays open unauthenticated), and the delays start
// over only once a connection has stayed authenticated (the core's rule).
//
// Note: connect() and disconnect() are channel operations; QObject's must be
// called qualified on this class.
class ResearchWS : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(bool connected, bool authenticated)> onStatus;
        std::function<void()> onAuthenticated;  // after the subscription was sent
        std::function<void(const QJsonObject& data)> onResearch;
        std::function<void(const std::optional<QJsonObject>& flowBar)> onFlow;
        std::function<void(const std::optional<QJsonObject>& liqBar)> onLiq;
        std::function<void(const QJsonObject& data)> onOptionsState;
    };

    static constexpr auto kSymbol = "BTCUSDT";
    static constexpr auto kLogPrefix = "[research-ws] ";

    // No connection is made until connect(). Every callback is required.
    ResearchWS(ApiClient* client, QString keyId, Callbacks callbacks, QObject* parent = nullptr);
    ~ResearchWS() override;

    using QObject::connect;

    // Opens the channel; nothing when closed for good or already open, opening
    // or waiting to reconnect.
    void connect();
    // Stops for good: no reconnection, a pending signature is dropped.
    void disconnect();

    const QString& keyId() const { return m_keyId; }
    bool isClosed() const { return m_closed; }
    bool isConnected() const;
    bool isAuthenticated() const { return m_authenticated; }
    bool isReconnectPending() const;
    int reconnectAttempts() const;
    QUrl wsUrl() const;
    static QUrl wsUrlFor(const QUrl& serviceUrl);

    // The socket core, for its tunables (tests shrink the timings).
    WSChannel& channel() { return *m_channel; }

    // Entry point of every incoming text frame; public so a benchmark can drive
    // decoding and dispatch without a socket.
    void handleTextFrame(const QString& frame);

private:
    void onConnected();
    void onLost();
    QCoro::Task<> authenticate(quint64 connection);
    void onSignReply(const ApiClient::TextReply& reply);
    void send(const QJsonObject& message);
    void dispatchPush(const QJsonObject& data);
    void report(bool connected, bool authenticated);

    ApiClient* m_client;
    QString m_keyId;
    AzelApi m_api;
    Callbacks m_cb;
    WSChannel* m_channel;
    quint64 m_connection = 0;  // counts connections; a signature is for one of them only
    bool m_authenticated = false;
    bool m_closed = false;
};

} // namespace velmar
