// The HTTP layer against a hostile server on loopback: redirects to another
// origin, replies that trickle, oversized bodies, statuses that contradict
// their bodies, cookies that try to widen themselves.

#include "app/app_context.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/cookie_store.h"
#include "services/signed_envelope.h"
#include "states/me_page_state.h"
#include "support/hostile_server.h"
#include "support/test_env.h"

#include <QDir>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmar;
using velmar::test::await;
using velmar::test::HostileServer;

namespace {
// The header value the service hands out with a session. kCookieValue below is the part searched
// for in later Cookie headers and bodies, to tell whether the session went along with a request.
const QByteArray kSessionCookie = "azel_session=S3CR3T-SESSION; Path=/; HttpOnly";
const QByteArray kCookieValue = "S3CR3T-SESSION";
} // namespace

// Each test slot gets two fresh loopback servers from init(). cleanup() destroys them and empties
// the temporary directory, so the cookie files of one test never reach the next, even though the
// QTemporaryDir itself lives for the whole run.
class HostileNetworkTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<HostileServer> service;  // the client's own origin
    std::unique_ptr<HostileServer> other;    // another origin that records what reaches it

    // Reads service->baseUrl(), so it is only valid after init() has made and started the servers.
    // Both data and support directories stay inside the temporary directory that cleanup() wipes.
    AppConfig config() const
    {
        AppConfig c = AppConfig::defaults();
        c.serviceUrl = service->baseUrl();
        c.dataDir = dir.path();
        c.supportDir = dir.path() + QStringLiteral("/support");
        return c;
    }

    // A client holding the service's session cookie.
    std::unique_ptr<ApiClient> clientWithCookie(AppConfig cfg)
    {
        auto client = std::make_unique<ApiClient>(std::move(cfg));
        // init() returns error text, so an empty string means success. Returning nullptr here
        // makes the caller's QVERIFY(client) fail instead of testing with a half-made client.
        if (!client->init().isEmpty())
            return nullptr;
        // The reply is registered before the request so the client's jar stores the session
        // cookie. Every later request to the service origin then carries it, which is what lets
        // the redirect test prove the first hop had something to leak.
        service->reply("/azelapi/session", 200, "{}", "application/json", {{"Set-Cookie", kSessionCookie}});
        await(client->request(QStringLiteral("GET"), QStringLiteral("/azelapi/session")));
        return client;
    }

    // A missing or non-string "error" gives an empty QString, so comparing against an empty
    // expected value checks that no error was reported.
    static QString err(const QJsonObject& o) { return o.value(QLatin1String("error")).toString(); }

