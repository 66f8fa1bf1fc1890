#include "models/api_key.h"

#include "services/json_util.h"

namespace velmar {

ApiKey ApiKey::fromJson(const QJsonObject& o)
{
    ApiKey k;
    k.id = json::text(o.value(QLatin1String("id")));
    k.name = json::text(o.value(QLatin1String("name")));
    k.exchange = json::text(o.value(QLatin1String("exchange")));
    // Gateways differ in the spelling of the key field.
    if (json::hasValue(o, QLatin1StringView("api_key")))
        k.apiKey = json::text(o.value(QLatin1String("api_key")));
    else
        k.apiKey = json::text(o.value(QLatin1String("apiKey")));
    return k;
}

} // namespace velmar
