// The push decoder that keeps parsed rows between frames: whatever the text, it
// gives what QJsonDocument::fromJson gives (document and error), it parses only
// the rows it has not seen, and it forgets rows that left the frames.

#include "services/json_row_cache.h"

#include <QJsonArray>
#include <QTest>

using velmar::JsonRowCache;

namespace {

// JSON written with ' for " (easier to read here, and moc cannot read raw strings).
QByteArray j(const char* text)
{
    return QByteArray(text).replace('\'', '"');
}

QByteArray barsFrame(int first, int count, double lastClose)
{
    QByteArray rows;
    for (int i = first; i < first + count; ++i) {
        if (!rows.isEmpty())
            rows += ',';
        const double close = i == first + count - 1 ? lastClose : 100.0 + i;
        rows += QByteArray(j("{'ts':")) + QByteArray::number(1'700'000'000'000 + i * 300'000ll)
            + j(",'close':") + QByteArray::number(close, 'g', 17) + j(",'oiQty':5e5,'note':'a,b]}'}");
    }
    return j("{'type':'push','channel':'detail','symbol':'BTCUSDT','data':{'lastPrice':1.5,'bars5m':[") + rows
        + j("],'spotFlow':{'source':'spot','bars5m':[") + rows + "]}}}";
}

} // namespace

class JsonRowCacheTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each text is read after a frame that shares rows with it, then again: both
    // times exactly what the plain parser gives.
    void sameAsThePlainParser_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("rowsReused");  // the second read takes its rows from the cache
        const QByteArray primer = barsFrame(0, 8, 107);
        QTest::newRow("same frame") << primer << true;
        QTest::newRow("newest bar moved") << barsFrame(0, 8, 107.5) << true;
        QTest::newRow("one bar later") << barsFrame(1, 8, 108.25) << true;
        QTest::newRow("whitespace") << QByteArray(" \n{ \"data\" : { \"bars\" : [ {\"a\" : 1} ,\n {\"a\":2} ] } }\t") << true;
        QTest::newRow("escaped text in rows") << QByteArray(j("{'d':[{'s':'x\\']}\\\\'},{'s':'\\u00e9'}]}")) << true;
        QTest::newRow("escaped key on the path")
            << QByteArray(j("{'d\\u0061ta':[{'a':1},{'a':2}],'data':[{'a':3}]}")) << false;
        QTest::newRow("repeated key, rows in the first")
            << QByteArray(j("{'data':[{'a':1},{'a':2}],'data':[{},{}]}")) << false;
        QTest::newRow("repeated key, rows in both")
            << QByteArray(j("{'data':[{'a':1},{'a':2}],'data':[{'b':1},{'b':2}]}")) << false;
        QTest::newRow("repeated key, rows in the second")
            << QByteArray(j("{'data':[1,2],'data':[{'a':1},{'a':2}]}")) << false;
        QTest::newRow("nested rows are plain") << QByteArray(j("{'d':[[{'a':1}],{'b':{'c':2}},{'a':3}]}")) << true;
        QTest::newRow("mixed elements") << QByteArray(j("{'d':[1,'x',{'a':1},null,{'a':2},[]]}")) << true;
        QTest::newRow("empty rows") << QByteArray(j("{'d':[{},{},{'a':1}]}")) << true;
        QTest::newRow("top-level list") << QByteArray(j("[{'a':1},{'a':2}]")) << false;
        QTest::newRow("bad row") << QByteArray(j("{'d':[{'a':1,},{'a':2}]}")) << false;
        QTest::newRow("bad number in a row") << QByteArray(j("{'d':[{'a':01},{'a':2}]}")) << false;
        QTest::newRow("bad skeleton") << QByteArray(j("{'d':[{'a':1},{'a':2}],'e':tru}")) << false;
        QTest::newRow("missing comma between rows") << QByteArray(j("{'d':[{'a':1} {'a':2}]}")) << false;
        QTest::newRow("truncated") << barsFrame(0, 8, 107).chopped(5) << false;
        QTest::newRow("trailing garbage") << QByteArray(j("{'d':[{'a':1}]} x")) << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("not json") << QByteArray("hello") << false;
    }
    void sameAsThePlainParser()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, rowsReused);
        QJsonParseError wantError{};
        const QJsonDocument want = QJsonDocument::fromJson(text, &wantError);
        JsonRowCache cache;
        cache.parse(barsFrame(0, 8, 107));
        for (int round = 0; round < 2; ++round) {
            QJsonParseError error{};
            error.error = QJsonParseError::GarbageAtEnd;  // must be overwritten on success
            const QJsonDocument got = cache.parse(text, &error);
            QCOMPARE(got, want);
            QCOMPARE(got.isNull(), want.isNull());
            QCOMPARE(error.error, wantError.error);
            QCOMPARE(error.offset, wantError.offset);
        }
        QCOMPARE(!cache.lastWasPlain(), rowsReused);
    }

    void parsesOnlyTheRowsItHasNotSeen()
    {
        JsonRowCache cache;
        cache.parse(barsFrame(0, 288, 387.25));
        QCOMPARE(cache.lastParsedRows(), 288);  // the first frame keeps every (distinct) row
        // The newest bar moves: one row text is new (it appears in both lists).
        QJsonDocument doc = cache.parse(barsFrame(0, 288, 387.5));
        QVERIFY(!cache.lastWasPlain());
        QCOMPARE(cache.lastParsedRows(), 1);
        QCOMPARE(doc, QJsonDocument::fromJson(barsFrame(0, 288, 387.5)));
        // A new bar: the oldest leaves, the former newest is final, one new row.
        doc = cache.parse(barsFrame(1, 288, 388.5));
        QCOMPARE(cache.lastParsedRows(), 2);
        QCOMPARE(doc, QJsonDocument::fromJson(barsFrame(1, 288, 388.5)));
        const QJsonArray bars = doc.object().value("data").toObject().value("bars5m").toArray();
        QCOMPARE(bars.size(), 288);
        QCOMPARE(bars.last().toObject().value("close").toDouble(), 388.5);
    }

    void forgetsRowsThatLeftTheFrames()
    {
        JsonRowCache cache;
        for (int i = 0; i < 40; ++i)
            cache.parse(barsFrame(i * 10, 10, 1000.0 + i));
        // Only rows of the last few frames are held.
        QVERIFY(cache.cachedRows() <= qsizetype(10 * 2 * JsonRowCache::kKeepFrames));
        cache.clear();
        QCOMPARE(cache.cachedRows(), 0);
    }
};

QTEST_GUILESS_MAIN(JsonRowCacheTest)
#include "json_row_cache_test.moc"
