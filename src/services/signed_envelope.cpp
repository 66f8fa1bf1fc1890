#include "services/signed_envelope.h"

#include "services/api_client.h"
#include "services/json_util.h"

namespace velmar {

SignedEnvelope::SignedEnvelope(ApiClient* client, QString prefix)
    : m_client(client), m_api(client), m_prefix(std::move(prefix))
{
}

SignedEnvelope::Decision SignedEnvelope::decide(const QJsonObject& signReply)
{
    // The key alone marks failure: {"error": null, "signed": {...}} is refused too.
    if (signReply.contains(QLatin1String("error")))
        return {std::nullopt, signReply};
    if (auto signedObject = json::asMap(signReply.value(QLatin1String("signed"))))
        return {std::move(signedObject), {}};
    return {std::nullopt, QJsonObject{{QStringLiteral("error"), QStringLiteral("Sign failed")}}};
}

QCoro::Task<QJsonObject> SignedEnvelope::signedRequest(QString path, QString keyId, QJsonObject payload)
{
    // Locals only after the first suspension: the envelope is a value owned by
    // callers that may be gone, the client outlives every caller.
    ApiClient* client = m_client;
    const QString url = m_prefix + path;
    const QString post = QString::fromLatin1("POST");  // no QStringLiteral in a coroutine (g++ 12)
    const QJsonObject reply = co_await m_api.sign(std::move(keyId), std::move(payload));
    Decision d = decide(reply);
    if (!d.signedObject)
        co_return d.failure;
    co_return co_await client->request(post, url, QJsonValue(*d.signedObject));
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
    // A folded failure always names its "error" (a transfer cut after a 2xx too).
    if (json::hasValue(reply, QLatin1StringView("error")))
        return false;
    const QJsonValue code = reply.value(QLatin1String("code"));
    return code.isDouble() && code.toDouble() == 200.0;
}

QString backendFailureText(const QJsonObject& reply)
{
    for (const char* key : {"msg", "error"}) {
        if (json::hasValue(reply, QLatin1StringView(key)))
            return json::text(reply.value(QLatin1String(key)));
    }
    // A reply with no reason at all (a proxy's page, an empty object) says nothing to quote.
    if (!json::hasValue(reply, QLatin1StringView("code")))
        return QStringLiteral("服务器响应无效");
    return QStringLiteral("code ") + json::text(reply.value(QLatin1String("code")));
}

} // namespace velmar
