#pragma once

// A small HTTP/1.1 + WebSocket front for the stand-in service. Written on top of
// QTcpServer rather than QHttpServer because the fault switches must be able to
// hold an answer back or drop the connection without answering, which
// QHttpServer (Qt 6.4) cannot do.

#include "sandbox/sandbox_types.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrlQuery>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace sandbox {

struct Request {
    QByteArray method;           // upper case, as sent
    QByteArray rawPath;          // path as sent, without the query
    QStringList segments;        // each segment percent-decoded on its own
    QString path;                // "/" + segments joined; only for display and matching prefixes
    QStringList tail;            // segments below the matched route (prefix routes)
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QMap<QString, QString> cookies;
    bool secure = false;         // arrived over TLS

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

using Handler = std::function<Reply(const Request&)>;
// Receives an accepted WebSocket (ownership passes to the handler) and the TCP
// socket under it, for handlers that want to simulate half-open connections.
using SocketHandler = std::function<void(QWebSocket*, QTcpSocket*)>;

class HttpServer : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxHeaderBytes = 16 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 8 * 1024 * 1024;

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    // Serve HTTPS/WSS on the same port with these PEM files. Call before listen().
    bool setTlsFiles(const QString& certFile, const QString& keyFile, QString* error = nullptr);
    bool isTls() const { return m_tls; }

    bool listen(const QHostAddress& host, quint16 port, QString* error = nullptr);
    quint16 port() const;

    // A path ending in "/" matches itself and everything below it (segment-wise);
    // any other path matches exactly. The longest match wins. method "*" = any.
    void route(const QByteArray& method, const QString& path, Handler handler);
    // Exact path of a WebSocket endpoint.
    void webSocketRoute(const QString& path, SocketHandler handler);

    // --- fault switches (matched by segment-wise path prefix, longest wins) ---
    void setDelay(const QString& prefix, int ms);
    // The reply is computed when the request arrives and sent `ms` later (it
    // then reports what held at arrival, as a slow network would).
    void setLag(const QString& prefix, int ms);
    void setFailure(const QString& prefix, int status, const QByteArray& body,
                    const QByteArray& contentType = "application/json");
    void setDrop(const QString& prefix, bool drop = true);
    void clearFaults();
    // Aborts every open HTTP connection and every WebSocket handed out so far.
    void closeAllConnections();

    // --- observation for tests ---
    int requestCount(const QString& prefix) const;
    // Body of the last request whose decoded path is exactly `path`.
    QByteArray lastBody(const QString& path) const;
    void resetObservations();

    // Splits a raw path into percent-decoded segments; nullopt when malformed.
    static std::optional<QStringList> decodeSegments(const QByteArray& rawPath);

Q_SIGNALS:
    void requestReceived(const QByteArray& method, const QString& path);

private:
    struct Route {
        QByteArray method;
        QStringList segments;
        bool prefix = false;
        Handler handler;
    };
    struct Fault {
        QStringList segments;
        int delayMs = 0;
        int lagMs = 0;
        bool drop = false;
        std::optional<int> status;
        QByteArray body;
        QByteArray contentType;
    };
    struct Connection;

    void acceptPending();
    void onReadyRead(QTcpSocket* socket);
    void processBuffered(QTcpSocket* socket);
    void handleRequest(QTcpSocket* socket, Request request, bool keepAlive);
    void sendReply(QTcpSocket* socket, const Reply& reply, bool keepAlive);
    void sendPaced(QTcpSocket* socket, const Reply& reply);
    void upgrade(QTcpSocket* socket, const QString& path);
    void onWebSocketReady();
    Reply dispatch(Request& request) const;
    const Fault* faultFor(const QStringList& segments) const;
    Fault& faultEntry(const QString& prefix);

    QTcpServer* m_server = nullptr;
    QWebSocketServer* m_wsServer = nullptr;
    bool m_tls = false;
    QByteArray m_certPem;
    QByteArray m_keyPem;
    QList<Route> m_routes;
    QHash<QString, SocketHandler> m_wsRoutes;
    QList<Fault> m_faults;
    QHash<QTcpSocket*, Connection*> m_connections;
    QList<QPointer<QWebSocket>> m_webSockets;
    QList<QPair<QPointer<QTcpSocket>, QString>> m_upgrading;  // waiting for the WS handshake
    QHash<QString, int> m_counts;
    QHash<QString, QByteArray> m_lastBodies;
};

// Segment-wise prefix test used by routes and faults.
bool segmentsStartWith(const QStringList& path, const QStringList& prefix);
QStringList splitPattern(const QString& pattern);

} // namespace sandbox
