#include "services/signed_envelope.h"

#include "services/api_client.h"
#include "services/json_util.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velmar {

SignedEnvelope::SignedEnvelope(ApiClient* client, QString prefix)
    : m_client(client), m_api(client), m_prefix(std::move(prefix))
{
}

bool namesAnError(const QJsonValue& error)
{
    return error != QJsonValue(false) && !json::text(error).trimmed().isEmpty();
}

SignedEnvelope::Decision SignedEnvelope::decide(const QJsonObject& signReply, QByteArrayView replyText)
{
    // The key alone marks failure: {"error": null, "signed": {...}} is refused
    // too, and what is handed back always names an error, so that no screen
    // can take it for the backend's success (it may say "code": 200).
    if (signReply.contains(QLatin1String("error"))) {
        QJsonObject failure = signReply;
        if (!namesAnError(failure.value(QLatin1String("error"))))
            failure.insert(QStringLiteral("error"), QStringLiteral("Sign failed"));
        return {std::nullopt, {}, std::move(failure)};
    }
    auto signedObject = json::asMap(signReply.value(QLatin1String("signed")));
    if (!signedObject)
        return {std::nullopt, {}, QJsonObject{{QStringLiteral("error"), QStringLiteral("Sign failed")}}};
    QByteArray text = signedValueText(QJsonValue(*signedObject), replyText);
    return {std::move(signedObject), std::move(text), {}};
}

QByteArray signedValueText(const QJsonValue& value, QByteArrayView replyText)
{
    // The text is used only when it says exactly what was decoded.
    if (std::optional<QByteArray> text = json::memberText(replyText, QLatin1StringView("signed"))) {
        if (json::decode(*text) == value)
            return *text;
    }
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A scalar: its JSON text, as the element of a one-element list.
    const QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return list.sliced(1, list.size() - 2);
}

QString channelAuthMessage(const QByteArray& signedText)
{
    return QStringLiteral(R"({"type":"auth","signed":)") + QString::fromUtf8(signedText) + QLatin1Char('}');
}

QCoro::Task<QJsonObject> SignedEnvelope::signedRequest(QString path, QString keyId, QJsonObject payload)
{
    // Locals only after the first suspension: the envelope is a value owned by
    // callers that may be gone, the client outlives every caller.
    ApiClient* client = m_client;
    const QString url = m_prefix + path;
    const QString post = QString::fromLatin1("POST");  // no QStringLiteral in a coroutine (g++ 12)
    const ApiClient::TextReply reply = co_await m_api.sign(std::move(keyId), std::move(payload));
    Decision d = decide(reply.folded, reply.body);
    if (!d.signedObject)
        co_return d.failure;
    co_return co_await client->requestJsonText(post, url, std::move(d.signedText));
}

bool isBackendSuccess(const QJsonObject& reply)
{
    // A failed request keeps the server's body and gains "statusCode": a 500
    // whose body says {"code": 200} is a failure.
    if (reply.contains(QLatin1String("statusCode"))) {
        const QJsonValue status = reply.value(QLatin1String("statusCode"));
        if (!status.isDouble() || status.toDouble() < 200 || status.toDouble() >= 300)
            return false;
    }
    // A folded failure always names its "error" (a transfer cut after a 2xx
    // too); an empty one or false, as some backends always send, names none.
    if (namesAnError(reply.value(QLatin1String("error"))))
        return false;
    const QJsonValue code = reply.value(QLatin1String("code"));
    return code.isDouble() && code.toDouble() == 200.0;
}

bool isRequestFailure(const QJsonObject& reply)
{
    return !reply.contains(QLatin1String("code")) && namesAnError(reply.value(QLatin1String("error")));
}

QString backendFailureText(const QJsonObject& reply)
{
    // Blank words, or "error": false, give no reason: the next source does.
    const QString msg = json::text(reply.value(QLatin1String("msg")));
    if (!msg.trimmed().isEmpty())
        return msg;
    if (namesAnError(reply.value(QLatin1String("error"))))
        return json::text(reply.value(QLatin1String("error")));
    // A reply with no reason at all (a proxy's page, an empty object) says nothing to quote.
    if (!json::hasValue(reply, QLatin1StringView("code")))
        return QStringLiteral("服务器响应无效");
    return QStringLiteral("code ") + json::text(reply.value(QLatin1String("code")));
}

} // namespace velmar
