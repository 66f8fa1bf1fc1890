#include "sandbox/http_server.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

namespace sandbox {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

QString joinPath(const QStringList& segments)
{
    return QLatin1Char('/') + segments.join(QLatin1Char('/'));
}

Reply errorReply(int status, const QString& text)
{
    return Reply::json(QJsonObject{{QStringLiteral("error"), text}}, status);
}

struct ParsedHead {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QHash<QByteArray, QByteArray> headers;
};

std::optional<ParsedHead> parseHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0].isEmpty() || !requestLine[2].startsWith("HTTP/1."))
        return std::nullopt;
    ParsedHead out{requestLine[0], requestLine[1], requestLine[2], {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (out.headers.contains(name))
            out.headers[name] += (name == "cookie" ? "; " : ", ") + value;
        else
            out.headers.insert(name, value);
    }
    return out;
}

QMap<QString, QString> parseCookies(const QByteArray& header)
{
    QMap<QString, QString> cookies;
    for (const QByteArray& part : header.split(';')) {
        const qsizetype eq = part.indexOf('=');
        if (eq <= 0)
            continue;
        cookies.insert(QString::fromLatin1(part.left(eq).trimmed()),
                       QString::fromLatin1(part.mid(eq + 1).trimmed()));
    }
    return cookies;
}

} // namespace

bool segmentsStartWith(const QStringList& path, const QStringList& prefix)
{
    if (prefix.size() > path.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (path[i] != prefix[i])
            return false;
    }
    return true;
}

