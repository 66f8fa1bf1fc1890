#pragma once

#include "services/azel_api.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace velmar {

class ApiClient;

// The one way to reach a credential-bound backend: the gateway signs the payload
// for a credential id, and the signed object (never the payload) is posted to the
// backend under `prefix` ("/velmar", "/btc-research"). The client treats the
// signed object as opaque and forwards it untouched, byte for byte.
class SignedEnvelope {
public:
    SignedEnvelope(ApiClient* client, QString prefix);

    QCoro::Task<QJsonObject> signedRequest(QString path, QString keyId, QJsonObject payload);

    // What a sign reply allows: the signed object to forward, or the object to
    // hand back instead (the reply itself when it holds "error", even a null one;
    // {"error": "Sign failed"} when "signed" is not an object). `replyText` is
    // the reply as received: the object is forwarded in the very text the
    // gateway wrote (key order, numbers, escapes), which a signature over that
    // text needs; without it (or when it does not hold that object) the object
    // is written out afresh.
    struct Decision {
        std::optional<QJsonObject> signedObject;  // set: post it to the backend
        QByteArray signedText;                    // its text, to send as it is
        QJsonObject failure;                      // returned when signedObject is empty
    };
    static Decision decide(const QJsonObject& signReply, QByteArrayView replyText = {});

    const QString& prefix() const { return m_prefix; }
    ApiClient* client() const { return m_client; }

private:
    ApiClient* m_client;
    AzelApi m_api;
    QString m_prefix;
};

// The text of a sign reply's "signed" value as the gateway wrote it (key
// order, numbers, escapes kept), taken from the reply's text; written out
// afresh when that text is missing or does not hold exactly `value`.
QByteArray signedValueText(const QJsonValue& value, QByteArrayView replyText);
// A push channel's {"type": "auth", "signed": ...} with the signed value's text as it is.
QString channelAuthMessage(const QByteArray& signedText);

// Backend reply convention: only the number 200 under "code" is success (a
// textual "200" is not), and only when the HTTP status was 2xx (folded
// failures carry "statusCode").
bool isBackendSuccess(const QJsonObject& reply);
// The request failed on its way (network, time-out, HTTP status, signing):
// an "error" and no backend "code", as opposed to the backend's refusal.
bool isRequestFailure(const QJsonObject& reply);
// An "error" value that says something: not absent, null, false or blank
// (some backends send "error": false or "" beside every success).
bool namesAnError(const QJsonValue& error);

// Why a reply is not a success: the backend's "msg", else the folded
// transport failure "error", else the text form of "code".
QString backendFailureText(const QJsonObject& reply);

} // namespace velmar
