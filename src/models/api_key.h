#pragma once

#include <QJsonObject>
#include <QString>

namespace velmar {

// One registered exchange credential. Never holds the secret.
struct ApiKey {
    QString id;
    QString name;
    QString exchange;
    QString apiKey;

    static ApiKey fromJson(const QJsonObject& o);
    bool operator==(const ApiKey&) const = default;
};

} // namespace velmar
