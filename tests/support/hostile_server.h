#pragma once

// A deliberately hostile HTTP/1.1 server on loopback for the network tests:
// fixed replies with any status/body/headers (contradictory ones included),
// redirects anywhere, replies that trickle one byte at a time and endless
// bodies with or without Content-Length. It records every request it
// receives (headers and body), so a test can prove what reached it.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

namespace velmar::test {

class HostileServer : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Received {
        QByteArray method;
        QByteArray path;
        Headers headers;
        QByteArray body;
        // Value of a header (case-insensitive name); empty when absent.
        QByteArray header(const QByteArray& name) const;
    };

    explicit HostileServer(QObject* parent = nullptr);
    ~HostileServer() override;

    // Listens on 127.0.0.1, port 0.
    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    // http://127.0.0.1:PORT (or another spelling of the host, e.g. "localhost").
    QUrl baseUrl(const QString& host = QStringLiteral("127.0.0.1")) const;

    // A route is a path ("/x", any method) or a method and a path ("POST /x",
    // preferred). Paths without a route answer 404 with an empty JSON object.
    void reply(const QByteArray& path, int status, const QByteArray& body,
               const QByteArray& contentType = "application/json", const Headers& extra = {});
    void redirect(const QByteArray& path, int status, const QByteArray& location);
    // Headers (200, JSON, Content-Length of `body`) at once, then one byte of
    // the body every `intervalMs`.
    void trickle(const QByteArray& path, int intervalMs, const QByteArray& body);
    // A 200 JSON body of `bytes` bytes, as fast as the client takes it, with a
    // Content-Length or chunked.
    void endless(const QByteArray& path, qint64 bytes, bool withContentLength);

    QList<Received> received() const { return m_received; }
    QList<Received> received(const QByteArray& path) const;
    // Body bytes written for a streamed route so far.
    qint64 bytesStreamed(const QByteArray& path) const { return m_streamed.value(path); }

private:
    enum class Kind { Fixed, Trickle, Endless };
    struct Route {
        Kind kind = Kind::Fixed;
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        Headers headers;
        int intervalMs = 0;
        qint64 bytes = 0;
        bool withLength = true;
    };

    void onConnection();
    void onReadable(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Received& request);
    void pump(QTcpSocket* socket, const QByteArray& path, qint64 total, bool chunked, qint64* sent);

    QTcpServer m_server;
    QHash<QByteArray, Route> m_routes;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Received> m_received;
    QHash<QByteArray, qint64> m_streamed;
};

} // namespace velmar::test
