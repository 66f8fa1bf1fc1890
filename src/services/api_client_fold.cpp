// The folding rule of ApiClient, kept free of coroutines so that it can be
// fuzzed with coverage (clang 14 cannot instrument coroutine functions).

#include "services/api_client.h"
#include "services/json_util.h"

namespace velmar {

namespace {

// Non-empty text: an empty or blank "msg" explains nothing.
bool hasText(const QJsonObject& o, QLatin1StringView key)
{
    return json::hasValue(o, key) && !json::text(o.value(key)).trimmed().isEmpty();
}

} // namespace

QString ApiClient::statusText(int status)
{
    if (status >= 500)
        return QStringLiteral("服务器错误 (%1)").arg(status);
    if (status == 401)
        return QStringLiteral("未登录或登录已过期 (401)");
    if (status >= 400)
        return QStringLiteral("请求被拒绝 (%1)").arg(status);
    return QStringLiteral("服务器响应异常 (%1)").arg(status);
}

QJsonValue ApiClient::decodeBody(const QByteArray& raw, bool declaredJson)
{
    if (declaredJson) {
        if (auto decoded = json::decode(raw))
            return *decoded;
    }
    return QString::fromUtf8(raw);
}

QJsonObject ApiClient::foldReply(const HttpOutcome& out)
{
    if (out.ok) {
        if (auto obj = json::asMap(out.body))
            return *obj;
        return QJsonObject{{QStringLiteral("data"), out.body}};
    }
    QJsonObject result;
    // A reply without a status is no answer at all.
    const bool responded = out.hasResponse && out.status > 0;
    // A 2xx whose transfer then failed: its body's words explain no refusal,
    // and nothing in it may pass for the service's success.
    const bool failedAfterSuccess = responded && out.status >= 200 && out.status < 300;
    if (auto obj = responded ? json::asMap(out.body) : std::nullopt) {
        result = *obj;
        const bool explains = hasText(result, QLatin1StringView("error"))
            || (!failedAfterSuccess
                && (hasText(result, QLatin1StringView("msg")) || hasText(result, QLatin1StringView("message"))));
        if (!explains)
            result.insert(QStringLiteral("error"),
                          out.description.isEmpty() ? QStringLiteral("Network error") : out.description);
    } else {
        result.insert(QStringLiteral("error"),
                      out.description.isEmpty() ? QStringLiteral("Network error") : out.description);
    }
    if (responded)
        result.insert(QStringLiteral("statusCode"), out.status);
    return result;
}

} // namespace velmar
