#pragma once

// Number, money, price and time texts shared by every screen, so that the same
// value reads the same everywhere.

#include <QString>
#include <QtGlobal>

namespace velmar::fmt {

// ARGB values of the sign colours. They equal the palette's profit, loss and
// secondary text (the GUI side checks that at compile time); kept as plain
// numbers here because this layer has no GUI types.
inline constexpr quint32 kSignPositive = 0xFF3FB950;
inline constexpr quint32 kSignNegative = 0xFFF85149;
inline constexpr quint32 kSignNeutral = 0xFF8B949E;

// Above 0 profit green, below 0 loss red, 0 or NaN secondary grey.
quint32 signColor(double value);

// "+" for positive values only, exactly two decimals, then "%": +1.50%, 0.00%, -2.35%.
QString formatPercent(double x);

// Two decimals with B/M/K above 10^9/10^6/10^3 (strictly); negatives never abbreviate.
QString formatMoney(double x);

// Exactly 0 reads "0"; otherwise 2 decimals from |v| >= 1000, 4 from 1, 6 from 0.01, else 8.
QString fmtPrice(double v);

// Open-interest style quantity: one decimal with B/M/K from |v| >= 10^9/10^6/10^3,
// else no decimals (350000000 -> 350.0M, 987 -> 987, -2500000 -> -2.5M).
QString fmtOI(double v);

// "+" when positive, then two decimals: +12.50, -3.10, 0.00.
QString formatSigned2(double x);

// A number as sent, in its shortest exact decimal form and never in
// exponent notation: 0.00001234, 65432.1, 3.
QString plainNumber(double v);

// Milliseconds since the epoch that name a time of years 1 to 9999 (UTC); Qt's
// date texts (ISO dates in particular) cannot show the years outside them.
inline constexpr qint64 kEarliestTimeMs = -62135596800000;  // 0001-01-01T00:00:00Z
inline constexpr qint64 kLatestTimeMs = 253402300799999;    // 9999-12-31T23:59:59.999Z
bool isShowableTime(qint64 msSinceEpoch);

// Milliseconds since the epoch as local "MM-dd HH:mm" (no year, no seconds);
// "-" outside years 1 to 9999.
QString formatMonthDayTime(qint64 msSinceEpoch);

} // namespace velmar::fmt
