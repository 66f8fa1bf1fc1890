#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace velmar::json {

// A JSON object as-is; anything else is "none". (JSON object keys are always
// text in Qt, so the "other map" case cannot arise.)
std::optional<QJsonObject> asMap(const QJsonValue& value);

// Decodes any JSON text, scalars included; nullopt when it is not JSON.
std::optional<QJsonValue> decode(const QByteArray& body);

// True when the key is present with a value (null counts as absent).
bool hasValue(const QJsonObject& o, QLatin1StringView key);

// The text form of a JSON value: strings as they are, integral numbers without
// a fraction, booleans as "true"/"false", null/undefined as empty.
QString text(const QJsonValue& v);

// Number from a number or numeric text; fallback otherwise.
double number(const QJsonValue& v, double fallback = 0.0);

} // namespace velmar::json
