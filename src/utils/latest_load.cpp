/*
 * Records, for each kind, the generation of its newest ticket; isCurrent checks a reply's ticket
 * against that record and the current key id.
 */
#include "utils/latest_load.h"

namespace velmar {

LoadTicket LatestLoad::begin(const QString& kind, const QString& keyId)
{
    // Pre-incremented, so generations start at 1 and a default ticket (0) never matches.
    const quint64 gen = ++m_counter;
    m_newest.insert(kind, gen);
    return LoadTicket{kind, keyId, gen};
}

bool LatestLoad::isCurrent(const LoadTicket& ticket, const QString& currentKeyId) const
{
    if (currentKeyId.isEmpty() || ticket.keyId != currentKeyId)
        return false;
    const auto it = m_newest.constFind(ticket.kind);
    return it != m_newest.constEnd() && *it == ticket.generation;
}

void LatestLoad::invalidateAll()
{
    // Generations are never reused, so no outstanding ticket can match again.
    m_newest.clear();
}

void LatestLoad::invalidate(const QString& kind)
{
    m_newest.remove(kind);
}

} // namespace velmar
