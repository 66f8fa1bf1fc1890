#include "sandbox/research_backend.h"

#include "sandbox/channel_sockets.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QWebSocket>
#include <algorithm>
#include <cmath>

namespace sandbox {

namespace {

const QString kCode = QStringLiteral("code");
const QString kMsg = QStringLiteral("msg");
const QString kData = QStringLiteral("data");
const QString kType = QStringLiteral("type");
const QString kSymbol = QStringLiteral("BTCUSDT");

Reply ok(const QJsonValue& data)
{
    return Reply::json(QJsonObject{{kCode, 200}, {kMsg, QStringLiteral("success")}, {kData, data}});
}

// Refusals travel as 2xx replies whose "code" says why, as on the trading side.
Reply refuse(int code, const QString& msg)
{
    return Reply::json(QJsonObject{{kCode, code}, {kMsg, msg}});
}

// The row count asked for: an integral number from 1 on; larger asks get all there is.
std::optional<int> limitOf(const QJsonObject& data)
{
    const QJsonValue v = data.value(QStringLiteral("limit"));
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < 1)
        return std::nullopt;
    return int(std::min(d, double(ResearchBackend::kMaxLimit)));
}

QJsonObject push(const QString& kind, const QString& key, const QJsonValue& value)
{
    QJsonObject data{{QStringLiteral("kind"), kind}};
    if (!key.isEmpty())
        data.insert(key, value);
    return QJsonObject{{kType, QStringLiteral("push")}, {kData, data}};
}

} // namespace

ResearchBackend::ResearchBackend(Verifier verifier, double speed, QObject* parent) : QObject(parent)
{
    bool okSeed = false;
    quint64 seed = qEnvironmentVariable("VELMAR_SANDBOX_SEED").toULongLong(&okSeed);
    if (!okSeed)
        seed = QRandomGenerator::global()->generate64();
    init(std::move(verifier), speed, seed);
}

ResearchBackend::ResearchBackend(Verifier verifier, double speed, quint64 seed, QObject* parent) : QObject(parent)
{
    init(std::move(verifier), speed, seed);
}

ResearchBackend::~ResearchBackend()
{
    for (auto& ch : m_channels)
        if (ch->ws)
            ch->ws->disconnect(this);
}

void ResearchBackend::init(Verifier verifier, double speed, quint64 seed)
{
    m_verifier = std::move(verifier);
    m_market = std::make_unique<ResearchMarket>(seed ^ 0x5eedb7c0ULL, speed, QDateTime::currentMSecsSinceEpoch());
    connect(m_market.get(), &ResearchMarket::minuteClosed, this, &ResearchBackend::onMinuteClosed);
    m_pushTimer.setInterval(kDefaultPushIntervalMs);
    connect(&m_pushTimer, &QTimer::timeout, this, &ResearchBackend::pushNow);
    m_pushTimer.start();
}

// ---------------------------------------------------------------------------
// Signed operations

Reply ResearchBackend::handle(const QString& op, const SignedPayload& p)
{
    const QJsonObject& d = p.data;
    const bool bySymbol = op == u"/api/v1/state/latest" || op == u"/api/v1/signals/latest" || op == u"/api/v1/features"
        || op == u"/api/v1/liquidations";
    const bool byCurrency = op == u"/api/v1/options/iv-rv" || op == u"/api/v1/options/flow"
        || op == u"/api/v1/options/gamma-wall";
    if (!bySymbol && !byCurrency)
        return refuse(404, QStringLiteral("unknown operation"));
    if (bySymbol && d.value(QStringLiteral("symbol")).toString() != kSymbol)
        return refuse(400, QStringLiteral("unsupported symbol"));
    if (byCurrency && d.value(QStringLiteral("currency")).toString() != u"BTC")
        return refuse(400, QStringLiteral("unsupported currency"));
    const bool byInterval = op == u"/api/v1/state/latest" || op == u"/api/v1/signals/latest" || op == u"/api/v1/features";
    if (byInterval && d.value(QStringLiteral("interval")).toString() != u"1m")
        return refuse(400, QStringLiteral("unsupported interval"));
    const bool byLimit = op == u"/api/v1/features" || op == u"/api/v1/options/flow" || op == u"/api/v1/liquidations";
    const std::optional<int> limit = byLimit ? limitOf(d) : std::optional<int>(1);
    if (!limit)
        return refuse(400, QStringLiteral("invalid limit"));

    if (warmingUp())
        return Reply::json(QJsonObject{{kCode, 200},
                                       {kMsg, QStringLiteral("warming up")},
                                       {kData, QJsonObject{{QStringLiteral("status"), QStringLiteral("not_ready")}}}});

    const ResearchMarket& m = *m_market;
    if (op == u"/api/v1/state/latest") {
        QJsonObject state = m.currentFeature();
        state.insert(QStringLiteral("interval"), QStringLiteral("1m"));
        state.insert(QStringLiteral("status"), QStringLiteral("ready"));
        return ok(state);
    }
    if (op == u"/api/v1/signals/latest")
        return ok(QJsonObject{{QStringLiteral("ts"), m.currentFeature().value(QStringLiteral("ts"))},
                              {QStringLiteral("signals"), m.signalList()}});
    if (op == u"/api/v1/features")
        return ok(QJsonObject{{QStringLiteral("symbol"), kSymbol},
                              {QStringLiteral("interval"), QStringLiteral("1m")},
                              {QStringLiteral("rows"), m.features(*limit)}});
    if (op == u"/api/v1/options/iv-rv")
        return ok(m.volState());
    if (op == u"/api/v1/options/flow")
        return ok(QJsonObject{{QStringLiteral("currency"), QStringLiteral("BTC")},
                              {QStringLiteral("bars"), m.flowBars(*limit)}});
    if (op == u"/api/v1/options/gamma-wall")
        return ok(m.gamma());
    return ok(QJsonObject{{QStringLiteral("symbol"), kSymbol}, {QStringLiteral("bars"), m.liquidationBars(*limit)}});
}

