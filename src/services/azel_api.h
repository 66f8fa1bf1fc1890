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
    QCoro::Task<QJsonObject> sign(QString keyId, QJsonObject payload);

    ApiClient* client() const { return m_client; }

private:
    ApiClient* m_client;
};

} // namespace velmar
