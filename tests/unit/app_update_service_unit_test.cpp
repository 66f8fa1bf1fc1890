// The manifest rules of the update service: versions, numbers, addresses,
// error messages; and the flow's error text.

#include "services/app_update_service.h"
#include "widgets/app_update_flow.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

using velmar::AppUpdateFlow;
using velmar::AppUpdateService;

namespace {

// JSON written with single quotes, to keep the tables readable.
QJsonObject obj(const char* json)
{
    // Each single quote becomes a double quote before parsing, so a fixture cannot hold a literal
    // apostrophe. Text that fails to parse gives an empty object, and the test then runs on that
    // empty object instead of stopping.
    return QJsonDocument::fromJson(QByteArray(json).replace('\'', '"')).object();
}

// A manifest value as the server would send it: `{"v": <json>}` -> value.
QJsonValue val(const char* json)
{
    // The fragment is wrapped as the value of key "v" because the parser accepts only an object or
    // an array at top level. For example, val("90") parses {"v":90} and returns the number 90. A
    // malformed fragment comes back as an Undefined value.
    return QJsonDocument::fromJson(QByteArray("{\"v\":") + json + "}").object().value(QLatin1String("v"));
}

// Does the same quote swap as obj but keeps the raw bytes, so the error-message rows can hand the
// service a reply body just as it arrives.
QByteArray jsonText(const char* json)
{
    return QByteArray(json).replace('\'', '"');
}

// The trailing slash matters. With it, a relative link such as "builds/x.exe" resolves inside
// releases/ instead of replacing that last path segment, which is what the "relative inside base"
// row expects.
const QUrl kBase(QStringLiteral("https://dl.example.com/velmar/releases/"));

} // namespace

