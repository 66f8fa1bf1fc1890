#include "sandbox/sandbox_types.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace sandbox {

Reply Reply::json(const QJsonObject& o, int status)
{
    Reply r;
    r.status = status;
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return r;
}

Reply Reply::jsonValue(const QJsonValue& v, int status)
{
    Reply r;
    r.status = status;
    if (v.isObject()) {
        r.body = QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    } else if (v.isArray()) {
        r.body = QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    } else {
        // QJsonDocument only wraps containers; serialise a scalar through a one-element array.
        const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        r.body = wrapped.mid(1, wrapped.size() - 2);
    }
    return r;
}

} // namespace sandbox
