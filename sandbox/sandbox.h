#pragma once

// The local stand-in for the hosted service: one port serving the account
// gateway, the trading backend and whatever else is registered on the server.

#include "sandbox/release_host.h"
#include "sandbox/sandbox_types.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>

namespace sandbox {

class Gateway;
class HttpServer;
class ResearchBackend;
class TradingBackend;

class Sandbox : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress host = QHostAddress::LocalHost;
        quint16 port = 0;
        QList<QPair<QString, QString>> users;  // name, password
        QString fixedCaptcha;                  // empty: random codes
        QString tlsCertFile, tlsKeyFile;       // both set: HTTPS and WSS
        double speed = 1.0;                    // simulated time per real time
        bool keysWrapped = false;              // credential list as {"data": [...]}
        qint64 researchWarmUpMs = 0;           // research answers "not_ready" this long
        // --- release file host under "/releases/" ---
        ReleaseOptions release;
    };

    explicit Sandbox(Options options, QObject* parent = nullptr);
    ~Sandbox() override;

    bool start(QString* error = nullptr);
    quint16 port() const;
    // http(s)://127.0.0.1:port (or the configured host).
    QUrl baseUrl() const;
    // ws(s)://... of the same port.
    QUrl webSocketBaseUrl() const;
    const Options& options() const { return m_options; }

    HttpServer& server() { return *m_server; }
    Gateway& gateway() { return *m_gateway; }
    // The trading backend (market, operations, push channel).
    TradingBackend* trading() const { return m_trading; }
    // The research backend (BTC research market, operations, push channel).
    ResearchBackend* research() const { return m_research; }
    // The release file host (manifest, installer, signatures).
    ReleaseHost& releases() { return *m_releases; }

private:
    void signedRoute(const QString& prefix, std::function<Reply(const QString&, const SignedPayload&)> handler);

    Options m_options;
    HttpServer* m_server = nullptr;
    Gateway* m_gateway = nullptr;
    TradingBackend* m_trading = nullptr;
    ResearchBackend* m_research = nullptr;
    ReleaseHost* m_releases = nullptr;
};

} // namespace sandbox
