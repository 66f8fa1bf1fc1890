// Reply folding under arbitrary statuses, content types and bodies.
// Input: byte 0-1 status, byte 2 flags (bit 0: a status line arrived, bit 1:
// declared JSON, bit 2: transport failure), the rest is the body.
// Properties: a failure never reads as a success anywhere (backend code 200,
// a credential write, the sign-in rules) and always carries a non-empty text;
// a success object comes back untouched.

#include "providers/auth_provider.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"

#include <QJsonObject>
#include <cstdint>
#include <cstdlib>

using velmar::ApiClient;
using velmar::HttpOutcome;

namespace {

bool explained(const QJsonObject& o)
{
    for (const char* key : {"error", "msg", "message"}) {
        if (velmar::json::hasValue(o, QLatin1StringView(key))
            && !velmar::json::text(o.value(QLatin1String(key))).trimmed().isEmpty())
            return true;
    }
    return false;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int status = (data[0] | (data[1] << 8)) % 600;
    const bool hasResponse = data[2] & 1;
    const bool declaredJson = data[2] & 2;
    const bool transportFailed = data[2] & 4;
    const QByteArray raw(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));

    HttpOutcome out;
    out.hasResponse = hasResponse;
    out.status = hasResponse ? status : 0;
    out.body = ApiClient::decodeBody(raw, declaredJson);
    out.ok = hasResponse && !transportFailed && status >= 200 && status < 300;
    if (!out.ok)
        out.description = hasResponse && (status < 200 || status >= 300) ? ApiClient::statusText(status) : QString();

    const QJsonObject folded = ApiClient::foldReply(out);
    if (out.ok) {
        if (out.body.isObject())
            check(folded == out.body.toObject());
        else
            check(folded.size() == 1 && folded.value(QLatin1String("data")) == out.body);
        return 0;
    }
    check(explained(folded));
    check(!velmar::isBackendSuccess(folded));
    check(!velmar::AzelApi::isWriteAccepted(folded));
    check(velmar::AuthProvider::extractError(folded).has_value());
    if (hasResponse && status > 0)
        check(folded.value(QLatin1String("statusCode")).toInt() == status);
    return 0;
}
