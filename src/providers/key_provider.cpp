#include "providers/key_provider.h"

#include "services/api_client.h"

#include <QJsonArray>
#include <QCoroSignal>
#include <QPointer>
#include <algorithm>
#include <utility>

namespace velmar {

namespace {
// The list belongs to the signed-in user, not to a credential: one kind, one owner.
const QString kListLoad = QStringLiteral("keys");
} // namespace

KeyProvider::KeyProvider(ApiClient* client, QObject* parent)
    : QObject(parent), m_api(client), m_trading(client)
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
        if (reply.ok)
            prefetchFirstLoads(reply.body);
        settlePrefetch();
    });
}

void KeyProvider::settlePrefetch()
{
    // Each waiter is told once, whatever settles it next (a sign-out may drop
    // an arrived list before its waiter has run).
    const QList<QPointer<SettleSignal>> waiters = std::exchange(m_prefetchWaiters, {});
    for (const QPointer<SettleSignal>& waiter : waiters)
        if (waiter)
            Q_EMIT waiter->settled();
    Q_EMIT prefetchSettled();
}

void KeyProvider::prefetchFirstLoads(const QJsonValue& listBody)
{
    const std::optional<QList<ApiKey>> keys = parseKeyList(listBody);
    if (!keys || keys->isEmpty())
        return;
    // The one applyKeyList would select.
    const ApiKey key = m_bnKey && std::any_of(keys->begin(), keys->end(), [this](const ApiKey& k) { return k.id == m_bnKey->id; })
                           ? *m_bnKey
                           : keys->first();
    const quint64 token = m_prefetchToken;
    for (HeldLoad& held : m_firstLoads)
        held = {key.id, true, std::nullopt};
    auto hold = [this, token](int which) {
        return [this, token, which](const QJsonObject& reply) {
            if (token != m_prefetchToken || !m_firstLoads[which].pending)
                return;
            m_firstLoads[which].pending = false;
            m_firstLoads[which].reply = reply;
            settleFirstLoad(which);
        };
    };
    QCoro::connect(m_trading.getTickers(key.id), this, hold(int(FirstLoad::Tickers)));
    QCoro::connect(m_trading.getPositions(key.id, key.apiKey), this, hold(int(FirstLoad::Positions)));
}

void KeyProvider::settleFirstLoad(int which)
{
    const QList<QPointer<SettleSignal>> waiters = std::exchange(m_firstLoadWaiters[which], {});
    for (const QPointer<SettleSignal>& waiter : waiters)
        if (waiter)
            Q_EMIT waiter->settled();
    if (!firstLoadsOut())
        Q_EMIT firstLoadsSettled();
}

QString KeyProvider::firstLoadsKeyId() const
{
    for (const HeldLoad& held : m_firstLoads)
        if (!held.keyId.isEmpty())
            return held.keyId;
    return {};
}

QCoro::Task<std::optional<QJsonObject>> KeyProvider::takeFirstLoad(FirstLoad load, QString keyId)
{
    QPointer<KeyProvider> self(this);
    const int which = int(load);
    if (m_firstLoads[which].keyId.isEmpty())
        co_return std::nullopt;
    if (m_firstLoads[which].keyId != keyId) {
        // Another credential is shown: this one's first load is nobody's, and
        // whoever waits for it is told so.
        m_firstLoads[which] = {};
        settleFirstLoad(which);
        co_return std::nullopt;
    }
    const quint64 token = m_prefetchToken;
    while (m_firstLoads[which].pending) {
        SettleSignal waiter;
        m_firstLoadWaiters[which].append(&waiter);
        co_await qCoro(&waiter, &SettleSignal::settled);
        if (!self)
            co_return std::nullopt;
    }
    // Dropped meanwhile (sign-out, a failed check).
    if (token != m_prefetchToken || m_firstLoads[which].keyId != keyId)
        co_return std::nullopt;
    const std::optional<QJsonObject> reply = std::exchange(m_firstLoads[which], {}).reply;
    co_return reply;
}

void KeyProvider::dropPrefetch()
{
    const bool listHeld = m_prefetch != Prefetch::None;
    if (!listHeld && firstLoadsKeyId().isEmpty())
        return;
    ++m_prefetchToken;
    m_prefetch = Prefetch::None;
    m_prefetched = {};
    for (int which = 0; which < 2; ++which) {
        m_firstLoads[which] = {};
        settleFirstLoad(which);
    }
    if (listHeld)
        settlePrefetch();
}

QCoro::Task<> KeyProvider::autoLoadKeys()
{
    QPointer<KeyProvider> self(this);
    const LoadTicket ticket = m_listLoads.begin(kListLoad, kListLoad);
    while (m_prefetch == Prefetch::Pending) {
        SettleSignal waiter;
        m_prefetchWaiters.append(&waiter);
        co_await qCoro(&waiter, &SettleSignal::settled);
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
    // A sign-out since the request started (this list belongs to the previous
    // user), or a newer load: lists come back in any order, and an older one
    // could bring back a credential deleted since.
    if (!m_listLoads.isCurrent(ticket, kListLoad))
        co_return;
    if (!reply.ok)
        co_return;
    applyKeyList(reply.body);
}

std::optional<QList<ApiKey>> KeyProvider::parseKeyList(const QJsonValue& body)
{
    QJsonArray list;
    if (body.isArray()) {
        list = body.toArray();
    } else if (body.isObject() && body.toObject().value(QLatin1String("data")).isArray()) {
        list = body.toObject().value(QLatin1String("data")).toArray();
    } else {
        return std::nullopt;
    }
    QList<ApiKey> keys;
    keys.reserve(list.size());
    for (const QJsonValue& v : std::as_const(list)) {
        if (v.isObject())
            keys.append(ApiKey::fromJson(v.toObject()));
    }
    return keys;
}

bool KeyProvider::applyKeyList(const QJsonValue& body)
{
    std::optional<QList<ApiKey>> keys = parseKeyList(body);
    if (!keys)
        return false;
    m_keys = std::move(*keys);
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
    m_listLoads.invalidateAll();
    m_keys.clear();
    m_bnKey.reset();
    Q_EMIT changed();
}

} // namespace velmar
