/*
 * Builds a User from a JSON object's "uid" and "username" fields, each read as text through
 * json::text.
 */
#include "models/user.h"

#include "services/json_util.h"

namespace velmar {

User User::fromJson(const QJsonObject& o)
{
    return User{json::text(o.value(QLatin1String("uid"))), json::text(o.value(QLatin1String("username")))};
}

} // namespace velmar