// ---------------------------------------------------------------------------
// Push channel

void ResearchBackend::acceptSocket(QWebSocket* ws, QTcpSocket* tcp)
{
    if (!ws)
        return;
    channel_sockets::accept(
        m_channels, ws, tcp, this, kMaxIncomingMessageBytes, m_silent,
        [this, ws](const QString& text) { onChannelText(ws, text); },
        [this, ws] {
            if (Channel* c = channelOf(ws))
                send(*c, QJsonObject{{kType, QStringLiteral("error")}, {kMsg, QStringLiteral("binary frames are not supported")}});
        },
        [this, ws] { onChannelClosed(ws); });
    Q_EMIT channelsChanged();
}

ResearchBackend::Channel* ResearchBackend::channelOf(QWebSocket* ws)
{
    return channel_sockets::find(m_channels, ws);
}

void ResearchBackend::onChannelClosed(QWebSocket* ws)
{
    if (channel_sockets::forget(m_channels, ws))
        Q_EMIT channelsChanged();
}

void ResearchBackend::send(Channel& ch, const QJsonObject& msg)
{
    channel_sockets::sendJson(ch.ws, msg, m_silent);
}

void ResearchBackend::onChannelText(QWebSocket* ws, const QString& text)
{
    Channel* ch = channelOf(ws);
    if (!ch || m_silent)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) {
        send(*ch, QJsonObject{{kType, QStringLiteral("error")}, {kMsg, QStringLiteral("invalid message")}});
        return;
    }
    const QJsonObject msg = doc.object();
    Q_EMIT channelMessage(msg);
    ch = channelOf(ws);  // a listener may have dropped the socket
    if (!ch)
        return;
    const QString type = msg.value(kType).toString();
    if (type == u"auth")
        handleAuth(*ch, msg, text);
    else if (type == u"subscribe")
        handleSubscribe(*ch, msg);
    else
        send(*ch, QJsonObject{{kType, QStringLiteral("error")}, {kMsg, QStringLiteral("unknown message type")}});
}

void ResearchBackend::handleAuth(Channel& ch, const QJsonObject& msg, const QString& text)
{
    ++m_authMessages;
    auto fail = [&](const QString& why) {
        ch.authenticated = false;
        ch.subscribed = false;
        send(ch, QJsonObject{{kType, QStringLiteral("auth_result")}, {QStringLiteral("ok"), false}, {kMsg, why}});
        Q_EMIT channelsChanged();
    };
    if (m_refuseAuth)
        return fail(QStringLiteral("auth refused"));
    // The gateway's verifier checks the signature, the owner and that the credential still exists.
    const std::optional<SignedPayload> p = m_verifier ? m_verifier(msg.value(QStringLiteral("signed")), text.toUtf8()) : std::nullopt;
    if (!p)
        return fail(QStringLiteral("invalid signature"));
    // Only the channel's own {"keyId": id} authenticates, not some other signed request.
    if (p->keyId.isEmpty() || p->data.value(QStringLiteral("keyId")).toString() != p->keyId)
        return fail(QStringLiteral("keyId mismatch"));
    ch.authenticated = true;
    ch.keyId = p->keyId;
    ch.userId = p->userId;
    send(ch, QJsonObject{{kType, QStringLiteral("auth_result")}, {QStringLiteral("ok"), true}, {QStringLiteral("keyId"), p->keyId}});
    Q_EMIT channelsChanged();
}

void ResearchBackend::handleSubscribe(Channel& ch, const QJsonObject& msg)
{
    auto error = [&](const QString& why) { send(ch, QJsonObject{{kType, QStringLiteral("error")}, {kMsg, why}}); };
    if (!ch.authenticated)
        return error(QStringLiteral("not authenticated"));
    if (msg.value(QStringLiteral("channel")).toString() != u"btc_research")
        return error(QStringLiteral("unknown channel"));
    if (msg.value(QStringLiteral("symbol")).toString() != kSymbol)
        return error(QStringLiteral("unsupported symbol"));
    ch.subscribed = true;
    Q_EMIT channelsChanged();
    pushAll(ch);
}

