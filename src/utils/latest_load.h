#pragma once

// "Newest load wins": every load that can overlap another of its kind takes a
// ticket naming the credential it was made for and a generation. When the
// reply arrives the state asks whether the ticket is still the newest of its
// kind for the credential shown now, and drops the reply if not. A credential
// switch or sign-out advances every generation at once.

#include <QHash>
#include <QString>
#include <QtGlobal>

namespace velmar {

struct LoadTicket {
    QString kind;
    QString keyId;
    quint64 generation = 0;
};

class LatestLoad {
public:
    // Starts a load of `kind` for `keyId`; any earlier ticket of that kind is stale from now on.
    LoadTicket begin(const QString& kind, const QString& keyId);

    // True when `ticket` is the newest of its kind and was made for `currentKeyId`
    // (an empty current id — nothing selected — never matches).
    bool isCurrent(const LoadTicket& ticket, const QString& currentKeyId) const;

    // Makes every outstanding ticket stale (credential switch, sign-out, screen reset).
    void invalidateAll();

    // Makes outstanding tickets of one kind stale.
    void invalidate(const QString& kind);

private:
    quint64 m_counter = 0;            // one increasing sequence for every kind
    QHash<QString, quint64> m_newest; // kind -> generation of its newest ticket
};

} // namespace velmar
