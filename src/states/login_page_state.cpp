#include "states/login_page_state.h"

#include "providers/auth_provider.h"
#include "services/json_util.h"

#include <QRegularExpression>

namespace velmar {

LoginPageState::LoginPageState(ApiClient* client, AuthProvider* auth, QObject* parent)
    : QObject(parent), m_api(client), m_auth(auth), m_error(auth->takeNotice())
{
}

void LoginPageState::loadCaptcha()
{
    QCoro::connect(m_api.getCaptcha(), this, [this](const QJsonObject& reply) {
        if (!json::hasValue(reply, QLatin1StringView("token")))
            return;
        m_captchaToken = json::text(reply.value(QLatin1String("token")));
        m_captchaSvg = json::text(reply.value(QLatin1String("svg")));
        Q_EMIT captchaReplaced();
        Q_EMIT changed();
    });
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
