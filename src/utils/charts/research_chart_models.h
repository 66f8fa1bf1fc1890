#pragma once

// The research tab's charts without widgets: its value readers and number format,
// row series held as typed columns that follow each change of the page's series
// (a push converts only the row it adds or replaces), and what each chart draws
// (filtered points, ranges, label texts, the regression, the gamma strike list).
// Pixel geometry is the GUI's job.

#include "utils/charts/chart_models.h"
#include "utils/series_change.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

namespace velmar::charts::research {

namespace colors {
inline constexpr quint32 kCardFill = 0xFF0F0F19;  // at 60 %, with a white border at 6 %
inline constexpr quint32 kLabel = 0x66FFFFFF;     // axis and time labels: white at 40 %
inline constexpr quint32 kLegendText = 0xB3FFFFFF;
inline constexpr quint32 kNoData = 0x8AFFFFFF;    // white at 54 %
inline constexpr quint32 kStress = 0xE6EF4444;
inline constexpr quint32 kRv1h = 0xE622D3EE;
inline constexpr quint32 kRv4h = 0xE68B5CF6;
inline constexpr quint32 kRv24h = 0xE6F59E0B;
inline constexpr quint32 kGuide = 0x14FFFFFF;
inline constexpr quint32 kOi = 0xE610B981;
inline constexpr quint32 kOiLabel = 0xB310B981;
inline constexpr quint32 kFunding = 0xE6A855F7;
inline constexpr quint32 kFundingLabel = 0xB3A855F7;
inline constexpr quint32 kScatterGrid = 0x0DFFFFFF;
inline constexpr quint32 kRing = 0xFF22D3EE;
inline constexpr quint32 kFit = 0xD922D3EE;
inline constexpr quint32 kFitCaption = 0xCC22D3EE;
inline constexpr quint32 kShortLiq = 0xD910B981;
inline constexpr quint32 kLongLiq = 0xD9EF4444;
inline constexpr quint32 kShortLegend = 0xE610B981;
inline constexpr quint32 kLongLegend = 0xE6EF4444;
inline constexpr quint32 kLiqZero = 0x1FFFFFFF;
inline constexpr quint32 kCallBuy = 0xD910B981;
inline constexpr quint32 kPutBuy = 0xD9EF4444;
inline constexpr quint32 kCallSell = 0x806EE7B7;
inline constexpr quint32 kPutSell = 0x80FCA5A5;
inline constexpr quint32 kDelta = 0xD922D3EE;
inline constexpr quint32 kVega = 0xD9A855F7;
inline constexpr quint32 kDeltaLabel = 0x9922D3EE;
inline constexpr quint32 kVegaLabel = 0x99A855F7;
inline constexpr quint32 kDeltaZero = 0x1AFFFFFF;
inline constexpr quint32 kCall = 0xCC10B981;
inline constexpr quint32 kPut = 0xCCEF4444;
inline constexpr quint32 kWall = 0xFFFBBF24;
inline constexpr quint32 kStrikeLabel = 0x8CFFFFFF;
inline constexpr quint32 kIndexLine = 0x99FBBF24;
} // namespace colors

inline const QString kNoDataText = QStringLiteral("No data");
inline const QString kCollectingText = QStringLiteral("数据采集中...");
inline const QString kGammaCollectingText = QStringLiteral("采集中...");

// Five value labels from the top of a plot to its bottom.
inline constexpr int kValueLabels = 5;
using ValueTexts = std::array<QString, kValueLabels>;
// The value of label j (0 at the top) on a scale: hi - (hi - lo) * j / 4.
double valueAt(const Range& r, int j);

// By magnitude: B / M with 2 decimals, K with 1, 2 decimals from 1, else 4 (0 included).
QString fmtNum(double x);
// Milliseconds of a row time as json::timeMs reads it (numbers and numeric text
// truncated, ISO 8601 text parsed); 0 when it names no time.
qint64 tsMs(const QJsonValue& v);
// A chart value: a finite number or numeric text within the wire bound; NaN otherwise.
double fieldValue(const QJsonObject& row, QLatin1StringView key);

// Row series as typed columns, oldest first; NaN marks an absent value.
class RowTable {
public:
    explicit RowTable(std::vector<QLatin1StringView> keys);

    // Brings the columns in line with `rows`, the series after `change`: a reset
    // converts every row, an append or a replacement only its row. A change that does
    // not fit the rows held (a length mismatch, an index out of range) converts all.
    // False when nothing changed.
    bool apply(const QList<QJsonObject>& rows, SeriesChange change);

    int size() const { return int(m_ts.size()); }
    const std::vector<qint64>& ts() const { return m_ts; }
    const std::vector<double>& column(int i) const { return m_columns[size_t(i)]; }
    bool operator==(const RowTable& o) const { return sameValues(o); }

private:
    bool sameValues(const RowTable& o) const;
    void convertAll(const QList<QJsonObject>& rows);
    void convertAt(size_t i, const QJsonObject& row);

