#include "services/research_ws.h"

#include "services/api_client.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"
#include "services/ws_channel.h"

#include <QDebug>
#include <QJsonDocument>
#include <QPointer>

namespace velmar {

namespace {

const QString kType = QStringLiteral("type");
const QString kData = QStringLiteral("data");
const QString kMsg = QStringLiteral("msg");

void researchLog(const QString& line)
{
    qInfo().noquote() << QLatin1String(ResearchWS::kLogPrefix) + line;
}

// The core's log lines in this channel's words; lines it has no use for stay empty.
WSChannel::Texts researchTexts()
{
    WSChannel::Texts t;
    t.connecting.clear();
    t.connected.clear();
    t.connectFailed = QStringLiteral("connect failed: ");
    t.error = QStringLiteral("error: ");
    t.lost.clear();
    t.reconnect = QStringLiteral("reconnect in %1s (attempt %2)");
    t.handshakeTimeout = QStringLiteral("handshake timed out after %1ms");
    t.pongTimeout = QStringLiteral("no frame or pong within %1ms, connection lost");
    t.tooLarge = QStringLiteral("message too large, refused (limit %1 bytes)");
    t.binaryFrame.clear();  // undecodable frames are dropped without a line
    return t;
}

QJsonObject authPayload(const QString& keyId)
{
    return QJsonObject{{QStringLiteral("keyId"), keyId}};
}

} // namespace

ResearchWS::ResearchWS(ApiClient* client, QString keyId, Callbacks callbacks, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_keyId(std::move(keyId))
    , m_api(client)
    , m_cb(std::move(callbacks))
    , m_channel(new WSChannel(QLatin1String(kLogPrefix), researchTexts(), this))
{
    Q_ASSERT(m_cb.onStatus && m_cb.onAuthenticated && m_cb.onResearch && m_cb.onFlow && m_cb.onLiq
             && m_cb.onOptionsState);
    m_channel->setSslConfiguration(clientSslConfiguration(m_client->config()));
    connect(m_channel, &WSChannel::connected, this, &ResearchWS::onConnected);
    connect(m_channel, &WSChannel::lost, this, &ResearchWS::onLost);
    connect(m_channel, &WSChannel::message, this, &ResearchWS::handleTextFrame);
}

ResearchWS::~ResearchWS()
{
    // The core is our child: its last signals must not reach callbacks of a screen being torn down.
    QObject::disconnect(m_channel, nullptr, this, nullptr);
}

QUrl ResearchWS::wsUrlFor(const QUrl& serviceUrl)
{
    return WSChannel::addressFor(serviceUrl, QStringLiteral("/btc-research/ws"));
}

QUrl ResearchWS::wsUrl() const
{
    return wsUrlFor(m_client->config().serviceUrl);
}

bool ResearchWS::isConnected() const
{
    return m_channel->isOpen();
}

bool ResearchWS::isReconnectPending() const
{
    return m_channel->isReconnectPending();
}

int ResearchWS::reconnectAttempts() const
{
    return m_channel->reconnectAttempts();
}

void ResearchWS::report(bool connected, bool authenticated)
{
    if (m_cb.onStatus)
        m_cb.onStatus(connected, authenticated);
}

void ResearchWS::connect()
{
    if (m_closed || m_channel->isActive())
        return;
    m_channel->open(wsUrl());
}

void ResearchWS::disconnect()
{
    m_closed = true;
    m_authenticated = false;
    ++m_connection;  // a signature still on its way is for nothing now
    m_channel->close();
    report(false, false);
}

void ResearchWS::onConnected()
{
    m_authenticated = false;
    const quint64 connection = ++m_connection;
    QPointer<ResearchWS> self(this);
    report(true, false);
    if (self && !m_closed && m_connection == connection)
        authenticate(connection);
}

void ResearchWS::onLost()
{
    m_authenticated = false;
    ++m_connection;
    report(false, false);
}

QCoro::Task<> ResearchWS::authenticate(quint64 connection)
{
    // (No string literals in coroutine bodies: g++ 12 rejects them there.)
    QPointer<ResearchWS> self(this);
    const QString keyId = m_keyId;
    const ApiClient::TextReply reply = co_await m_api.sign(keyId, authPayload(keyId));
    // The object may be gone (credential switch), closed, or on another connection by now.
    if (!self || self->m_closed || self->m_connection != connection || !self->m_channel->isOpen())
        co_return;
    self->onSignReply(reply);
}

void ResearchWS::onSignReply(const ApiClient::TextReply& reply)
{
    const SignedEnvelope::Decision d = SignedEnvelope::decide(reply.folded, reply.body);
    if (d.signedObject) {
        // The signed object goes out as the gateway wrote it.
        m_channel->sendText(channelAuthMessage(d.signedText));
        return;
    }
    // Only the error text: a signed object never reaches a log line.
    QString why = json::text(d.failure.value(QLatin1String("error")));
    if (why.isEmpty())
        why = QStringLiteral("Sign failed");
    researchLog(QStringLiteral("auth sign failed: ") + why);
    // An unauthenticated channel receives nothing: start over, with the growing delays.
    m_channel->fail(QString());
}

void ResearchWS::send(const QJsonObject& message)
{
    // A failed write surfaces as a lost connection through the core.
    m_channel->sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void ResearchWS::handleTextFrame(const QString& frame)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(frame.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject message = doc.object();
    const QString type = message.value(kType).toString();
    if (type == QLatin1String("auth_result")) {
        // Only the boolean true is success; "true" as text is not.
        if (message.value(QLatin1String("ok")) == QJsonValue(true)) {
            m_authenticated = true;
            m_channel->markAuthenticated();
            QPointer<ResearchWS> self(this);
            report(true, true);
            if (!self || m_closed)
                return;
            send(QJsonObject{{kType, QStringLiteral("subscribe")},
                             {QStringLiteral("channel"), QStringLiteral("btc_research")},
                             {QStringLiteral("symbol"), QLatin1String(kSymbol)}});
            m_cb.onAuthenticated();
            return;
        }
        m_authenticated = false;
        QPointer<ResearchWS> self(this);
        report(true, false);
        if (!self)
            return;
        researchLog(QStringLiteral("auth failed: ") + json::text(message.value(kMsg)));
        if (!m_closed)
            m_channel->fail(QString());
    } else if (type == QLatin1String("push")) {
        const QJsonValue data = message.value(kData);
        dispatchPush(data.isObject() ? data.toObject() : QJsonObject());
    } else if (type == QLatin1String("error")) {
        researchLog(QStringLiteral("server error: ") + json::text(message.value(kMsg)));
    }
}

void ResearchWS::dispatchPush(const QJsonObject& data)
{
    const QString kind = data.value(QLatin1String("kind")).toString();
    if (kind == QLatin1String("research_1m"))
        m_cb.onResearch(data);
    else if (kind == QLatin1String("option_flow_1m"))
        m_cb.onFlow(json::asMap(data.value(QLatin1String("flowBar"))));
    else if (kind == QLatin1String("liquidation_1m"))
        m_cb.onLiq(json::asMap(data.value(QLatin1String("liqBar"))));
    else if (kind == QLatin1String("options_state"))
        m_cb.onOptionsState(data);
}

} // namespace velmar
