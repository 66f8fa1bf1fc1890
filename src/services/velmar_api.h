#pragma once

#include "services/signed_envelope.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace velmar {

class ApiClient;

// The trading backend's operations, each one signed request through the
// envelope under "/velmar". Holds no state; every screen builds its own.
// The credential id is always the first argument.
class VelmarApi {
public:
    explicit VelmarApi(ApiClient* client);
    ApiClient* client() const { return m_envelope.client(); }

    QCoro::Task<QJsonObject> getTickers(QString keyId);
    QCoro::Task<QJsonObject> getPositions(QString keyId, QString apiKey);
    QCoro::Task<QJsonObject> addFavorite(QString keyId, QString symbol);
    QCoro::Task<QJsonObject> removeFavorite(QString keyId, QString symbol);
    // orderId is whatever the position row carries; it is sent as text.
    QCoro::Task<QJsonObject> closePosition(QString keyId, QString apiKey, QJsonValue orderId, QString symbol);
    QCoro::Task<QJsonObject> openLong(QString keyId, QString apiKey, QString symbol);
    QCoro::Task<QJsonObject> openShort(QString keyId, QString apiKey, QString symbol);
    QCoro::Task<QJsonObject> getSymbolDetail(QString keyId, QString symbol);
    QCoro::Task<QJsonObject> getStats(QString keyId, QString apiKey);
    // cursor: empty for the first page, then the last reply's "nextCursor".
    QCoro::Task<QJsonObject> getHistory(QString keyId, QString apiKey, QString cursor);
    QCoro::Task<QJsonObject> getSettings(QString keyId);
    QCoro::Task<QJsonObject> saveSettings(QString keyId, QJsonObject settings);
    QCoro::Task<QJsonObject> getApiConfig(QString keyId, QString apiKey);
    QCoro::Task<QJsonObject> saveApiConfig(QString keyId, QString apiKey, QJsonObject config);

    static constexpr int kHistoryPageSize = 20;

private:
    QCoro::Task<QJsonObject> signedRequest(QString path, QString keyId, QJsonObject payload);
    // The same, for an operation that changes something: held until it ends.
    QCoro::Task<QJsonObject> signedWrite(QString path, QString keyId, QJsonObject payload);

    SignedEnvelope m_envelope;
};

} // namespace velmar
