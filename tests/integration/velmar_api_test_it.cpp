// VelmarApi against the in-process sandbox over a real socket: every operation
// goes through the gateway's signing and reaches the trading backend with its
// exact payload; signing failures never reach the backend.

#include "services/velmar_api.h"
#include "support/test_env.h"

#include "sandbox/gateway.h"
#include "sandbox/http_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <functional>

using namespace velmar;
using velmar::test::await;

namespace {

QJsonObject parse(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

struct OpCase {
    const char* name;
    QString path;  // after "/velmar"
    std::function<QCoro::Task<QJsonObject>(VelmarApi&, QString keyId, QString apiKey)> call;
    std::function<QJsonObject(const QString& apiKey)> payload;
};

const QString kSign = QStringLiteral("/azelapi/velmar/sign");

const std::vector<OpCase>& opCases()
{
    static const std::vector<OpCase> cases{
        {"getTickers", "/v1/tickers", [](VelmarApi& a, QString k, QString) { return a.getTickers(k); },
         [](const QString&) { return QJsonObject{}; }},
        {"getPositions", "/v1/positions", [](VelmarApi& a, QString k, QString ak) { return a.getPositions(k, ak); },
         [](const QString& ak) { return QJsonObject{{"apiKey", ak}}; }},
        {"addFavorite", "/v1/favorites/add", [](VelmarApi& a, QString k, QString) { return a.addFavorite(k, "SOLUSDT"); },
         [](const QString&) { return QJsonObject{{"symbol", "SOLUSDT"}}; }},
        {"removeFavorite", "/v1/favorites/remove",
         [](VelmarApi& a, QString k, QString) { return a.removeFavorite(k, "SOLUSDT"); },
         [](const QString&) { return QJsonObject{{"symbol", "SOLUSDT"}}; }},
        {"openLong", "/v1/open_long", [](VelmarApi& a, QString k, QString ak) { return a.openLong(k, ak, "ETHUSDT"); },
         [](const QString& ak) { return QJsonObject{{"apiKey", ak}, {"symbol", "ETHUSDT"}}; }},
        {"openShort", "/v1/open_short", [](VelmarApi& a, QString k, QString ak) { return a.openShort(k, ak, "ETHUSDT"); },
         [](const QString& ak) { return QJsonObject{{"apiKey", ak}, {"symbol", "ETHUSDT"}}; }},
        {"getSymbolDetail", "/v1/symbol/detail",
         [](VelmarApi& a, QString k, QString) { return a.getSymbolDetail(k, "BTCUSDT"); },
         [](const QString&) { return QJsonObject{{"symbol", "BTCUSDT"}}; }},
        {"getStats", "/v1/stats", [](VelmarApi& a, QString k, QString ak) { return a.getStats(k, ak); },
         [](const QString& ak) { return QJsonObject{{"apiKey", ak}}; }},
        {"getHistory first page", "/v1/history",
         [](VelmarApi& a, QString k, QString ak) { return a.getHistory(k, ak, QString()); },
         [](const QString& ak) { return QJsonObject{{"apiKey", ak}, {"limit", 20}, {"cursor", ""}}; }},
        {"getSettings", "/v1/settings", [](VelmarApi& a, QString k, QString) { return a.getSettings(k); },
         [](const QString&) { return QJsonObject{}; }},
        {"saveSettings", "/v1/settings/save",
         [](VelmarApi& a, QString k, QString) { return a.saveSettings(k, QJsonObject{{"scanTopN", 25}, {"enabled", true}}); },
         [](const QString&) { return QJsonObject{{"scanTopN", 25}, {"enabled", true}}; }},
        {"getApiConfig", "/v1/config/get", [](VelmarApi& a, QString k, QString ak) { return a.getApiConfig(k, ak); },
         [](const QString& ak) { return QJsonObject{{"apiKey", ak}}; }},
        {"saveApiConfig", "/v1/config/save",
         [](VelmarApi& a, QString k, QString ak) { return a.saveApiConfig(k, ak, QJsonObject{{"leverage", 10}}); },
         [](const QString& ak) { return QJsonObject{{"apiKey", ak}, {"config", QJsonObject{{"leverage", 10}}}}; }},
    };
    return cases;
}

} // namespace

class VelmarApiIntegrationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<AppContext> m_ctx;
    QString m_keyId, m_apiKey, m_bobKeyId;

