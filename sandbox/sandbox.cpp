#include "sandbox/sandbox.h"

#include "sandbox/gateway.h"
#include "sandbox/http_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>

#include "sandbox/research_backend.h"
#include "sandbox/trading_backend.h"

namespace sandbox {

namespace {

Reply refusal()
{
    return Reply::json({{QStringLiteral("code"), 401}, {QStringLiteral("msg"), QStringLiteral("invalid signature")}},
                       401);
}

} // namespace

Sandbox::Sandbox(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    m_server = new HttpServer(this);
    m_gateway = new Gateway(m_options.users, m_options.fixedCaptcha, this);
    m_gateway->switches().keysWrapped = m_options.keysWrapped;
    m_gateway->install(*m_server);

    // Release file host: update.json / version.txt, installers, signatures.
    m_releases = new ReleaseHost(m_options.release, this);
    m_releases->install(*m_server, QStringLiteral("/releases/"));

    m_trading = new TradingBackend(m_gateway->verifier(), m_options.speed, this);
    m_research = new ResearchBackend(m_gateway->verifier(), m_options.speed, this);
    if (m_options.researchWarmUpMs > 0)
        m_research->setWarmUpMs(m_options.researchWarmUpMs);

    // Signed operations: the body is the gateway's signed object, forwarded untouched.
    signedRoute(QStringLiteral("/velmar/"), [this](const QString& op, const SignedPayload& p) {
        return m_trading->handle(op, p);
    });
    m_server->webSocketRoute(QStringLiteral("/velmar/ws"), [this](QWebSocket* ws, QTcpSocket* tcp) {
        m_trading->acceptSocket(ws, tcp);
    });
    signedRoute(QStringLiteral("/btc-research/"), [this](const QString& op, const SignedPayload& p) {
        return m_research->handle(op, p);
    });
    m_server->webSocketRoute(QStringLiteral("/btc-research/ws"), [this](QWebSocket* ws, QTcpSocket* tcp) {
        m_research->acceptSocket(ws, tcp);
    });
}

Sandbox::~Sandbox() = default;

void Sandbox::signedRoute(const QString& prefix, std::function<Reply(const QString&, const SignedPayload&)> handler)
{
    // Both backends verify the same way: the gateway's signature, its owner, a live credential.
    m_server->route("POST", prefix, [this, handler = std::move(handler)](const Request& r) -> Reply {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(r.body, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            return refusal();
        // The body is the signed object exactly as the gateway wrote it.
        const QList<QByteArray> issued = m_gateway->issuedTexts(doc.object());
        const bool verbatim = issued.contains(QByteArrayView(r.body).trimmed().toByteArray());
        const std::optional<SignedPayload> payload = verbatim ? m_gateway->verify(doc.object()) : std::nullopt;
        if (!payload)
            return refusal();
        return handler(QLatin1Char('/') + r.tail.join(QLatin1Char('/')), *payload);
    });
}

bool Sandbox::start(QString* error)
{
    if (!m_options.tlsCertFile.isEmpty() || !m_options.tlsKeyFile.isEmpty()) {
        if (m_options.tlsCertFile.isEmpty() || m_options.tlsKeyFile.isEmpty()) {
            if (error)
                *error = QStringLiteral("both a TLS certificate and a TLS key are needed");
            return false;
        }
        if (!m_server->setTlsFiles(m_options.tlsCertFile, m_options.tlsKeyFile, error))
            return false;
    }
    return m_server->listen(m_options.host, m_options.port, error);
}

quint16 Sandbox::port() const
{
    return m_server->port();
}

QUrl Sandbox::baseUrl() const
{
    QUrl url;
    url.setScheme(m_server->isTls() ? QStringLiteral("https") : QStringLiteral("http"));
    const QHostAddress& host = m_options.host;
    const bool loopback = host == QHostAddress::LocalHost || host == QHostAddress::Any
        || host == QHostAddress::AnyIPv4 || host == QHostAddress::Null;
    url.setHost(loopback ? QStringLiteral("127.0.0.1") : host.toString());
    url.setPort(port());
    return url;
}

QUrl Sandbox::webSocketBaseUrl() const
{
    QUrl url = baseUrl();
    url.setScheme(m_server->isTls() ? QStringLiteral("wss") : QStringLiteral("ws"));
    return url;
}

} // namespace sandbox
