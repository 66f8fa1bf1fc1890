// The credential record, the credential store's list handling and the texts of
// a credential row.

#include "models/api_key.h"
#include "providers/key_provider.h"
#include "services/api_client.h"
#include "states/me_page_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace velmar;

namespace {

QJsonValue parse(const QString& json)
{
    // Wrapped so that scalars parse too.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + json.toUtf8() + "]");
    // Q_ASSERT is checked only in debug builds; in release, invalid JSON gives an undefined value.
    Q_ASSERT(doc.isArray());
    return doc.array().at(0);
}

QStringList ids(const QList<ApiKey>& keys)
{
    QStringList out;
    for (const ApiKey& k : keys)
        out << k.id;
    return out;
}

} // namespace

class ApiKeyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("exchange");
        QTest::addColumn<QString>("apiKey");
        QTest::newRow("all text") << R"({"id":"k1","name":"Main","exchange":"okx","api_key":"AK"})"
                                  << "k1" << "Main" << "okx" << "AK";
        // A numeric id is read as its decimal text.
        QTest::newRow("numeric id") << R"({"id":42,"name":"n"})" << "42" << "n" << "" << "";
        QTest::newRow("apiKey only") << R"({"id":"a","apiKey":"CAMEL"})" << "a" << "" << "" << "CAMEL";
        // api_key is preferred over apiKey when both are present.
        QTest::newRow("api_key wins") << R"({"api_key":"SNAKE","apiKey":"CAMEL"})" << "" << "" << "" << "SNAKE";
        // A null api_key counts as absent, so apiKey is used.
        QTest::newRow("null api_key falls back") << R"({"api_key":null,"apiKey":"CAMEL"})" << "" << "" << "" << "CAMEL";
        QTest::newRow("empty object") << "{}" << "" << "" << "" << "";
    }
    void fromJson()
    {
        QFETCH(QString, json);
        const ApiKey k = ApiKey::fromJson(parse(json).toObject());
        QTEST(k.id, "id");
        QTEST(k.name, "name");
        QTEST(k.exchange, "exchange");
        QTEST(k.apiKey, "apiKey");
    }

    void maskedKey_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("masked");
        // Keys of 16 characters or fewer show the given apiKeyMasked, or *** when none is given.
        QTest::newRow("16 chars, masked given") << R"({"api_key":"abcdefgh12345678","apiKeyMasked":"ab****78"})"
                                                << "ab****78";
        QTest::newRow("16 chars, nothing given") << R"({"api_key":"abcdefgh12345678"})" << "***";
        // From 17 characters on, the key shows its first 8 and last 8 characters around "..." and
        // ignores apiKeyMasked. Here "abcdefgh912345678" gives "abcdefgh" plus "..." plus
        // "12345678".
        QTest::newRow("17 chars") << R"({"api_key":"abcdefgh912345678","apiKeyMasked":"x"})"
                                  << "abcdefgh...12345678";
        QTest::newRow("long apiKey only") << R"({"apiKey":"AAAAAAAAxxxxxxxxxxxxBBBBBBBB"})" << "AAAAAAAA...BBBBBBBB";
        // api_key is chosen even when short, so the long apiKey is never looked at.
        QTest::newRow("api_key before apiKey") << R"({"api_key":"short","apiKey":"AAAAAAAAxxxxxxxxxxxxBBBBBBBB"})"
                                               << "***";
        QTest::newRow("no key, masked given") << R"({"apiKeyMasked":"****"})" << "****";
        QTest::newRow("nothing") << "{}" << "***";
    }
    void maskedKey()
    {
        QFETCH(QString, json);
        QTEST(MePageState::maskedKey(parse(json).toObject()), "masked");
    }

    void rowTexts_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<bool>("portfolio");
        // Only the exact lowercase "portfolio" counts; the upper-case value in the last row gets
        // the standard badge.
        QTest::newRow("portfolio") << R"({"name":"PM","accountType":"portfolio"})" << "PM" << "统一账户" << true;
        QTest::newRow("standard") << R"({"name":"S","accountType":"standard"})" << "S" << "标准合约" << false;
        // A missing name gets a placeholder text, but an empty name stays empty.
        QTest::newRow("type absent, name absent") << "{}" << "未命名" << "标准合约" << false;
        QTest::newRow("unknown type") << R"({"name":"","accountType":"PORTFOLIO"})" << "" << "标准合约" << false;
    }
    void rowTexts()
    {
        QFETCH(QString, json);
        const QJsonObject o = parse(json).toObject();
        QTEST(MePageState::displayName(o), "name");
        QTEST(MePageState::badgeText(o), "badge");
        QTEST(MePageState::isPortfolio(o), "portfolio");
    }

    void refusalText_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        // An empty text means the reply counts as success.
        QTest::newRow("success") << R"({"ok":true,"id":"k9"})" << "";
        QTest::newRow("success with a msg") << R"({"code":200,"msg":"success"})" << "";
        QTest::newRow("error") << R"({"error":"缺少字段: name","statusCode":400})" << "缺少字段: name";
        // The transport's "Network error" is replaced by a fixed translated text.
        QTest::newRow("transport failure") << R"({"error":"Network error"})" << "网络错误";
        QTest::newRow("failing status explained by msg") << R"({"msg":"duplicate","statusCode":409})" << "duplicate";
        // With a failing status and no usable text, the text names the status code; blank text
        // counts as none.
        QTest::newRow("failing status, no text") << R"({"statusCode":500})" << "服务器错误 (500)";
        QTest::newRow("blank error, failing status") << R"({"error":"  ","statusCode":502})" << "服务器错误 (502)";
        // 2xx replies that are not the gateway's success keep the form too.
        QTest::newRow("2xx HTML page") << R"({"data":"<html>ok</html>"})" << "服务器响应无效";
        QTest::newRow("2xx refusal code with text") << R"({"code":400,"msg":"refused"})" << "refused";
        QTest::newRow("2xx refusal code, no text") << R"({"code":400})" << "服务器响应无效";
        // A body cut off in mid-string counts as an invalid reply.
        QTest::newRow("2xx cut body") << "{\"data\":\"{\\\"ok\\\":tr\"}" << "服务器响应无效";
        QTest::newRow("ok false") << R"({"ok":false})" << "服务器响应无效";
        // "error": false names no error: the words are elsewhere.
        QTest::newRow("error false, words under msg") << R"({"error":false,"msg":"名称已存在","statusCode":400})"
                                                      << "名称已存在";
        QTest::newRow("error false, 2xx refusal code") << R"({"code":1001,"error":false,"message":"名称已存在"})"
                                                       << "名称已存在";
        // A failing statusCode outweighs a body code of 200.
        QTest::newRow("500 whose body says 200") << "{\"code\":200,\"error\":\"服务器错误 (500)\",\"statusCode\":500}" << "服务器错误 (500)";
    }
    void refusalText()
    {
        QFETCH(QString, json);
        QTEST(MePageState::refusalText(parse(json).toObject()), "text");
    }

    // The list handling of KeyProvider, fed directly (shapes the sandbox never sends).
    void applyKeyList_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("bare list") << R"([{"id":"a"},{"id":"b"}])" << true << QStringList{"a", "b"};
        QTest::newRow("wrapped list") << R"({"data":[{"id":"a"}]})" << true << QStringList{"a"};
        QTest::newRow("non-objects skipped") << R"([1,"x",null,[],{"id":7}])" << true << QStringList{"7"};
        QTest::newRow("data not a list") << R"({"data":{"id":"a"}})" << false << QStringList{"old"};
        QTest::newRow("object without data") << R"({"error":"not logged in"})" << false << QStringList{"old"};
        QTest::newRow("text") << R"("<html>")" << false << QStringList{"old"};
        QTest::newRow("null") << "null" << false << QStringList{"old"};
    }
    // Seeds the provider with one credential "old" before the spy exists, so the spy counts only
    // the call under test.
    void applyKeyList()
    {
        QFETCH(QString, body);
        QFETCH(bool, accepted);
        ApiClient client(AppConfig::defaults());
        KeyProvider keys(&client);
        QVERIFY(keys.applyKeyList(parse(R"([{"id":"old","name":"Old"}])")));
        QSignalSpy spy(&keys, &KeyProvider::changed);

        // An accepted body emits changed once; a refused one emits nothing and leaves the old
        // list.
        QCOMPARE(keys.applyKeyList(parse(body)), accepted);
        QCOMPARE(spy.count(), accepted ? 1 : 0);
        QTEST(ids(keys.keys()), "ids");
        // A refused body keeps the selection; a list without the selected
        // credential selects its first entry instead (or none).
        const QStringList listed = ids(keys.keys());
        if (!accepted) {
            QVERIFY(keys.bnKey());
            QCOMPARE(keys.bnKey()->id, QStringLiteral("old"));
        } else if (listed.isEmpty()) {
            QVERIFY(!keys.bnKey());
        } else {
            QVERIFY(keys.bnKey());
            QCOMPARE(keys.bnKey()->id, listed.first());
        }
    }

    void firstLoadSelectsFirst()
    {
        ApiClient client(AppConfig::defaults());
        KeyProvider keys(&client);
        QSignalSpy spy(&keys, &KeyProvider::changed);
        // An empty list is still accepted and notifies, but leaves nothing selected.
        QVERIFY(keys.applyKeyList(parse("[]")));
        QCOMPARE(spy.count(), 1);
        QVERIFY(!keys.bnKey());  // nothing to select yet

        QVERIFY(keys.applyKeyList(parse(R"({"data":[{"id":1,"apiKey":"K1"},{"id":2}]})")));
        QVERIFY(keys.bnKey());
        QCOMPARE(keys.bnKey()->id, QStringLiteral("1"));
        QCOMPARE(keys.bnKey()->apiKey, QStringLiteral("K1"));

        // A deleted selection gives way to the first remaining credential.
        QVERIFY(keys.applyKeyList(parse(R"([{"id":2}])")));
        QCOMPARE(keys.bnKey()->id, QStringLiteral("2"));
        // A credential missing from the new list can no longer be found.
        QCOMPARE(keys.findKey(QStringLiteral("1")), std::nullopt);
    }

    void setBnKeyAndClear()
    {
        ApiClient client(AppConfig::defaults());
        KeyProvider keys(&client);
        QVERIFY(keys.applyKeyList(parse(R"([{"id":"a"},{"id":"b"}])")));
        QSignalSpy spy(&keys, &KeyProvider::changed);
        const ApiKey b = *keys.findKey(QStringLiteral("b"));
        keys.setBnKey(b);
        keys.setBnKey(b);  // the same one again still notifies
        QCOMPARE(spy.count(), 2);
        QCOMPARE(keys.bnKey()->id, QStringLiteral("b"));

        // clear notifies once and empties both the list and the selection.
        keys.clear();
        QCOMPARE(spy.count(), 3);
        QVERIFY(keys.keys().isEmpty());
        QVERIFY(!keys.bnKey());
    }
};

// Runs the tests under a core application without a GUI.
QTEST_GUILESS_MAIN(ApiKeyTest)
#include "api_key_test.moc"
