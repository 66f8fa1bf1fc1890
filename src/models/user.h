/*
 * A signed-in account's identifier and username, parsed from a JSON object.
 */
#pragma once

#include <QJsonObject>
#include <QString>

namespace velmar {

struct User {
    QString uid;
    QString username;

    static User fromJson(const QJsonObject& o);
};

} // namespace velmar
