#include "services/azel_api.h"

#include "services/json_util.h"
#include "services/signed_envelope.h"

#include <QUrl>

namespace velmar {

namespace {
QCoro::Task<QJsonObject> invalidId()
{
    co_return QJsonObject{{QStringLiteral("error"), QStringLiteral("Invalid credential id")}};
}
} // namespace

bool AzelApi::isWriteAccepted(const QJsonObject& reply)
{
    if (reply.contains(QLatin1String("statusCode"))) {
        const double status = reply.value(QLatin1String("statusCode")).toDouble();
        if (status < 200 || status >= 300)
            return false;
    }
    if (namesAnError(reply.value(QLatin1String("error"))))
        return false;
    // The gateway's own "no error" codes, as a number or as text.
    const QJsonValue code = reply.value(QLatin1String("code"));
    if (!code.isUndefined())
        return isNoErrorCode(json::text(code));
    const QJsonValue ok = reply.value(QLatin1String("ok"));
    if (!ok.isUndefined())
        return ok == QJsonValue(true);
    // Without a code, the gateway words its refusals under these keys.
    for (const char* key : {"msg", "message", "detail"}) {
        if (json::hasValue(reply, QLatin1StringView(key)) && !json::text(reply.value(QLatin1String(key))).trimmed().isEmpty())
            return false;
    }
    // A body that is not a JSON object comes folded as {"data": text}: only an
    // empty one (201, 204) is the gateway's; a page or a cut body is not.
    if (reply.size() == 1 && reply.value(QLatin1String("data")).isString())
        return reply.value(QLatin1String("data")).toString().isEmpty();
    // Any other 2xx object that names no refusal is the gateway's acceptance.
    return true;
}

QCoro::Task<QJsonObject> AzelApi::me()
{
    return m_client->request(QStringLiteral("GET"), QStringLiteral("/azelapi/me"));
}

QCoro::Task<QJsonObject> AzelApi::getCaptcha()
{
    return m_client->request(QStringLiteral("GET"), QStringLiteral("/azelapi/captcha"));
}

QCoro::Task<QJsonObject> AzelApi::login(QString username, QString password, QString captchaToken, QString captchaCode)
{
    QJsonObject body{
        {QStringLiteral("username"), username},
        {QStringLiteral("password"), password},
        {QStringLiteral("captcha_token"), captchaToken},
        {QStringLiteral("captcha_code"), captchaCode},
    };
    return m_client->request(QStringLiteral("POST"), QStringLiteral("/azelapi/login"), QJsonValue(body));
}

QCoro::Task<QJsonObject> AzelApi::logout()
{
    return m_client->request(QStringLiteral("POST"), QStringLiteral("/azelapi/logout"));
}

QCoro::Task<ApiClient::RawReply> AzelApi::listKeys()
{
    return m_client->requestRaw(QStringLiteral("GET"), QStringLiteral("/azelapi/velmar/keys"));
}

QCoro::Task<QJsonObject> AzelApi::addKey(QString name, QString apiKey, QString secretKey, QString accountType)
{
    QJsonObject body{
        {QStringLiteral("name"), name},
        {QStringLiteral("api_key"), apiKey},
        {QStringLiteral("secret_key"), secretKey},
        {QStringLiteral("account_type"), accountType},
    };
    ApiClient::WriteHold hold(m_client);
    QJsonObject reply = co_await m_client->request(QStringLiteral("POST"), QStringLiteral("/azelapi/velmar/keys"), QJsonValue(body));
    hold.setFailed(!isWriteAccepted(reply));
    co_return reply;
}

QCoro::Task<QJsonObject> AzelApi::deleteKey(QString id)
{
    // One path segment whatever the id holds ("/", "?", "%" included). URLs
    // cannot carry "." or ".." as a literal segment (they are dot segments,
    // and percent-encoding them is undone by URL normalisation): refuse those
    // rather than address another resource.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        co_return co_await invalidId();
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(id));
    ApiClient::WriteHold hold(m_client);
    QJsonObject reply = co_await m_client->request(QStringLiteral("DELETE"), QStringLiteral("/azelapi/velmar/keys/") + segment);
    hold.setFailed(!isWriteAccepted(reply));
    co_return reply;
}

QCoro::Task<ApiClient::TextReply> AzelApi::sign(QString keyId, QJsonObject payload)
{
    QJsonObject body{{QStringLiteral("key_id"), keyId}, {QStringLiteral("data"), payload}};
    return m_client->requestKeepingText(QStringLiteral("POST"), QStringLiteral("/azelapi/velmar/sign"), QJsonValue(body));
}

} // namespace velmar
