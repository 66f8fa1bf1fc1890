/*
 * A loopback HTTP/1.1 test server that replies from a table of routes and records every request it
 * reads. Tests register routes first with reply, redirect, trickle or endless, then call listen
 * and point a client at baseUrl. Each accepted socket collects bytes in its own entry in m_buffers
 * until the headers and any Content-Length body have arrived. answer then looks up the route and
 * writes a fixed reply, a reply sent one byte per timer tick, or a generated body refilled from
 * bytesWritten through pump. Every reply carries Connection: close, and the server disconnects
 * once the body is written.
 */
#include "support/hostile_server.h"

#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace velmar::test {

namespace {

// Gives the reason phrase for the status line; any status not listed is sent with the word Status.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Builds the status line and headers without the blank line that ends them, so each caller can
// still append Content-Length or Transfer-Encoding and then the closing CRLF pair; an empty
// content type leaves out Content-Type.
QByteArray head(int status, const QByteArray& contentType, const HostileServer::Headers& extra)
{
    QByteArray h = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    if (!contentType.isEmpty())
        h += "Content-Type: " + contentType + "\r\n";
    for (const auto& [name, value] : extra)
        h += name + ": " + value + "\r\n";
    // Every reply asks the client to close, so each request uses its own connection.
    h += "Connection: close\r\n";
    return h;
}

} // namespace

QByteArray HostileServer::Received::header(const QByteArray& name) const
{
    // When a name appears more than once, the first pair in arrival order wins.
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

HostileServer::HostileServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &HostileServer::onConnection);
}

HostileServer::~HostileServer()
{
    m_server.close();
}

bool HostileServer::listen()
{
    // Port 0 lets the system choose a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl HostileServer::baseUrl(const QString& host) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // The host is used as written, so a test can reach the same listener as "localhost" or as an
    // address.
    url.setHost(host);
    url.setPort(port());
    return url;
}

void HostileServer::reply(const QByteArray& path, int status, const QByteArray& body,
                          const QByteArray& contentType, const Headers& extra)
{
    Route r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    r.headers = extra;
    // A second registration under the same key replaces the first.
    m_routes.insert(path, r);
}

void HostileServer::redirect(const QByteArray& path, int status, const QByteArray& location)
{
    // The reply has an empty body and no Content-Type, only Location and Content-Length: 0.
    reply(path, status, QByteArray(), QByteArray(), {{"Location", location}});
}

void HostileServer::trickle(const QByteArray& path, int intervalMs, const QByteArray& body)
{
    Route r;
    r.kind = Kind::Trickle;
    r.contentType = "application/json";
    r.body = body;
    r.intervalMs = intervalMs;
    m_routes.insert(path, r);
}

void HostileServer::endless(const QByteArray& path, qint64 bytes, bool withContentLength)
{
    Route r;
    r.kind = Kind::Endless;
    r.contentType = "application/json";
    r.bytes = bytes;
    r.withLength = withContentLength;
    m_routes.insert(path, r);
}

QList<HostileServer::Received> HostileServer::received(const QByteArray& path) const
{
    QList<Received> out;
    // Requests are compared on the path without its query string, in arrival order.
    for (const Received& r : m_received)
        if (r.path == path)
            out << r;
    return out;
}

void HostileServer::onConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Sockets are parented to the server so any still open are destroyed with it.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The partial-request buffer is dropped before the socket goes, so m_buffers never
            // keeps a key for a deleted socket.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// Appends the new bytes and waits until the header block and the announced body are complete. For
// example, "POST /x?y=1 HTTP/1.1" with Content-Length: 5 becomes method POST and path /x. The
// request is handled only once the buffer holds the header end plus 4 plus 5 bytes.
void HostileServer::onReadable(QTcpSocket* socket)
{
    QByteArray& buf = m_buffers[socket];
    buf += socket->readAll();
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    // Lines are split on LF and trimmed below, which also removes each trailing CR.
    const QList<QByteArray> lines = buf.left(end).split('\n');
    Received req;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.path = first.value(1).split('?').value(0);
    qint64 length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or with a colon first, are skipped; if Content-Length appears
        // twice, the last one decides the length.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        req.headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    if (buf.size() < end + 4 + length)
        return;  // the body is still coming
    req.body = buf.mid(end + 4, length);
    // The buffer is emptied before answering, and the request is recorded even when it then gets a
    // 404.
    buf.clear();
    m_received.append(req);
    answer(socket, req);
}

