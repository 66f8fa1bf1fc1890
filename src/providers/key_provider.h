#pragma once

#include "models/api_key.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/velmar_api.h"
#include "utils/latest_load.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <optional>

namespace velmar {

class ApiClient;

// Tells one waiter, once, that what it waits for has settled. A waiter of its
// own: a signal awaited with qCoro resumes through a queued call, and two
// emissions before the first is handled would resume the waiter twice.
class SettleSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void settled();
};

// The credentials of the signed-in user and the one every screen acts for.
class KeyProvider : public QObject {
    Q_OBJECT
public:
    explicit KeyProvider(ApiClient* client, QObject* parent = nullptr);

    const QList<ApiKey>& keys() const { return m_keys; }
    const std::optional<ApiKey>& bnKey() const { return m_bnKey; }

    // Reloads the list from the gateway. Never fails; failures change nothing.
    // Takes the answer of a prefetch when one is pending or in.
    QCoro::Task<> autoLoadKeys();
    // Asks for the list at once, while the login check of a stored cookie
    // runs; the next autoLoadKeys takes this answer instead of asking again.
    void prefetch();
    // The check did not sign anybody in: the answer is nobody's to show
    // (nor the first loads asked for with it).
    void dropPrefetch();
    bool prefetchPending() const { return m_prefetch != Prefetch::None; }
    // The prefetched list has been asked for and not come back yet.
    bool prefetchOut() const { return m_prefetch == Prefetch::Pending; }

    // With the prefetched list, the dashboard's first two loads for the
    // credential that list selects are asked for at once too, and held like
    // the list. The reply of `load` for `keyId`, waited for while it is out;
    // nullopt when none is held for that credential (then ask the service).
    // Taken once.
    enum class FirstLoad { Tickers, Positions };
    QCoro::Task<std::optional<QJsonObject>> takeFirstLoad(FirstLoad load, QString keyId);
    // The credential the held first loads are for; empty when none is held.
    QString firstLoadsKeyId() const;
    // A held first load has been asked for and not come back yet.
    bool firstLoadsOut() const { return m_firstLoads[0].pending || m_firstLoads[1].pending; }
    // Selects a credential and notifies, even when it is already selected.
    void setBnKey(const ApiKey& key);
    // Forgets list and selection (sign-out), and notifies.
    void clear();

    // Takes a decoded key-list body (a list, or an object whose "data" is a
    // list). Returns false and changes nothing for any other shape. When the
    // selected credential is not in the new list, the first one (or none) is
    // selected instead.
    bool applyKeyList(const QJsonValue& body);

    // The credential with this id in the current list, if any.
    std::optional<ApiKey> findKey(const QString& id) const;

Q_SIGNALS:
    void changed();
    // A prefetch answered or was dropped.
    void prefetchSettled();
    // No first load is out any more (both answered, or dropped).
    void firstLoadsSettled();

private:
    // The list in a key-list body, or nullopt for any other shape.
    static std::optional<QList<ApiKey>> parseKeyList(const QJsonValue& body);
    void prefetchFirstLoads(const QJsonValue& listBody);
    // Wakes everybody waiting for first load `which`.
    void settleFirstLoad(int which);

    AzelApi m_api;
    VelmarApi m_trading;
    QList<ApiKey> m_keys;
    std::optional<ApiKey> m_bnKey;
    // Newest list load wins; clear() makes every load under way stale.
    LatestLoad m_listLoads;
    enum class Prefetch { None, Pending, Arrived } m_prefetch = Prefetch::None;
    ApiClient::RawReply m_prefetched;
    quint64 m_prefetchToken = 0;  // bumped by dropPrefetch(): a late answer is ignored
    struct HeldLoad {
        QString keyId;  // empty: nothing held
        bool pending = false;
        std::optional<QJsonObject> reply;
    };
    HeldLoad m_firstLoads[2];
    QList<QPointer<SettleSignal>> m_firstLoadWaiters[2];
    QList<QPointer<SettleSignal>> m_prefetchWaiters;  // list loads waiting for the prefetched list
    void settlePrefetch();
};

} // namespace velmar
