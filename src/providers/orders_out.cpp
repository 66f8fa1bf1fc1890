/*
 * Tracks the opens and closes in flight as a hash from a composite entry key to a token. begin
 * claims an entry and hands back a move-only Mark, and the Mark's destructor releases the entry
 * only while its token still owns it. So after clear() and a newer begin for the same entry, an
 * older request ending cannot free the newer one's entry.
 */
#include "providers/orders_out.h"

#include <utility>

namespace velmar {

OrdersOut::Mark::Mark(Mark&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)), m_token(other.m_token)
{
}

OrdersOut::Mark::~Mark()
{
    if (m_owner)
        m_owner->release(m_key, m_token);
}

QString OrdersOut::keyOf(Kind kind, const QString& keyId, const QString& item)
{
    return (kind == Kind::Open ? QStringLiteral("open\n") : QStringLiteral("close\n")) + keyId + QLatin1Char('\n') + item;
}

OrdersOut::Mark OrdersOut::begin(Kind kind, const QString& keyId, const QString& item)
{
    Mark mark;
    const QString key = keyOf(kind, keyId, item);
    // An empty credential or item, or an entry already out, yields an empty Mark: held() is false
    // and its destructor releases nothing.
    if (keyId.isEmpty() || item.isEmpty() || m_out.contains(key))
        return mark;
    mark.m_owner = this;
    mark.m_key = key;
    mark.m_token = ++m_lastToken;
    m_out.insert(key, mark.m_token);
    Q_EMIT changed();
    return mark;
}

bool OrdersOut::isOut(Kind kind, const QString& keyId, const QString& item) const
{
    return m_out.contains(keyOf(kind, keyId, item));
}

void OrdersOut::clear()
{
    if (m_out.isEmpty())
        return;
    m_out.clear();
    Q_EMIT changed();
}

void OrdersOut::release(const QString& key, quint64 token)
{
    // After a sign-out the same entry may belong to a newer request.
    const auto it = m_out.constFind(key);
    if (it == m_out.constEnd() || it.value() != token)
        return;
    m_out.erase(it);
    Q_EMIT changed();
}

} // namespace velmar
