// The shared number and time texts: thresholds are strict, bands follow the
// absolute value, and signs appear only where they should.

#include "utils/formatters.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <limits>

using namespace velmar;

class FormattersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formatMoney_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.00";
        QTest::newRow("below one thousand rounds up") << 999.999 << "1000.00";
        QTest::newRow("exactly one thousand is not K") << 1000.0 << "1000.00";
        QTest::newRow("just above one thousand") << 1000.01 << "1.00K";
        QTest::newRow("thousands") << 1500.0 << "1.50K";
        QTest::newRow("exactly one million is still K") << 1e6 << "1000.00K";
        QTest::newRow("millions") << 2.345e6 << "2.35M";
        QTest::newRow("exactly one billion is still M") << 1e9 << "1000.00M";
        QTest::newRow("billions") << 2.5e9 << "2.50B";
        QTest::newRow("negative thousands never abbreviate") << -1500.0 << "-1500.00";
        QTest::newRow("negative billions never abbreviate") << -2.5e9 << "-2500000000.00";
        QTest::newRow("negative zero") << -0.0 << "0.00";
    }
    void formatMoney()
    {
        QFETCH(double, x);
        QFETCH(QString, text);
        QCOMPARE(fmt::formatMoney(x), text);
    }

    void fmtPrice_data()
    {
        QTest::addColumn<double>("v");
        QTest::addColumn<QString>("text");
        QTest::newRow("exactly zero") << 0.0 << "0";
        QTest::newRow("negative zero") << -0.0 << "0";
        QTest::newRow("large") << 65432.1 << "65432.10";
        QTest::newRow("exactly 1000") << 1000.0 << "1000.00";
        QTest::newRow("just below 1000") << 999.5 << "999.5000";
        QTest::newRow("exactly 1") << 1.0 << "1.0000";
        QTest::newRow("units") << 1.2345 << "1.2345";
        QTest::newRow("exactly 0.01") << 0.01 << "0.010000";
        QTest::newRow("cents") << 0.012345 << "0.012345";
        QTest::newRow("below a cent") << 0.00001234 << "0.00001234";
        QTest::newRow("negative half uses the band of its absolute value") << -0.5 << "-0.500000";
        QTest::newRow("negative large") << -2500.0 << "-2500.00";
    }
    void fmtPrice()
    {
        QFETCH(double, v);
        QFETCH(QString, text);
        QCOMPARE(fmt::fmtPrice(v), text);
    }

    void formatPercent_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<QString>("text");
        QTest::newRow("positive gets a plus") << 1.5 << "+1.50%";
        QTest::newRow("zero has no sign") << 0.0 << "0.00%";
        QTest::newRow("negative zero has no sign") << -0.0 << "0.00%";
        QTest::newRow("negative carries its own minus") << -2.35 << "-2.35%";
        QTest::newRow("rounding to two decimals") << 12.345678 << "+12.35%";
        QTest::newRow("tiny positive still signed") << 0.001 << "+0.00%";
    }
    void formatPercent()
    {
        QFETCH(double, x);
        QFETCH(QString, text);
        QCOMPARE(fmt::formatPercent(x), text);
    }

    void formatSigned2_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<QString>("text");
        QTest::newRow("profit") << 12.5 << "+12.50";
        QTest::newRow("loss") << -3.1 << "-3.10";
        QTest::newRow("flat") << 0.0 << "0.00";
    }
    void formatSigned2()
    {
        QFETCH(double, x);
        QFETCH(QString, text);
        QCOMPARE(fmt::formatSigned2(x), text);
    }

    void plainNumber_data()
    {
        QTest::addColumn<double>("v");
        QTest::addColumn<QString>("text");
        QTest::newRow("small price") << 0.00001234 << "0.00001234";
        QTest::newRow("tiny") << 1e-9 << "0.000000001";
        QTest::newRow("integral") << 3.0 << "3";
        QTest::newRow("large integral") << 12345678901.0 << "12345678901";
        QTest::newRow("fraction as sent") << 65432.1 << "65432.1";
        QTest::newRow("negative") << -0.25 << "-0.25";
    }
    void plainNumber()
    {
        QFETCH(double, v);
        QFETCH(QString, text);
        QCOMPARE(fmt::plainNumber(v), text);
    }

    void signColor_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<quint32>("colour");
        QTest::newRow("positive") << 0.01 << fmt::kSignPositive;
        QTest::newRow("negative") << -0.01 << fmt::kSignNegative;
        QTest::newRow("zero") << 0.0 << fmt::kSignNeutral;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << fmt::kSignNeutral;
    }
    void signColor()
    {
        QFETCH(double, x);
        QFETCH(quint32, colour);
        QCOMPARE(fmt::signColor(x), colour);
        QCOMPARE(fmt::kSignPositive, quint32(0xFF3FB950));
        QCOMPARE(fmt::kSignNegative, quint32(0xFFF85149));
        QCOMPARE(fmt::kSignNeutral, quint32(0xFF8B949E));
    }

    // Local time, zero-padded, no year and no seconds.
    void monthDayTime()
    {
        const QDateTime local(QDate(2024, 3, 7), QTime(9, 5, 42));
        QCOMPARE(fmt::formatMonthDayTime(local.toMSecsSinceEpoch()), QStringLiteral("03-07 09:05"));
        const QDateTime late(QDate(2023, 12, 31), QTime(23, 59, 59, 999));
        QCOMPARE(fmt::formatMonthDayTime(late.toMSecsSinceEpoch()), QStringLiteral("12-31 23:59"));
    }

    // Years 1 to 9999 (UTC) are shown; outside them every time reads "-".
    void monthDayTimeRange_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<bool>("shown");
        QTest::newRow("epoch") << qint64(0) << true;
        QTest::newRow("before the epoch") << qint64(-1) << true;
        QTest::newRow("first millisecond of year 1") << qint64(-62135596800000) << true;
        QTest::newRow("year 0") << qint64(-62135596800001) << false;
        QTest::newRow("last millisecond of 9999") << qint64(253402300799999) << true;
        QTest::newRow("year 10000") << qint64(253402300800000) << false;
        QTest::newRow("INT64_MAX") << std::numeric_limits<qint64>::max() << false;
        QTest::newRow("INT64_MIN") << std::numeric_limits<qint64>::min() << false;
    }
    void monthDayTimeRange()
    {
        QFETCH(qint64, ms);
        QFETCH(bool, shown);
        QCOMPARE(fmt::isShowableTime(ms), shown);
        const QString text = fmt::formatMonthDayTime(ms);
        if (shown)
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d \\d\\d:\\d\\d$")).match(text).hasMatch(),
                     qPrintable(text));
        else
            QCOMPARE(text, QStringLiteral("-"));
    }
};

QTEST_GUILESS_MAIN(FormattersTest)
#include "formatters_test.moc"
