// Error texts shown on the login screen and the captcha text extraction.

#include "providers/auth_provider.h"
#include "states/login_page_state.h"

#include <QJsonDocument>
#include <QTest>

using velmar::AuthProvider;
using velmar::LoginPageState;

// Table-driven checks of how a login reply is turned into an error text, and how the captcha
// answer is read out of SVG markup.
class AuthRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The first non-null, non-blank field wins, with error ahead of msg even when msg comes first
    // in the JSON. Known texts such as "bad captcha" are matched regardless of case and mapped to
    // fixed messages. Unknown text is trimmed and kept. With no text at all, a code other than 0,
    // 200 or empty text gives a generic failure text.
    void extractError_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected"); // empty = no error
        QTest::newRow("bad captcha in capitals") << QByteArray(R"({"msg":"BAD CAPTCHA"})") << QStringLiteral("验证码错误");
        QTest::newRow("bad credentials") << QByteArray(R"({"error":"Bad Credentials","statusCode":401})") << QStringLiteral("用户名或密码错误");
        QTest::newRow("network error fallback") << QByteArray(R"({"error":"Network error"})") << QStringLiteral("网络错误");
        QTest::newRow("unknown detail kept as is") << QByteArray(R"({"detail":"  Account Locked  "})") << QStringLiteral("Account Locked");
        QTest::newRow("whitespace error skipped") << QByteArray(R"({"error":"   ","msg":"bad captcha"})") << QStringLiteral("验证码错误");
        QTest::newRow("null error skipped") << QByteArray(R"({"error":null,"message":"denied"})") << QStringLiteral("denied");
        QTest::newRow("order error before msg") << QByteArray(R"({"msg":"second","error":"first"})") << QStringLiteral("first");
        QTest::newRow("numeric message") << QByteArray(R"({"message":404})") << QStringLiteral("404");
        QTest::newRow("only code 401") << QByteArray(R"({"code":401})") << QStringLiteral("登录失败");
        QTest::newRow("code text 500") << QByteArray(R"({"code":"500"})") << QStringLiteral("登录失败");
        QTest::newRow("code 0 is fine") << QByteArray(R"({"code":0})") << QString();
        QTest::newRow("code 200 is fine") << QByteArray(R"({"code":200,"uid":"1"})") << QString();
        QTest::newRow("empty code text is fine") << QByteArray(R"({"code":""})") << QString();
        QTest::newRow("nothing") << QByteArray(R"({"uid":"7"})") << QString();
    }
    void extractError()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        // Every fixture parses to an object. A reply with no text field and no failing code yields
        // no error.
        const auto result = AuthProvider::extractError(QJsonDocument::fromJson(reply).object());
        if (expected.isEmpty())
            QVERIFY2(!result.has_value(), qPrintable(result.value_or(QString())));
        else
            QCOMPARE(result.value_or(QStringLiteral("<none>")), expected);
    }

    // Only the first text element counts. Its tag is matched regardless of case, and all
    // whitespace inside it is removed. No element, a blank element or empty input all give an
    // empty string.
    void captchaPlainText_data()
    {
        QTest::addColumn<QString>("svg");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no text element") << QStringLiteral("<svg><path d='M0 0L1 1'/></svg>") << QString();
        QTest::newRow("plain") << QStringLiteral("<svg><text x='1'>AB12</text></svg>") << QStringLiteral("AB12");
        QTest::newRow("spaces and newlines removed")
            << QStringLiteral("<svg><text x=\"5\" y=\"30\">\n  A B\t1\n 2 </text></svg>") << QStringLiteral("AB12");
        QTest::newRow("case-insensitive tag") << QStringLiteral("<SVG><TEXT fill='#000'>xy9</TEXT></SVG>") << QStringLiteral("xy9");
        QTest::newRow("first of several") << QStringLiteral("<svg><text>one</text><text>two</text></svg>") << QStringLiteral("one");
        QTest::newRow("empty element") << QStringLiteral("<svg><text>  </text></svg>") << QString();
        QTest::newRow("empty svg") << QString() << QString();
    }
    void captchaPlainText()
    {
        QFETCH(QString, svg);
        QFETCH(QString, expected);
        QCOMPARE(LoginPageState::captchaPlainText(svg), expected);
    }
};

// Both classes under test are driven through static functions, so a core application without a GUI
// is enough.
QTEST_GUILESS_MAIN(AuthRulesTest)
#include "auth_rules_test.moc"
