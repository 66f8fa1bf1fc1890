/*
 * Turns numbers and epoch milliseconds into display texts. Every fixed-decimal text goes through
 * fixed(), which removes negative zero before QString::number. The money, price and open-interest
 * forms choose a divisor or a decimal count from magnitude thresholds.
 */
#include "utils/formatters.h"

#include <QDateTime>
#include <QLocale>
#include <cmath>

namespace velmar::fmt {

namespace {

// Negative zero would otherwise print as "-0.00".
double unsignedZero(double x)
{
    // -0.0 compares equal to 0.0, so both come back as positive zero; every other value, NaN
    // included, passes through unchanged.
    return x == 0.0 ? 0.0 : x;
}

QString fixed(double x, int decimals)
{
    return QString::number(unsignedZero(x), 'f', decimals);
}

} // namespace

quint32 signColor(double value)
{
    if (value > 0)
        return kSignPositive;
    if (value < 0)
        return kSignNegative;
    return kSignNeutral;
}

QString formatPercent(double x)
{
    return (x > 0 ? QStringLiteral("+") : QString()) + fixed(x, 2) + QLatin1Char('%');
}

QString formatMoney(double x)
{
    // The thresholds test x itself, not its magnitude, so -5e6 falls through to fixed(-5e6, 2) =
    // "-5000000.00".
    if (x > 1e9)
        return fixed(x / 1e9, 2) + QLatin1Char('B');
    if (x > 1e6)
        return fixed(x / 1e6, 2) + QLatin1Char('M');
    if (x > 1e3)
        return fixed(x / 1e3, 2) + QLatin1Char('K');
    return fixed(x, 2);
}

QString fmtPrice(double v)
{
    if (v == 0)
        return QStringLiteral("0");
    const double a = std::fabs(v);
    // Eight decimals remain for 0 < |v| < 0.01, e.g. 0.005 gives "0.00500000".
    int decimals = 8;
    if (a >= 1000)
        decimals = 2;
    else if (a >= 1)
        decimals = 4;
    else if (a >= 0.01)
        decimals = 6;
    return fixed(v, decimals);
}

QString fmtOI(double v)
{
    const double a = std::fabs(v);
    // Tests |v|, so negatives abbreviate too; 999.6 falls through to fixed(999.6, 0) and reads
    // "1000", not "1.0K".
    if (a >= 1e9)
        return fixed(v / 1e9, 1) + QLatin1Char('B');
    if (a >= 1e6)
        return fixed(v / 1e6, 1) + QLatin1Char('M');
    if (a >= 1e3)
        return fixed(v / 1e3, 1) + QLatin1Char('K');
    return fixed(v, 0);
}

QString formatSigned2(double x)
{
    return (x > 0 ? QStringLiteral("+") : QString()) + fixed(x, 2);
}

QString plainNumber(double v)
{
    // Infinity and NaN skip the shortest-form path and print as QString::number renders them.
    if (!std::isfinite(v))
        return QString::number(v);
    return QString::number(unsignedZero(v), 'f', QLocale::FloatingPointShortest);
}

bool isShowableTime(qint64 msSinceEpoch)
{
    return msSinceEpoch >= kEarliestTimeMs && msSinceEpoch <= kLatestTimeMs;
}

QString formatMonthDayTime(qint64 msSinceEpoch)
{
    if (!isShowableTime(msSinceEpoch))
        return QStringLiteral("-");
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
}

} // namespace velmar::fmt
