#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include "services/api_client.h"

namespace velmar {

// Thin facade over the account gateway. Holds no state besides the client.
class AzelApi {
public:
    explicit AzelApi(ApiClient* client) : m_client(client) {}

    QCoro::Task<QJsonObject> me();
    QCoro::Task<QJsonObject> getCaptcha();
    QCoro::Task<QJsonObject> login(QString username, QString password, QString captchaToken, QString captchaCode);
    QCoro::Task<QJsonObject> logout();
    // The raw decoded body (a list, or an object with "data"); !ok on any failure.
    QCoro::Task<ApiClient::RawReply> listKeys();
    QCoro::Task<QJsonObject> addKey(QString name, QString apiKey, QString secretKey, QString accountType);
    QCoro::Task<QJsonObject> deleteKey(QString id);
    // The reply with its text: the signed object is forwarded as the gateway wrote it.
    QCoro::Task<ApiClient::TextReply> sign(QString keyId, QJsonObject payload);

    ApiClient* client() const { return m_client; }

    // The gateway's success contract for a write (adding or deleting a
    // credential): a 2xx JSON object with "ok": true (or a "code" that names
    // no error) and no error text. An HTML page, a cut body or
    // {"code": 400, ...} is not a success.
    static bool isWriteAccepted(const QJsonObject& reply);
    // The text of a "code" by which the gateway says "no error": 0 or 200.
    static bool isNoErrorCode(const QString& code) { return code == u"0" || code == u"200"; }

private:
    ApiClient* m_client;
};

} // namespace velmar