    sandbox::HttpServer& server() { return m_env->sandbox().server(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(m_env->ok());
        m_ctx = m_env->makeContext();
        QVERIFY(m_env->signIn(*m_ctx, m_env->alice()));
        m_apiKey = QStringLiteral("AKALICE7f3c9e21d0b4");
        m_keyId = m_env->sandbox().gateway().addCredential("alice", "main", m_apiKey, "alice-secret-9d2");
        m_bobKeyId = m_env->sandbox().gateway().addCredential("bob", "bob", "AKBOB55aa01", "bob-secret-77e");
        QVERIFY(!m_keyId.isEmpty() && !m_bobKeyId.isEmpty());
    }

    void init()
    {
        server().clearFaults();
        server().resetObservations();
    }

    // Each operation: the gateway signs exactly {"key_id", "data": payload}, the
    // backend receives one request on the operation's path and its answer comes back.
    void operationSendsItsPayloadThroughTheEnvelope_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(opCases().size()); ++i)
            QTest::newRow(opCases()[i].name) << i;
    }
    void operationSendsItsPayloadThroughTheEnvelope()
    {
        QFETCH(int, index);
        const OpCase& c = opCases()[index];
        VelmarApi api(m_ctx->api());
        const QJsonObject reply = await(c.call(api, m_keyId, m_apiKey));

        const QJsonObject signBody = parse(server().lastBody(kSign));
        QCOMPARE(signBody.value("key_id").toString(), m_keyId);
        QCOMPARE(signBody.value("data").toObject(), c.payload(m_apiKey));
        QCOMPARE(server().requestCount("/velmar" + c.path), 1);
        QCOMPARE(server().requestCount("/velmar"), 1);
        // The backend got the signed object, not the bare payload.
        const QJsonObject posted = parse(server().lastBody("/velmar" + c.path));
        QVERIFY(posted != c.payload(m_apiKey));
        QVERIFY2(isBackendSuccess(reply), qPrintable(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    }

    void repliesCarryTheBackendsData()
    {
        VelmarApi api(m_ctx->api());
        const QJsonObject tickers = await(api.getTickers(m_keyId));
        QVERIFY(tickers.value("data").isArray());
        QVERIFY(!tickers.value("data").toArray().isEmpty());
        const QJsonObject detail = await(api.getSymbolDetail(m_keyId, "BTCUSDT"));
        QVERIFY(detail.value("data").toObject().value("bars5m").isArray());

        // What one call saves, the next one reads back.
        QJsonObject config{{"leverage", 7}, {"orderAmount", 55}};
        QVERIFY(isBackendSuccess(await(api.saveApiConfig(m_keyId, m_apiKey, config))));
        const QJsonObject got = await(api.getApiConfig(m_keyId, m_apiKey));
        QCOMPARE(got.value("data").toObject().value("leverage").toDouble(), 7.0);

        // A refusal is the backend's own answer, with its text.
        const QJsonObject dup = await(api.addFavorite(m_keyId, "BTCUSDT"));  // already a favourite
        QVERIFY(!isBackendSuccess(dup));
        QVERIFY(!dup.value("msg").toString().isEmpty());
    }

    void numericOrderIdIsSentAsTextAndClosesThePosition()
    {
        VelmarApi api(m_ctx->api());
        const QJsonObject opened = await(api.openShort(m_keyId, m_apiKey, "SOLUSDT"));
        QVERIFY(isBackendSuccess(opened));
        const QJsonValue numericId = opened.value("data").toObject().value("id");
        QVERIFY(numericId.isDouble());

        const QJsonObject closed = await(api.closePosition(m_keyId, m_apiKey, numericId, "SOLUSDT"));
        const QJsonObject sent = parse(server().lastBody(kSign)).value("data").toObject();
        // The backend's own text form of the same id; never recomputed through double.
        QCOMPARE(sent.value("orderId"), opened.value("data").toObject().value("idStr"));
        QCOMPARE(sent.value("symbol").toString(), QStringLiteral("SOLUSDT"));
        QVERIFY2(isBackendSuccess(closed), qPrintable(closed.value("msg").toString()));
    }

    void everyHistoryPageAsksForTwenty()
    {
        VelmarApi api(m_ctx->api());
        QString cursor;
        QStringList cursorsSent;
        QSet<QString> seen;
        for (int page = 0; page < 3; ++page) {
            const QJsonObject reply = await(api.getHistory(m_keyId, m_apiKey, cursor));
            QVERIFY(isBackendSuccess(reply));
            const QJsonObject sent = parse(server().lastBody(kSign)).value("data").toObject();
            QCOMPARE(sent.value("limit"), QJsonValue(20));
            cursorsSent << sent.value("cursor").toString();
            for (const QJsonValue& row : reply.value("data").toArray()) {
                const QString id = row.toObject().value("id").toString();
                QVERIFY2(!seen.contains(id), "a trade came back on two pages");
                seen.insert(id);
            }
            cursor = reply.value("nextCursor").toString();
            if (cursor.isEmpty())
                break;
        }
        QCOMPARE(cursorsSent.first(), QString());
        QVERIFY(cursorsSent.size() >= 2);  // the seeded account has more than one page
        QVERIFY(!cursorsSent.at(1).isEmpty());
        QVERIFY(seen.size() > 20);
    }

    // Sign replies that must stop the envelope before the backend.
    void signFailureNeverReachesTheBackend_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("error key without a value next to a signed object")
            << 200 << QByteArray(R"({"error":null,"signed":{"sig":"00"}})")
            << QJsonObject{{"error", "Sign failed"}, {"signed", QJsonObject{{"sig", "00"}}}};
        QTest::newRow("empty error next to code 200 and a signed object")
            << 200 << QByteArray(R"({"code":200,"error":"","signed":{"sig":"00"}})")
            << QJsonObject{{"code", 200}, {"error", "Sign failed"}, {"signed", QJsonObject{{"sig", "00"}}}};
        QTest::newRow("signed is a list") << 200 << QByteArray(R"({"signed":[1,2]})")
                                          << QJsonObject{{"error", "Sign failed"}};
        QTest::newRow("signed is text") << 200 << QByteArray(R"({"signed":"abc"})")
                                        << QJsonObject{{"error", "Sign failed"}};
        QTest::newRow("gateway refuses") << 500 << QByteArray(R"({"error":"sign failed"})")
                                         << QJsonObject{{"error", "sign failed"}, {"statusCode", 500}};
    }
    void signFailureNeverReachesTheBackend()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QJsonObject, expected);
        server().setFailure(kSign, status, body);
        VelmarApi api(m_ctx->api());
        const QJsonObject reply = await(api.getPositions(m_keyId, m_apiKey));
        QCOMPARE(reply, expected);
        QVERIFY(!isBackendSuccess(reply));
        QCOMPARE(server().requestCount(kSign), 1);
        QCOMPARE(server().requestCount("/velmar"), 0);
    }

    void foreignCredentialIsRefusedByTheGateway()
    {
        VelmarApi api(m_ctx->api());
        const QJsonObject reply = await(api.getPositions(m_bobKeyId, "AKBOB55aa01"));
        QVERIFY(reply.contains("error"));
        QCOMPARE(reply.value("statusCode").toInt(), 403);
        QVERIFY(!reply.contains("code"));
        QCOMPARE(server().requestCount("/velmar"), 0);
    }

    void textualCodeIsNotSuccess()
    {
        server().setFailure("/velmar/v1/tickers", 200, R"({"code":"200","data":[]})");
        VelmarApi api(m_ctx->api());
        const QJsonObject reply = await(api.getTickers(m_keyId));
        QCOMPARE(reply.value("code"), QJsonValue("200"));
        QVERIFY(!isBackendSuccess(reply));
    }

    void backendFailureIsFoldedNotRaised()
    {
        server().setFailure("/velmar/v1/stats", 502, "<html>bad gateway</html>", "text/html");
        VelmarApi api(m_ctx->api());
        const QJsonObject reply = await(api.getStats(m_keyId, m_apiKey));
        QCOMPARE(reply.value("statusCode").toInt(), 502);
        QVERIFY(!reply.value("error").toString().isEmpty());
        QVERIFY(!isBackendSuccess(reply));
    }
};

QTEST_GUILESS_MAIN(VelmarApiIntegrationTest)
#include "velmar_api_test_it.moc"
