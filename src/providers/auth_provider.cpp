#include "providers/auth_provider.h"

#include "services/api_client.h"
#include "services/json_util.h"

#include <QPointer>
#include <QTimer>

namespace velmar {

const QString AuthProvider::kSessionExpired = QStringLiteral("登录已过期，请重新登录");

AuthProvider::AuthProvider(ApiClient* client, QObject* parent)
    : QObject(parent), m_client(client), m_api(client)
{
    connect(m_client, &ApiClient::unauthorized, this, &AuthProvider::onUnauthorized);
    checkLogin();
}

void AuthProvider::onUnauthorized(quint64 epoch)
{
    // Only the current session's expiry counts; clearing the cookies ends the
    // epoch, so the other requests of that session that fail the same way
    // sign out nobody a second time.
    if (!m_isLoggedIn || epoch != m_client->sessionEpoch() || m_confirmingExpiry)
        return;
    // A 401 may refuse something else than the session (a credential the
    // gateway does not know): the session itself is asked once, and only its
    // own 401 signs the user out.
    m_confirmingExpiry = true;
    QCoro::connect(m_api.me(), this, [this, epoch](const QJsonObject& reply) {
        m_confirmingExpiry = false;
        if (!m_isLoggedIn || epoch != m_client->sessionEpoch())
            return;
        if (reply.value(QLatin1String("statusCode")).toInt() != 401)
            return;
        m_notice = kSessionExpired;
        signOutLocally();
        Q_EMIT sessionExpired(kSessionExpired);
    });
}

void AuthProvider::signOutLocally()
{
    m_client->clearCookies();
    m_user.reset();
    m_isLoggedIn = false;
    Q_EMIT signedOut();
    Q_EMIT changed();
}

void AuthProvider::checkLogin()
{
    m_isLoading = true;
    Q_EMIT changed();
    const quint64 generation = ++m_checkGeneration;
    // The time-out does not cancel the request; its late reply is dropped.
    QTimer::singleShot(m_client->config().loginCheckTimeoutMs, this, [this, generation] {
        endCheck(generation, std::nullopt);
    });
    QCoro::connect(m_api.me(), this, [this, generation](const QJsonObject& reply) {
        endCheck(generation, reply);
    });
}

void AuthProvider::endCheck(quint64 generation, std::optional<QJsonObject> reply)
{
    if (generation != m_checkGeneration || !m_isLoading)
        return;
    ++m_checkGeneration;
    if (reply && json::hasValue(*reply, QLatin1StringView("uid"))) {
        m_client->beginSession();
        m_user = User::fromJson(*reply);
        m_isLoggedIn = true;
    } else {
        m_user.reset();
        m_isLoggedIn = false;
    }
    m_isLoading = false;
    Q_EMIT changed();
}

void AuthProvider::finishLogin(const QJsonObject& reply)
{
    m_client->beginSession();
    m_notice.clear();
    m_user = User::fromJson(reply);
    m_isLoggedIn = true;
    Q_EMIT changed();
}

QCoro::Task<std::optional<QString>> AuthProvider::login(QString username, QString password,
                                                        QString captchaToken, QString captchaCode)
{
    QPointer<AuthProvider> self(this);
    // A new session from here on: a reply to a request sent before (a login
    // check that timed out, expiring the stored cookie it carried) must not
    // touch the cookie this sign-in receives.
    m_client->beginSession();
    QJsonObject reply = co_await m_api.login(username, password, captchaToken, captchaCode);
    if (!self)
        co_return std::nullopt;
    if (auto err = extractError(reply))
        co_return err;
    if (!json::hasValue(reply, QLatin1StringView("uid"))) {
        reply = co_await m_api.me();
        if (!self)
            co_return std::nullopt;
        if (!json::hasValue(reply, QLatin1StringView("uid"))) {
            if (auto err = extractError(reply))
                co_return err;
            co_return QStringLiteral("登录失败");
        }
    }
    finishLogin(reply);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AuthProvider::logout()
{
    QPointer<AuthProvider> self(this);
    const quint64 session = m_client->sessionEpoch();
    const QJsonObject reply = co_await m_api.logout();
    if (!self)
        co_return std::nullopt;
    // The session expired meanwhile and was already ended (and maybe another
    // user has signed in since): this answer is nobody's now.
    if (!m_isLoggedIn || session != m_client->sessionEpoch())
        co_return std::nullopt;
    if (auto err = extractError(reply))
        co_return err;
    // Every cookie goes, also those the server did not expire.
    signOutLocally();
    co_return std::nullopt;
}

std::optional<QString> AuthProvider::normalizeError(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    const QString t = json::text(value).trimmed();
    if (t.isEmpty())
        return std::nullopt;
    const QString lower = t.toLower();
    if (lower == QLatin1String("bad captcha"))
        return QStringLiteral("验证码错误");
    if (lower == QLatin1String("bad credentials"))
        return QStringLiteral("用户名或密码错误");
    if (lower == QLatin1String("network error"))
        return QStringLiteral("网络错误");
    return t;
}

std::optional<QString> AuthProvider::extractError(const QJsonObject& reply)
{
    for (const char* key : {"error", "msg", "message", "detail"}) {
        if (auto t = normalizeError(reply.value(QLatin1String(key))))
            return t;
    }
    const QJsonValue code = reply.value(QLatin1String("code"));
    if (!code.isNull() && !code.isUndefined()) {
        const QString c = json::text(code);
        if (!c.isEmpty() && !AzelApi::isNoErrorCode(c))
            return QStringLiteral("登录失败");
    }
    return std::nullopt;
}

} // namespace velmar
