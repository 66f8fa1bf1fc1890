// The stand-in service's account gateway and HTTP front, over real sockets with
// a plain QNetworkAccessManager (no client code involved).

#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "sandbox/sandbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QXmlStreamReader>
#include <memory>

using sandbox::Gateway;
using sandbox::Sandbox;

namespace {

constexpr auto kCaptcha = "K7PX";

struct HttpResult {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray contentType;
    QList<QNetworkCookie> setCookies;
    QByteArray rawSetCookie;

    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
    QJsonValue json() const
    {
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }
};

// One browser-like client: its own cookie jar and TLS settings.
class Client {
public:
    explicit Client(QUrl base, QSslConfiguration ssl = QSslConfiguration::defaultConfiguration())
        : m_base(std::move(base))
        , m_ssl(std::move(ssl))
    {
        m_nam.setCookieJar(new QNetworkCookieJar(&m_nam));
    }

    HttpResult send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                    int timeoutMs = 10000)
    {
        QUrl url = m_base;
        url.setPath(path, QUrl::TolerantMode);
        QNetworkRequest req(url);
        req.setSslConfiguration(m_ssl);
        req.setTransferTimeout(timeoutMs);
        if (!body.isEmpty())
            req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        std::unique_ptr<QNetworkReply> reply(m_nam.sendCustomRequest(req, method, body));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!reply->isFinished() && !finished.wait(timeoutMs + 5000))
            qWarning("request did not finish");
        HttpResult r;
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.error = reply->error();
        if (reply->isOpen())
            r.body = reply->readAll();
        r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        r.setCookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        r.rawSetCookie = reply->rawHeader("Set-Cookie");
        return r;
    }

    HttpResult get(const QString& path) { return send("GET", path); }
    HttpResult post(const QString& path, const QJsonObject& body)
    {
        return send("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    QString captchaToken()
    {
        return get(QStringLiteral("/azelapi/captcha")).object().value(QStringLiteral("token")).toString();
    }

    HttpResult login(const QString& user, const QString& password, const QString& code = QString::fromLatin1(kCaptcha))
    {
        return post(QStringLiteral("/azelapi/login"), {{QStringLiteral("username"), user},
                                                       {QStringLiteral("password"), password},
                                                       {QStringLiteral("captcha_token"), captchaToken()},
                                                       {QStringLiteral("captcha_code"), code}});
    }

    HttpResult addKey(const QString& name, const QString& apiKey, const QString& secret,
                      const QString& type = QStringLiteral("standard"))
    {
        return post(QStringLiteral("/azelapi/velmar/keys"), {{QStringLiteral("name"), name},
                                                             {QStringLiteral("api_key"), apiKey},
                                                             {QStringLiteral("secret_key"), secret},
                                                             {QStringLiteral("account_type"), type}});
    }

    HttpResult sign(const QString& keyId, const QJsonObject& data)
    {
        return post(QStringLiteral("/azelapi/velmar/sign"), {{QStringLiteral("key_id"), keyId}, {QStringLiteral("data"), data}});
    }

private:
    QUrl m_base;
    QSslConfiguration m_ssl;
    QNetworkAccessManager m_nam;
};

Sandbox::Options defaultOptions()
{
    Sandbox::Options o;
    o.users = {{QStringLiteral("alice"), QStringLiteral("alice-pass")}, {QStringLiteral("bob"), QStringLiteral("bob-pass")}};
    o.fixedCaptcha = QString::fromLatin1(kCaptcha);
    return o;
}

QString svgText(const QString& svg)
{
    static const QRegularExpression re(QStringLiteral("<text[^>]*>([\\s\\S]*?)</text>"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(svg);
    if (!m.hasMatch())
        return {};
    return m.captured(1).remove(QRegularExpression(QStringLiteral("\\s+")));
}

} // namespace

class SandboxGatewayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Sandbox> box;

    Client client() { return Client(box->baseUrl()); }

private Q_SLOTS:
    void init()
    {
        box = std::make_unique<Sandbox>(defaultOptions());
        QString error;
        QVERIFY2(box->start(&error), qPrintable(error));
        QVERIFY(box->port() != 0);
    }
    void cleanup() { box.reset(); }

    void accountRoundTrip()
    {
        Client alice = client();
        QCOMPARE(alice.get(QStringLiteral("/azelapi/me")).status, 401);

        const HttpResult login = alice.login(QStringLiteral("alice"), QStringLiteral("alice-pass"));
        QCOMPARE(login.status, 200);
        const QString uid = box->gateway().uidFor(QStringLiteral("alice"));
        QVERIFY(!uid.isEmpty());
        QCOMPARE(login.object().value(QStringLiteral("uid")).toString(), uid);
        QCOMPARE(login.object().value(QStringLiteral("username")).toString(), QStringLiteral("alice"));
        QCOMPARE(login.setCookies.size(), 1);
        const QNetworkCookie cookie = login.setCookies.first();
        QVERIFY(cookie.isHttpOnly());
        QVERIFY(cookie.isSessionCookie());
        QCOMPARE(cookie.path(), QStringLiteral("/"));
        QVERIFY(!cookie.isSecure());

        const HttpResult me = alice.get(QStringLiteral("/azelapi/me"));
        QCOMPARE(me.status, 200);
        QCOMPARE(me.object(), (QJsonObject{{QStringLiteral("uid"), uid}, {QStringLiteral("username"), QStringLiteral("alice")}}));

        QCOMPARE(alice.addKey(QStringLiteral("main"), QStringLiteral("AKIAXYZ123456789"), QStringLiteral("top-secret-1")).status, 200);
        QCOMPARE(alice.addKey(QStringLiteral("pm"), QStringLiteral("PMKEY987654321"), QStringLiteral("top-secret-2"),
                              QStringLiteral("portfolio")).status, 200);
        const HttpResult list = alice.get(QStringLiteral("/azelapi/velmar/keys"));
        QCOMPARE(list.status, 200);
        QVERIFY(!list.body.contains("top-secret"));
        const QJsonArray keys = list.json().toArray();
        QCOMPARE(keys.size(), 2);
        const QJsonObject first = keys.at(0).toObject();
        QCOMPARE(first.value(QStringLiteral("name")).toString(), QStringLiteral("main"));
        QCOMPARE(first.value(QStringLiteral("exchange")).toString(), QStringLiteral("binance"));
        QCOMPARE(first.value(QStringLiteral("api_key")).toString(), QStringLiteral("AKIAXYZ123456789"));
        QCOMPARE(first.value(QStringLiteral("apiKeyMasked")).toString(), QStringLiteral("AKIA****6789"));
        QCOMPARE(first.value(QStringLiteral("accountType")).toString(), QStringLiteral("standard"));
        QCOMPARE(keys.at(1).toObject().value(QStringLiteral("accountType")).toString(), QStringLiteral("portfolio"));
        const QString keyId = first.value(QStringLiteral("id")).toString();
        QVERIFY(!keyId.isEmpty());
        QVERIFY(keyId != keys.at(1).toObject().value(QStringLiteral("id")).toString());

        // Sign, then check the object the way a backend does, after a JSON round trip
        // as the client would make it.
        const QJsonObject payload{{QStringLiteral("apiKey"), QStringLiteral("AKIAXYZ123456789")},
                                  {QStringLiteral("orderId"), QStringLiteral("12345")},
                                  {QStringLiteral("price"), 0.000123}};
        const HttpResult signedReply = alice.sign(keyId, payload);
        QCOMPARE(signedReply.status, 200);
        const QJsonObject signedObject = signedReply.object().value(QStringLiteral("signed")).toObject();
        QVERIFY(!signedObject.isEmpty());
        const QJsonObject roundTripped =
            QJsonDocument::fromJson(QJsonDocument(signedObject).toJson(QJsonDocument::Indented)).object();
        const std::optional<sandbox::SignedPayload> verified = box->gateway().verify(roundTripped);
        QVERIFY(verified);
        QCOMPARE(verified->userId, uid);
        QCOMPARE(verified->keyId, keyId);
        QCOMPARE(verified->apiKey, QStringLiteral("AKIAXYZ123456789"));
        QCOMPARE(verified->data, payload);

        // The backend route accepts the signed object forwarded as the gateway
        // wrote it, and refuses anything else: the same object written out
        // afresh (keys sorted, "\/" unescaped, the long nonce rounded) too.
        const QByteArray asIssued = signedReply.body.sliced(10, signedReply.body.size() - 11);
        QVERIFY2(signedReply.body.startsWith("{\"signed\":{") && asIssued.contains("\"aud\":\"\\/velmar\""),
                 signedReply.body.constData());
        Client anonymous = client();
        const HttpResult accepted = anonymous.send("POST", QStringLiteral("/velmar/v1/tickers"), asIssued);
        QVERIFY2(accepted.object().value(QStringLiteral("code")) == QJsonValue(200), accepted.body.constData());
        const HttpResult rewritten = anonymous.send("POST", QStringLiteral("/velmar/v1/tickers"),
                                                    QJsonDocument(signedObject).toJson(QJsonDocument::Compact));
        QCOMPARE(rewritten.status, 401);
        const HttpResult refused = anonymous.post(QStringLiteral("/velmar/v1/tickers"), payload);
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.object(), (QJsonObject{{QStringLiteral("code"), 401}, {QStringLiteral("msg"), QStringLiteral("invalid signature")}}));

        QCOMPARE(alice.send("DELETE", QStringLiteral("/azelapi/velmar/keys/") + keyId).status, 200);
        QCOMPARE(alice.get(QStringLiteral("/azelapi/velmar/keys")).json().toArray().size(), 1);
        QVERIFY2(!box->gateway().verify(signedObject), "a deleted credential must no longer verify");

        const HttpResult logout = alice.send("POST", QStringLiteral("/azelapi/logout"));
        QCOMPARE(logout.status, 200);
        QVERIFY(logout.rawSetCookie.contains("Max-Age=0"));
        QCOMPARE(alice.get(QStringLiteral("/azelapi/me")).status, 401);
        QCOMPARE(box->gateway().sessionCount(), 0);
    }

    void loginRefusals_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("token");  // "fresh", "reused" or "bogus"
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("msg");

        QTest::newRow("lower-case code accepted") << "alice" << "alice-pass" << "k7px" << "fresh" << 200 << "";
        QTest::newRow("wrong code") << "alice" << "alice-pass" << "K7PY" << "fresh" << 400 << "bad captcha";
        QTest::newRow("empty code") << "alice" << "alice-pass" << "" << "fresh" << 400 << "bad captcha";
        QTest::newRow("reused token") << "alice" << "alice-pass" << "K7PX" << "reused" << 400 << "bad captcha";
        QTest::newRow("unknown token") << "alice" << "alice-pass" << "K7PX" << "bogus" << 400 << "bad captcha";
        QTest::newRow("wrong password") << "alice" << "bob-pass" << "K7PX" << "fresh" << 401 << "bad credentials";
        QTest::newRow("unknown user") << "carol" << "alice-pass" << "K7PX" << "fresh" << 401 << "bad credentials";
        QTest::newRow("captcha checked before credentials") << "carol" << "x" << "NOPE" << "fresh" << 400 << "bad captcha";
    }
    void loginRefusals()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, code);
        QFETCH(QString, token);
        QFETCH(int, status);
        QFETCH(QString, msg);

        Client c = client();
        QString captchaToken = QStringLiteral("0123456789abcdef");
        if (token != QLatin1String("bogus"))
            captchaToken = c.captchaToken();
        auto attempt = [&] {
            return c.post(QStringLiteral("/azelapi/login"), {{QStringLiteral("username"), user},
                                                             {QStringLiteral("password"), password},
                                                             {QStringLiteral("captcha_token"), captchaToken},
                                                             {QStringLiteral("captcha_code"), code}});
        };
        if (token == QLatin1String("reused"))
            QCOMPARE(attempt().status, 200);  // spends the token
        const HttpResult r = attempt();
        QCOMPARE(r.status, status);
        if (!msg.isEmpty()) {
            QCOMPARE(r.object().value(QStringLiteral("msg")).toString(), msg);
            QVERIFY(r.setCookies.isEmpty());
            QCOMPARE(box->gateway().sessionCount(), token == QLatin1String("reused") ? 1 : 0);
        }
    }

    void addKeyValidation_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");

        QTest::newRow("no secret") << QByteArray(R"({"name":"n","api_key":"k","account_type":"standard"})")
                                   << QStringLiteral("缺少字段: secret_key");
        QTest::newRow("blank name") << QByteArray(R"({"name":"  ","api_key":"k","secret_key":"s","account_type":"standard"})")
                                    << QStringLiteral("缺少字段: name");
        QTest::newRow("api key not a text") << QByteArray(R"({"name":"n","api_key":5,"secret_key":"s","account_type":"standard"})")
                                            << QStringLiteral("缺少字段: api_key");
        QTest::newRow("no account type") << QByteArray(R"({"name":"n","api_key":"k","secret_key":"s"})")
                                         << QStringLiteral("缺少字段: account_type");
        QTest::newRow("unknown account type")
            << QByteArray(R"({"name":"n","api_key":"k","secret_key":"s","account_type":"margin"})")
            << QStringLiteral("账户类型无效: margin");
        QTest::newRow("not JSON") << QByteArray("name=n") << QStringLiteral("请求格式错误");
    }
    void addKeyValidation()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        Client alice = client();
        QCOMPARE(alice.login(QStringLiteral("alice"), QStringLiteral("alice-pass")).status, 200);
        const HttpResult r = alice.send("POST", QStringLiteral("/azelapi/velmar/keys"), body);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.object().value(QStringLiteral("error")).toString(), error);
        QVERIFY(box->gateway().credentialsOf(box->gateway().uidFor(QStringLiteral("alice"))).isEmpty());
    }

    void credentialEndpointsNeedLogin_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::newRow("list") << QByteArray("GET") << QStringLiteral("/azelapi/velmar/keys");
        QTest::newRow("add") << QByteArray("POST") << QStringLiteral("/azelapi/velmar/keys");
        QTest::newRow("delete") << QByteArray("DELETE") << QStringLiteral("/azelapi/velmar/keys/k1");
        QTest::newRow("sign") << QByteArray("POST") << QStringLiteral("/azelapi/velmar/sign");
    }
    void credentialEndpointsNeedLogin()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        const QString id = box->gateway().addCredential(QStringLiteral("alice"), QStringLiteral("a"),
                                                        QStringLiteral("AK"), QStringLiteral("S"));
        QCOMPARE(id, QStringLiteral("k1"));
        Client anonymous = client();
        const HttpResult r = anonymous.send(method, path,
                                            R"({"key_id":"k1","data":{},"name":"n","api_key":"k","secret_key":"s","account_type":"standard"})");
        QCOMPARE(r.status, 401);
        QCOMPARE(r.object().value(QStringLiteral("error")).toString(), QStringLiteral("not logged in"));
        QVERIFY(box->gateway().credential(id));
    }

    void signingRefusals()
    {
        Gateway& gw = box->gateway();
        const QString aliceKey = gw.addCredential(QStringLiteral("alice"), QStringLiteral("a"), QStringLiteral("AK-A"), QStringLiteral("S"));
        const QString bobKey = gw.addCredential(QStringLiteral("bob"), QStringLiteral("b"), QStringLiteral("AK-B"), QStringLiteral("S"));
        Client alice = client();
        QCOMPARE(alice.login(QStringLiteral("alice"), QStringLiteral("alice-pass")).status, 200);

        for (const QString& foreign : {bobKey, QStringLiteral("no-such-key")}) {
            const HttpResult r = alice.sign(foreign, {});
            QCOMPARE(r.status, 403);
            QCOMPARE(r.object(), (QJsonObject{{QStringLiteral("error"), QStringLiteral("credential not owned")}}));
        }

        const QJsonObject good = alice.sign(aliceKey, {{QStringLiteral("symbol"), QStringLiteral("BTCUSDT")}})
                                     .object().value(QStringLiteral("signed")).toObject();
        QVERIFY(gw.verify(good));

        // Every field of the signed object is covered by the MAC.
        QJsonObject tampered = good;
        tampered.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("symbol"), QStringLiteral("ETHUSDT")}});
        QVERIFY(!gw.verify(tampered));
        tampered = good;
        tampered.insert(QStringLiteral("keyId"), bobKey);
        QVERIFY(!gw.verify(tampered));
        tampered = good;
        tampered.insert(QStringLiteral("uid"), gw.uidFor(QStringLiteral("bob")));
        QVERIFY(!gw.verify(tampered));
        tampered = good;
        tampered.insert(QStringLiteral("iat"), good.value(QStringLiteral("iat")).toDouble() + 1);
        QVERIFY(!gw.verify(tampered));
        tampered = good;
        tampered.remove(QStringLiteral("sig"));
        QVERIFY(!gw.verify(tampered));
        QVERIFY(!gw.verify(QJsonValue(QStringLiteral("signed"))));

        // Another sandbox process has another secret.
        Sandbox other(defaultOptions());
        other.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("a"), QStringLiteral("AK-A"), QStringLiteral("S"));
        QVERIFY(!other.gateway().verify(good));

        const HttpResult refused = client().send("POST", QStringLiteral("/velmar/v1/positions"),
                                                 QJsonDocument(tampered).toJson());
        QCOMPARE(refused.status, 401);

        gw.switches().failSign = true;
        const HttpResult failed = alice.sign(aliceKey, {});
        QCOMPARE(failed.status, 500);
        QCOMPARE(failed.object(), (QJsonObject{{QStringLiteral("error"), QStringLiteral("sign failed")}}));
    }

    void deleteAddressesOneSegment()
    {
        Gateway& gw = box->gateway();
        const QString slashId = gw.addCredential(QStringLiteral("alice"), QStringLiteral("s"), QStringLiteral("AK1"),
                                                 QStringLiteral("S"), QStringLiteral("standard"), QStringLiteral("a/b"));
        const QString dotsId = gw.addCredential(QStringLiteral("alice"), QStringLiteral("d"), QStringLiteral("AK2"),
                                                QStringLiteral("S"), QStringLiteral("standard"), QStringLiteral(".."));
        const QString plainId = gw.addCredential(QStringLiteral("alice"), QStringLiteral("b"), QStringLiteral("AK3"),
                                                 QStringLiteral("S"), QStringLiteral("standard"), QStringLiteral("b"));
        const QString bobId = gw.addCredential(QStringLiteral("bob"), QStringLiteral("x"), QStringLiteral("AK4"), QStringLiteral("S"));
        QVERIFY(!slashId.isEmpty() && !dotsId.isEmpty() && !plainId.isEmpty() && !bobId.isEmpty());
        Client alice = client();
        const HttpResult login = alice.login(QStringLiteral("alice"), QStringLiteral("alice-pass"));
        QCOMPARE(login.status, 200);

        // Two segments never reach a credential, even if the last one is an id.
        QCOMPARE(alice.send("DELETE", QStringLiteral("/azelapi/velmar/keys/a/b")).status, 404);
        QVERIFY(gw.credential(plainId));
        QVERIFY(gw.credential(slashId));
        QCOMPARE(alice.send("DELETE", QStringLiteral("/azelapi/velmar/keys/") + bobId).status, 404);
        QVERIFY(gw.credential(bobId));

        QCOMPARE(alice.send("DELETE", QStringLiteral("/azelapi/velmar/keys/a%2Fb")).status, 200);
        QVERIFY(!gw.credential(slashId));
        // QUrl turns "%2E" back into "." and drops dot segments, so send this one by hand.
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, box->port());
        QVERIFY(raw.waitForConnected(5000));
        raw.write("DELETE /azelapi/velmar/keys/%2E%2E HTTP/1.1\r\nCookie: " + login.setCookies.first().toRawForm(QNetworkCookie::NameAndValueOnly)
                  + "\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += raw.readAll()).contains("\r\n\r\n"), 5000);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QVERIFY(!gw.credential(dotsId));
        QVERIFY(gw.credential(plainId));
        QCOMPARE(box->server().requestCount(QStringLiteral("/azelapi/velmar/keys")), 4);
    }

    void switches()
    {
        Gateway& gw = box->gateway();
        gw.addCredential(QStringLiteral("alice"), QStringLiteral("a"), QStringLiteral("AK-A"), QStringLiteral("S"));
        gw.switches().omitLoginUid = true;
        gw.switches().keysWrapped = true;
        gw.switches().failLogout = true;
        Client alice = client();

        const HttpResult login = alice.login(QStringLiteral("alice"), QStringLiteral("alice-pass"));
        QCOMPARE(login.status, 200);
        QVERIFY(!login.object().contains(QStringLiteral("uid")));
        QCOMPARE(alice.get(QStringLiteral("/azelapi/me")).object().value(QStringLiteral("uid")).toString(),
                 gw.uidFor(QStringLiteral("alice")));

        const QJsonValue wrapped = alice.get(QStringLiteral("/azelapi/velmar/keys")).json();
        QVERIFY(wrapped.isObject());
        QCOMPARE(wrapped.toObject().value(QStringLiteral("data")).toArray().size(), 1);

        QCOMPARE(alice.send("POST", QStringLiteral("/azelapi/logout")).status, 500);
        QCOMPARE(alice.get(QStringLiteral("/azelapi/me")).status, 200);
    }

    void captchaPictures_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("fixed");
        QTest::newRow("text, random code") << int(Gateway::CaptchaStyle::Text) << QString();
        QTest::newRow("text, fixed code with markup") << int(Gateway::CaptchaStyle::Text) << QStringLiteral("a<&b");
        QTest::newRow("paths, random code") << int(Gateway::CaptchaStyle::Paths) << QString();
        QTest::newRow("paths, fixed code") << int(Gateway::CaptchaStyle::Paths) << QStringLiteral("Zq0?");
    }
    void captchaPictures()
    {
        QFETCH(int, style);
        QFETCH(QString, fixed);
        Sandbox::Options o = defaultOptions();
        o.fixedCaptcha = fixed;
        Sandbox local(o);
        QVERIFY(local.start());
        local.gateway().switches().captchaStyle = Gateway::CaptchaStyle(style);
        Client c(local.baseUrl());

        QSet<QString> codes;
        for (int i = 0; i < 6; ++i) {
            const QJsonObject captcha = c.get(QStringLiteral("/azelapi/captcha")).object();
            const QString svg = captcha.value(QStringLiteral("svg")).toString();
            QVERIFY(!captcha.value(QStringLiteral("token")).toString().isEmpty());
            QXmlStreamReader xml(svg);
            while (!xml.atEnd())
                xml.readNext();
            QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
            QVERIFY(QSvgRenderer(svg.toUtf8()).isValid());
            if (style == int(Gateway::CaptchaStyle::Text)) {
                if (!fixed.isEmpty())
                    QCOMPARE(svgText(svg), fixed.toHtmlEscaped());
                codes.insert(svgText(svg));
            } else {
                QVERIFY(!svg.contains(QStringLiteral("<text"), Qt::CaseInsensitive));
                QVERIFY(svg.count(QStringLiteral("<path")) >= 4);
            }
        }
        if (style == int(Gateway::CaptchaStyle::Text) && fixed.isEmpty()) {
            QVERIFY2(codes.size() > 1, "random codes should differ");
            // The drawn code is the one that logs in.
            const QJsonObject captcha = c.get(QStringLiteral("/azelapi/captcha")).object();
            const HttpResult r = c.post(QStringLiteral("/azelapi/login"),
                                        {{QStringLiteral("username"), QStringLiteral("bob")},
                                         {QStringLiteral("password"), QStringLiteral("bob-pass")},
                                         {QStringLiteral("captcha_token"), captcha.value(QStringLiteral("token"))},
                                         {QStringLiteral("captcha_code"), svgText(captcha.value(QStringLiteral("svg")).toString())}});
            QCOMPARE(r.status, 200);
        }
    }

    void faultSwitches()
    {
        sandbox::HttpServer& server = box->server();
        Client c = client();

        server.setFailure(QStringLiteral("/azelapi/"), 503, "<html><body>down</body></html>", "text/html");
        HttpResult r = c.get(QStringLiteral("/azelapi/captcha"));
        QCOMPARE(r.status, 503);
        QCOMPARE(r.contentType, QByteArray("text/html"));
        QCOMPARE(r.body, QByteArray("<html><body>down</body></html>"));
        // The longest prefix wins.
        server.setFailure(QStringLiteral("/azelapi/me"), 418, R"({"detail":"teapot"})");
        QCOMPARE(c.get(QStringLiteral("/azelapi/me")).status, 418);
        QCOMPARE(c.get(QStringLiteral("/azelapi/captcha")).status, 503);
        server.clearFaults();
        QCOMPARE(c.get(QStringLiteral("/azelapi/captcha")).status, 200);

        server.setDrop(QStringLiteral("/azelapi/me"));
        r = c.get(QStringLiteral("/azelapi/me"));
        QCOMPARE(r.status, 0);
        QCOMPARE(r.error, QNetworkReply::RemoteHostClosedError);
        server.clearFaults();

        // A delay longer than the client's time-out makes the client give up.
        server.setDelay(QStringLiteral("/azelapi/me"), 3000);
        r = c.send("GET", QStringLiteral("/azelapi/me"), {}, 300);
        QCOMPARE(r.status, 0);
        QVERIFY2(r.error == QNetworkReply::OperationCanceledError || r.error == QNetworkReply::TimeoutError,
                 qPrintable(QString::number(r.error)));
        QCOMPARE(c.get(QStringLiteral("/azelapi/captcha")).status, 200);  // other paths are not delayed
        server.setDelay(QStringLiteral("/azelapi/me"), 50);
        QCOMPARE(c.get(QStringLiteral("/azelapi/me")).status, 401);        // a short delay still answers

        server.resetObservations();
        c.post(QStringLiteral("/azelapi/login"), {{QStringLiteral("username"), QStringLiteral("x")}});
        c.post(QStringLiteral("/azelapi/login"), {{QStringLiteral("username"), QStringLiteral("y")}});
        QCOMPARE(server.requestCount(QStringLiteral("/azelapi/login")), 2);
        QCOMPARE(server.requestCount(QStringLiteral("/azelapi")), 2);
        QCOMPARE(server.requestCount(QStringLiteral("/velmar")), 0);
        QCOMPARE(QJsonDocument::fromJson(server.lastBody(QStringLiteral("/azelapi/login"))).object()
                     .value(QStringLiteral("username")).toString(), QStringLiteral("y"));
    }

    void webSocketUpgradeAndClose()
    {
        QUrl url = box->webSocketBaseUrl();
        url.setPath(QStringLiteral("/velmar/ws"));

        QWebSocket ws;
        QSignalSpy connected(&ws, &QWebSocket::connected);
        QSignalSpy disconnected(&ws, &QWebSocket::disconnected);
        ws.open(url);
        QVERIFY(connected.wait(5000));
        // Plain HTTP keeps working next to the upgraded connection.
        QCOMPARE(client().get(QStringLiteral("/azelapi/me")).status, 401);

        box->server().closeAllConnections();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 5000);

        // A failure switch on the channel path refuses the handshake.
        box->server().setFailure(QStringLiteral("/velmar/ws"), 502, R"({"error":"bad gateway"})");
        QWebSocket refused;
        QSignalSpy refusedConnected(&refused, &QWebSocket::connected);
        QSignalSpy refusedDisconnected(&refused, &QWebSocket::disconnected);
        refused.open(url);
        QTRY_COMPARE_WITH_TIMEOUT(refusedDisconnected.size(), 1, 5000);
        QCOMPARE(refusedConnected.size(), 0);
        QCOMPARE(box->server().requestCount(QStringLiteral("/velmar/ws")), 2);
    }

    void malformedRequests_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("statusLine");

        QTest::newRow("garbage request line") << QByteArray("HELLO\r\n\r\n") << QByteArray("HTTP/1.1 400");
        QTest::newRow("absolute target") << QByteArray("GET http://x/azelapi/me HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 400");
        QTest::newRow("bad length") << QByteArray("POST /azelapi/login HTTP/1.1\r\nContent-Length: -4\r\n\r\n")
                                    << QByteArray("HTTP/1.1 400");
        QTest::newRow("body too large") << QByteArray("POST /azelapi/login HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n")
                                        << QByteArray("HTTP/1.1 413");
        QTest::newRow("chunked body") << QByteArray("POST /azelapi/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                      << QByteArray("HTTP/1.1 501");
        QTest::newRow("header too large")
            << (QByteArray("GET /azelapi/me HTTP/1.1\r\nX-Filler: ") + QByteArray(sandbox::HttpServer::kMaxHeaderBytes + 10, 'a'))
            << QByteArray("HTTP/1.1 431");
        QTest::newRow("wrong method") << QByteArray("PUT /azelapi/me HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 405");
    }
    void malformedRequests()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, statusLine);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, box->port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(raw);
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("\r\n\r\n"), 5000);
        QVERIFY2(answer.startsWith(statusLine), answer.left(40).constData());
    }

    void keepAliveAndPipelining()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, box->port());
        QVERIFY(socket.waitForConnected(5000));
        // Two requests in one write, the second one slowed down: answers stay in order.
        box->server().setDelay(QStringLiteral("/azelapi/captcha"), 100);
        socket.write("GET /azelapi/captcha HTTP/1.1\r\nHost: x\r\n\r\nGET /azelapi/me HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).count("HTTP/1.1 ") == 2, 5000);
        const qsizetype first = answer.indexOf("HTTP/1.1 200");
        const qsizetype second = answer.indexOf("HTTP/1.1 401");
        QVERIFY(first >= 0 && second > first);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);

        socket.write("GET /azelapi/me HTTP/1.1\r\nConnection: close\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
    }

    void httpsAndWss()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("the openssl command line tool is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        QProcess gen;
        gen.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                            QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                            QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                            QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);

        Sandbox::Options o = defaultOptions();
        o.tlsCertFile = cert;
        o.tlsKeyFile = key;
        Sandbox secure(o);
        QString error;
        QVERIFY2(secure.start(&error), qPrintable(error));
        QCOMPARE(secure.baseUrl().scheme(), QStringLiteral("https"));

        // Without the test CA the client must refuse the certificate.
        Client untrusting(secure.baseUrl());
        QCOMPARE(untrusting.get(QStringLiteral("/azelapi/me")).error, QNetworkReply::SslHandshakeFailedError);

        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(cert));
        Client c(secure.baseUrl(), ssl);
        const HttpResult login = c.login(QStringLiteral("alice"), QStringLiteral("alice-pass"));
        QCOMPARE(login.status, 200);
        QCOMPARE(login.setCookies.size(), 1);
        QVERIFY(login.setCookies.first().isSecure());
        QCOMPARE(c.get(QStringLiteral("/azelapi/me")).status, 200);

        QUrl wssUrl = secure.webSocketBaseUrl();
        QCOMPARE(wssUrl.scheme(), QStringLiteral("wss"));
        wssUrl.setPath(QStringLiteral("/velmar/ws"));
        QWebSocket ws;
        ws.setSslConfiguration(ssl);
        QSignalSpy connected(&ws, &QWebSocket::connected);
        ws.open(wssUrl);
        QVERIFY(connected.wait(10000));
        ws.close();
    }

    void executable()
    {
        const QString bin = qEnvironmentVariable("VELMAR_SANDBOX_BIN");
        if (bin.isEmpty())
            QSKIP("VELMAR_SANDBOX_BIN is not set (run through ctest)");

        QProcess noUsers;
        noUsers.start(bin, {QStringLiteral("--port"), QStringLiteral("0")});
        QVERIFY(noUsers.waitForFinished(30000));
        QCOMPARE(noUsers.exitCode(), 2);
        QVERIFY(noUsers.readAllStandardError().contains("--user"));

        QProcess proc;
        proc.start(bin, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"),
                         QStringLiteral("dora:pa:ss-word"), QStringLiteral("--fixed-captcha"), QStringLiteral("ABCD"),
                         QStringLiteral("--keys-wrapped")});
        QVERIFY(proc.waitForStarted(10000));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += proc.readAllStandardOutput()).contains("user: dora"), 30000);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("velmar-sandbox listening on (http://127\\.0\\.0\\.1:\\d+)")).match(QString::fromUtf8(out));
        QVERIFY2(m.hasMatch(), out.constData());
        QVERIFY(!out.contains("pa:ss-word"));

        Client c{QUrl(m.captured(1))};
        QCOMPARE(c.login(QStringLiteral("dora"), QStringLiteral("pa:ss-word"), QStringLiteral("abcd")).status, 200);
        QVERIFY(c.get(QStringLiteral("/azelapi/velmar/keys")).json().isObject());

        proc.terminate();
        QVERIFY(proc.waitForFinished(10000));
    }
};

QTEST_MAIN(SandboxGatewayTest)
#include "sandbox_gateway_test.moc"