void ResearchBackend::pushAll(Channel& ch)
{
    if (warmingUp() || !ch.subscribed)
        return;
    const ResearchMarket& m = *m_market;
    QJsonObject research = push(QStringLiteral("research_1m"), QStringLiteral("feature"), m.currentFeature());
    QJsonObject data = research.value(kData).toObject();
    data.insert(QStringLiteral("signals"), m.signalList());
    research.insert(kData, data);
    send(ch, research);
    send(ch, push(QStringLiteral("option_flow_1m"), QStringLiteral("flowBar"), m.currentFlow()));
    send(ch, push(QStringLiteral("liquidation_1m"), QStringLiteral("liqBar"), m.currentLiquidation()));
    QJsonObject opt = push(QStringLiteral("options_state"), QStringLiteral("volState"), m.volState());
    data = opt.value(kData).toObject();
    data.insert(QStringLiteral("gamma"), m.gamma());
    opt.insert(kData, data);
    send(ch, opt);
}

void ResearchBackend::onMinuteClosed()
{
    m_minuteClosed = true;
}

void ResearchBackend::pushNow()
{
    if (m_silent || warmingUp())
        return;
    // The minute that just ended goes out once more with its final figures (same "ts").
    const bool closed = std::exchange(m_minuteClosed, false) && m_market->closedMinutes() > 0;
    std::vector<QPointer<QWebSocket>> sockets;
    for (const auto& ch : m_channels)
        if (ch->subscribed)
            sockets.push_back(ch->ws);
    QJsonObject finalFeature, finalFlow, finalLiq;
    if (closed) {
        finalFeature = m_market->features(2).first().toObject();
        finalFlow = m_market->flowBars(2).first().toObject();
        finalLiq = m_market->liquidationBars(2).first().toObject();
    }
    for (const auto& ws : sockets) {
        Channel* ch = ws ? channelOf(ws) : nullptr;
        if (!ch)
            continue;
        if (closed) {
            send(*ch, push(QStringLiteral("research_1m"), QStringLiteral("feature"), finalFeature));
            send(*ch, push(QStringLiteral("option_flow_1m"), QStringLiteral("flowBar"), finalFlow));
            send(*ch, push(QStringLiteral("liquidation_1m"), QStringLiteral("liqBar"), finalLiq));
        }
        if ((ch = ws ? channelOf(ws) : nullptr))
            pushAll(*ch);
    }
}

void ResearchBackend::setPushIntervalMs(int ms)
{
    m_pushTimer.setInterval(std::max(20, ms));
}

// ---------------------------------------------------------------------------
// Faults and observation

void ResearchBackend::setWarmUpMs(qint64 ms)
{
    m_warmUp.setRemainingTime(std::max<qint64>(0, ms));
}

bool ResearchBackend::warmingUp() const
{
    return !m_warmUp.hasExpired();
}

void ResearchBackend::setSilent(bool on)
{
    m_silent = on;
    channel_sockets::setSilent(m_channels, on);
}

void ResearchBackend::sendRawFrame(const QString& text)
{
    channel_sockets::broadcastText(m_channels, text);
}

void ResearchBackend::sendMalformedFrames()
{
    const QStringList frames{
        QStringLiteral("{\"type\": \"push\", \"data\": research_1m <<not json"),
        QStringLiteral(R"([1,2,3])"),
        QStringLiteral(R"("just text")"),
        QStringLiteral(R"({"type":"push"})"),
        QStringLiteral(R"({"type":"push","data":42})"),
        QStringLiteral(R"({"type":"push","data":{"kind":7}})"),
        QStringLiteral(R"({"type":"push","data":{"kind":"option_flow_1m","flowBar":[1,2]}})"),
        QStringLiteral(R"({"type":"push","data":{"kind":"liquidation_1m"}})"),
        QStringLiteral(R"({"type":"push","data":{"kind":"research_2m","feature":{}}})"),
        QStringLiteral(R"({"type":123})"),
    };
    for (const QString& f : frames)
        sendRawFrame(f);
}

void ResearchBackend::sendOversizedFrame(qint64 bytes)
{
    sendRawFrame(channel_sockets::padded(QStringLiteral(R"({"type":"push","data":{"kind":"research_1m","pad":")"),
                                         QStringLiteral(R"("}})"), bytes));
}

void ResearchBackend::dropAllSockets()
{
    const std::vector<QPointer<QWebSocket>> sockets = channel_sockets::sockets(m_channels);
    for (const auto& ws : sockets)
        if (ws)
            ws->abort();
    for (const auto& ws : sockets)
        if (ws)
            onChannelClosed(ws);
}

void ResearchBackend::clearFaults()
{
    m_refuseAuth = false;
    setWarmUpMs(0);
    setSilent(false);
}

int ResearchBackend::authenticatedCount() const
{
    return int(std::count_if(m_channels.begin(), m_channels.end(),
                             [](const std::unique_ptr<Channel>& c) { return c->authenticated; }));
}

int ResearchBackend::subscribedCount() const
{
    return int(std::count_if(m_channels.begin(), m_channels.end(),
                             [](const std::unique_ptr<Channel>& c) { return c->subscribed; }));
}

} // namespace sandbox