    std::vector<QLatin1StringView> m_keys;
    std::vector<qint64> m_ts;
    std::vector<std::vector<double>> m_columns;
};

// Columns of the three series.
namespace feature {
enum Column { PerpClose, Oi, FundingRate, Stress, Rv1h, Rv4h, Rv24h };
RowTable table();
} // namespace feature
namespace flow {
enum Column { CallBuy, PutBuy, CallSell, PutSell, NetDelta, NetVega };
RowTable table();
} // namespace flow
namespace liq {
enum Column { Long, Short };
RowTable table();
} // namespace liq

// Indices of the rows whose time is after the epoch.
std::vector<int> rowsWithTime(const RowTable& t);

// Time labels of the kept rows: every floor(n / 6)-th, as local HH:mm.
std::vector<TimeLabel> researchTimeLabels(const RowTable& t, const std::vector<int>& kept);

// The text a chart draws instead of its data; empty when it draws data.
struct Message {
    QString text;
    bool shown() const { return !text.isEmpty(); }
};

// --- one or more lines over time ---
struct LineStyle {
    int column = 0;
    quint32 color = 0;
    QString label;
    double scale = 1;
};
struct LineChartStyle {
    std::vector<LineStyle> lines;
    std::optional<double> fixedMin, fixedMax;
    std::vector<double> guides;
    bool percent = false;

    static LineChartStyle leverageStress();
    static LineChartStyle realisedVolatility();
};
struct LineChartModel {
    Message message;
    int n = 0;
    std::vector<std::vector<double>> values;  // per line, scaled; NaN where absent
    std::vector<quint32> colors;
    std::vector<QString> legends;
    std::vector<double> guides;
    Range range;
    ValueTexts labels;
    std::vector<TimeLabel> timeLabels;

    static LineChartModel build(const RowTable& features, const LineChartStyle& style);
};

// --- two lines on two scales: open interest and funding, net delta and vega ---
struct ScaleSide {
    std::vector<double> values;  // NaN where absent
    Range range;
    ValueTexts labels;
    quint32 lineColor = 0, labelColor = 0;
    QString legend;
    double legendOffset = 0;  // legend swatch this far left of the plot's right edge
};
struct TwoScaleModel {
    Message message;
    int n = 0;
    ScaleSide left, right;
    bool zeroLine = false;  // the left scale's zero across the plot
    std::vector<TimeLabel> timeLabels;

    // "oi" (missing skipped) and "fundingRate" (the range always holds 0).
    static TwoScaleModel oiAndFunding(const RowTable& features);
    // "netDeltaFlowUsd" and "netVegaFlow", missing as 0; a [0, 0] range becomes [-1, 1].
    static TwoScaleModel deltaAndVega(const RowTable& flowBars);
};

// --- open interest against price with the least-squares line ---
struct PriceOIScatterModel {
    Message message;
    int n = 0;
    std::vector<double> xs, ys;
    Range xRange, yRange;  // widened by 5 % and 8 % of their spans
    LinReg reg;
    QString caption;
    ValueTexts xLabels, yLabels;

    static PriceOIScatterModel build(const RowTable& features);
};

// --- liquidations per minute above (short) and below (long) a zero line ---
struct LiqModel {
    Message message;
    int n = 0;
    std::vector<double> longUsd, shortUsd;  // >= 0, absent as 0
    double scale = 1;
    QString topLabel;
    std::vector<TimeLabel> timeLabels;

    static LiqModel build(const RowTable& bars);
};

// --- four premium bars per minute ---
struct PremiumFlowModel {
    Message message;
    int n = 0;
    std::array<std::vector<double>, 4> premiums;  // call buy, put buy, call sell, put sell; >= 0
    double scale = 1;
    ValueTexts labels;
    std::vector<TimeLabel> timeLabels;

    static PremiumFlowModel build(const RowTable& bars);
};

// --- open interest by strike ---
struct GammaStrike {
    double strike = 0, callOi = 0, putOi = 0;
    bool operator==(const GammaStrike&) const = default;
};
// The gamma state's "strikes" (object elements only, absent values as 0).
std::vector<GammaStrike> gammaStrikes(const std::optional<QJsonObject>& gamma);
// The 20 strikes with the largest call + put open interest, ordered by strike.
std::vector<GammaStrike> processRows(std::vector<GammaStrike> strikes);

struct GammaModel {
    Message message;
    std::vector<GammaStrike> strikes;  // processed
    double underlying = 0, nearestWall = 0;
    double scale = 1;
    std::vector<QString> strikeLabels;
    std::vector<bool> isWall;
    bool indexLine = false;
    double indexShare = 0;  // of the plot width
    QString indexText;

    static GammaModel build(const std::optional<QJsonObject>& gamma);
};

} // namespace velmar::charts::research