private Q_SLOTS:
    // Qt Test runs this before every test function, including each data row. A failing QVERIFY
    // here fails that test before any request is made.
    void init()
    {
        QVERIFY(dir.isValid());
        service = std::make_unique<HostileServer>();
        other = std::make_unique<HostileServer>();
        QVERIFY(service->listen());
        QVERIFY(other->listen());
    }
    // Servers go first so no socket is still writing while the directory is removed. mkpath
    // recreates the same path, because the QTemporaryDir object is shared by all tests and
    // config() keeps pointing at it.
    void cleanup()
    {
        service.reset();
        other.reset();
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
    }

    // Covers 301, 302 and 303 as well as 307 and 308, which keep the method and body. The two POST
    // rows with 307 and 308 would therefore re-send the password and the secret key to wherever
    // the Location points.
    void crossOriginRedirectsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("target");  // "port": same host, other port; "host": same port, other host name
        QTest::newRow("302 on me, other port") << "GET" << "/azelapi/me" << 302 << "port";
        QTest::newRow("301 on me, other host name") << "GET" << "/azelapi/me" << 301 << "host";
        QTest::newRow("307 re-posting the password") << "POST" << "/azelapi/login" << 307 << "port";
        QTest::newRow("308 re-posting the secret") << "POST" << "/azelapi/velmar/keys" << 308 << "port";
        QTest::newRow("303 on sign") << "POST" << "/azelapi/velmar/sign" << 303 << "port";
    }
    void crossOriginRedirectsAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, target);
        auto client = clientWithCookie(config());
        QVERIFY(client);
        // For "port" the target is the other server's origin. For "host" it is the same listener
        // reached as "localhost" rather than by its address, so only the host name differs, and
        // service->received("/steal") catches anything that arrives.
        QUrl to = target == QLatin1String("port") ? other->baseUrl() : service->baseUrl(QStringLiteral("localhost"));
        to.setPath(QStringLiteral("/steal"));
        service->redirect(path.toLatin1(), status, to.toEncoded());
        // Both possible targets answer with a body that looks like a signed-in success carrying
        // "uid". If the client followed the redirect, r would contain "uid" and the check below
        // would catch it.
        other->reply("/steal", 200, R"({"uid":"stolen","code":200,"signed":{}})");
        service->reply("/steal", 200, R"({"uid":"stolen","code":200,"signed":{}})");

        // The values hold "SECRET" so the body checks below can spot them in anything that reached
        // a target.
        const QJsonObject secret{{QStringLiteral("password"), QStringLiteral("pw-SECRET")},
                                 {QStringLiteral("secret_key"), QStringLiteral("sk-SECRET")}};
        // GET is sent without a body; every POST row sends the secret object, so a followed 307 or
        // 308 would carry it.
        const QJsonObject r = method == QLatin1String("GET")
            ? await(client->request(method, path))
            : await(client->request(method, path, QJsonValue(secret)));

        // The client stops at the redirect and reports its own refusal error, and it does not
        // return the target's reply.
        QCOMPARE(err(r), ApiClient::kRedirectRefused);
        QVERIFY(!r.contains(QLatin1String("uid")));
        // The first hop carried the cookie (so it would have leaked), the other origin got nothing.
        QVERIFY(service->received(path.toLatin1()).value(0).header("Cookie").contains(kCookieValue));
        // The loop names the leaked Cookie header in the failure message if anything reached a
        // target. The two isEmpty checks after it then require that no request arrived at all.
        for (const auto& got : other->received() + service->received("/steal")) {
            QVERIFY2(!got.header("Cookie").contains(kCookieValue), got.header("Cookie").constData());
            QVERIFY(!got.body.contains("SECRET"));
        }
        QVERIFY(other->received().isEmpty());
        QVERIFY(service->received("/steal").isEmpty());
    }

    // A same-origin 307 with a relative Location is followed. The POST body and the session cookie
    // both reach the new path, and the caller gets the final reply, not the redirect.
    void sameOriginRedirectIsFollowed()
    {
        auto client = clientWithCookie(config());
        QVERIFY(client);
        service->redirect("/azelapi/old", 307, "/azelapi/new");
        service->reply("/azelapi/new", 200, R"({"ok":true})");
        const QJsonObject r = await(client->request(QStringLiteral("POST"), QStringLiteral("/azelapi/old"),
                                                    QJsonValue(QJsonObject{{QStringLiteral("a"), 1}})));
        QCOMPARE(r, QJsonObject({{QStringLiteral("ok"), true}}));
        // Exactly one request at the new path shows the redirect was followed once, not retried or
        // looped.
        const auto got = service->received("/azelapi/new");
        QCOMPARE(got.size(), 1);
        QVERIFY(got.first().header("Cookie").contains(kCookieValue));
        // The body is re-sent as the compact JSON the client sent first, unchanged across the hop.
        QCOMPARE(got.first().body, QByteArray(R"({"a":1})"));
    }

    // Any Qt warning matching the pattern fails the test, which catches a read on the reply after
    // the deadline has aborted it.
    void tricklingReplyEndsAtTheDeadline()
    {
        // The cut reply is not read after it has been closed.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("device not open")));
        AppConfig cfg = config();
        cfg.requestDeadlineMs = 1500;  // 30 s by default; the rule is the same
        // The deadline bounds the whole request, unlike the no-progress time-out, which a slow but
        // steady server keeps resetting.
        ApiClient client(cfg);
        QVERIFY(client.init().isEmpty());
        // A byte every 100 ms never trips the 15 s no-progress time-out.
        service->trickle("/azelapi/login", 100, QByteArray(400, ' ') + "{}");
        // The body is 402 bytes (400 spaces and "{}"), and at one byte per 100 ms it would take
        // about 40 s. The 1500 ms deadline ends the request long before the body completes.
        const QJsonObject r = await(client.request(QStringLiteral("POST"), QStringLiteral("/azelapi/login"),
                                                   QJsonValue(QJsonObject{})));
        // The request ends with the time-out error. The result has no statusCode, unlike the
        // status-folded errors in foldingAgainstTheStatus.
        QCOMPARE(err(r), ApiClient::kTimedOut);
        QVERIFY(!r.contains(QLatin1String("statusCode")));
    }

    // The cap is 1 MiB. With Content-Length the client can refuse from the header; chunked replies
    // must be counted while reading. Only cap + 1 and above is refused, and the exactly-the-cap
    // row is served chunked so the count itself decides.
    void oversizedRepliesAreRefusedWhileReading_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("withLength");
        QTest::addColumn<bool>("refused");
        constexpr qint64 cap = 1024 * 1024;
        QTest::newRow("64 MiB with Content-Length") << 64 * cap << true << true;
        QTest::newRow("64 MiB chunked") << 64 * cap << false << true;
        QTest::newRow("one byte over, Content-Length") << cap + 1 << true << true;
        QTest::newRow("one byte over, chunked") << cap + 1 << false << true;
        QTest::newRow("exactly the cap") << cap << false << false;
    }
    void oversizedRepliesAreRefusedWhileReading()
    {
        QFETCH(qint64, bytes);
        QFETCH(bool, withLength);
        QFETCH(bool, refused);
        AppConfig cfg = config();
        // Must equal the cap used in the data rows, since the refused column and the 8x bound
        // below both depend on it.
        cfg.maxReplyBytes = 1024 * 1024;
        ApiClient client(cfg);
        QVERIFY(client.init().isEmpty());
        // Serves exactly `bytes` bytes at /big, with a Content-Length header or chunked, as the
        // row says.
        service->endless("/big", bytes, withLength);
        const QJsonObject r = await(client.request(QStringLiteral("GET"), QStringLiteral("/big")));
        if (!refused) {
            // At exactly the cap the reply is accepted whole, and the "data" string's length
            // equals the bytes served.
            QCOMPARE(r.value(QLatin1String("data")).toString().size(), bytes);
            return;
        }
        QCOMPARE(err(r), ApiClient::kTooLarge);
        // A refused reply carries no partial body under "data".
        QVERIFY(!r.contains(QLatin1String("data")));
        // Refused before or while reading: far less than the offered body went out.
        if (bytes > 8 * cfg.maxReplyBytes)
            QVERIFY2(service->bytesStreamed("/big") < 8 * cfg.maxReplyBytes,
                     qPrintable(QString::number(service->bytesStreamed("/big"))));
        // The raw path (credential list) fails the same way.
        service->endless("/big2", bytes, withLength);
        // requestRaw is a second read path, so it is checked against its own endpoint with the
        // same size and framing.
        const ApiClient::RawReply raw = await(client.requestRaw(QStringLiteral("GET"), QStringLiteral("/big2")));
        QVERIFY(!raw.ok);
        QCOMPARE(raw.error, ApiClient::kTooLarge);
    }

    // Statuses that contradict their bodies, and statuses that are not followed.
    void foldingAgainstTheStatus_data()
    {
        // Every row pairs a status with a body that says something else. The expected error is the
        // client's own message for that status, with the number in parentheses, never text from
        // the body.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("error");  // expected "error"; empty: none
        // An empty "msg" or a whitespace-only "error" is not used as error text; the client falls
        // back to the message for the status.
        QTest::newRow("500 with an empty msg") << 500 << QByteArray(R"({"msg":""})") << QByteArray("application/json")
                                               << QStringLiteral("服务器错误 (500)");
        QTest::newRow("500 with a blank error") << 500 << QByteArray(R"({"error":"  "})") << QByteArray("application/json")
                                                << QStringLiteral("服务器错误 (500)");
        // A "code" of 200 in the body does not turn a 500 or 400 into a success; the HTTP status
        // decides.
        QTest::newRow("500 claiming code 200") << 500 << QByteArray(R"({"code":200,"data":"ok"})")
                                               << QByteArray("application/json") << QStringLiteral("服务器错误 (500)");
        QTest::newRow("400 claiming code 200") << 400 << QByteArray(R"({"code":200})") << QByteArray("application/json")
                                               << QStringLiteral("请求被拒绝 (400)");
        // A 300 or 304 reply without a Location is not treated as a redirect. It is reported as an
        // unexpected response with its status, even when the body claims success.
        QTest::newRow("300 not followed") << 300 << QByteArray(R"({"code":200,"ok":true})")
                                          << QByteArray("application/json") << QStringLiteral("服务器响应异常 (300)");
        QTest::newRow("304 not followed") << 304 << QByteArray() << QByteArray("application/json")
                                          << QStringLiteral("服务器响应异常 (304)");
        QTest::newRow("500 HTML, no address in the text") << 500 << QByteArray("<html>Internal</html>")
                                                          << QByteArray("text/html") << QStringLiteral("服务器错误 (500)");
    }
    void foldingAgainstTheStatus()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, error);
        ApiClient client(config());
        QVERIFY(client.init().isEmpty());
        // Registered without the /azelapi prefix, so the folding does not depend on which path
        // family the request uses.
        service->reply("/velmar/close", status, body, contentType);
        const QJsonObject r = await(client.request(QStringLiteral("POST"), QStringLiteral("/velmar/close"),
                                                   QJsonValue(QJsonObject{})));
        QCOMPARE(err(r), error);
        // The result carries the HTTP status as "statusCode", alongside the folded error text.
        QCOMPARE(r.value(QLatin1String("statusCode")).toInt(), status);
        // Neither the generic success test nor AzelApi's check for accepted writes may accept any
        // of these replies.
        QVERIFY(!isBackendSuccess(r));
        QVERIFY(!AzelApi::isWriteAccepted(r));
        QVERIFY(!err(r).contains(QLatin1String("127.0.0.1")));
    }

    // A 500 logout with an empty "msg" is a failed sign-out. The provider reports the status
    // message, stays signed in and leaves the session cookie in the jar.
    void logoutAnswered500WithAnEmptyMsgKeepsTheCookies()
    {
        auto ctx = std::make_unique<AppContext>(config());
        QVERIFY(ctx->api()->init().isEmpty());
        // This is the reply the auth provider's load reads. Once loading ends the user is signed
        // in and the jar holds the session cookie.
        service->reply("/azelapi/me", 200, R"({"uid":"u1","username":"alice"})", "application/json",
                       {{"Set-Cookie", kSessionCookie}});
        AuthProvider* auth = ctx->auth();
        QTRY_VERIFY(!auth->isLoading());
        QVERIFY(auth->isLoggedIn());
        service->reply("/azelapi/logout", 500, R"({"msg":""})");
        const auto error = await(auth->logout());
        // logout() yields an optional error text; a value here means the sign-out failed, with the
        // status message as the text.
        QCOMPARE(error, std::optional<QString>(QStringLiteral("服务器错误 (500)")));
        QVERIFY(auth->isLoggedIn());
        // One cookie for the service origin shows the session cookie was not dropped on the failed
        // logout.
        QCOMPARE(ctx->api()->cookieJar()->cookiesForUrl(service->baseUrl()).size(), 1);
    }

    // The add goes through MePageState, so both its error signal and its form state are checked.
    // An empty message column means the add is accepted.
    void addingACredentialNeedsTheGatewaysSuccess_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("message");  // empty: accepted
        // An HTML page and a cut JSON body both give the invalid-reply message. A 200 whose body
        // has code 400 takes its "msg" as the error.
        QTest::newRow("HTML page") << 200 << QByteArray("<html>welcome</html>") << QByteArray("text/html")
                                   << QStringLiteral("服务器响应无效");
        QTest::newRow("refusal in a 200") << 200 << QByteArray(R"({"code":400,"msg":"refused"})")
                                          << QByteArray("application/json") << QStringLiteral("refused");
        QTest::newRow("cut body") << 200 << QByteArray("{\"ok\":tr") << QByteArray("application/json")
                                  << QStringLiteral("服务器响应无效");
        // The 500 status wins over "ok":true in the body.
        QTest::newRow("500 claiming ok") << 500 << QByteArray(R"({"ok":true})") << QByteArray("application/json")
                                         << QStringLiteral("服务器错误 (500)");
        QTest::newRow("accepted") << 200 << QByteArray(R"({"ok":true,"id":"k1"})") << QByteArray("application/json")
                                  << QString();
        // An explicit "ok":false is a refusal even under 200, and it is reported as an invalid
        // reply because there is no reason text.
        QTest::newRow("refused with ok false") << 200 << QByteArray(R"({"ok":false})")
                                               << QByteArray("application/json") << QStringLiteral("服务器响应无效");
        // Success bodies of other shapes: nothing in them refuses the add.
        QTest::newRow("201 without a body") << 201 << QByteArray() << QByteArray("application/json") << QString();
        // No body and no content type at all still count as accepted for a 2xx status.
        QTest::newRow("204") << 204 << QByteArray() << QByteArray() << QString();
        QTest::newRow("only the new id") << 200 << QByteArray(R"({"id":"k9"})") << QByteArray("application/json")
                                         << QString();
        // The gateway's codes for no error, with or without words.
        QTest::newRow("code 0") << 200 << QByteArray(R"({"code":0,"msg":"success"})")
                                << QByteArray("application/json") << QString();
        // A code of "200" given as text is read like the number 200.
        QTest::newRow("code 200 as text") << 200 << QByteArray(R"({"code":"200"})")
                                          << QByteArray("application/json") << QString();
        // false or an empty string under "error" beside code 0 is not a refusal.
        QTest::newRow("error false beside code 0") << 200 << QByteArray(R"({"code":0,"error":false})")
                                                   << QByteArray("application/json") << QString();
        QTest::newRow("blank error beside code 0") << 200 << QByteArray(R"({"code":0,"msg":"success","error":""})")
                                                   << QByteArray("application/json") << QString();
        // Words under "msg", "message" or "detail" are the gateway's refusal.
        QTest::newRow("a reason without a code") << 200 << QByteArray(R"({"detail":"名称重复"})")
                                                 << QByteArray("application/json") << QStringLiteral("名称重复");
    }
    void addingACredentialNeedsTheGatewaysSuccess()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, message);
        auto ctx = std::make_unique<AppContext>(config());
        QVERIFY(ctx->api()->init().isEmpty());
        // Prefixing the method separates the list (GET, answered with an empty array) from the add
        // (POST) on the same path.
        service->reply("GET /azelapi/velmar/keys", 200, "[]");
        service->reply("POST /azelapi/velmar/keys", status, body, contentType);
        // Made before the page state, so the provider's first reload is counted and can be waited
        // for below.
        QSignalSpy providerLists(ctx->keys(), &KeyProvider::changed);
        // toggleAddForm opens the form, and the setters fill the three fields that addKey sends.
        MePageState state(*ctx);
        state.toggleAddForm();
        state.setName(QStringLiteral("main"));
        state.setApiKey(QStringLiteral("AK123"));
        state.setSecretKey(QStringLiteral("SK-typed-once"));
        // Made after the fields are set, so it counts only errors emitted once the page has
        // loaded.
        QSignalSpy errors(&state, &MePageState::errorMessage);
        // The first list, and the provider's reload after it, are in before
        // counting starts: only the add's own reload may pass the wait below.
        QTRY_VERIFY(!state.loading());
        QTRY_COMPARE(providerLists.count(), 1);
        // Counts only GET requests on the keys path; the POST of the add itself is on the same
        // path and must not count as a reload.
        auto listings = [this] {
            qsizetype n = 0;
            for (const auto& r : service->received("/azelapi/velmar/keys"))
                n += r.method == "GET";
            return n;
        };
        // Taken after the initial loads settle, so listings() > listsBefore only passes on the
        // reload the add itself triggers.
        const qsizetype listsBefore = listings();
        await(state.addKey());
        // Whatever the answer: the secret is not kept, and the list is asked for
        // again to show what the gateway holds.
        QVERIFY(state.secretKey().isEmpty());
        // The reload happens on refusal as well as on acceptance, so the shown list always
        // reflects the gateway.
        QTRY_VERIFY(listings() > listsBefore);
        // On acceptance no error is emitted, the API key field is cleared and the form closes.
        if (message.isEmpty()) {
            QCOMPARE(errors.count(), 0);
            QVERIFY(state.apiKey().isEmpty());
            QVERIFY(!state.showAddForm());
            return;
        }
        // Exactly one error is emitted, and its first argument is the expected text.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), message);
        // Name and API key stay for a retry.
        QCOMPARE(state.apiKey(), QStringLiteral("AK123"));
        QCOMPARE(state.name(), QStringLiteral("main"));
        QVERIFY(state.showAddForm());
    }

    void domainAttributeIsIgnoredOnIpHosts()
    {
        ApiClient client(config());
        QVERIFY(client.init().isEmpty());
        service->reply("/set", 200, "{}", "application/json", {{"Set-Cookie", "wide=1; Domain=.0.0.1; Path=/"}});
        await(client.request(QStringLiteral("GET"), QStringLiteral("/set")));
        const auto all = client.cookieJar()->cookiesForUrl(service->baseUrl());
        QCOMPARE(all.size(), 1);
        // The stored domain is the exact server address, not the wider value the server asked for.
        QCOMPARE(all.first().domain(), QStringLiteral("127.0.0.1"));
        // Not sent to another address ending the same way, and one host file only.
        QVERIFY(client.cookieJar()->cookiesForUrl(QUrl(QStringLiteral("http://10.0.0.1/"))).isEmpty());
        // The jar persists one file per host in its directory, and this cookie created only the
        // file for 127.0.0.1.
        QCOMPARE(QDir(client.cookieJar()->directory()).entryList(QDir::Files),
                 QStringList{QStringLiteral("127.0.0.1.cookies")});
    }

    // The inner block destroys the first client, and the second one reads the same data directory,
    // so this tests what was written to disk.
    void cookieDeletedByTheServerStaysDeletedAfterARestart()
    {
        {
            ApiClient client(config());
            QVERIFY(client.init().isEmpty());
            service->reply("/set", 200, "{}", "application/json",
                           {{"Set-Cookie", "gone=1; Path=/; Max-Age=3600"}, {"Set-Cookie", "kept=2; Path=/"}});
            await(client.request(QStringLiteral("GET"), QStringLiteral("/set")));
            QCOMPARE(client.cookieJar()->cookiesForUrl(service->baseUrl()).size(), 2);
            // Max-Age=0 deletes "gone" now; the count drops from 2 to 1.
            service->reply("/del", 200, "{}", "application/json", {{"Set-Cookie", "gone=; Path=/; Max-Age=0"}});
            await(client.request(QStringLiteral("GET"), QStringLiteral("/del")));
            QCOMPARE(client.cookieJar()->cookiesForUrl(service->baseUrl()).size(), 1);
        }
        // A new client on the same config reloads the jar from disk, and the deleted cookie must
        // not come back.
        ApiClient again(config());
        QVERIFY(again.init().isEmpty());
        const auto all = again.cookieJar()->cookiesForUrl(service->baseUrl());
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.first().name(), QByteArray("kept"));
    }
};

// Runs the tests with a core application object and no GUI, which the event loop and sockets need.
QTEST_GUILESS_MAIN(HostileNetworkTest)
#include "hostile_network_test.moc"
