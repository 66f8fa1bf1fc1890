/*
 * Maps each trading-backend operation to a path under the envelope's "/velmar" prefix and a JSON
 * payload, and hands both, with the credential id, to one SignedEnvelope. Reads go through
 * signedRequest, which returns the envelope's task as it is. Operations that change something go
 * through signedWrite, which keeps an ApiClient::WriteHold for the whole awaited request and tells
 * it whether the reply failed.
 */
#include "services/velmar_api.h"

#include "services/api_client.h"
#include "services/json_util.h"

namespace velmar {

namespace {
const QString kApiKey = QStringLiteral("apiKey");
const QString kSymbol = QStringLiteral("symbol");
} // namespace

// The prefix is fixed here; every path below is relative to it.
VelmarApi::VelmarApi(ApiClient* client) : m_envelope(client, QStringLiteral("/velmar")) {}

QCoro::Task<QJsonObject> VelmarApi::signedRequest(QString path, QString keyId, QJsonObject payload)
{
    return m_envelope.signedRequest(std::move(path), std::move(keyId), std::move(payload));
}

QCoro::Task<QJsonObject> VelmarApi::signedWrite(QString path, QString keyId, QJsonObject payload)
{
    // Constructed before the await, the hold lives in this coroutine's frame until co_return, so
    // it spans the whole signed request.
    ApiClient::WriteHold hold(m_envelope.client());
    QJsonObject reply = co_await m_envelope.signedRequest(std::move(path), std::move(keyId), std::move(payload));
    // Any reply that is not a backend success marks the hold failed: a refusal whose code is not
    // the number 200, or a transport or signing failure that carries only "error".
    hold.setFailed(!isBackendSuccess(reply));
    co_return reply;
}

QCoro::Task<QJsonObject> VelmarApi::getTickers(QString keyId)
{
    return signedRequest(QStringLiteral("/v1/tickers"), std::move(keyId), {});
}

QCoro::Task<QJsonObject> VelmarApi::getPositions(QString keyId, QString apiKey)
{
    return signedRequest(QStringLiteral("/v1/positions"), std::move(keyId), {{kApiKey, apiKey}});
}

QCoro::Task<QJsonObject> VelmarApi::addFavorite(QString keyId, QString symbol)
{
    return signedWrite(QStringLiteral("/v1/favorites/add"), std::move(keyId), {{kSymbol, symbol}});
}

QCoro::Task<QJsonObject> VelmarApi::removeFavorite(QString keyId, QString symbol)
{
    return signedWrite(QStringLiteral("/v1/favorites/remove"), std::move(keyId), {{kSymbol, symbol}});
}

QCoro::Task<QJsonObject> VelmarApi::closePosition(QString keyId, QString apiKey, QJsonValue orderId, QString symbol)
{
    // orderId goes through json::text, so the backend receives text whatever JSON type the row
    // carried.
    return signedWrite(QStringLiteral("/v1/close_position"), std::move(keyId),
                         {{kApiKey, apiKey}, {QStringLiteral("orderId"), json::text(orderId)}, {kSymbol, symbol}});
}

QCoro::Task<QJsonObject> VelmarApi::openLong(QString keyId, QString apiKey, QString symbol)
{
    return signedWrite(QStringLiteral("/v1/open_long"), std::move(keyId), {{kApiKey, apiKey}, {kSymbol, symbol}});
}

QCoro::Task<QJsonObject> VelmarApi::openShort(QString keyId, QString apiKey, QString symbol)
{
    return signedWrite(QStringLiteral("/v1/open_short"), std::move(keyId), {{kApiKey, apiKey}, {kSymbol, symbol}});
}

QCoro::Task<QJsonObject> VelmarApi::getSymbolDetail(QString keyId, QString symbol)
{
    return signedRequest(QStringLiteral("/v1/symbol/detail"), std::move(keyId), {{kSymbol, symbol}});
}

QCoro::Task<QJsonObject> VelmarApi::getStats(QString keyId, QString apiKey)
{
    return signedRequest(QStringLiteral("/v1/stats"), std::move(keyId), {{kApiKey, apiKey}});
}

QCoro::Task<QJsonObject> VelmarApi::getHistory(QString keyId, QString apiKey, QString cursor)
{
    // The first page sends an empty cursor, e.g. {"apiKey": k, "limit": 20, "cursor": ""}.
    return signedRequest(QStringLiteral("/v1/history"), std::move(keyId),
                         {{kApiKey, apiKey}, {QStringLiteral("limit"), kHistoryPageSize}, {QStringLiteral("cursor"), cursor}});
}

QCoro::Task<QJsonObject> VelmarApi::getSettings(QString keyId)
{
    return signedRequest(QStringLiteral("/v1/settings"), std::move(keyId), {});
}

QCoro::Task<QJsonObject> VelmarApi::saveSettings(QString keyId, QJsonObject settings)
{
    // The settings object is itself the payload, unlike saveApiConfig, which nests its object
    // under "config" beside apiKey.
    return signedWrite(QStringLiteral("/v1/settings/save"), std::move(keyId), std::move(settings));
}

QCoro::Task<QJsonObject> VelmarApi::getApiConfig(QString keyId, QString apiKey)
{
    return signedRequest(QStringLiteral("/v1/config/get"), std::move(keyId), {{kApiKey, apiKey}});
}

QCoro::Task<QJsonObject> VelmarApi::saveApiConfig(QString keyId, QString apiKey, QJsonObject config)
{
    return signedWrite(QStringLiteral("/v1/config/save"), std::move(keyId),
                         {{kApiKey, apiKey}, {QStringLiteral("config"), config}});
}

} // namespace velmar
