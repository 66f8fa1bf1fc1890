#include "services/btc_research_api.h"

namespace velmar {

namespace {

const QString kSymbolKey = QStringLiteral("symbol");
const QString kIntervalKey = QStringLiteral("interval");
const QString kCurrencyKey = QStringLiteral("currency");
const QString kLimitKey = QStringLiteral("limit");

QJsonObject symbolInterval()
{
    return {{kSymbolKey, QLatin1String(BtcResearchApi::kSymbol)}, {kIntervalKey, QLatin1String(BtcResearchApi::kInterval)}};
}

QJsonObject currency()
{
    return {{kCurrencyKey, QLatin1String(BtcResearchApi::kCurrency)}};
}

QJsonObject withLimit(QJsonObject payload, int limit)
{
    payload.insert(kLimitKey, limit);
    return payload;
}

} // namespace

BtcResearchApi::BtcResearchApi(ApiClient* client) : m_envelope(client, QStringLiteral("/btc-research")) {}

QCoro::Task<QJsonObject> BtcResearchApi::getState(QString keyId)
{
    return m_envelope.signedRequest(QStringLiteral("/api/v1/state/latest"), std::move(keyId), symbolInterval());
}

QCoro::Task<QJsonObject> BtcResearchApi::getSignals(QString keyId)
{
    return m_envelope.signedRequest(QStringLiteral("/api/v1/signals/latest"), std::move(keyId), symbolInterval());
}

QCoro::Task<QJsonObject> BtcResearchApi::getFeatures(QString keyId, int limit)
{
    return m_envelope.signedRequest(QStringLiteral("/api/v1/features"), std::move(keyId),
                                    withLimit(symbolInterval(), limit));
}

QCoro::Task<QJsonObject> BtcResearchApi::getIvRv(QString keyId)
{
    return m_envelope.signedRequest(QStringLiteral("/api/v1/options/iv-rv"), std::move(keyId), currency());
}

QCoro::Task<QJsonObject> BtcResearchApi::getFlow(QString keyId, int limit)
{
    return m_envelope.signedRequest(QStringLiteral("/api/v1/options/flow"), std::move(keyId),
                                    withLimit(currency(), limit));
}

QCoro::Task<QJsonObject> BtcResearchApi::getGamma(QString keyId)
{
    return m_envelope.signedRequest(QStringLiteral("/api/v1/options/gamma-wall"), std::move(keyId), currency());
}

QCoro::Task<QJsonObject> BtcResearchApi::getLiquidations(QString keyId, int limit)
{
    return m_envelope.signedRequest(QStringLiteral("/api/v1/liquidations"), std::move(keyId),
                                    {{kSymbolKey, QLatin1String(kSymbol)}, {kLimitKey, limit}});
}

} // namespace velmar