void HostileServer::answer(QTcpSocket* socket, const Received& request)
{
    // A "METHOD /path" route is tried before a route on the path alone.
    auto it = m_routes.constFind(request.method + ' ' + request.path);
    if (it == m_routes.cend())
        it = m_routes.constFind(request.path);
    if (it == m_routes.cend()) {
        socket->write(head(404, "application/json", {}) + "Content-Length: 2\r\n\r\n{}");
        socket->disconnectFromHost();
        return;
    }
    // The route is copied, so registering a route later does not change a reply already under way.
    const Route route = *it;
    switch (route.kind) {
    case Kind::Fixed:
        socket->write(head(route.status, route.contentType, route.headers) + "Content-Length: "
                      + QByteArray::number(route.body.size()) + "\r\n\r\n" + route.body);
        socket->disconnectFromHost();
        return;
    case Kind::Trickle: {
        socket->write(head(200, route.contentType, {}) + "Content-Length: "
                      + QByteArray::number(route.body.size()) + "\r\n\r\n");
        // The timer and the shared position counter belong to this connection; the timer is a
        // child of the socket and goes with it.
        auto* timer = new QTimer(socket);
        auto next = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, next, body = route.body] {
            // One tick after the last byte the timer stops and the socket closes. With body "{}"
            // and 50 ms, the opening brace goes out at 50 ms, the closing one at 100 ms, and the
            // socket closes at 150 ms.
            if (*next >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid((*next)++, 1));
        });
        timer->start(route.intervalMs);
        return;
    }
    case Kind::Endless: {
        QByteArray h = head(200, route.contentType, {});
        h += route.withLength ? "Content-Length: " + QByteArray::number(route.bytes) + "\r\n\r\n"
                              : QByteArray("Transfer-Encoding: chunked\r\n\r\n");
        socket->write(h);
        // The counter lives in the lambda's shared pointer and pump gets a raw pointer, so the
        // count is valid only while this connection to the socket exists.
        auto sent = std::make_shared<qint64>(0);
        const QByteArray path = request.path;
        const qint64 total = route.bytes;
        const bool chunked = !route.withLength;
        // Each time the socket flushes, the lambda tops the buffer up again; the direct call below
        // writes the first pieces.
        connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, path, total, chunked, sent] {
            pump(socket, path, total, chunked, sent.get());
        });
        pump(socket, path, total, chunked, sent.get());
        return;
    }
    }
}

// Writes pieces of at most 64 KiB until the socket holds 128 KiB unsent or the total is reached.
// For 100000 bytes chunked, the pieces are framed as "10000" and "86a0", then "0" ends the stream.
// m_streamed counts body bytes only, not chunk framing.
void HostileServer::pump(QTcpSocket* socket, const QByteArray& path, qint64 total, bool chunked, qint64* sent)
{
    // Keep little in flight, so what was streamed is what the client took.
    constexpr qint64 kPiece = 64 * 1024;
    while (socket->bytesToWrite() < 2 * kPiece && *sent < total
           && socket->state() == QAbstractSocket::ConnectedState) {
        const qint64 n = std::min(kPiece, total - *sent);
        QByteArray piece(n, 'x');
        // The first body byte is a double quote; every other byte is the letter x.
        if (*sent == 0)
            piece[0] = '"';
        if (chunked)
            piece = QByteArray::number(n, 16) + "\r\n" + piece + "\r\n";
        socket->write(piece);
        *sent += n;
        m_streamed[path] = *sent;
        if (*sent >= total) {
            if (chunked)
                socket->write("0\r\n\r\n");
            socket->disconnectFromHost();
        }
    }
}

} // namespace velmar::test
