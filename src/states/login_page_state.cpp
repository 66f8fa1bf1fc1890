#include "states/login_page_state.h"

#include "providers/auth_provider.h"
#include "services/json_util.h"

#include <QRegularExpression>
#include <QTimer>

namespace velmar {

LoginPageState::LoginPageState(ApiClient* client, AuthProvider* auth, QObject* parent)
    : QObject(parent), m_api(client), m_auth(auth), m_error(auth->takeNotice()), m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, &LoginPageState::loadCaptcha);
}

void LoginPageState::loadCaptcha()
{
    // A load started by hand replaces a scheduled retry.
    m_retry->stop();
    // Only the newest request's captcha is shown: an older one arriving late
    // must not replace the picture the user is typing from.
    // (A captcha belongs to no credential: the login screen is its one owner.)
    static const QString kOwner = QStringLiteral("login");
    const LoadTicket ticket = m_captchaLoads.begin(QStringLiteral("captcha"), kOwner);
    QCoro::connect(m_api.getCaptcha(), this, [this, ticket](const QJsonObject& reply) {
        if (m_captchaLoads.isCurrent(ticket, kOwner))
            applyCaptcha(reply);
    });
}

void LoginPageState::applyCaptcha(const QJsonObject& reply)
{
    if (json::hasValue(reply, QLatin1StringView("token"))) {
        m_retryDelayMs = kFirstRetryMs;
        m_captchaToken = json::text(reply.value(QLatin1String("token")));
        m_captchaSvg = json::text(reply.value(QLatin1String("svg")));
        Q_EMIT captchaReplaced();
        if (m_signInWaitsForCaptcha) {
            m_signInWaitsForCaptcha = false;
            m_loading = false;
            m_error = QStringLiteral("请输入验证码");
            Q_EMIT changed();
            Q_EMIT captchaRequested();
            return;
        }
        Q_EMIT changed();
        return;
    }
    // Whatever is on display stays. Without any captcha the user cannot sign
    // in at all, so keep trying quietly until the service answers.
    if (m_signInWaitsForCaptcha) {
        m_signInWaitsForCaptcha = false;
        m_loading = false;
        m_error = AuthProvider::extractError(reply).value_or(QStringLiteral("网络错误"));
        Q_EMIT changed();
    }
    if (m_captchaToken.isEmpty() && !m_retry->isActive()) {
        m_retry->start(m_retryDelayMs);
        m_retryDelayMs = std::min(m_retryDelayMs * 2, kMaxRetryMs);
    }
}

int LoginPageState::captchaRetryIn() const
{
    return m_retry->isActive() ? m_retry->remainingTime() : -1;
}

void LoginPageState::doLogin(const QString& username, const QString& password, const QString& captchaCode)
{
    if (m_loading)
        return;
    const QString user = username.trimmed();
    const QString pass = password.trimmed();
    if (user.isEmpty() || pass.isEmpty()) {
        m_error = QStringLiteral("请输入用户名和密码");
        Q_EMIT changed();
        return;
    }
    m_loading = true;
    m_error.clear();
    Q_EMIT changed();
    if (m_captchaToken.isEmpty()) {
        // The gateway refuses every login without a captcha: fetch one and ask.
        m_signInWaitsForCaptcha = true;
        loadCaptcha();
        return;
    }
    QCoro::connect(m_auth->login(user, pass, m_captchaToken, captchaCode.trimmed()), this,
                   [this](const std::optional<QString>& result) {
                       m_loading = false;
                       if (!result) {
                           Q_EMIT changed();
                           return;
                       }
                       m_error = *result;
                       Q_EMIT changed();
                       // Every failed attempt gets a fresh captcha.
                       loadCaptcha();
                   });
}

QString LoginPageState::captchaPlainText(const QString& svg)
{
    static const QRegularExpression re(QStringLiteral("<text[^>]*>([\\s\\S]*?)</text>"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(svg);
    if (!m.hasMatch())
        return {};
    static const QRegularExpression ws(QStringLiteral("\\s+"));
    QString t = m.captured(1);
    t.remove(ws);
    return t.trimmed();
}

} // namespace velmar