// Data-driven Qt Test cases for the static helpers of AppUpdateService and AppUpdateFlow. Each
// name_data slot builds a table, and the slot of the same name runs once per row, reading the
// columns with QFETCH.
class AppUpdateServiceUnitTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows encode the comparison rules. Dot-separated parts are compared as numbers from the
    // left, and the first differing part decides. Only the digits of each part are read, so "rc2"
    // is 2 and "x" is 0. An absent part counts as 0, and a digit run too long to fit also counts
    // as 0.
    void compareVersionStrings_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("equal") << "1.9.18" << "1.9.18" << 0;
        QTest::newRow("1.10 newer than 1.9") << "1.10" << "1.9" << 1;
        QTest::newRow("v1.10.0 newer than 1.9.18 (v ignored by digits)") << "v1.10.0" << "1.9.18" << 1;
        QTest::newRow("missing part is 0") << "1.9" << "1.9.0" << 0;
        QTest::newRow("trailing zero part") << "1.9.18.0" << "1.9.18" << 0;
        QTest::newRow("pre-release suffix ignored") << "1.9.18-beta" << "1.9.18" << 0;
        QTest::newRow("rc2 counts as 2") << "1.9.rc2" << "1.9.1" << 1;
        QTest::newRow("part without digits is 0") << "1.x" << "1.0" << 0;
        QTest::newRow("too long a run is 0") << "1.99999999999999999999999" << "1.0" << 0;
        QTest::newRow("older") << "1.9.17" << "1.9.18" << -1;
        QTest::newRow("first differing part decides") << "2.0" << "1.99.99" << 1;
        QTest::newRow("empty vs zero") << "" << "0" << 0;
    }
    // Every row is run both ways round, so each one also proves that swapping the arguments
    // negates the result. An "equal" row must therefore give 0 in both directions.
    void compareVersionStrings()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(AppUpdateService::compareVersionStrings(a, b), expected);
        QCOMPARE(AppUpdateService::compareVersionStrings(b, a), -expected);
    }

    // The version is compared first, and the build number only breaks a tie. So 1.9.19 build 1 is
    // newer than 1.9.18 build 89, while 1.9.18 with build 0 is older than build 89.
    void compareRelease_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<int>("expected");
        // Against the running 1.9.18 build 89.
        QTest::newRow("build 90 is newer") << "1.9.18" << qint64(90) << 1;
        QTest::newRow("build 89 is the same") << "1.9.18" << qint64(89) << 0;
        QTest::newRow("missing build is older") << "1.9.18" << qint64(0) << -1;
        QTest::newRow("newer version, lower build") << "1.9.19" << qint64(1) << 1;
        QTest::newRow("1.9.18.0 build 89 is the same") << "1.9.18.0" << qint64(89) << 0;
    }
    void compareRelease()
    {
        QFETCH(QString, version);
        QFETCH(qint64, build);
        QFETCH(int, expected);
        QCOMPARE(AppUpdateService::compareRelease(version, build, QStringLiteral("1.9.18"), 89), expected);
    }

    // toInt accepts JSON integers and integer text with an optional minus sign. It returns no
    // value for fractions, even "90.0", and for words, empty text, booleans, null, missing values,
    // a bare sign, or digits beyond the 64-bit range.
    void toInt_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("integer") << val("90") << true << qint64(90);
        QTest::newRow("integer text") << val("\"90\"") << true << qint64(90);
        QTest::newRow("negative text") << val("\"-3\"") << true << qint64(-3);
        QTest::newRow("fraction number") << val("90.5") << false << qint64(0);
        QTest::newRow("fraction text") << val("\"90.0\"") << false << qint64(0);
        QTest::newRow("word") << val("\"ninety\"") << false << qint64(0);
        QTest::newRow("empty text") << val("\"\"") << false << qint64(0);
        QTest::newRow("boolean") << val("true") << false << qint64(0);
        QTest::newRow("null") << val("null") << false << qint64(0);
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << qint64(0);
        QTest::newRow("sign only") << val("\"-\"") << false << qint64(0);
        QTest::newRow("too large") << val("\"99999999999999999999\"") << false << qint64(0);
    }
    void toInt()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, present);
        QFETCH(qint64, expected);
        const auto got = AppUpdateService::toInt(value);
        QCOMPARE(got.has_value(), present);
        // The number is compared only when a value is present, because dereferencing an empty
        // optional is undefined.
        if (present)
            QCOMPARE(*got, expected);
    }

    // Text is trimmed and matched without regard to case, so " Yes " and "TRUE" are true. The
    // number 1 and the text "1" are also true. The number 2, the text "on", null and a missing
    // value are all false.
    void toBool_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << val("true") << true;
        QTest::newRow("false") << val("false") << false;
        QTest::newRow("text Yes") << val("\" Yes \"") << true;
        QTest::newRow("text TRUE") << val("\"TRUE\"") << true;
        QTest::newRow("number 1") << val("1") << true;
        QTest::newRow("text 1") << val("\"1\"") << true;
        QTest::newRow("number 0") << val("0") << false;
        QTest::newRow("number 2") << val("2") << false;
        QTest::newRow("text on") << val("\"on\"") << false;
        QTest::newRow("text false") << val("\"false\"") << false;
        QTest::newRow("null") << val("null") << false;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false;
    }
    void toBool()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, expected);
        QCOMPARE(AppUpdateService::toBool(value), expected);
    }

    // Blanks are trimmed first, then at most one leading v or V is dropped. So "vv1" keeps one v,
    // and " v " ends up empty.
    void normalizeVersion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "1.9.20" << "1.9.20";
        QTest::newRow("v and blanks") << "  v1.9.20\n" << "1.9.20";
        QTest::newRow("capital V") << "V2.0" << "2.0";
        QTest::newRow("only one v removed") << "vv1" << "v1";
        QTest::newRow("just v") << " v " << "";
    }
    void normalizeVersion()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(AppUpdateService::normalizeVersion(text), expected);
    }

    void textFormOfNumbers()
    {
        // "version" may be sent as a number; it is read in its text form.
        QCOMPARE(AppUpdateService::textForm(val("1.9")), QStringLiteral("1.9"));
        // A whole number keeps its shortest text, "2" and not "2.0". Null gives a null QString
        // rather than "null".
        QCOMPARE(AppUpdateService::textForm(val("2")), QStringLiteral("2"));
        QCOMPARE(AppUpdateService::textForm(val("90.5")), QStringLiteral("90.5"));
        QCOMPARE(AppUpdateService::textForm(val("null")), QString());
    }

    // The fallbacks go in order. A non-blank windowsUrl comes first: an absolute one is kept after
    // trimming, a relative one is resolved against kBase. Next comes windowsExe. Last, a name is
    // built from the trimmed version as Velmar-windows-<version>.exe, leaving any leading v in
    // place. When none of these apply the result is empty.
    void resolveDownloadUrl_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absolute https kept")
            << obj("{'version':'1.9.20','windowsUrl':'https://cdn.example.org/x/Setup.exe?sig=1'}")
            << "https://cdn.example.org/x/Setup.exe?sig=1";
        QTest::newRow("absolute http kept")
            << obj("{'windowsUrl':' http://cdn.example.org/a.exe '}") << "http://cdn.example.org/a.exe";
        QTest::newRow("relative inside base")
            << obj("{'windowsUrl':'builds/x.exe'}") << "https://dl.example.com/velmar/releases/builds/x.exe";
        QTest::newRow("absolute path replaces base path")
            << obj("{'windowsUrl':'/files/x.exe'}") << "https://dl.example.com/files/x.exe";
        QTest::newRow("blank windowsUrl falls to windowsExe")
            << obj("{'windowsUrl':'  ','windowsExe':'Velmar.exe'}")
            << "https://dl.example.com/velmar/releases/Velmar.exe";
        QTest::newRow("version fallback keeps the v")
            << obj("{'version':' v1.9.20 '}")
            << "https://dl.example.com/velmar/releases/Velmar-windows-v1.9.20.exe";
        QTest::newRow("numeric version")
            << obj("{'version':2}") << "https://dl.example.com/velmar/releases/Velmar-windows-2.exe";
        // The '#' is percent-encoded to %23, so it stays part of the file name instead of starting
        // a URL fragment.
        QTest::newRow("version with a hash stays in the name")
            << obj("{'version':'1#2'}") << "https://dl.example.com/velmar/releases/Velmar-windows-1%232.exe";
        QTest::newRow("nothing usable") << obj("{'windowsExe':'','version':'  '}") << "";
    }
    void resolveDownloadUrl()
    {
        QFETCH(QJsonObject, manifest);
        QFETCH(QString, expected);
        QCOMPARE(AppUpdateService::resolveDownloadUrl(manifest, kBase), expected);
    }

    // Any existing t parameter is replaced rather than added to, which is why exactly one t value
    // must remain. The other query items and the path are kept.
    void withCacheBuster()
    {
        const QUrl url(QStringLiteral("https://h/r/update.json?a=1&t=old&b=2"));
        const QUrl busted = AppUpdateService::withCacheBuster(url, QStringLiteral("1.9.20+90"));
        const QUrlQuery q(busted);
        QCOMPARE(q.queryItemValue(QStringLiteral("a")), QStringLiteral("1"));
        QCOMPARE(q.queryItemValue(QStringLiteral("b")), QStringLiteral("2"));
        QCOMPARE(q.allQueryItemValues(QStringLiteral("t")).size(), 1);
        // The '+' of a release id must survive form decoding on the server.
        QVERIFY(busted.toString(QUrl::FullyEncoded).contains(QLatin1String("t=1.9.20%2B90")));
        QCOMPARE(busted.path(), url.path());

        // Without a token: the current time in milliseconds.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // Called without a token, t is the current time in milliseconds since the epoch. Reading
        // the clock before and after the call lets the test bound it without a fixed expected
        // value.
        const QUrl timed = AppUpdateService::withCacheBuster(QUrl(QStringLiteral("https://h/r/version.txt")));
        const qint64 stamp = QUrlQuery(timed).queryItemValue(QStringLiteral("t")).toLongLong();
        QVERIFY(stamp >= before && stamp <= QDateTime::currentMSecsSinceEpoch());
    }

    // The name is velmar-<version>-<build>.exe, with the build left out when it is 0. Slashes,
    // backslashes, plus signs and blanks become underscores; for example "../../x\\y" gives
    // "velmar-.._.._x_y.exe". The slot also checks that no path separator remains.
    void downloadedFileName_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<QString>("expected");
        QTest::newRow("with build") << "1.9.20" << qint64(90) << "velmar-1.9.20-90.exe";
        QTest::newRow("without build") << "1.9.20" << qint64(0) << "velmar-1.9.20.exe";
        QTest::newRow("path characters replaced") << "../../x\\y" << qint64(0) << "velmar-.._.._x_y.exe";
        QTest::newRow("plus and blanks replaced") << "1.0 rc+1" << qint64(3) << "velmar-1.0_rc_1-3.exe";
    }
    void downloadedFileName()
    {
        QFETCH(QString, version);
        QFETCH(qint64, build);
        QFETCH(QString, expected);
        const QString name = AppUpdateService::downloadedFileName(version, build);
        QCOMPARE(name, expected);
        QVERIFY(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
    }

    // With a reply, the first non-blank JSON field is used, with error ahead of msg and detail,
    // and a number becomes its text. Failing that, a trimmed plain body shorter than 400
    // characters is used, and it wins over the caller's own message. Then comes the trimmed own
    // message, and last the fallback text.
    void httpErrorMessage_data()
    {
        QTest::addColumn<bool>("hasReply");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("own");
        QTest::addColumn<QString>("expected");
        const QString fb = QStringLiteral("Failed to load update manifest");
        QTest::newRow("error first") << true << jsonText("{'detail':'d','error':'e','msg':'m'}") << "" << "e";
        QTest::newRow("blank error, msg next") << true << jsonText("{'error':'  ','msg':'m'}") << "" << "m";
        QTest::newRow("detail alone") << true << jsonText("{'detail':' maintenance '}") << "own" << "maintenance";
        QTest::newRow("numeric message") << true << jsonText("{'message':503}") << "" << "503";
        QTest::newRow("plain text body") << true << QByteArray("  Bad gateway \n") << "own" << "Bad gateway";
        QTest::newRow("399 characters shown") << true << QByteArray(399, 'x') << "own" << QString(399, QLatin1Char('x'));
        // The limit is exclusive: 399 characters are shown, but 400 are replaced by the own
        // message.
        QTest::newRow("400 characters never shown") << true << QByteArray(400, 'x') << "own" << "own";
        QTest::newRow("long body, no own message") << true << QByteArray(1000, 'x') << "" << fb;
        QTest::newRow("blank body") << true << QByteArray(" \n") << "" << fb;
        QTest::newRow("no reply, own message") << false << QByteArray() << " Connection refused " << "Connection refused";
        QTest::newRow("nothing at all") << false << QByteArray() << "" << fb;
    }
    void httpErrorMessage()
    {
        QFETCH(bool, hasReply);
        QFETCH(QByteArray, body);
        QFETCH(QString, own);
        QFETCH(QString, expected);
        // The braces build the reply description in field order (reply present, body, own
        // message). The fallback is passed separately and is the same text as fb in the table.
        QCOMPARE(AppUpdateService::httpErrorMessage({hasReply, body, own}, QStringLiteral("Failed to load update manifest")),
                 expected);
    }

    // releaseId appends "+build" only for a positive build number, so both 0 and -4 give the bare
    // version.
    void releaseIds()
    {
        QCOMPARE((velmar::AppVersionInfo{QStringLiteral("1.9.18"), 89}.releaseId()), QStringLiteral("1.9.18+89"));
        QCOMPARE((velmar::AppVersionInfo{QStringLiteral("1.9.18"), 0}.releaseId()), QStringLiteral("1.9.18"));
        velmar::AppUpdateInfo info;
        info.version = QStringLiteral("2.0");
        info.buildNumber = -4;
        QCOMPARE(info.releaseId(), QStringLiteral("2.0"));
    }

    // errorText removes only the first "Exception: " prefix and trims the rest. A result that is
    // empty after this becomes a fixed fallback text.
    void errorText_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");
        QTest::newRow("prefix stripped") << "Exception: Failed to load update manifest" << "Failed to load update manifest";
        QTest::newRow("only the first occurrence")
            << "Exception: 启动安装程序失败: Exception: x" << "启动安装程序失败: Exception: x";
        QTest::newRow("empty after stripping") << "Exception:  " << "更新失败";
        QTest::newRow("no prefix") << " plain " << "plain";
        QTest::newRow("empty") << "" << "更新失败";
    }
    void errorText()
    {
        QFETCH(QString, error);
        QFETCH(QString, expected);
        QCOMPARE(AppUpdateFlow::errorText(error), expected);
    }
};

// QTEST_GUILESS_MAIN builds a main around a QCoreApplication, so these tests need no GUI.
QTEST_GUILESS_MAIN(AppUpdateServiceUnitTest)
#include "app_update_service_unit_test.moc"
