#pragma once

// Prepared chart content: what each chart kind draws, converted once per data change
// (values, scales, label texts). Geometry in pixels is the GUI's job; nothing here
// depends on a size. Colours are ARGB values.

#include "utils/charts/bar_series.h"
#include "utils/charts/chart_math.h"

#include <QJsonValue>
#include <QString>
#include <array>
#include <vector>

namespace velmar::charts {

namespace colors {
inline constexpr quint32 kCardFill = 0xFF0F0F19;   // at 60 %
inline constexpr quint32 kWhite = 0xFFFFFFFF;
inline constexpr quint32 kAxisLabel = 0x61FFFFFF;
inline constexpr quint32 kLegendText = 0x99FFFFFF;
inline constexpr quint32 kNoData = 0xFF9E9E9E;
inline constexpr quint32 kPrice = 0xFFF59E0B;
inline constexpr quint32 kCvd = 0xFF8B5CF6;
inline constexpr quint32 kFunding = 0xFFFDD835;
inline constexpr quint32 kRegression = 0xFF22D3EE;
inline constexpr quint32 kUp = 0xFF4CAF50;
inline constexpr quint32 kDown = 0xFFF44336;
inline constexpr quint32 kDiStrongUp = 0xFF69F0AE;
inline constexpr quint32 kDiStrongDown = 0xFFFF5252;
inline constexpr quint32 kSpotTag = 0xFF10B981;
inline constexpr quint32 kAlphaTag = 0xFFA855F7;
inline constexpr quint32 kNoMarketTag = 0xFF6B7280;
inline constexpr quint32 kBanner = 0xFF1A2233;
inline constexpr quint32 kPremiumUp = 0xFF3FB950;
inline constexpr quint32 kPremiumDown = 0xFFF85149;
} // namespace colors

using TickTexts = std::array<QString, kTickCount>;

// A label under point `index` of a series of `count` points.
struct TimeLabel {
    int index = 0;
    QString text;
};
// fmtTime of ts[i] at every labelled index of n points (empty text for a missing ts).
std::vector<TimeLabel> labelTimes(const std::vector<qint64>& ts, int parts = 5);

// One line on its own axis.
struct LineSeries {
    std::vector<double> values;  // finite
    Range range;
    TickTexts labels;
    quint32 color = 0;
    QString legend;
};

// Two lines over the same points, one per axis (price and CVD).
struct TimeSeriesModel {
    int n = 0;
    LineSeries left, right;
    std::vector<qint64> ts;  // per point (0 when missing)
    std::vector<TimeLabel> timeLabels;
    bool compact = false;  // no time labels (a strip under it carries them)
    QString emptyText = QStringLiteral("暂无数据");

    // Points = rows with "close" > 0; CVD 0 where missing.
    static TimeSeriesModel priceAndCvd(const BarSeries& bars, bool compact);
};

// OI change per bar (zero-anchored, left) with the funding line (right).
struct OIBarModel {
    int m = 0;  // number of changes
    std::vector<double> change;   // percent
    std::vector<double> funding;  // fraction
    std::vector<qint64> ts;       // per change: the later bar's time
    Range changeRange, fundingRange;
    TickTexts changeLabels, fundingLabels;
    std::vector<TimeLabel> timeLabels;
    bool tooFew = true;
    QString emptyText = QStringLiteral("数据不足");

    static OIBarModel build(const BarSeries& bars, double currentFundingRate);
};

// Short liquidations up, long liquidations down, as a share of open interest.
struct LiqBarModel {
    int n = 0;
    std::vector<double> shortRatio, longRatio;  // >= 0
    std::vector<qint64> ts;
    Range range;
    TickTexts labels;
    std::vector<TimeLabel> timeLabels;
    QString emptyText = QStringLiteral("暂无数据");

    static LiqBarModel build(const BarSeries& bars);
};

// Signed bars coloured by value (DI).
struct DIBarModel {
    int n = 0;
    std::vector<double> values;
    std::vector<quint32> colors;
    std::vector<qint64> ts;
    Range range;
    TickTexts labels;
    std::vector<TimeLabel> timeLabels;

    static quint32 colorFor(double v);
    static DIBarModel build(const BarSeries& bars);
};

// Y against X with the least-squares line.
struct ScatterModel {
    int n = 0;
    std::vector<double> xs, ys;
    std::vector<qint64> ts;  // per point
    Range xRange, yRange;
    LinReg reg;
    double minX = 0, maxX = 0;
    QString caption;
    TickTexts xLabels;  // left to right
    TickTexts yLabels;  // top to bottom
    bool tooFew = true;
    QString emptyText = QStringLiteral("数据不足");

    // Points = rows with "close" > 0 and "oiQty" > 0; x = close, y = oiQty.
    static ScatterModel oiVsPrice(const BarSeries& bars);
};

// What follows the eight charts, decided on the record's "spotFlow".
struct SpotFlowSection {
    enum class Kind { Nothing, BannerOnly, BannerAndCharts };
    Kind kind = Kind::Nothing;
    QString prefix;        // "现货" or "Alpha" (charts only)
    QString tag;           // "Spot", "Alpha", "无现货"
    quint32 tagColor = colors::kNoMarketTag;
    QString noneLine;      // the whole banner text when there is no market
    QString sourceSymbol;
    QString scaleText;     // "×1000" when "priceScale" > 1
    QString premiumText;   // "0.012%"
    quint32 premiumColor = colors::kPremiumUp;

    static SpotFlowSection decide(const QJsonValue& spotFlow);
};

// Everything the symbol chart column shows for one detail record.
struct SymbolChartsModel {
    ScatterModel scatter5m, scatter1m;
    OIBarModel oi5m, oi1m;
    LiqBarModel liq5m, liq1m;
    TimeSeriesModel series5m, series1m;
    DIBarModel di5m;
    SpotFlowSection spot;
    TimeSeriesModel spot5m, spot1m;

    static SymbolChartsModel build(const QJsonObject& detailRecord);
};

// Builds the models of successive records, reusing the bar rows that did not change
// since the previous record (see BarSeriesCache).
class SymbolChartsBuilder {
public:
    SymbolChartsModel build(const QJsonObject& detailRecord);
    // Rows converted afresh by the last build, over all four bar lists.
    int lastConvertedRows() const;

private:
    BarSeriesCache m_5m, m_1m, m_spot5m, m_spot1m;
};

} // namespace velmar::charts
