#include "sandbox/gateway.h"

#include "sandbox/captcha.h"
#include "sandbox/http_server.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QRandomGenerator>

#include <openssl/crypto.h>

namespace sandbox {

namespace {

QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

QByteArray passwordHash(const QString& password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

Reply error(int status, const QString& text)
{
    return Reply::json(QJsonObject{{QStringLiteral("error"), text}}, status);
}

Reply notLoggedIn()
{
    return error(401, QStringLiteral("not logged in"));
}

std::optional<QJsonObject> jsonBody(const Request& r)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QString maskKey(const QString& key)
{
    // Showing 4 + 4 characters of a short key would give most of it away.
    if (key.size() <= 8)
        return QStringLiteral("****");
    return key.left(4) + QStringLiteral("****") + key.right(4);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

Gateway::Gateway(const QList<QPair<QString, QString>>& users, const QString& fixedCaptcha, QObject* parent)
    : QObject(parent)
    , m_fixedCaptcha(fixedCaptcha)
{
    for (const auto& [name, password] : users) {
        const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
        m_users.append(User{name, QStringLiteral("u") + QString::fromLatin1(digest.toHex().left(12)),
                            passwordHash(password)});
    }
    // A fresh secret per process: signed objects do not survive a restart.
    m_signingSecret = QByteArray::fromHex(randomHex(32).toLatin1());
}

void Gateway::install(HttpServer& server)
{
    server.route("GET", QStringLiteral("/azelapi/me"), [this](const Request& r) { return me(r); });
    server.route("GET", QStringLiteral("/azelapi/captcha"), [this](const Request& r) { return getCaptcha(r); });
    server.route("POST", QStringLiteral("/azelapi/login"), [this](const Request& r) { return login(r); });
    server.route("POST", QStringLiteral("/azelapi/logout"), [this](const Request& r) { return logout(r); });
    server.route("GET", QStringLiteral("/azelapi/velmar/keys"), [this](const Request& r) { return listKeys(r); });
    server.route("POST", QStringLiteral("/azelapi/velmar/keys"), [this](const Request& r) { return addKey(r); });
    server.route("DELETE", QStringLiteral("/azelapi/velmar/keys/"), [this](const Request& r) { return deleteKey(r); });
    server.route("POST", QStringLiteral("/azelapi/velmar/sign"), [this](const Request& r) { return sign(r); });
}

QString Gateway::uidFor(const QString& username) const
{
    for (const User& u : m_users) {
        if (u.username == username)
            return u.uid;
    }
    return {};
}

const Gateway::User* Gateway::sessionUser(const Request& r) const
{
    const QString token = r.cookies.value(QString::fromLatin1(kCookieName));
    if (token.isEmpty())
        return nullptr;
    const auto it = m_sessions.constFind(token);
    if (it == m_sessions.cend())
        return nullptr;
    for (const User& u : m_users) {
        if (u.uid == it.value())
            return &u;
    }
    return nullptr;
}

Reply Gateway::me(const Request& r) const
{
    const User* user = sessionUser(r);
    if (!user && m_switches.meExpiresUnknownCookie && !r.cookies.value(QString::fromLatin1(kCookieName)).isEmpty())
        return notLoggedIn().withHeader("Set-Cookie", QByteArray(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly");
    if (!user)
        return notLoggedIn();
    return Reply::json({{QStringLiteral("uid"), user->uid}, {QStringLiteral("username"), user->username}});
}

Reply Gateway::getCaptcha(const Request&)
{
    const qint64 now = nowMs();
    m_captchas.removeIf([now](QHash<QString, Captcha>::iterator it) { return it.value().expiresAtMs < now; });

    const QString code = m_fixedCaptcha.isEmpty() ? captcha::randomCode() : m_fixedCaptcha;
    const QString token = randomHex(16);
    m_captchas.insert(token, Captcha{code, now + kCaptchaLifetimeMs});

    bool asText = false;
    switch (m_switches.captchaStyle) {
    case CaptchaStyle::Text: asText = true; break;
    case CaptchaStyle::Paths: asText = false; break;
    case CaptchaStyle::Random: asText = QRandomGenerator::global()->bounded(2) == 0; break;
    }
    const QString svg = asText ? captcha::textSvg(code) : captcha::pathSvg(code);
    return Reply::json({{QStringLiteral("token"), token}, {QStringLiteral("svg"), svg}});
}

Reply Gateway::login(const Request& r)
{
    const std::optional<QJsonObject> body = jsonBody(r);
    if (!body)
        return error(400, QStringLiteral("invalid JSON body"));
    const QString username = body->value(QStringLiteral("username")).toString();
    const QString password = body->value(QStringLiteral("password")).toString();
    const QString token = body->value(QStringLiteral("captcha_token")).toString();
    const QString code = body->value(QStringLiteral("captcha_code")).toString();

    // A captcha answers one attempt only, right or wrong.
    const std::optional<Captcha> captcha = m_captchas.contains(token)
        ? std::optional<Captcha>(m_captchas.take(token)) : std::nullopt;
    if (!captcha || captcha->expiresAtMs < nowMs()
        || captcha->code.compare(code, Qt::CaseInsensitive) != 0) {
        return Reply::json({{QStringLiteral("msg"), QStringLiteral("bad captcha")}}, 400);
    }

    const QByteArray hash = passwordHash(password);
    const User* user = nullptr;
    for (const User& u : m_users) {
        if (u.username == username && constantTimeEqual(u.passwordHash, hash))
            user = &u;
    }
    if (!user)
        return Reply::json({{QStringLiteral("msg"), QStringLiteral("bad credentials")}}, 401);

    const QString session = randomHex(32);
    m_sessions.insert(session, user->uid);
    QJsonObject out{{QStringLiteral("username"), user->username}};
    if (!m_switches.omitLoginUid)
        out.insert(QStringLiteral("uid"), user->uid);
    QByteArray cookie = QByteArray(kCookieName) + '=' + session.toLatin1() + "; Path=/; HttpOnly; SameSite=Lax";
    if (r.secure)
        cookie += "; Secure";
    return Reply::json(out).withHeader("Set-Cookie", cookie);
}

Reply Gateway::logout(const Request& r)
{
    if (m_switches.failLogout)
        return error(500, QStringLiteral("logout failed"));
    m_sessions.remove(r.cookies.value(QString::fromLatin1(kCookieName)));
    if (m_switches.logoutKeepsCookie)
        return Reply::json({{QStringLiteral("ok"), true}});
    return Reply::json({{QStringLiteral("ok"), true}})
        .withHeader("Set-Cookie", QByteArray(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly");
}

Reply Gateway::listKeys(const Request& r) const
{
    const User* user = sessionUser(r);
    if (!user)
        return notLoggedIn();
    QJsonArray list;
    for (const Credential& c : m_credentials) {
        if (c.ownerUid != user->uid)
            continue;
        list.append(QJsonObject{
            {QStringLiteral("id"), c.id},
            {QStringLiteral("name"), c.name},
            {QStringLiteral("exchange"), QStringLiteral("binance")},
            {QStringLiteral("api_key"), c.apiKey},
            {QStringLiteral("apiKeyMasked"), maskKey(c.apiKey)},
            {QStringLiteral("accountType"), c.accountType},
        });
    }
    if (m_switches.keysWrapped)
        return Reply::json({{QStringLiteral("data"), list}});
    return Reply::jsonValue(list);
}

Reply Gateway::addKey(const Request& r)
{
    const User* user = sessionUser(r);
    if (!user)
        return notLoggedIn();
    const std::optional<QJsonObject> body = jsonBody(r);
    if (!body)
        return error(400, QStringLiteral("请求格式错误"));
    const QStringList fields{QStringLiteral("name"), QStringLiteral("api_key"), QStringLiteral("secret_key"),
                             QStringLiteral("account_type")};
    for (const QString& f : fields) {
        const QJsonValue v = body->value(f);
        if (!v.isString() || v.toString().trimmed().isEmpty())
            return error(400, QStringLiteral("缺少字段: ") + f);
    }
    const QString accountType = body->value(QStringLiteral("account_type")).toString();
    if (accountType != QLatin1String("standard") && accountType != QLatin1String("portfolio"))
        return error(400, QStringLiteral("账户类型无效: ") + accountType);

    const QString id = addCredential(user->username, body->value(QStringLiteral("name")).toString().trimmed(),
                                     body->value(QStringLiteral("api_key")).toString().trimmed(),
                                     body->value(QStringLiteral("secret_key")).toString(), accountType);
    return Reply::json({{QStringLiteral("ok"), true}, {QStringLiteral("id"), id}});
}

Reply Gateway::deleteKey(const Request& r)
{
    const User* user = sessionUser(r);
    if (!user)
        return notLoggedIn();
    // Exactly one (decoded) segment below /azelapi/velmar/keys/.
    if (r.tail.size() != 1 || r.tail.first().isEmpty())
        return error(404, QStringLiteral("credential not found"));
    const QString id = r.tail.first();
    const qsizetype removed = m_credentials.removeIf(
        [&](const Credential& c) { return c.id == id && c.ownerUid == user->uid; });
    if (removed == 0)
        return error(404, QStringLiteral("credential not found"));
    return Reply::json({{QStringLiteral("ok"), true}});
}

Reply Gateway::sign(const Request& r)
{
    const User* user = sessionUser(r);
    if (!user)
        return notLoggedIn();
    const std::optional<QJsonObject> body = jsonBody(r);
    if (!body)
        return error(400, QStringLiteral("invalid JSON body"));
    const QString keyId = body->value(QStringLiteral("key_id")).toString();
    if (keyId.isEmpty())
        return error(400, QStringLiteral("缺少字段: key_id"));
    const QJsonValue data = body->value(QStringLiteral("data"));
    if (!data.isObject())
        return error(400, QStringLiteral("data must be an object"));
    const std::optional<Credential> cred = credential(keyId);
    if (!cred || cred->ownerUid != user->uid)
        return error(403, QStringLiteral("credential not owned"));
    if (m_switches.failSign)
        return error(500, QStringLiteral("sign failed"));

    const qint64 issuedAt = nowMs();
    const QJsonObject payload = data.toObject();
    const QString sig = QString::fromLatin1(mac(keyId, user->uid, issuedAt, payload).toHex());
    // Written by hand: keys in the gateway's own order, an escaped "/", and a
    // nonce beyond 64 bits, none of which survives a decode and encode.
    auto jsonString = [](const QString& t) {
        const QByteArray list = QJsonDocument(QJsonArray{t}).toJson(QJsonDocument::Compact);
        return list.sliced(1, list.size() - 2);
    };
    const QByteArray text = "{\"v\":1,\"keyId\":" + jsonString(keyId) + ",\"uid\":" + jsonString(user->uid)
        + ",\"iat\":" + QByteArray::number(issuedAt) + ",\"nonce\":1" + QByteArray::number(++m_nonce).rightJustified(19, '0')
        + ",\"aud\":\"\\/velmar\",\"data\":" + QJsonDocument(payload).toJson(QJsonDocument::Compact)
        + ",\"sig\":\"" + sig.toLatin1() + "\"}";
    m_issued.insert(sig, text);
    m_issuedOrder.append({sig, text});
    if (m_issuedOrder.size() > 4096) {
        const auto oldest = m_issuedOrder.takeFirst();
        m_issued.remove(oldest.first, oldest.second);
    }
    Reply reply;
    reply.body = "{\"signed\":" + text + "}";
    return reply;
}

QList<QByteArray> Gateway::issuedTexts(const QJsonValue& signedObject) const
{
    return m_issued.values(signedObject.toObject().value(QStringLiteral("sig")).toString());
}

bool Gateway::carriesVerbatim(const QJsonValue& signedObject, QByteArrayView carrier) const
{
    const QList<QByteArray> texts = issuedTexts(signedObject);
    return std::any_of(texts.begin(), texts.end(), [&](const QByteArray& t) { return carrier.contains(t); });
}

QByteArray Gateway::mac(const QString& keyId, const QString& uid, qint64 issuedAt, const QJsonObject& data) const
{
    // QJsonObject keeps its keys sorted, so the compact form is canonical.
    QByteArray message = "v1\n" + keyId.toUtf8() + '\n' + uid.toUtf8() + '\n' + QByteArray::number(issuedAt) + '\n'
        + QJsonDocument(data).toJson(QJsonDocument::Compact);
    return QMessageAuthenticationCode::hash(message, m_signingSecret, QCryptographicHash::Sha256);
}

std::optional<SignedPayload> Gateway::verify(const QJsonValue& signedObject) const
{
    if (!signedObject.isObject())
        return std::nullopt;
    const QJsonObject o = signedObject.toObject();
    const QJsonValue keyId = o.value(QStringLiteral("keyId"));
    const QJsonValue uid = o.value(QStringLiteral("uid"));
    const QJsonValue iat = o.value(QStringLiteral("iat"));
    const QJsonValue data = o.value(QStringLiteral("data"));
    const QJsonValue sig = o.value(QStringLiteral("sig"));
    if (o.value(QStringLiteral("v")).toInt() != 1 || !keyId.isString() || !uid.isString() || !iat.isDouble()
        || !data.isObject() || !sig.isString())
        return std::nullopt;
    const QByteArray expected = mac(keyId.toString(), uid.toString(), qint64(iat.toDouble()), data.toObject());
    if (!constantTimeEqual(QByteArray::fromHex(sig.toString().toLatin1()), expected))
        return std::nullopt;
    const std::optional<Credential> cred = credential(keyId.toString());
    if (!cred || cred->ownerUid != uid.toString())
        return std::nullopt;
    return SignedPayload{uid.toString(), keyId.toString(), cred->apiKey, data.toObject()};
}

Verifier Gateway::verifier() const
{
    QPointer<const Gateway> self(this);
    return [self](const QJsonValue& v, QByteArrayView carrier) -> std::optional<SignedPayload> {
        if (!self || !self->carriesVerbatim(v, carrier))
            return std::nullopt;
        return self->verify(v);
    };
}

QString Gateway::nextCredentialId()
{
    QString id;
    do {
        id = QStringLiteral("k%1").arg(++m_credentialSeq);
    } while (credential(id));
    return id;
}

QString Gateway::addCredential(const QString& username, const QString& name, const QString& apiKey,
                               const QString& secretKey, const QString& accountType, const QString& id)
{
    const QString uid = uidFor(username);
    if (uid.isEmpty())
        return {};
    QString newId = id;
    if (newId.isEmpty())
        newId = nextCredentialId();
    else if (credential(newId))
        return {};
    m_credentials.append(Credential{newId, uid, name, apiKey, secretKey, accountType});
    return newId;
}

std::optional<Gateway::Credential> Gateway::credential(const QString& id) const
{
    for (const Credential& c : m_credentials) {
        if (c.id == id)
            return c;
    }
    return std::nullopt;
}

QList<Gateway::Credential> Gateway::credentialsOf(const QString& uid) const
{
    QList<Credential> out;
    for (const Credential& c : m_credentials) {
        if (c.ownerUid == uid)
            out.append(c);
    }
    return out;
}

} // namespace sandbox