QStringList splitPattern(const QString& pattern)
{
    QStringList parts = pattern.split(QLatin1Char('/'));
    if (!parts.isEmpty() && parts.first().isEmpty())
        parts.removeFirst();
    while (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    return parts;
}

struct HttpServer::Connection {
    bool busy = false;
};

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
{
    // The WebSocket server only performs handshakes on sockets we hand it; TLS
    // (if any) is already terminated on those sockets.
    m_wsServer = new QWebSocketServer(QStringLiteral("velmar-sandbox"),
                                      QWebSocketServer::NonSecureMode, this);
    connect(m_wsServer, &QWebSocketServer::newConnection, this, &HttpServer::onWebSocketReady);
}

HttpServer::~HttpServer()
{
    qDeleteAll(m_connections);
}

bool HttpServer::setTlsFiles(const QString& certFile, const QString& keyFile, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    QFile cert(certFile);
    if (!cert.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read certificate file %1").arg(certFile));
    QFile key(keyFile);
    if (!key.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read key file %1").arg(keyFile));
    m_certPem = cert.readAll();
    m_keyPem = key.readAll();
    if (QSslCertificate::fromData(m_certPem, QSsl::Pem).isEmpty())
        return fail(QStringLiteral("no PEM certificate in %1").arg(certFile));
    m_tls = true;
    return true;
}

bool HttpServer::listen(const QHostAddress& host, quint16 port, QString* error)
{
    if (m_server) {
        if (error)
            *error = QStringLiteral("already listening");
        return false;
    }
    if (m_tls) {
        if (!QSslSocket::supportsSsl()) {
            if (error)
                *error = QStringLiteral("TLS is not available in this Qt build");
            return false;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(m_certPem, QSsl::Pem);
        QSslKey key(m_keyPem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(m_keyPem, QSsl::Ec, QSsl::Pem);
        if (key.isNull()) {
            if (error)
                *error = QStringLiteral("unsupported or unreadable private key");
            return false;
        }
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(chain.first());
        if (chain.size() > 1)
            config.setLocalCertificateChain(chain);
        config.setPrivateKey(key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);  // no client certificates
        config.setProtocol(QSsl::TlsV1_2OrLater);
        auto* ssl = new QSslServer(this);
        ssl->setSslConfiguration(config);
        ssl->setHandshakeTimeout(10000);
        m_server = ssl;
    } else {
        m_server = new QTcpServer(this);
    }
    m_server->setMaxPendingConnections(1000);
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::acceptPending);
    if (!m_server->listen(host, port)) {
        if (error)
            *error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    return true;
}

quint16 HttpServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void HttpServer::route(const QByteArray& method, const QString& path, Handler handler)
{
    m_routes.append(Route{method.toUpper(), splitPattern(path), path.endsWith(QLatin1Char('/')),
                          std::move(handler)});
}

void HttpServer::webSocketRoute(const QString& path, SocketHandler handler)
{
    m_wsRoutes.insert(joinPath(splitPattern(path)), std::move(handler));
}

// --- faults ---

HttpServer::Fault& HttpServer::faultEntry(const QString& prefix)
{
    const QStringList segments = splitPattern(prefix);
    for (Fault& f : m_faults) {
        if (f.segments == segments)
            return f;
    }
    m_faults.append(Fault{segments, 0, 0, false, std::nullopt, {}, {}});
    return m_faults.last();
}

void HttpServer::setDelay(const QString& prefix, int ms)
{
    faultEntry(prefix).delayMs = qMax(0, ms);
}

void HttpServer::setLag(const QString& prefix, int ms)
{
    faultEntry(prefix).lagMs = qMax(0, ms);
}

void HttpServer::setFailure(const QString& prefix, int status, const QByteArray& body,
                            const QByteArray& contentType)
{
    Fault& f = faultEntry(prefix);
    f.status = status;
    f.body = body;
    f.contentType = contentType;
}

void HttpServer::setDrop(const QString& prefix, bool drop)
{
    faultEntry(prefix).drop = drop;
}

void HttpServer::clearFaults()
{
    m_faults.clear();
}

const HttpServer::Fault* HttpServer::faultFor(const QStringList& segments) const
{
    const Fault* best = nullptr;
    for (const Fault& f : m_faults) {
        if (segmentsStartWith(segments, f.segments) && (!best || f.segments.size() > best->segments.size()))
            best = &f;
    }
    return best;
}

void HttpServer::closeAllConnections()
{
    const QList<QTcpSocket*> sockets = m_connections.keys();
    for (QTcpSocket* s : sockets)
        s->abort();
    const auto upgrading = m_upgrading;
    for (const auto& [socket, path] : upgrading) {
        if (socket)
            socket->abort();
    }
    const auto webSockets = m_webSockets;
    for (const QPointer<QWebSocket>& ws : webSockets) {
        if (ws)
            ws->abort();
    }
    m_webSockets.removeIf([](const QPointer<QWebSocket>& ws) { return ws.isNull(); });
}

// --- observation ---

int HttpServer::requestCount(const QString& prefix) const
{
    const QStringList wanted = splitPattern(prefix);
    int total = 0;
    for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it) {
        if (segmentsStartWith(splitPattern(it.key()), wanted))
            total += it.value();
    }
    return total;
}

QByteArray HttpServer::lastBody(const QString& path) const
{
    return m_lastBodies.value(joinPath(splitPattern(path)));
}

void HttpServer::resetObservations()
{
    m_counts.clear();
    m_lastBodies.clear();
}

std::optional<QStringList> HttpServer::decodeSegments(const QByteArray& rawPath)
{
    if (!rawPath.startsWith('/'))
        return std::nullopt;
    QStringList out;
    if (rawPath == "/")
        return out;
    // Decode each segment separately so that "%2F" stays inside its segment.
    for (const QByteArray& raw : rawPath.mid(1).split('/'))
        out.append(QString::fromUtf8(QByteArray::fromPercentEncoding(raw)));
    return out;
}

// --- connections ---

void HttpServer::acceptPending()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        if (!socket)
            break;
        socket->setParent(this);
        m_connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            delete m_connections.take(socket);
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void HttpServer::onReadyRead(QTcpSocket* socket)
{
    processBuffered(socket);
}

void HttpServer::processBuffered(QTcpSocket* socket)
{
    Connection* conn = m_connections.value(socket);
    if (!conn || conn->busy || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 available = socket->bytesAvailable();
    if (available <= 0)
        return;

    const QByteArray peeked = socket->peek(qMin<qint64>(available, kMaxHeaderBytes + 4));
    const qsizetype headEnd = peeked.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (available > kMaxHeaderBytes)
            sendReply(socket, errorReply(431, QStringLiteral("request header too large")), false);
        return;
    }
    const qsizetype headLen = headEnd + 4;
    const std::optional<ParsedHead> head = parseHead(peeked.left(headEnd));
    if (!head) {
        socket->read(headLen);
        sendReply(socket, errorReply(400, QStringLiteral("malformed request")), false);
        return;
    }

    const qsizetype q = head->target.indexOf('?');
    const QByteArray rawPath = q >= 0 ? head->target.left(q) : head->target;
    const std::optional<QStringList> segments = decodeSegments(rawPath);
    if (!segments) {
        socket->read(headLen);
        sendReply(socket, errorReply(400, QStringLiteral("bad request target")), false);
        return;
    }

    const QByteArray connectionHeader = head->headers.value("connection").toLower();
    bool keepAlive = head->version == "HTTP/1.1" ? !connectionHeader.contains("close")
                                                 : connectionHeader.contains("keep-alive");

    Request request;
    request.method = head->method.toUpper();
    request.rawPath = rawPath;
    request.segments = *segments;
    request.path = joinPath(*segments);
    request.query = QUrlQuery(QString::fromUtf8(q >= 0 ? head->target.mid(q + 1) : QByteArray()));
    request.headers = head->headers;
    request.cookies = parseCookies(head->headers.value("cookie"));
    request.secure = m_tls;

    const bool isUpgrade = request.method == "GET"
        && head->headers.value("upgrade").toLower().contains("websocket")
        && m_wsRoutes.contains(request.path);
    if (isUpgrade) {
        // Leave the handshake bytes in the socket: the WebSocket server reads them.
        conn->busy = true;
        handleRequest(socket, std::move(request), keepAlive);
        return;
    }

    if (head->headers.contains("transfer-encoding")) {
        socket->read(headLen);
        sendReply(socket, errorReply(501, QStringLiteral("chunked request bodies are not supported")), false);
        return;
    }
    qint64 contentLength = 0;
    if (head->headers.contains("content-length")) {
        bool ok = false;
        contentLength = head->headers.value("content-length").toLongLong(&ok);
        if (!ok || contentLength < 0) {
            socket->read(headLen);
            sendReply(socket, errorReply(400, QStringLiteral("bad Content-Length")), false);
            return;
        }
    }
    if (contentLength > kMaxBodyBytes) {
        socket->read(headLen);
        sendReply(socket, errorReply(413, QStringLiteral("request body too large")), false);
        return;
    }
    if (available < headLen + contentLength)
        return;  // wait for the rest of the body
    socket->read(headLen);
    request.body = socket->read(contentLength);
    conn->busy = true;
    handleRequest(socket, std::move(request), keepAlive);
}

void HttpServer::handleRequest(QTcpSocket* socket, Request request, bool keepAlive)
{
    m_counts[request.path] += 1;
    m_lastBodies.insert(request.path, request.body);
    Q_EMIT requestReceived(request.method, request.path);

    std::optional<Fault> fault;
    if (const Fault* f = faultFor(request.segments))
        fault = *f;
    if (fault && fault->drop) {
        socket->abort();
        return;
    }

    const bool isUpgrade = m_wsRoutes.contains(request.path)
        && request.header("upgrade").toLower().contains("websocket");
    auto finish = [this, socket, fault, isUpgrade, keepAlive, request = std::move(request)]() mutable {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (fault && fault->status) {
            Reply r;
            r.status = *fault->status;
            r.body = fault->body;
            r.contentType = fault->contentType;
            if (isUpgrade) {
                // The handshake bytes are still unread; the connection cannot be reused.
                socket->readAll();
                sendReply(socket, r, false);
            } else {
                sendReply(socket, r, keepAlive);
            }
            return;
        }
        if (isUpgrade) {
            upgrade(socket, request.path);
            return;
        }
        if (fault && fault->lagMs > 0) {
            QTimer::singleShot(fault->lagMs, socket, [this, socket, keepAlive, reply = dispatch(request)] {
                if (socket->state() == QAbstractSocket::ConnectedState)
                    sendReply(socket, reply, keepAlive);
            });
            return;
        }
        sendReply(socket, dispatch(request), keepAlive);
    };
    if (fault && fault->delayMs > 0)
        QTimer::singleShot(fault->delayMs, socket, std::move(finish));
    else
        finish();
}

Reply HttpServer::dispatch(Request& request) const
{
    const Route* best = nullptr;
    bool pathMatched = false;
    for (const Route& r : m_routes) {
        const bool matches = r.prefix ? segmentsStartWith(request.segments, r.segments)
                                      : request.segments == r.segments;
        if (!matches)
            continue;
        pathMatched = true;
        if (r.method != "*" && r.method != request.method)
            continue;
        if (!best || r.segments.size() > best->segments.size()
            || (r.segments.size() == best->segments.size() && best->prefix && !r.prefix))
            best = &r;
    }
    if (!best) {
        return pathMatched ? errorReply(405, QStringLiteral("method not allowed"))
                           : errorReply(404, QStringLiteral("not found"));
    }
    request.tail = request.segments.mid(best->segments.size());
    return best->handler(request);
}

void HttpServer::sendReply(QTcpSocket* socket, const Reply& reply, bool keepAlive)
{
    if (reply.pacing) {
        sendPaced(socket, reply);
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    if (m_tls)
        out += "Strict-Transport-Security: max-age=31536000\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    out += reply.body;
    socket->write(out);

    if (!keepAlive) {
        socket->disconnectFromHost();
        return;
    }
    if (Connection* conn = m_connections.value(socket)) {
        conn->busy = false;
        if (socket->bytesAvailable() > 0) {
            // Pipelined request: take it from the event loop, not recursively.
            QTimer::singleShot(0, socket, [this, socket] { processBuffered(socket); });
        }
    }
}

void HttpServer::upgrade(QTcpSocket* socket, const QString& path)
{
    // From here the WebSocket server owns the byte stream.
    disconnect(socket, nullptr, this, nullptr);
    delete m_connections.take(socket);
    m_upgrading.append({QPointer<QTcpSocket>(socket), path});
    // A refused or timed-out handshake leaves the socket with us.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_upgrading.removeIf([socket](const auto& entry) { return entry.first == socket; });
        socket->deleteLater();
    });
    m_wsServer->handleConnection(socket);
}

void HttpServer::onWebSocketReady()
{
    while (m_wsServer->hasPendingConnections()) {
        QWebSocket* ws = m_wsServer->nextPendingConnection();
        if (!ws)
            break;
        m_upgrading.removeIf([](const auto& entry) { return entry.first.isNull(); });
        QTcpSocket* tcp = nullptr;
        QString path;
        for (qsizetype i = 0; i < m_upgrading.size(); ++i) {
            QTcpSocket* candidate = m_upgrading[i].first;
            if (candidate->peerPort() == ws->peerPort() && candidate->peerAddress() == ws->peerAddress()) {
                tcp = candidate;
                path = m_upgrading[i].second;
                m_upgrading.removeAt(i);
                break;
            }
        }
        const SocketHandler handler = m_wsRoutes.value(path);
        if (!tcp || !handler) {
            ws->abort();
            ws->deleteLater();
            continue;
        }
        disconnect(tcp, nullptr, this, nullptr);
        ws->setParent(nullptr);
        // The WebSocket does not take the TCP socket over; tie their lifetimes so
        // that neither outlives the other (the server may go before the backend).
        tcp->setParent(ws);
        m_webSockets.removeIf([](const QPointer<QWebSocket>& p) { return p.isNull(); });
        m_webSockets.append(QPointer<QWebSocket>(ws));
        handler(ws, tcp);
    }
}

// Paced replies (release downloads): headers at once, then the body piece by
// piece; the connection is not reused afterwards.
void HttpServer::sendPaced(QTcpSocket* socket, const Reply& reply)
{
    const Reply::Pacing pacing = *reply.pacing;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    if (!pacing.omitLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\n";
    if (m_tls)
        head += "Strict-Transport-Security: max-age=31536000\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    auto sent = std::make_shared<qint64>(0);
    auto step = std::make_shared<std::function<void()>>();
    *step = [socket, body = reply.body, pacing, sent, weak = std::weak_ptr(step)] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        qint64 n = std::min<qint64>(std::max(1, pacing.chunkBytes), body.size() - *sent);
        if (pacing.dropAfterBytes >= 0)
            n = std::min(n, pacing.dropAfterBytes - *sent);
        socket->write(body.constData() + *sent, n);
        *sent += n;
        if (pacing.dropAfterBytes >= 0 && *sent >= pacing.dropAfterBytes) {
            socket->flush();
            socket->abort();
            return;
        }
        if (*sent >= body.size()) {
            socket->disconnectFromHost();
            return;
        }
        if (auto next = weak.lock())
            QTimer::singleShot(pacing.chunkDelayMs, socket, [next] { (*next)(); });
    };
    // The timers hold the step alive between pieces; the first call starts them.
    QTimer::singleShot(pacing.chunkDelayMs, socket, [step] { (*step)(); });
}

} // namespace sandbox
