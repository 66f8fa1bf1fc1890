// Numbers from the wire and the newest-load rule shared by every screen.

#include "services/json_util.h"
#include "utils/latest_load.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <optional>

using namespace velmar;

// QFETCH and addColumn need std::optional registered as a metatype before it can be a column type.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// Decodes one JSON value the way replies and pushes are decoded.
QJsonValue wire(const char* json)
{
    // Wraps the value in an array so a bare scalar can be parsed. Text that does not parse gives
    // an empty array, and at(0) is then Undefined.
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

} // namespace

class WireNumbersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Integers keep every digit, even past what a double holds exactly. Reals keep their short
    // form, an integral real drops ".0", and a string gives its content without quotes.
    void textIsExact_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("small integer") << "12345" << "12345";
        // 2^53 + 1 is the first integer a double cannot hold, so exact text proves the value never
        // passed through a double.
        QTest::newRow("2^53 + 1") << "9007199254740993" << "9007199254740993";
        QTest::newRow("nineteen digits") << "1234567890123456789" << "1234567890123456789";
        QTest::newRow("negative") << "-9007199254740993" << "-9007199254740993";
        QTest::newRow("real keeps its short form") << "0.3" << "0.3";
        QTest::newRow("real") << "65432.125" << "65432.125";
        QTest::newRow("integral real") << "3.0" << "3";
        QTest::newRow("text stays text") << "\"9007199254740993\"" << "9007199254740993";
    }
    void textIsExact()
    {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(json::text(wire(json.toUtf8().constData())), text);
    }

    // finiteNumber accepts numbers and numeric text with spaces around it. Non-finite,
    // non-numeric, null and boolean values give nothing.
    void finiteNumber_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<std::optional<double>>("value");
        QTest::newRow("number") << "1.5" << std::optional<double>(1.5);
        QTest::newRow("numeric text") << "\" 2.25 \"" << std::optional<double>(2.25);
        QTest::newRow("1e400 does not decode") << "1e400" << std::optional<double>();
        QTest::newRow("nan text") << "\"nan\"" << std::optional<double>();
        QTest::newRow("inf text") << "\"inf\"" << std::optional<double>();
        QTest::newRow("letters") << "\"abc\"" << std::optional<double>();
        QTest::newRow("empty text") << "\"\"" << std::optional<double>();
        QTest::newRow("null") << "null" << std::optional<double>();
        QTest::newRow("bool") << "true" << std::optional<double>();
    }
    void finiteNumber()
    {
        QFETCH(QString, json);
        QFETCH(std::optional<double>, value);
        QCOMPARE(json::finiteNumber(wire(json.toUtf8().constData())), value);
        // number must equal finiteNumber where it has a value, and fall back otherwise. -7.0 is
        // used because no row produces it.
        QCOMPARE(json::number(wire(json.toUtf8().constData()), -7.0), value.value_or(-7.0));
    }

    // integer accepts exact integers, integral reals and integer text. Fractions and values beyond
    // the qint64 range give nothing rather than being cut.
    void integer_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<std::optional<qint64>>("value");
        QTest::newRow("2^53 + 1 exact") << "9007199254740993" << std::optional<qint64>(9007199254740993LL);
        QTest::newRow("negative") << "-42" << std::optional<qint64>(-42);
        QTest::newRow("integral real") << "1700000000000.0" << std::optional<qint64>(1700000000000LL);
        QTest::newRow("fraction") << "1.5" << std::optional<qint64>();
        QTest::newRow("1e300 out of range") << "1e300" << std::optional<qint64>();
        QTest::newRow("1.7e28 out of range") << "1.7e28" << std::optional<qint64>();
        // This is 2^63, one past the largest qint64.
        QTest::newRow("2^63 out of range") << "9223372036854775808" << std::optional<qint64>();
        QTest::newRow("integer text") << "\"123\"" << std::optional<qint64>(123);
        QTest::newRow("null") << "null" << std::optional<qint64>();
    }
    void integer()
    {
        QFETCH(QString, json);
        QFETCH(std::optional<qint64>, value);
        QCOMPARE(json::integer(wire(json.toUtf8().constData())), value);
    }

    // Whole numbers (counts, milliseconds) and times, as every screen reads them.
    void wholeNumberAndTime_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<std::optional<qint64>>("whole");
        QTest::addColumn<std::optional<qint64>>("time");
        using O = std::optional<qint64>;
        QTest::newRow("2^53 + 1 exact") << "9007199254740993" << O(9007199254740993LL) << O(9007199254740993LL);
        QTest::newRow("2^53 + 1 as text") << "\"9007199254740993\"" << O(9007199254740993LL) << O(9007199254740993LL);
        QTest::newRow("fraction cut") << "1700000000123.9" << O(1700000000123LL) << O(1700000000123LL);
        QTest::newRow("fraction text cut") << "\" 12.7 \"" << O(12) << O(12);
        QTest::newRow("exponent text") << "\"5e9\"" << O(5000000000LL) << O(5000000000LL);
        QTest::newRow("iso text is a time only") << "\"2023-11-14T22:13:20Z\"" << O() << O(1700000000000LL);
        QTest::newRow("nan text") << "\"nan\"" << O() << O();
        QTest::newRow("inf text") << "\"inf\"" << O() << O();
        QTest::newRow("1e300 out of range") << "1e300" << O() << O();
        QTest::newRow("2^63 out of range") << "9223372036854775808" << O() << O();
        QTest::newRow("junk") << "\"abc\"" << O() << O();
        QTest::newRow("bool") << "true" << O() << O();
        QTest::newRow("null") << "null" << O() << O();
    }
    void wholeNumberAndTime()
    {
        QFETCH(QString, json);
        QFETCH(std::optional<qint64>, whole);
        QFETCH(std::optional<qint64>, time);
        const QJsonValue v = wire(json.toUtf8().constData());
        QCOMPARE(json::wholeNumber(v), whole);
        QCOMPARE(json::timeMs(v), time);
    }

    // -2^63 is exactly representable as a double and equals qint64's minimum, so it passes. +2^63
    // is one too large and fails; NaN and ±1e300 fail too, and a fraction is cut.
    void checkedInt64Bounds()
    {
        QCOMPARE(json::checkedInt64(1e300), std::nullopt);
        QCOMPARE(json::checkedInt64(-1e300), std::nullopt);
        QCOMPARE(json::checkedInt64(qQNaN()), std::nullopt);
        QCOMPARE(json::checkedInt64(9223372036854775808.0), std::nullopt);
        QCOMPARE(json::checkedInt64(-9223372036854775808.0), std::optional<qint64>(std::numeric_limits<qint64>::min()));
        QCOMPARE(json::checkedInt64(1700000000123.9), std::optional<qint64>(1700000000123LL));
    }

    // A ticket from begin(kind, credential) stays current only while it is the newest of its kind,
    // the same credential is asked about, and no invalidation has happened since.
    void newestLoadWins()
    {
        LatestLoad loads;
        const LoadTicket first = loads.begin(QStringLiteral("positions"), QStringLiteral("A"));
        QVERIFY(loads.isCurrent(first, QStringLiteral("A")));
        // Another credential is shown now: A's reply is dropped.
        QVERIFY(!loads.isCurrent(first, QStringLiteral("B")));
        // An empty credential matches no ticket, even one begun for A.
        QVERIFY(!loads.isCurrent(first, QString()));

        // A newer load of the same kind makes the older one stale; other kinds are untouched.
        const LoadTicket tickers = loads.begin(QStringLiteral("tickers"), QStringLiteral("A"));
        const LoadTicket second = loads.begin(QStringLiteral("positions"), QStringLiteral("A"));
        QVERIFY(!loads.isCurrent(first, QStringLiteral("A")));
        QVERIFY(loads.isCurrent(second, QStringLiteral("A")));
        QVERIFY(loads.isCurrent(tickers, QStringLiteral("A")));

        // A switch (A -> B -> A) stales everything in flight, even for the same credential.
        loads.invalidateAll();
        QVERIFY(!loads.isCurrent(second, QStringLiteral("A")));
        QVERIFY(!loads.isCurrent(tickers, QStringLiteral("A")));
        const LoadTicket third = loads.begin(QStringLiteral("positions"), QStringLiteral("A"));
        QVERIFY(loads.isCurrent(third, QStringLiteral("A")));

        // Invalidating one kind stales that kind's outstanding ticket even without a newer load.
        loads.invalidate(QStringLiteral("positions"));
        QVERIFY(!loads.isCurrent(third, QStringLiteral("A")));
    }
};

// Provides main with a QCoreApplication and no GUI; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(WireNumbersTest)
#include "wire_numbers_test.moc"
