// Pure rules of the signing envelope, the backend reply convention and the
// channel address and delays.

#include "services/api_client.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"
#include "services/ws_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using velmar::SignedEnvelope;
using velmar::WSService;

namespace {
// Parses JSON text into an object. Text that is not valid JSON, or that holds an array, gives an
// empty QJsonObject rather than failing, so a row's expected value must be written as an object.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}
} // namespace


namespace {
// A signed object as a gateway may write it: keys out of order, an escaped "/",
// a number beyond 64 bits, braces inside a string.
const QByteArray kOddSigned = "{\"v\":1,\"keyId\":\"k1\",\"aud\":\"\\/velmar\",\"n\":12345678901234567890,\"data\":{\"z\":1,\"a\":\"}{\\\"]\"},\"sig\":\"ab\"}";
} // namespace

// QtTest runs each slot ending in _data first to build named rows, then runs the slot of the same
// name once per row, where QFETCH reads each column by its name and type.
class VelmarApiTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives a reply, whether decide should forward a signed object, and the exact object
    // expected back: the signed object when forwarded, otherwise the failure reply.
    void envelopeDecision_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("forwarded");
        QTest::addColumn<QJsonObject>("expected");  // signed object, or the failure handed back

        // The same object is the input and the expected result, so forwarding must hand it back
        // member for member.
        const QJsonObject sig = obj(R"({"payload":{"keyId":"k1"},"mac":"ab12"})");
        QTest::newRow("signed object") << QJsonObject{{"signed", sig}} << true << sig;
        // An error key that is present but null still blocks forwarding. The failure keeps the
        // other members and fills the error in with the generic text.
        QTest::newRow("error key without a value beside a signed object")
            << obj(R"({"error":null,"signed":{"mac":"ab12"}})") << false
            << obj(R"({"error":"Sign failed","signed":{"mac":"ab12"}})");
        // A refusal that also says "code": 200 must not read as the backend's success.
        QTest::newRow("empty error beside code 200")
            << obj(R"({"code":200,"error":"","signed":{"mac":"ab12"}})") << false
            << obj(R"({"code":200,"error":"Sign failed","signed":{"mac":"ab12"}})");
        // Whitespace-only error text is treated like the empty string.
        QTest::newRow("blank error beside code 200")
            << obj(R"({"code":200,"error":"  ","signed":{"mac":"ab12"}})") << false
            << obj(R"({"code":200,"error":"Sign failed","signed":{"mac":"ab12"}})");
        // A boolean false error blocks forwarding here too, and is replaced with the generic text.
        QTest::newRow("false error beside code 200")
            << obj(R"({"code":200,"error":false,"signed":{"mac":"ab12"}})") << false
            << obj(R"({"code":200,"error":"Sign failed","signed":{"mac":"ab12"}})");
        // A reply that already names a real error is returned as is. Its own words and statusCode
        // are not overwritten.
        QTest::newRow("gateway refusal returned unchanged")
            << obj(R"({"error":"credential not owned","statusCode":403})") << false
            << obj(R"({"error":"credential not owned","statusCode":403})");
        // A signed member that is not an object gives a failure that holds only the generic error.
        // Unlike the rows above, no other members are kept.
        QTest::newRow("signed is a list") << obj(R"({"signed":[1,2]})") << false << obj(R"({"error":"Sign failed"})");
        QTest::newRow("signed is text") << obj(R"({"signed":"abc"})") << false << obj(R"({"error":"Sign failed"})");
        QTest::newRow("signed is null") << obj(R"({"signed":null})") << false << obj(R"({"error":"Sign failed"})");
        QTest::newRow("empty reply") << QJsonObject{} << false << obj(R"({"error":"Sign failed"})");
    }
    // Checks both sides of the decision, and also asserts that every failure fails
    // isBackendSuccess, so a caller cannot mistake it for the backend's success.
    void envelopeDecision()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, forwarded);
        QFETCH(QJsonObject, expected);
        const auto d = SignedEnvelope::decide(reply);
        QCOMPARE(d.signedObject.has_value(), forwarded);
        // The dereference happens only when forwarded is true. The QCOMPARE above returns from the
        // test first if the optional's presence disagrees.
        QCOMPARE(forwarded ? *d.signedObject : d.failure, expected);
        if (!forwarded)
            QVERIFY(!velmar::isBackendSuccess(d.failure));
    }

    // The signed object is forwarded in the very text the gateway wrote; text
    // that does not say what was decoded is not trusted.
    void signedTextIsTheGatewaysOwn_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("expected");  // the text forwarded
        const QByteArray odd = kOddSigned;
        // The forwarded text must be byte for byte the odd object, including the escaped slash and
        // the number that does not fit in 64 bits.
        QTest::newRow("key order, escapes and a long number kept") << "{\"signed\":" + odd + "}" << odd;
        QTest::newRow("spaces around, other members beside")
            << " { \"id\" : [1,{\"signed\":2}] ,\n \"signed\" :\t" + odd + " , \"x\":\"\\\"signed\\\"\" } " << odd;
        // In JSON the escape decodes to the key "signed", so the raw text is still found and kept.
        QTest::newRow("key written with an escape") << "{\"\\u0073igned\":" + odd + "}" << odd;
        // The fallback is the decoded object written compactly by Qt. Qt writes keys in its own
        // order and holds the long number as a double, so this text need not match odd.
        const QByteArray fresh = QJsonDocument(QJsonDocument::fromJson(odd).object()).toJson(QJsonDocument::Compact);
        // With a duplicated key, the raw text cannot be matched to one decoded value, so the text
        // is rebuilt instead.
        QTest::newRow("signed twice: written afresh") << "{\"signed\":{\"sig\":\"x\"},\"signed\":" + odd + "}" << fresh;
        QTest::newRow("cut text: written afresh") << "{\"signed\":" + odd << fresh;
    }
    // The decoded reply is the same for every row and only the raw text varies. The last check
    // holds whether the raw or the rebuilt text was chosen.
    void signedTextIsTheGatewaysOwn()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, expected);
        // What the reply decodes to, as the client holds it.
        const QByteArray odd = kOddSigned;
        const QJsonObject decoded{{"signed", QJsonDocument::fromJson(odd).object()}};
        const auto d = SignedEnvelope::decide(decoded, reply);
        QVERIFY(d.signedObject);
        QCOMPARE(d.signedText, expected);
        QCOMPARE(QJsonDocument::fromJson(d.signedText).object(), decoded.value("signed").toObject());
    }

    // The "-" marker stands for no member found, because expected is a plain byte array and cannot
    // hold an empty optional.
    void memberTextFindsTopLevelMembersOnly_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");  // "-": none
        // A scalar value comes back as its raw text, without being decoded.
        QTest::newRow("scalar") << QByteArray(R"({"a":1,"signed":true})") << QByteArray("true");
        QTest::newRow("nested only") << QByteArray(R"({"a":{"signed":1}})") << QByteArray("-");
        QTest::newRow("inside a string") << QByteArray("{\"a\":\"\\\"signed\\\":1\"}") << QByteArray("-");
        // Braces, brackets and an escaped quote inside a string must not end the value early. The
        // value is returned with its quotes.
        QTest::newRow("string with braces") << QByteArray("{\"signed\":\"{[\\\"x\"}") << QByteArray("\"{[\\\"x\"");
        QTest::newRow("not an object") << QByteArray(R"(["signed",1])") << QByteArray("-");
        // Text after the closing brace makes the whole input unusable, even though the member
        // itself was well formed.
        QTest::newRow("trailing garbage") << QByteArray(R"({"signed":1} x)") << QByteArray("-");
        QTest::newRow("empty object") << QByteArray("{}") << QByteArray("-");
        QTest::newRow("unterminated string") << QByteArray("{\"signed\":\"abc}") << QByteArray("-");
        QTest::newRow("missing value") << QByteArray(R"({"signed":})") << QByteArray("-");
        QTest::newRow("empty text") << QByteArray() << QByteArray("-");
    }
    void memberTextFindsTopLevelMembersOnly()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        // The optional is empty when no member is found; value_or turns that into the marker for
        // comparison.
        const auto found = velmar::json::memberText(text, QLatin1StringView("signed"));
        QCOMPARE(found.value_or("-"), expected);
    }

    // Failures folded from a reply whose body says "code": 200 never pass for
    // the service's success.
    void foldedFailuresAreNeverSuccess_data()
    {
        QTest::addColumn<bool>("hasResponse");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Status 200 with ok forced false by the test models a transfer that broke after the
        // headers arrived.
        QTest::newRow("transfer cut after a 200") << true << 200 << QByteArray(R"({"code":200,"msg":"ok"})");
        QTest::newRow("transfer cut after a 200, no words") << true << 200 << QByteArray(R"({"code":200})");
        QTest::newRow("a 500 saying 200") << true << 500 << QByteArray(R"({"code":200,"msg":"ok"})");
        // Status 0 with hasResponse true covers an answer that carries no HTTP status.
        QTest::newRow("an answer without a status") << true << 0 << QByteArray(R"({"code":200})");
        QTest::newRow("no answer") << false << 0 << QByteArray(R"({"code":200})");
    }
    void foldedFailuresAreNeverSuccess()
    {
        QFETCH(bool, hasResponse);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // The outcome is built by hand with ok false on every row, so foldReply always sees a
        // failed request, whatever the body says.
        velmar::HttpOutcome out;
        out.hasResponse = hasResponse;
        out.status = status;
        out.ok = false;
        out.body = velmar::ApiClient::decodeBody(body, true);
        const QJsonObject folded = velmar::ApiClient::foldReply(out);
        QVERIFY(!velmar::isBackendSuccess(folded));
        // A folded failure must carry a non-empty error or a statusCode of at least 300, so
        // callers have a sign of the failure besides the body's code.
        QVERIFY(velmar::json::hasValue(folded, QLatin1StringView("error")) || folded.value("statusCode").toInt() >= 300);
    }

    // Success needs code to be the JSON number 200. Text "200", 201 and 200.5 all fail, a
    // statusCode beside it overrides it, and an error counts only when it holds a real value.
    void backendSuccess_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("ok");
        QTest::newRow("number 200") << obj(R"({"code":200,"data":[]})") << true;
        QTest::newRow("text 200") << obj(R"({"code":"200","data":[]})") << false;
        QTest::newRow("201") << obj(R"({"code":201})") << false;
        QTest::newRow("200.5") << obj(R"({"code":200.5})") << false;
        QTest::newRow("no code") << obj(R"({"data":[]})") << false;
        QTest::newRow("transport failure") << obj(R"({"error":"Connection refused"})") << false;
        QTest::newRow("500 whose body says 200") << obj(R"({"code":200,"msg":"ok","statusCode":500})") << false;
        QTest::newRow("400 whose body says 200") << obj(R"({"code":200,"error":"x","statusCode":400})") << false;
        QTest::newRow("200 naming an error") << obj(R"({"code":200,"error":"x"})") << false;
        QTest::newRow("200 with an empty error") << obj(R"({"code":200,"error":"","data":[]})") << true;
        QTest::newRow("200 with a null error") << obj(R"({"code":200,"error":null})") << true;
        QTest::newRow("200 with error false") << obj(R"({"code":200,"error":false,"msg":"开仓成功"})") << true;
        QTest::newRow("200 with error true") << obj(R"({"code":200,"error":true})") << false;
    }
    void backendSuccess()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, ok);
        QCOMPARE(velmar::isBackendSuccess(reply), ok);
    }

    // The reason a refusal is shown with: the service's own words when it gave any.
    void backendFailureText_data()
    {
        // The rows show the order of sources: the service's msg or error words first, then "code
        // N", then a fixed text when no usable code exists.
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("text");
        QTest::newRow("msg") << obj(R"({"code":500,"msg":"余额不足"})") << QStringLiteral("余额不足");
        QTest::newRow("transport failure") << obj(R"({"error":"Connection refused"})")
                                           << QStringLiteral("Connection refused");
        QTest::newRow("code only") << obj(R"({"code":400})") << QStringLiteral("code 400");
        QTest::newRow("a page instead of JSON") << obj(R"({"data":"<html>502</html>"})")
                                                << QStringLiteral("服务器响应无效");
        QTest::newRow("empty object") << QJsonObject{} << QStringLiteral("服务器响应无效");
        // A null code is treated as missing, so it gives the fixed text rather than a "code" text.
        QTest::newRow("null code") << obj(R"({"code":null})") << QStringLiteral("服务器响应无效");
        // Blank words and "error": false give no reason; the next source does.
        QTest::newRow("blank msg, an error") << obj(R"({"code":500,"msg":" ","error":"busy"})") << QStringLiteral("busy");
        QTest::newRow("error false") << obj(R"({"code":500,"error":false})") << QStringLiteral("code 500");
        QTest::newRow("empty error, a msg") << obj(R"({"code":503,"error":"","msg":"维护中"})") << QStringLiteral("维护中");
    }
    void backendFailureText()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, text);
        QCOMPARE(velmar::backendFailureText(reply), text);
    }

    // http maps to ws and https to wss. Host, port and any base path are kept, and /velmar/ws is
    // appended without doubling a trailing slash.
    void channelAddress_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("ws");
        QTest::newRow("https") << "https://svc.example.com" << "wss://svc.example.com/velmar/ws";
        QTest::newRow("http with port") << "http://127.0.0.1:18080" << "ws://127.0.0.1:18080/velmar/ws";
        QTest::newRow("trailing slash") << "http://127.0.0.1:18080/" << "ws://127.0.0.1:18080/velmar/ws";
        QTest::newRow("base path") << "https://h.example/api" << "wss://h.example/api/velmar/ws";
    }
    void channelAddress()
    {
        QFETCH(QString, base);
        QFETCH(QString, ws);
        QCOMPARE(WSService::wsUrlFor(QUrl(base)).toString(), ws);
    }

    // Delays double per attempt (1, 2, 4, 8), but attempt 4 gives 15 rather than 16, and every
    // later attempt stays at the 30 second cap.
    void reconnectDelaysGrowToThirtySeconds()
    {
        QList<int> delays;
        for (int attempt = 0; attempt < 8; ++attempt)
            delays << WSService::reconnectDelaySeconds(attempt);
        QCOMPARE(delays, (QList<int>{1, 2, 4, 8, 15, 30, 30, 30}));
    }

    // An ftp base still yields a channel address. Connecting then fails as an invalid address and
    // schedules a retry, instead of giving up.
    void unusableAddressIsRetriedWithGrowingDelays()
    {
        velmar::AppConfig config = velmar::AppConfig::defaults();
        config.serviceUrl = QUrl(QStringLiteral("ftp://svc.example.com"));
        velmar::ApiClient client(config);
        WSService ws(&client);
        // Shortens the time per delay unit so the retry fires within QTRY_COMPARE's wait. The logs
        // still name the delay in seconds.
        ws.setBackoffUnitMs(100);
        // Each ignored message must be registered before it is logged, and QtTest fails the test
        // if a registered message never appears.
        QTest::ignoreMessage(QtInfoMsg, "[ws] 正在连接: ftp://svc.example.com/velmar/ws");
        QTest::ignoreMessage(QtInfoMsg, "[ws] 连接失败: 无效的地址");
        QTest::ignoreMessage(QtInfoMsg, "[ws] 1s 后重连 (第 1 次)");
        ws.connect();
        QVERIFY(ws.isReconnectPending());
        QVERIFY(!ws.isConnected());
        // The second round expects the delay to grow to 2 and the attempt number to become 2.
        QTest::ignoreMessage(QtInfoMsg, "[ws] 正在连接: ftp://svc.example.com/velmar/ws");
        QTest::ignoreMessage(QtInfoMsg, "[ws] 连接失败: 无效的地址");
        QTest::ignoreMessage(QtInfoMsg, "[ws] 2s 后重连 (第 2 次)");
        // Spins the event loop until the scheduled retry has run.
        QTRY_COMPARE(ws.reconnectAttempts(), 1);
        // Disconnecting must also cancel the retry that the failed attempt scheduled.
        ws.disconnect();
        QVERIFY(!ws.isReconnectPending());
    }
};

// Creates a QCoreApplication without a GUI; its event loop is what drives the reconnect timer. The
// moc include is needed because the Q_OBJECT class lives in this .cpp.
QTEST_GUILESS_MAIN(VelmarApiTest)
#include "velmar_api_test.moc"
