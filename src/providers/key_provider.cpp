#include "providers/key_provider.h"

#include "services/api_client.h"

#include <QJsonArray>
#include <QPointer>

namespace velmar {

KeyProvider::KeyProvider(ApiClient* client, QObject* parent)
    : QObject(parent), m_api(client)
{
}

QCoro::Task<> KeyProvider::autoLoadKeys()
{
    QPointer<KeyProvider> self(this);
    const quint64 generation = m_generation;
    const ApiClient::RawReply reply = co_await m_api.listKeys();
    if (!self)
        co_return;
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
    ++m_generation;
    m_keys.clear();
    m_bnKey.reset();
    Q_EMIT changed();
}

} // namespace velmar
