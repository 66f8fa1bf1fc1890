#pragma once

// Types shared between the sandbox's HTTP/WebSocket front and its backends.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

namespace sandbox {

// One HTTP answer of a backend.
struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // Extra response headers (Set-Cookie and the like); names as sent.
    QList<QPair<QByteArray, QByteArray>> headers;

    Reply& withHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
        return *this;
    }

    // Paced delivery, for download tests: the body goes out in pieces of
    // chunkBytes, chunkDelayMs apart. Without Content-Length when omitLength
    // (the connection then closes at the end); cut after dropAfterBytes body
    // bytes when that is not negative.
    struct Pacing {
        bool omitLength = false;
        int chunkBytes = 16 * 1024;
        int chunkDelayMs = 0;
        qint64 dropAfterBytes = -1;
    };
    std::optional<Pacing> pacing;

    static Reply json(const QJsonObject& o, int status = 200);
    static Reply jsonValue(const QJsonValue& v, int status = 200);
};

// What the gateway vouched for in a signed object, once verified.
struct SignedPayload {
    QString userId;    // owner of the credential
    QString keyId;     // credential id
    QString apiKey;    // the credential's API key value, as registered
    QJsonObject data;  // the payload the client asked to sign
};

// Verifies a gateway-signed object (HMAC, owner, credential still registered)
// and that `carrier`, the text it came in (a request body, a channel message),
// holds it exactly as the gateway wrote it.
using Verifier = std::function<std::optional<SignedPayload>(const QJsonValue& signedObject, QByteArrayView carrier)>;

} // namespace sandbox
