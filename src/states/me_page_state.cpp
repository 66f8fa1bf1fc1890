/*
 * Implements the account screen's state on top of the auth and key providers and the gateway API.
 * Every change of either provider is forwarded as changed(), so the page re-reads everything
 * through one signal. Add and delete both end by calling loadKeys(), which is the only place
 * m_keyMaps is replaced; m_listLoads orders overlapping loads so only the most recently begun list
 * is applied. Each coroutine holds a QPointer and returns after its await if the state was
 * destroyed meanwhile.
 */
#include "states/me_page_state.h"

#include "app/app_context.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"

#include <QJsonArray>
#include <QPointer>

namespace velmar {

namespace {

// Used by setAccountType, addKey's reset and isPortfolio, so the account type is always one of
// these two strings.
const QString kStandard = QStringLiteral("standard");
const QString kPortfolio = QStringLiteral("portfolio");

} // namespace

MePageState::MePageState(AppContext& context, QObject* parent)
    : QObject(parent), m_api(context.api()), m_auth(context.auth()), m_keys(context.keys())
{
    connect(m_auth, &AuthProvider::changed, this, &MePageState::changed);
    connect(m_keys, &KeyProvider::changed, this, &MePageState::changed);
    // Started without awaiting; loadKeys sets m_loading and emits changed() before its first
    // await.
    loadKeys();
}

MePageState::~MePageState() = default;

QString MePageState::userName() const
{
    const auto& user = m_auth->user();
    return user ? user->username : QStringLiteral("用户");
}

QString MePageState::uidText() const
{
    const auto& user = m_auth->user();
    return QStringLiteral("UID: ") + (user ? user->uid : QStringLiteral("-"));
}

bool MePageState::isSelected(const QJsonObject& keyMap) const
{
    if (!json::hasValue(keyMap, QLatin1StringView("id")))
        return false;
    return isSelectedId(json::text(keyMap.value(QLatin1String("id"))));
}

bool MePageState::isSelectedId(const QString& id) const
{
    const auto& selected = m_keys->bnKey();
    return selected && !id.isEmpty() && id == selected->id;
}

void MePageState::toggleAddForm()
{
    m_showAddForm = !m_showAddForm;
    Q_EMIT changed();
}

void MePageState::setAccountType(const QString& type)
{
    // Any other value, an empty pick included, falls back to standard.
    m_accountType = type == kPortfolio ? kPortfolio : kStandard;
    Q_EMIT changed();
}

QCoro::Task<> MePageState::loadKeys()
{
    QPointer<MePageState> self(this);
    m_loading = true;
    Q_EMIT changed();
    const QString kind = QStringLiteral("keys");
    // Kind and key are both "keys": each begin() supersedes the previous list load, whose ticket
    // then fails isCurrent.
    const LoadTicket ticket = m_listLoads.begin(kind, kind);
    const ApiClient::RawReply reply = co_await m_api.listKeys();
    if (!self)
        co_return;
    // An older list could show a credential deleted since; the newer load ends the loading.
    if (!m_listLoads.isCurrent(ticket, kind))
        co_return;
    // On a failed reply the old list stays on display; only the loading flag ends.
    if (reply.ok) {
        QJsonArray list;
        bool listed = false;
        // The gateway may answer with a bare array or with {"data": [...]}; any other shape leaves
        // m_keyMaps untouched. Non-object elements are dropped from the list.
        if (reply.body.isArray()) {
            list = reply.body.toArray();
            listed = true;
        } else if (reply.body.isObject() && reply.body.toObject().value(QLatin1String("data")).isArray()) {
            list = reply.body.toObject().value(QLatin1String("data")).toArray();
            listed = true;
        }
        if (listed) {
            QList<QJsonObject> maps;
            for (const QJsonValue& v : std::as_const(list)) {
                if (v.isObject())
                    maps.append(v.toObject());
            }
            m_keyMaps = std::move(maps);
        }
        m_keys->autoLoadKeys();  // runs on by itself; its outcome reaches us through changed()
    }
    m_loading = false;
    Q_EMIT changed();
}

QCoro::Task<> MePageState::addKey()
{
    if (m_saving)
        co_return;  // one save at a time: a double click must not register the credential twice
    // Checked before m_saving is set, so an incomplete form never blocks later saves.
    if (m_name.isEmpty() || m_apiKey.isEmpty() || m_secretKey.isEmpty()) {
        Q_EMIT errorMessage(QStringLiteral("请填写完整的 API Key 信息"));
        co_return;
    }
    QPointer<MePageState> self(this);
    m_saving = true;
    const QJsonObject reply = co_await m_api.addKey(m_name, m_apiKey, m_secretKey, m_accountType);
    if (!self)
        co_return;
    m_saving = false;
    // The secret has been sent: it is not kept, whatever the answer.
    m_secretKey.clear();
    // An empty text means the gateway accepted the write.
    const QString refusal = refusalText(reply);
    if (!refusal.isEmpty()) {
        // Name and API key stay for a retry; the reloaded list shows what the gateway holds.
        Q_EMIT formReset();
        Q_EMIT errorMessage(refusal);
        loadKeys();
        co_return;
    }
    m_apiKey.clear();
    m_name.clear();
    m_showAddForm = false;
    // A successful add closes the form and returns it to the defaults for the next credential.
    m_accountType = kStandard;
    Q_EMIT formReset();
    Q_EMIT changed();
    loadKeys();
}

QCoro::Task<> MePageState::deleteKey(QString id, bool confirmed)
{
    if (!confirmed)
        co_return;
    QPointer<MePageState> self(this);
    // The reply is not examined: the reloaded list shows what the gateway really holds.
    co_await m_api.deleteKey(id);
    if (!self)
        co_return;
    // Started without awaiting; the reloaded list is the only feedback of a delete.
    loadKeys();
}

QCoro::Task<> MePageState::logout()
{
    QPointer<MePageState> self(this);
    const std::optional<QString> error = co_await m_auth->logout();
    if (!self)
        co_return;
    if (error)
        Q_EMIT errorMessage(*error);
}

QString MePageState::displayName(const QJsonObject& keyMap)
{
    if (!json::hasValue(keyMap, QLatin1StringView("name")))
        return QStringLiteral("未命名");
    return json::text(keyMap.value(QLatin1String("name")));
}

QString MePageState::maskedKey(const QJsonObject& keyMap)
{
    QString key;
    if (json::hasValue(keyMap, QLatin1StringView("api_key")))
        key = json::text(keyMap.value(QLatin1String("api_key")));
    else if (json::hasValue(keyMap, QLatin1StringView("apiKey")))
        key = json::text(keyMap.value(QLatin1String("apiKey")));
    // Keys longer than 16 characters show their first and last eight, e.g. a 20-character key
    // shows 8 + "..." + 8. A shorter or missing key falls back to the gateway's "apiKeyMasked",
    // then to "***", so a short key is never shown in full.
    if (key.size() > 16)
        return key.left(8) + QStringLiteral("...") + key.right(8);
    if (json::hasValue(keyMap, QLatin1StringView("apiKeyMasked")))
        return json::text(keyMap.value(QLatin1String("apiKeyMasked")));
    return QStringLiteral("***");
}

bool MePageState::isPortfolio(const QJsonObject& keyMap)
{
    // Anything other than exactly "portfolio", a missing field included, counts as standard.
    return json::text(keyMap.value(QLatin1String("accountType"))) == kPortfolio;
}

QString MePageState::badgeText(const QJsonObject& keyMap)
{
    return isPortfolio(keyMap) ? QStringLiteral("统一账户") : QStringLiteral("标准合约");
}

QString MePageState::refusalText(const QJsonObject& reply)
{
    if (AzelApi::isWriteAccepted(reply))
        return {};
    // Tried in this order; the first field that normalizeError turns into text wins.
    for (const char* key : {"error", "msg", "message", "detail"}) {
        // "error": false (or blank) names no error: the words are elsewhere.
        if (qstrcmp(key, "error") == 0 && !namesAnError(reply.value(QLatin1String(key))))
            continue;
        if (auto t = AuthProvider::normalizeError(reply.value(QLatin1String(key))))
            return *t;
    }
    // A missing or non-numeric statusCode reads as 0 and is skipped; e.g. 404 returns
    // statusText(404), while 200 falls through to the generic text.
    const int status = reply.value(QLatin1String("statusCode")).toInt();
    if (status != 0 && (status < 200 || status >= 300))
        return ApiClient::statusText(status);
    // A 2xx that is not the gateway's success: an HTML page, a cut body, a
    // refusal code without text.
    return QStringLiteral("服务器响应无效");
}

} // namespace velmar
