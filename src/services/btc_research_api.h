#pragma once

#include "services/signed_envelope.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

namespace velmar {

class ApiClient;

// The research backend's operations, each one signed request through the
// envelope under "/btc-research". Symbol, interval and currency are fixed;
// `limit` is a number of one-minute rows. Replies pass through untouched
// ("not_ready" data included). The credential id is always the first argument.
class BtcResearchApi {
public:
    explicit BtcResearchApi(ApiClient* client);

    QCoro::Task<QJsonObject> getState(QString keyId);
    QCoro::Task<QJsonObject> getSignals(QString keyId);
    QCoro::Task<QJsonObject> getFeatures(QString keyId, int limit);
    QCoro::Task<QJsonObject> getIvRv(QString keyId);
    QCoro::Task<QJsonObject> getFlow(QString keyId, int limit);
    QCoro::Task<QJsonObject> getGamma(QString keyId);
    QCoro::Task<QJsonObject> getLiquidations(QString keyId, int limit);

    static constexpr auto kSymbol = "BTCUSDT";
    static constexpr auto kInterval = "1m";
    static constexpr auto kCurrency = "BTC";

private:
    SignedEnvelope m_envelope;
};

} // namespace velmar
