#include "providers/key_provider.h"

#include "services/api_client.h"

#include <QJsonArray>
#include <QCoroSignal>
#include <QPointer>
#include <utility>

namespace velmar {

KeyProvider::KeyProvider(ApiClient* client, QObject* parent)
    : QObject(parent), m_api(client)
{
}

void KeyProvider::prefetch()
{
    if (m_prefetch != Prefetch::None)
        return;
    m_prefetch = Prefetch::Pending;
    const quint64 token = ++m_prefetchToken;
    QCoro::connect(m_api.listKeys(), this, [this, token](const ApiClient::RawReply& reply) {
        if (token != m_prefetchToken)
            return;
        m_prefetched = reply;
        m_prefetch = Prefetch::Arrived;
        Q_EMIT prefetchSettled();
    });
}

void KeyProvider::dropPrefetch()
{
    if (m_prefetch == Prefetch::None)
        return;
    ++m_prefetchToken;
    m_prefetch = Prefetch::None;
    m_prefetched = {};
    Q_EMIT prefetchSettled();
}

QCoro::Task<> KeyProvider::autoLoadKeys()
{
    QPointer<KeyProvider> self(this);
    const quint64 generation = m_generation;
    if (m_prefetch == Prefetch::Pending) {
        co_await qCoro(this, &KeyProvider::prefetchSettled);
        if (!self)
            co_return;
    }
    ApiClient::RawReply reply;
    if (m_prefetch == Prefetch::Arrived) {
        reply = std::exchange(m_prefetched, {});
        m_prefetch = Prefetch::None;
    } else {
        reply = co_await m_api.listKeys();
        if (!self)
            co_return;
    }
    // A sign-out since the request started: this list belongs to the previous user.
    if (generation != m_generation)
        co_return;
    if (!reply.ok)
        co_return;
    applyKeyList(reply.body);
}

bool KeyProvider::applyKeyList(const QJsonValue& body)
{
    QJsonArray list;
    if (body.isArray()) {
        list = body.toArray();
    } else if (body.isObject() && body.toObject().value(QLatin1String("data")).isArray()) {
        list = body.toObject().value(QLatin1String("data")).toArray();
    } else {
        return false;
    }
    QList<ApiKey> keys;
    keys.reserve(list.size());
    for (const QJsonValue& v : std::as_const(list)) {
        if (v.isObject())
            keys.append(ApiKey::fromJson(v.toObject()));
    }
    m_keys = std::move(keys);
    // A selected credential that is no longer listed (deleted) gives way to the
    // first remaining one, or to none: no screen may keep acting for it.
    if (m_bnKey && !findKey(m_bnKey->id))
        m_bnKey.reset();
    if (!m_bnKey && !m_keys.isEmpty())
        m_bnKey = m_keys.first();
    Q_EMIT changed();
    return true;
}

std::optional<ApiKey> KeyProvider::findKey(const QString& id) const
{
    for (const ApiKey& k : m_keys) {
        if (k.id == id)
            return k;
    }
    return std::nullopt;
}

void KeyProvider::setBnKey(const ApiKey& key)
{
    m_bnKey = key;
    Q_EMIT changed();
}

void KeyProvider::clear()
{
    dropPrefetch();
    ++m_generation;
    m_keys.clear();
    m_bnKey.reset();
    Q_EMIT changed();
}

} // namespace velmar
