// The research tab's value readers and the minute merge of pushed rows: every
// wire value may be a number, numeric text, junk or non-finite, and pushed rows
// may come late, twice, or with ISO times.

#include "states/btc_research_page_state.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace velmar;

Q_DECLARE_METATYPE(QJsonValue)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// A JSON value as the wire sends it (undefined when the text does not decode:
// Qt rejects a number out of range such as 1e400).
QJsonValue wire(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

QJsonObject row(const QJsonValue& ts, double v)
{
    return QJsonObject{{"ts", ts}, {"v", v}};
}

QList<QJsonObject> minutes(qint64 from, int count)
{
    QList<QJsonObject> out;
    for (int i = 0; i < count; ++i)
        out << row(double(from + i * 60000), i);
    return out;
}

QList<double> values(const QList<QJsonObject>& series)
{
    QList<double> out;
    for (const QJsonObject& r : series)
        out << r.value("v").toDouble();
    return out;
}

constexpr qint64 kT0 = 1765000000000;  // a whole minute

} // namespace

class ResearchValuesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void num_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("present");
        QTest::addColumn<double>("expected");
        QTest::newRow("number") << wire("42.5") << true << 42.5;
        QTest::newRow("negative") << wire("-3") << true << -3.0;
        QTest::newRow("numeric text") << wire("\"0.523\"") << true << 0.523;
        QTest::newRow("text with spaces") << wire("\" 7 \"") << true << 7.0;
        QTest::newRow("empty text") << wire("\"\"") << false << 0.0;
        QTest::newRow("abc") << wire("\"abc\"") << false << 0.0;
        QTest::newRow("NaN text") << wire("\"NaN\"") << false << 0.0;
        QTest::newRow("inf text") << wire("\"inf\"") << false << 0.0;
        QTest::newRow("-inf text") << wire("\"-inf\"") << false << 0.0;
        QTest::newRow("1e400 does not decode") << wire("1e400") << false << 0.0;
        QTest::newRow("null") << wire("null") << false << 0.0;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false << 0.0;
        QTest::newRow("bool") << wire("true") << false << 0.0;
        QTest::newRow("object") << wire("{\"a\":1}") << false << 0.0;
    }
    void num()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, present);
        QFETCH(double, expected);
        const std::optional<double> got = research::num(value);
        QCOMPARE(got.has_value(), present);
        if (present)
            QCOMPARE(*got, expected);
    }

    void texts_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("expected");
        QTest::newRow("numStr 0 decimals") << "numStr" << wire("64012.6") << 0 << "64013";
        QTest::newRow("numStr 1 decimal") << "numStr" << wire("\"72.44\"") << 1 << "72.4";
        QTest::newRow("numStr no -0.0") << "numStr" << wire("-0.04") << 1 << "0.0";
        QTest::newRow("numStr absent") << "numStr" << QJsonValue() << 1 << "--";
        QTest::newRow("numStr NaN") << "numStr" << wire("\"NaN\"") << 1 << "--";
        QTest::newRow("pct fraction") << "pct" << wire("0.523") << 1 << "52.3%";
        QTest::newRow("pct two decimals") << "pct" << wire("0.01234") << 2 << "1.23%";
        QTest::newRow("pct negative") << "pct" << wire("-0.5") << 1 << "-50.0%";
        QTest::newRow("pct text") << "pct" << wire("\"0.1\"") << 0 << "10%";
        QTest::newRow("pct junk") << "pct" << wire("\"abc\"") << 2 << "--";
        QTest::newRow("pct overflow once scaled") << "pct" << wire("1.7e308") << 2 << "--";
        QTest::newRow("pctSigned positive") << "pctSigned" << wire("0.015") << 0 << "+1.50%";
        QTest::newRow("pctSigned negative") << "pctSigned" << wire("-0.0231") << 0 << "-2.31%";
        QTest::newRow("pctSigned zero") << "pctSigned" << wire("0") << 0 << "0.00%";
        QTest::newRow("pctSigned tiny negative no -0") << "pctSigned" << wire("-0.00001") << 0 << "0.00%";
        QTest::newRow("pctSigned inf") << "pctSigned" << wire("\"inf\"") << 0 << "--";
        QTest::newRow("pctSigned null") << "pctSigned" << wire("null") << 0 << "--";
    }
    void texts()
    {
        QFETCH(QString, function);
        QFETCH(QJsonValue, value);
        QFETCH(int, decimals);
        QFETCH(QString, expected);
        const QString got = function == u"numStr" ? research::numStr(value, decimals)
                            : function == u"pct"  ? research::pct(value, decimals)
                                                  : research::pctSigned(value);
        QCOMPARE(got, expected);
    }

    void listOfMapKeepsObjectsOnly()
    {
        const QList<QJsonObject> got = research::listOfMap(wire("[{\"a\":1}, 2, \"x\", null, [1], {\"b\":2}]"));
        QCOMPARE(got, (QList<QJsonObject>{QJsonObject{{"a", 1}}, QJsonObject{{"b", 2}}}));
        QVERIFY(research::listOfMap(wire("{\"a\":1}")).isEmpty());
        QVERIFY(research::listOfMap(wire("\"[]\"")).isEmpty());
        QVERIFY(research::listOfMap(QJsonValue()).isEmpty());
    }

    void ready_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<bool>("expected");
        QTest::newRow("object") << wire("{\"rows\":[]}") << true;
        QTest::newRow("status ready") << wire("{\"status\":\"ready\"}") << true;
        QTest::newRow("not_ready") << wire("{\"status\":\"not_ready\"}") << false;
        QTest::newRow("list") << wire("[]") << false;
        QTest::newRow("null") << wire("null") << false;
        QTest::newRow("text") << wire("\"not_ready\"") << false;
    }
    void ready()
    {
        QFETCH(QJsonValue, data);
        QFETCH(bool, expected);
        QCOMPARE(research::ready(data), expected);
    }

    void tsMs_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("number") << wire("1765000000000") << true << kT0;
        QTest::newRow("fraction truncated") << wire("1765000000000.9") << true << kT0;
        QTest::newRow("numeric text") << wire("\"1765000000000\"") << true << kT0;
        QTest::newRow("ISO UTC") << QJsonValue(QDateTime::fromMSecsSinceEpoch(kT0, Qt::UTC).toString(Qt::ISODate))
                                 << true << kT0;
        QTest::newRow("ISO with ms and offset") << wire("\"2025-12-06T06:46:40.250+01:00\"") << true
                                                << qint64(kT0 + 250);
        QTest::newRow("junk") << wire("\"yesterday\"") << false << qint64(0);
        QTest::newRow("1e300 out of range") << wire("1e300") << false << qint64(0);
        QTest::newRow("NaN") << wire("\"NaN\"") << false << qint64(0);
        QTest::newRow("absent") << QJsonValue() << false << qint64(0);
    }
    void tsMs()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, present);
        QFETCH(qint64, expected);
        const std::optional<qint64> got = research::tsMs(value);
        QCOMPARE(got.has_value(), present);
        if (present)
            QCOMPARE(*got, expected);
    }

    // Each case: a series, a row merged in, the range; what the series and the change become.
    void appendByTs_data()
    {
        QTest::addColumn<QList<QJsonObject>>("series");
        QTest::addColumn<QJsonObject>("incoming");
        QTest::addColumn<int>("range");
        QTest::addColumn<QList<double>>("after");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("dropped");
        using K = SeriesChange::Kind;
        const QList<QJsonObject> three = minutes(kT0, 3);
        QTest::newRow("empty series") << QList<QJsonObject>{} << row(double(kT0), 9) << 60 << QList<double>{9}
                                      << int(K::Appended) << -1 << 0;
        QTest::newRow("newer minute appended") << three << row(double(kT0 + 180000), 9) << 60
                                               << QList<double>{0, 1, 2, 9} << int(K::Appended) << -1 << 0;
        QTest::newRow("same minute replaces, no trim") << minutes(kT0, 60) << row(double(kT0 + 59 * 60000), 99) << 30
                                                       << (QList<double>{} << [] {
                                                              QList<double> v;
                                                              for (int i = 0; i < 59; ++i)
                                                                  v << i;
                                                              return v;
                                                          }() << 99)
                                                       << int(K::Replaced) << 59 << 0;
        QTest::newRow("full range drops the oldest") << minutes(kT0, 3) << row(double(kT0 + 180000), 9) << 3
                                                     << QList<double>{1, 2, 9} << int(K::Appended) << -1 << 1;
        QTest::newRow("range shrunk trims on the next push") << minutes(kT0, 5) << row(double(kT0 + 300000), 9) << 2
                                                             << QList<double>{4, 9} << int(K::Appended) << -1 << 4;
        QTest::newRow("older row replaces its own minute") << three << row(double(kT0 + 60000), 7) << 60
                                                           << QList<double>{0, 7, 2} << int(K::Replaced) << 1 << 0;
        QTest::newRow("older row without its minute dropped") << three << row(double(kT0 + 30000), 7) << 60
                                                              << QList<double>{0, 1, 2} << int(K::None) << -1 << 0;
        QTest::newRow("older than the whole series dropped") << three << row(double(kT0 - 60000), 7) << 60
                                                             << QList<double>{0, 1, 2} << int(K::None) << -1 << 0;
        QTest::newRow("ISO row equals numeric last") << three
                                                     << row(QDateTime::fromMSecsSinceEpoch(kT0 + 120000, Qt::UTC)
                                                                .toString(Qt::ISODate),
                                                            8)
                                                     << 60 << QList<double>{0, 1, 8} << int(K::Replaced) << 2 << 0;
        QTest::newRow("ISO row newer than numeric last") << three
                                                         << row(QDateTime::fromMSecsSinceEpoch(kT0 + 180000, Qt::UTC)
                                                                    .toString(Qt::ISODate),
                                                                8)
                                                         << 60 << QList<double>{0, 1, 2, 8} << int(K::Appended) << -1 << 0;
        QTest::newRow("numeric text equals number") << three << row(QString::number(kT0 + 120000), 8) << 60
                                                    << QList<double>{0, 1, 8} << int(K::Replaced) << 2 << 0;
        QTest::newRow("row without a time dropped") << three << row(QJsonValue(), 8) << 60 << QList<double>{0, 1, 2}
                                                    << int(K::None) << -1 << 0;
        QTest::newRow("NaN time dropped") << three << row("NaN", 8) << 60 << QList<double>{0, 1, 2} << int(K::None)
                                          << -1 << 0;
    }
    void appendByTs()
    {
        QFETCH(QList<QJsonObject>, series);
        QFETCH(QJsonObject, incoming);
        QFETCH(int, range);
        QFETCH(QList<double>, after);
        QFETCH(int, kind);
        QFETCH(int, index);
        QFETCH(int, dropped);
        const SeriesChange change = research::appendByTs(series, incoming, range);
        QCOMPARE(values(series), after);
        QCOMPARE(int(change.kind), kind);
        QCOMPARE(change.index, index);
        QCOMPARE(change.dropped, dropped);
    }

    // A late duplicate of every minute, in any order, keeps the series in time order.
    void seriesStaysInTimeOrder()
    {
        QList<QJsonObject> series;
        const int order[] = {0, 1, 3, 2, 4, 1, 5, 0, 6};
        for (int m : order)
            research::appendByTs(series, row(double(kT0 + m * 60000), m), 720);
        QList<qint64> times;
        for (const QJsonObject& r : series)
            times << *research::tsMs(r.value("ts"));
        QVERIFY(std::is_sorted(times.begin(), times.end()));
        QCOMPARE(std::adjacent_find(times.begin(), times.end()), times.end());
        QCOMPARE(values(series), (QList<double>{0, 1, 3, 4, 5, 6}));
    }
};

QTEST_GUILESS_MAIN(ResearchValuesTest)
#include "research_values_test.moc"
