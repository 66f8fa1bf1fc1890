#include "services/json_util.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QVariant>
#include <cmath>

namespace velmar::json {

std::optional<QJsonObject> asMap(const QJsonValue& value)
{
    if (value.isObject())
        return value.toObject();
    return std::nullopt;
}

std::optional<QJsonValue> decode(const QByteArray& body)
{
    // QJsonDocument only takes arrays and objects; wrapping accepts scalars too.
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson('[' + body + ']', &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

bool hasValue(const QJsonObject& o, QLatin1StringView key)
{
    const auto it = o.constFind(key);
    return it != o.constEnd() && !it->isNull() && !it->isUndefined();
}

QString text(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Double: {
        if (const auto i = integer(v))
            return QString::number(*i);
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

std::optional<double> finiteNumber(const QJsonValue& v)
{
    double d = 0;
    if (v.isDouble()) {
        d = v.toDouble();
    } else if (v.isString()) {
        bool ok = false;
        d = v.toString().trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

double number(const QJsonValue& v, double fallback)
{
    return finiteNumber(v).value_or(fallback);
}

std::optional<qint64> checkedInt64(double d)
{
    // 2^63 is exactly representable; everything strictly below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit)
        return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<qint64> integer(const QJsonValue& v)
{
    if (v.isDouble()) {
        // Qt keeps integral JSON numbers that fit in 64 bits as integers.
        const QVariant var = v.toVariant();
        if (var.typeId() == QMetaType::LongLong)
            return var.toLongLong();
        const double d = v.toDouble();
        if (!std::isfinite(d) || d != std::trunc(d))
            return std::nullopt;
        return checkedInt64(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 i = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            return i;
    }
    return std::nullopt;
}

std::optional<qint64> wholeNumber(const QJsonValue& v)
{
    // A double would turn 2^53 + 1 into 2^53, so integers are read first.
    if (const auto exact = integer(v))
        return exact;
    const auto d = finiteNumber(v);
    return d ? checkedInt64(*d) : std::nullopt;
}

std::optional<qint64> timeMs(const QJsonValue& v)
{
    if (const auto ms = wholeNumber(v))
        return ms;
    if (!v.isString())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(v.toString().trimmed(), Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return t.toMSecsSinceEpoch();
}

namespace {

// A cursor over JSON text that only finds where values start and end; what the
// values mean is left to the parser that reads them afterwards.
struct Scanner {
    QByteArrayView t;
    qsizetype i = 0;

    void skipSpace()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
            ++i;
    }
    bool eat(char c)
    {
        skipSpace();
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // At an opening quote: moves past the closing one.
    bool skipString()
    {
        ++i;
        while (i < t.size()) {
            const char c = t[i++];
            if (c == '"')
                return true;
            if (c == '\\')
                ++i;
        }
        return false;
    }
    // Moves past one value; nesting is bounded so hostile text cannot recurse deep.
    bool skipValue()
    {
        skipSpace();
        if (i >= t.size())
            return false;
        if (t[i] == '"')
            return skipString();
        if (t[i] == '{' || t[i] == '[') {
            int depth = 0;
            while (i < t.size()) {
                const char c = t[i];
                if (c == '"') {
                    if (!skipString())
                        return false;
                    continue;
                }
                ++i;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0)
                        return true;
                }
            }
            return false;
        }
        const qsizetype start = i;
        while (i < t.size() && !QByteArrayView(",}] \t\n\r").contains(t[i]))
            ++i;
        return i > start;
    }
};

} // namespace

std::optional<QByteArray> memberText(QByteArrayView objectText, QLatin1StringView key)
{
    Scanner s{objectText};
    if (!s.eat('{'))
        return std::nullopt;
    std::optional<QByteArray> found;
    if (s.eat('}'))
        return std::nullopt;
    do {
        s.skipSpace();
        if (s.i >= s.t.size() || s.t[s.i] != '"')
            return std::nullopt;
        const qsizetype keyStart = s.i;
        if (!s.skipString())
            return std::nullopt;
        const QByteArrayView rawKey = s.t.sliced(keyStart, s.i - keyStart);
        if (!s.eat(':'))
            return std::nullopt;
        s.skipSpace();
        const qsizetype valueStart = s.i;
        if (!s.skipValue())
            return std::nullopt;
        // Keys may be written with escapes: then compare what they say.
        const bool same = rawKey.contains('\\')
            ? QJsonDocument::fromJson("[" + rawKey.toByteArray() + "]").array().at(0).toString() == key
            : rawKey.sliced(1, rawKey.size() - 2) == QByteArrayView(key.data(), key.size());
        if (same) {
            if (found)
                return std::nullopt;
            found = s.t.sliced(valueStart, s.i - valueStart).toByteArray();
        }
    } while (s.eat(','));
    if (!s.eat('}'))
        return std::nullopt;
    s.skipSpace();
    if (s.i != s.t.size())
        return std::nullopt;
    return found;
}

} // namespace velmar::json
