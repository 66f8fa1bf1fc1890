#pragma once

// Socket bookkeeping shared by the backends' push channels. Each backend keeps
// its own per-socket record type (any struct with `ws` and `tcp` pointers) in a
// vector; these helpers do what does not depend on the protocol: adopting a
// socket, finding and forgetting its record, going silent, raw frames, drops.

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>
#include <algorithm>
#include <memory>
#include <vector>

namespace sandbox::channel_sockets {

// Takes ownership of ws and bounds what it accepts from the client.
inline void adopt(QWebSocket* ws, QTcpSocket* tcp, QObject* owner, qint64 maxIncomingBytes, bool silent)
{
    ws->setParent(owner);
    ws->setMaxAllowedIncomingMessageSize(quint64(maxIncomingBytes));
    ws->setMaxAllowedIncomingFrameSize(quint64(maxIncomingBytes));
    if (silent && tcp)
        tcp->blockSignals(true);
}

// Adopts ws, keeps a new record for it and routes its text frames, binary frames
// and close to the backend's handlers (the record is found again by its socket).
template <typename Channel, typename OnText, typename OnBinary, typename OnClosed>
void accept(std::vector<std::unique_ptr<Channel>>& channels, QWebSocket* ws, QTcpSocket* tcp, QObject* owner,
            qint64 maxIncomingBytes, bool silent, OnText onText, OnBinary onBinary, OnClosed onClosed)
{
    adopt(ws, tcp, owner, maxIncomingBytes, silent);
    auto ch = std::make_unique<Channel>();
    ch->ws = ws;
    ch->tcp = tcp;
    channels.push_back(std::move(ch));
    QObject::connect(ws, &QWebSocket::textMessageReceived, owner, onText);
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, owner, [onBinary](const QByteArray&) { onBinary(); });
    QObject::connect(ws, &QWebSocket::disconnected, owner, onClosed);
}

// One compact JSON text frame, when the socket is open and the backend not silent.
inline void sendJson(QWebSocket* ws, const QJsonObject& msg, bool silent)
{
    if (silent || !ws || ws->state() != QAbstractSocket::ConnectedState)
        return;
    ws->sendTextMessage(QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
}

template <typename Channel>
Channel* find(const std::vector<std::unique_ptr<Channel>>& channels, QWebSocket* ws)
{
    for (const auto& ch : channels)
        if (ch->ws == ws)
            return ch.get();
    return nullptr;
}

// Forgets ws's record and deletes the socket later; false when it had none.
template <typename Channel>
bool forget(std::vector<std::unique_ptr<Channel>>& channels, QWebSocket* ws)
{
    const auto it = std::find_if(channels.begin(), channels.end(),
                                 [ws](const std::unique_ptr<Channel>& c) { return c->ws == ws; });
    if (it == channels.end())
        return false;
    channels.erase(it);
    ws->deleteLater();
    return true;
}

// Copies of the socket pointers: sending can close a socket and drop its record.
template <typename Channel>
std::vector<QPointer<QWebSocket>> sockets(const std::vector<std::unique_ptr<Channel>>& channels)
{
    std::vector<QPointer<QWebSocket>> out;
    for (const auto& ch : channels)
        out.push_back(ch->ws);
    return out;
}

// Silent: nothing is read (so no pongs either) until it is switched off again.
template <typename Channel>
void setSilent(const std::vector<std::unique_ptr<Channel>>& channels, bool on)
{
    for (const auto& ch : channels) {
        if (!ch->tcp)
            continue;
        ch->tcp->blockSignals(on);
        // Whatever arrived meanwhile is read now.
        if (!on && ch->tcp->bytesAvailable() > 0)
            Q_EMIT ch->tcp->readyRead();
    }
}

template <typename Channel>
void broadcastText(const std::vector<std::unique_ptr<Channel>>& channels, const QString& text)
{
    for (const auto& ch : channels)
        if (ch->ws && ch->ws->state() == QAbstractSocket::ConnectedState)
            ch->ws->sendTextMessage(text);
}

// A text frame of about `bytes` bytes: head, padding, tail.
inline QString padded(const QString& head, const QString& tail, qint64 bytes)
{
    const qint64 pad = std::max<qint64>(0, bytes - head.size() - tail.size());
    return head + QString(qsizetype(pad), QLatin1Char('x')) + tail;
}

} // namespace sandbox::channel_sockets
