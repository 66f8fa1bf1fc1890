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

// The text form of a JSON value: strings as they are, integers exactly as
// received (never through double, so 9007199254740993 stays itself), other
// numbers in their shortest exact form, booleans as "true"/"false",
// null/undefined as empty.
QString text(const QJsonValue& v);

// Number from a number or numeric text; fallback otherwise. Non-finite values
// ("nan", "inf", infinities) count as absent. (A number out of range on the
// wire, 1e400, makes Qt reject the whole reply before it gets here.)
double number(const QJsonValue& v, double fallback = 0.0);

// The same reading without a fallback: nullopt when absent, unreadable or non-finite.
std::optional<double> finiteNumber(const QJsonValue& v);

// An integral JSON number (or integer text) as qint64, exactly; nullopt for
// fractions, non-finite values and anything outside qint64's range.
std::optional<qint64> integer(const QJsonValue& v);

// A double converted to qint64 only when it is finite and inside qint64's range
// (the fraction is dropped); nullopt otherwise. Use for every received number
// that becomes an integer (milliseconds, counts): out of range is missing.
std::optional<qint64> checkedInt64(double d);

// A whole number (milliseconds, counts): integers exactly as sent, otherwise a
// finite number or numeric text with its fraction cut; nullopt when absent,
// unreadable, non-finite or outside qint64's range.
std::optional<qint64> wholeNumber(const QJsonValue& v);

// The exact text of the value of `key` in a JSON object's text (its top level
// only), as it was sent: for forwarding a value untouched, where decoding and
// encoding again would sort its keys and rewrite its numbers and escapes.
// nullopt when the text is not an object, the key is missing or appears more
// than once.
std::optional<QByteArray> memberText(QByteArrayView objectText, QLatin1StringView key);

// Milliseconds of a time value: a whole number as above, else an ISO 8601 text
// (local time when it names no zone); nullopt when it names no time.
std::optional<qint64> timeMs(const QJsonValue& v);

} // namespace velmar::json
