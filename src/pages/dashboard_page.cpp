/*
 * Turns the JSON tickers and positions held by DashboardPageState into view structs, and paints
 * them as one custom-drawn list of section headers, placeholders, position cards and ticker rows.
 * State signals only call markDirty, and a single-shot frame timer batches them into one render.
 * render rebuilds the view structs and hands them to DashboardList::setData, which keeps the
 * prepared RowPaint of every row whose looksLike still matches and lays out the whole list again
 * only when its shape changes. Rows are prepared (text shaped, pixmaps cached) only when they
 * change or come into view, and paintEvent draws the prepared rows. Taps are mapped back to row
 * indices through m_items and sent as signals, which the page turns into dialogs or state calls.
 */
#include "pages/dashboard_page.h"

#include "app/app_context.h"
#include "providers/key_provider.h"
#include "services/json_util.h"
#include "states/dashboard_page_state.h"
#include "theme/app_theme.h"
#include "utils/formatters.h"
#include "widgets/credential_selector.h"
#include "widgets/message_bar.h"
#include "widgets/overlay_dialog.h"
#include "widgets/paint_cache.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/screen_presence.h"
#include "widgets/spinner.h"

#include <QAbstractButton>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>

namespace velmar {

// The build stops if the formatter's sign colours and the palette differ, so a colour from
// fmt::signColor can be stored and drawn as a theme colour in the view structs below.
static_assert(fmt::kSignPositive == theme::kProfit && fmt::kSignNegative == theme::kLoss &&
                  fmt::kSignNeutral == theme::kSecondaryText,
              "sign colours must follow the palette");

namespace {

// Left and right inset of every item; rowWidth and itemRect both take twice this off the widget
// width.
constexpr int kMargin = 16;
constexpr int kGap = 8;
// Also the height of the section title line, which the constructor centres on [0, 44).
constexpr int kHeaderHeight = 44;
constexpr int kEmptyHeight = 72;
// Ticker row heights for the three states that buildTickerItem chooses between: inactive, active,
// and active with a liquidation progress line.
constexpr int kTickerInactiveHeight = 60;
constexpr int kTickerActiveHeight = 78;
constexpr int kTickerProgressHeight = 96;
// The close button (top 94, height 26) and the entry-time line must fit inside this height.
constexpr int kPositionHeight = 132;
// Width in pixels of the coloured left edge that cardFrame draws.
constexpr int kEdge = 3;
constexpr qreal kRadius = 10;
// About one 60 Hz frame; once the first loads are shown, markDirty waits whatever is left of this
// since the last render.
constexpr int kFrameMs = 16;

// Fonts are built once; painting a row only looks them up.
struct Fonts {
    QFont title = theme::font(16, QFont::Bold);
    QFont symbol = theme::font(15, QFont::Bold);
    QFont badge = theme::font(10, QFont::Medium);
    QFont small = theme::font(11);
    QFont tiny = theme::font(10);
    QFont mono = theme::monoFont(13);
    QFont monoPrice = theme::monoFont(14);
    QFont monoSmall = theme::monoFont(12);
    QFont metricValue = theme::monoFont(11, QFont::DemiBold);
    QFont pnl = theme::font(15, QFont::Bold);
    QFont button = theme::font(12, QFont::Medium);
    QFont empty = theme::font(14);
};
// A function-local static, so it is built on the first call and every later call returns the same
// objects. sharedText keys its cache on these fonts' addresses, so the addresses must stay fixed.
const Fonts& fonts()
{
    static const Fonts f;
    return f;
}

// The text form of a value as sent; numbers never turn into exponent notation.
QString textOr(const QJsonObject& o, const char* key, const QString& fallback)
{
    // Missing or null values give the fallback; for example, a missing lastPrice shows "-".
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return fallback;
    // Integers exactly as sent (a quantity above 2^53 must not change).
    if (v.isDouble() && !json::integer(v))
        return fmt::plainNumber(v.toDouble());
    // Everything other than a non-integer double, strings included, is written out by json::text.
    return json::text(v);
}

// Numbers or numeric text, read as the symbol screen reads them; non-finite is 0.
double realOf(const QJsonObject& o, const char* key)
{
    // Any numeric reading error ends up as the 0 that json::number yields; the change, profit and
    // metric colours are then computed from that value.
    return json::number(o.value(QLatin1String(key)));
}

// Counts exactly as sent (never clamped through a double).
qint64 wholeOf(const QJsonObject& o, const char* key, qint64 fallback)
{
    // The fallback is used whenever json::wholeNumber gives no value. For example, a missing
    // liqMaxBars becomes 30.
    return json::wholeNumber(o.value(QLatin1String(key))).value_or(fallback);
}

bool exactlyTrue(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // Only a JSON true counts; the string "true" or the number 1 read as false.
    return v.isBool() && v.toBool();
}

// The cache key holds both the fill and the colour in hex, so each of the two star variants is
// drawn only once for each pixel ratio.
QPixmap starPixmap(bool filled, QRgb colour, qreal dpr)
{
    // A pixel of room around the 18 px star for its stroke.
    return cachedPixmap(QStringLiteral("star:%1:%2").arg(filled).arg(colour, 0, 16), {20, 20}, dpr,
                        [&](QPainter& p) { drawStar(p, QRectF(1, 1, 18, 18), filled, theme::color(colour)); });
}

// A card: radius r, a 3 px coloured left edge; its corners are prepared once per colour.
charts::PreparedCardFrame cardFrame(QRgb edge, qreal dpr)
{
    // The border colour is transparent, so only the card fill and the kEdge-wide edge in the given
    // colour are visible.
    charts::PreparedCardFrame frame;
    frame.prepare(charts::CardFrameStyle{theme::color(theme::kCard), QColor(Qt::transparent), int(kRadius),
                                         theme::color(edge), kEdge},
                  dpr);
    return frame;
}

// Text in a pill on the same colour at 15 %.
QPixmap badgePixmap(const QString& text, QRgb colour, const QFont& font, int height, qreal dpr)
{
    // Six pixels of padding on each side of the text. The cache key includes the font key, so the
    // same text in another font gets its own image.
    const int w = QFontMetrics(font).horizontalAdvance(text) + 12;
    return cachedPixmap(QStringLiteral("badge:%1:%2:%3:%4").arg(text).arg(colour, 0, 16).arg(height).arg(font.key()),
                        {w, height}, dpr, [&](QPainter& p) {
                            const QRect box(0, 0, w, height);
                            p.setPen(Qt::NoPen);
                            p.setBrush(theme::withOpacity(colour, 0.15));
                            p.drawRoundedRect(QRectF(box), 4, 4);
                            p.setFont(font);
                            p.setPen(theme::color(colour));
                            p.drawText(box, Qt::AlignCenter, text);
                        });
}

// A prepared line of text, its top placed so that it is centred on the line
// [top, top + h) like a vertically centred drawText.
charts::ChartText placeLine(charts::ChartText t, qreal x, int top, int h, charts::Align align = charts::Align::Left)
{
    // Takes the text by value and returns the placed copy, so a shared text from the cache is
    // never moved.
    charts::placeOnLine(t, x, top, h, align);
    return t;
}

charts::ChartText lineText(const QString& text, const QFont& font, QRgb colour, qreal x, int top, int h,
                           charts::Align align = charts::Align::Left)
{
    // Builds and places in one step. This is used for per-row values that will not repeat;
    // repeated labels go through sharedText and placeLine instead.
    return charts::centredLine(text, font, theme::color(colour), x, top, h, align);
}

void paintSectionIcon(QPainter& p, const QRectF& box, int section)
{
    // Saved and restored around the translate and scale, so the caller's painter comes back
    // unchanged.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(theme::color(theme::kAccent), 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.translate(box.topLeft());
    // The paths are drawn on a 24-unit grid scaled to the box; the 18 px header icon uses a scale
    // of 0.75.
    p.scale(box.width() / 24.0, box.height() / 24.0);
    QPainterPath path;
    if (section == 0) {  // rising trend: a climbing line with an arrow head
        path.moveTo(3, 17);
        path.lineTo(9, 11);
        path.lineTo(13, 15);
        path.lineTo(21, 7);
        p.drawPath(path);
        p.drawLine(QPointF(15, 7), QPointF(21, 7));
        p.drawLine(QPointF(21, 7), QPointF(21, 13));
    } else {  // line chart on axes
        p.drawLine(QPointF(3, 4), QPointF(3, 20));
        p.drawLine(QPointF(3, 20), QPointF(21, 20));
        path.moveTo(6, 15);
        path.lineTo(10, 10);
        path.lineTo(14, 13);
        path.lineTo(20, 6);
        p.drawPath(path);
    }
    p.restore();
}

// The 32 x 32 tile with an outlined star that opens the add-favourite dialog.
class StarTile : public QAbstractButton {
public:
    // A real button, unlike the painted list rows, so it gets keyboard focus and the clicked
    // signal that the page connects to the add-favourite dialog.
    explicit StarTile(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedSize(32, 32);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("添加关注"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme::color(theme::kHairline), 1));
        // The fill darkens only while the button is held down.
        p.setBrush(theme::color(isDown() ? theme::kInputFill : theme::kCard));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        // A 16 px star with 8 px on every side is centred in the 32 px tile.
        drawStar(p, QRectF(8, 8, 16, 16), false, theme::color(theme::kAccent));
    }
};

QPushButton* dialogButton(const QString& text, QRgb colour, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setAutoDefault(false);  // Enter is handled once, by the field
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(theme::font(14, QFont::Medium));
    // The text takes the given colour, and hovering tints the background with the same colour at
    // 12 % opacity.
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 6px 14px;"
                                    " min-height: 0; }"
                                    "QPushButton:hover { background: %2; border-radius: 6px; }")
                         .arg(theme::css(colour), theme::css(theme::withOpacity(colour, 0.12))));
    return b;
}

QDialog* makeDialog(QWidget* parent, const QString& title)
{
    auto* dlg = new QDialog(parent);
    // The dialog frees itself once it is closed; callers act on its finished signal rather than
    // keeping the pointer.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(title);
    // Window-modal, so it blocks only the window beneath it and not the whole application.
    dlg->setWindowModality(Qt::WindowModal);
    dlg->setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(theme::css(theme::kCard)));
    dlg->setMinimumWidth(300);
    return dlg;
}

QLabel* dialogTitle(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Plain text, so a title that looks like markup is shown literally.
    l->setTextFormat(Qt::PlainText);
    l->setFont(theme::font(17, QFont::DemiBold));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kText)));
    return l;
}

} // namespace

// ---------------------------------------------------------------------------
// Row and card contents

TickerRowView DashboardPage::buildTickerItem(const QJsonObject& ticker)
{
    // Keeps the raw object so that a star tap can hand it to toggleFavorite; every other field is
    // display text or colour derived from it.
    TickerRowView v;
    v.ticker = ticker;
    v.symbol = textOr(ticker, "symbol", QString());
    v.favorited = exactlyTrue(ticker, "favorited");
    v.active = exactlyTrue(ticker, "active");
    const double change = realOf(ticker, "changePct");
    // A favourite always takes the accent edge. Otherwise a change of exactly 0 counts as a gain
    // and gets the profit edge.
    v.edgeColor = v.favorited ? theme::kAccent : (change >= 0 ? theme::kProfit : theme::kLoss);
    v.change = fmt::formatPercent(change);
    v.changeColor = fmt::signColor(change);
    v.price = textOr(ticker, "lastPrice", QStringLiteral("-"));
    v.volume = QStringLiteral("≈ ") + fmt::formatMoney(realOf(ticker, "quoteVol"));
    // Only active rows get the three liquidation metrics and possibly a progress line; inactive
    // rows show the waiting text instead.
    if (v.active) {
        const std::pair<const char*, const char*> metrics[] = {
            {"5m 暴仓/OI", "fiveMinLiqPct"}, {"1m 暴仓/OI", "oneMinLiqPct"}, {"1m 涨跌幅", "oneMinPumpPct"}};
        for (const auto& [label, key] : metrics) {
            const double x = realOf(ticker, key);
            v.metrics.append({QString::fromUtf8(label) + QLatin1Char(' '), fmt::formatPercent(x), fmt::signColor(x)});
        }
        const QJsonValue phaseValue = ticker.value(QLatin1String("liqPhase"));
        // A liqPhase that is not a string is treated as empty, so it shows no progress.
        const QString phase = phaseValue.isString() ? phaseValue.toString() : QString();
        if (phase == u"armed" || phase == u"triggered") {
            const qint64 waited = wholeOf(ticker, "liqBarsWaited", 0);
            const qint64 maxBars = wholeOf(ticker, "liqMaxBars", 30);
            const bool triggered = phase == u"triggered";
            v.hasProgress = true;
            v.progressColor = triggered ? theme::kLoss : theme::kAccent;
            // For example, triggered with 3 of 30 bars reads "⚡ Triggered 3/30". prepareTicker
            // splits this text at its last space.
            v.progressText = (triggered ? QStringLiteral("⚡ Triggered") : QStringLiteral("🎯 Armed")) + QLatin1Char(' ') +
                             QString::number(waited) + QLatin1Char('/') + QString::number(maxBars);
            // With 3 waited out of 30, the fraction is 0.1. With 40 out of 30 it is clamped to 1.
            // A maxBars of 0 or less gives 0 rather than a division by zero.
            v.progressFraction = maxBars < 1 ? 0.0 : qBound(0.0, double(waited) / double(maxBars), 1.0);
        }
        // The three heights matter to setData: a row whose height changes forces a full relayout.
        v.height = v.hasProgress ? kTickerProgressHeight : kTickerActiveHeight;
    } else {
        v.waitingText = QStringLiteral("等待数据采集");
        v.height = kTickerInactiveHeight;
    }
    return v;
}

QPair<QString, bool> DashboardPage::sourceLabel(const QJsonObject& position)
{
    // Checked in order: a named strategy, then the source field, then manual. A strategy named
    // "manual" falls through to the source check.
    const QString strategy = textOr(position, "strategyName", QString());
    if (strategy == u"LiqFade" || strategy == u"LiqPulse")
        return {strategy, true};
    // Any other non-empty name, besides the two named above, is shown as given and highlighted as
    // well.
    if (!strategy.isEmpty() && strategy != u"manual")
        return {strategy, true};
    const QJsonValue source = position.value(QLatin1String("source"));
    // Without a strategy name, a source of "strategy" gets the generic strategy label.
    if (!source.isUndefined() && !source.isNull() && json::text(source) == u"strategy")
        return {QStringLiteral("策略"), true};
    return {QStringLiteral("手动"), false};
}

PositionCardView DashboardPage::buildPositionCard(const QJsonObject& position)
{
    PositionCardView v;
    v.position = position;
    v.symbol = textOr(position, "symbol", QString());
    // Only the exact text BUY counts as long; any other side, a missing one included, is shown as
    // short.
    const bool isLong = textOr(position, "side", QString()) == u"BUY";
    v.sideText = isLong ? QStringLiteral("做多") : QStringLiteral("做空");
    v.sideColor = isLong ? theme::kProfit : theme::kLoss;
    const double pnl = realOf(position, "unRealizedProfit");
    v.pnl = fmt::formatSigned2(pnl) + QStringLiteral(" USDT");
    v.pnlColor = fmt::signColor(pnl);
    const double pct = realOf(position, "pnlPct");
    v.pnlPct = fmt::formatPercent(pct);
    v.pnlPctColor = fmt::signColor(pct);
    v.entryPrice = fmt::fmtPrice(realOf(position, "entryPrice"));
    v.markPrice = fmt::fmtPrice(realOf(position, "markPrice"));
    // Kept as text, so a quantity such as "0.010" keeps its digits and is not rounded through a
    // double.
    v.qty = textOr(position, "qty", QStringLiteral("-"));
    // Out of qint64's range (1e300) counts as missing; a time too far out reads "-" too.
    const std::optional<qint64> ms = json::wholeNumber(position.value(QLatin1String("entryTime")));
    v.entryTime = ms ? fmt::formatMonthDayTime(*ms) : QStringLiteral("-");
    const auto [label, highlighted] = sourceLabel(position);
    v.sourceLabel = label;
    v.sourceHighlighted = highlighted;
    v.sourceColor = highlighted ? theme::kAccent : theme::kSecondaryText;
    // Kept as a JSON value, so that render can look up this position's closing state and the close
    // dialog can quote it.
    v.orderId = DashboardPageState::orderIdOf(position);
    return v;
}

bool TickerRowView::looksLike(const TickerRowView& o) const
{
    // The metrics are compared one by one first, because their count differs between active and
    // inactive rows.
    if (metrics.size() != o.metrics.size())
        return false;
    for (int i = 0; i < metrics.size(); ++i) {
        if (metrics[i].label != o.metrics[i].label || metrics[i].value != o.metrics[i].value ||
            metrics[i].color != o.metrics[i].color)
            return false;
    }
    // The raw ticker object is not compared. A row with new JSON but the same display keeps its
    // prepared paint, while setData still stores the new view with its new object.
    return symbol == o.symbol && favorited == o.favorited && active == o.active && edgeColor == o.edgeColor &&
           change == o.change && changeColor == o.changeColor && hasProgress == o.hasProgress &&
           progressText == o.progressText && progressColor == o.progressColor &&
           progressFraction == o.progressFraction && waitingText == o.waitingText && price == o.price &&
           volume == o.volume && height == o.height;
}

bool PositionCardView::looksLike(const PositionCardView& o) const
{
    // closing is compared so that a card whose close starts or ends is repainted with the button
    // dimmed or restored. sourceHighlighted is left out, but it decides sourceColor, which is
    // compared.
    return symbol == o.symbol && sideText == o.sideText && sideColor == o.sideColor && pnl == o.pnl &&
           pnlColor == o.pnlColor && pnlPct == o.pnlPct && pnlPctColor == o.pnlPctColor &&
           entryPrice == o.entryPrice && markPrice == o.markPrice && qty == o.qty && entryTime == o.entryTime &&
           sourceLabel == o.sourceLabel && sourceColor == o.sourceColor && closing == o.closing;
}

// ---------------------------------------------------------------------------
// The painted list

DashboardList::DashboardList(QWidget* parent) : QWidget(parent)
{
    // Safe to declare opaque because paintEvent first fills the whole dirty rect with the
    // background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Move events arrive without a button held, which the hover tracking over the tickers and the
    // pointing cursor rely on.
    setMouseTracking(true);
    // x = 26 leaves room for the 18 px section icon that paintHeader draws at the item's left
    // edge.
    m_sectionTitles[0] = lineText(QStringLiteral("当前持仓"), fonts().title, theme::kText, 26, 0, kHeaderHeight);
    m_sectionTitles[1] = lineText(QStringLiteral("涨幅监控榜"), fonts().title, theme::kText, 26, 0, kHeaderHeight);
    // Builds the initial items (two headers and two placeholders) so that the list has a height
    // before any data arrives.
    relayout();
}

void DashboardList::setData(QList<PositionCardView> positions, bool loadingPositions, QList<TickerRowView> tickers,
                            bool loadingTickers)
{
    // The same rows in the same places: only rows that look different are
    // laid out again and repainted; a push that changes nothing draws nothing.
    auto sameHeights = [](const QList<TickerRowView>& a, const QList<TickerRowView>& b) {
        for (int i = 0; i < a.size(); ++i)
            if (a[i].height != b[i].height)
                return false;
        return true;
    };
    // Position cards all have one height, so only their count is compared. An empty section must
    // also keep its loading flag, because that flag picks the placeholder text. For example,
    // tickers empty with loading going from true to false forces a relayout.
    const bool sameShape = positions.size() == m_positions.size() && tickers.size() == m_tickers.size() &&
                           sameHeights(tickers, m_tickers) &&
                           (!positions.isEmpty() || loadingPositions == m_loadingPositions) &&
                           (!tickers.isEmpty() || loadingTickers == m_loadingTickers);
    // Entries not moved over from the old vectors stay default-constructed; prepareVisible or
    // paintEvent prepare them once their width differs from the row width.
    std::vector<RowPaint> positionPaint(positions.size());
    std::vector<RowPaint> tickerPaint(tickers.size());
    QList<int> changedPositions, changedTickers;
    for (int i = 0; i < positions.size(); ++i) {
        // Compared by index only, so a row that moved to another place counts as changed and is
        // prepared again.
        if (i < m_positions.size() && positions[i].looksLike(m_positions[i]))
            positionPaint[i] = std::move(m_positionPaint[i]);
        else
            changedPositions.append(i);  // laid out below when in view
    }
    for (int i = 0; i < tickers.size(); ++i) {
        if (i < m_tickers.size() && tickers[i].looksLike(m_tickers[i]))
            tickerPaint[i] = std::move(m_tickerPaint[i]);
        else
            changedTickers.append(i);
    }
    m_positions = std::move(positions);
    m_tickers = std::move(tickers);
    m_positionPaint = std::move(positionPaint);
    m_tickerPaint = std::move(tickerPaint);
    m_loadingPositions = loadingPositions;
    m_loadingTickers = loadingTickers;
    // Any change of shape moves rows, so the items are rebuilt and the whole widget is repainted.
    if (!sameShape) {
        relayout();
        prepareVisible();
        update();
        return;
    }
    // Same shape: only the changed rows are repainted, after the visible ones among them have been
    // prepared.
    prepareVisible();
    // Parts of the list scrolled out of view are clipped away by the viewport.
    for (int i : std::as_const(changedPositions))
        update(positionRect(i));
    for (int i : std::as_const(changedTickers))
        update(tickerRect(i));
}

charts::ChartText DashboardList::sharedText(const QString& text, const QFont& font, QRgb colour)
{
    // The key joins text, font address and colour with a unit separator. The address identifies
    // the font because every caller passes a member of the static Fonts.
    const QString key = text + QChar(0x1f) + QString::number(quintptr(&font), 16) + QChar(0x1f) +
                        QString::number(colour, 16);
    const auto it = m_sharedTexts.constFind(key);
    if (it != m_sharedTexts.constEnd())
        return *it;
    // Cleared all at once when full. Entries already handed out stay valid, because they were
    // returned by value.
    if (m_sharedTexts.size() >= 512)
        m_sharedTexts.clear();  // symbols come and go
    return *m_sharedTexts.insert(key, charts::ChartText(text, font, theme::color(colour)));
}

QStringList DashboardList::tickerFirstLine(int index, bool* cut) const
{
    QStringList out;
    // Out-of-range and unprepared rows (negative width) give an empty list, and *cut is then left
    // untouched.
    if (index < 0 || size_t(index) >= m_tickerPaint.size() || m_tickerPaint[size_t(index)].width < 0)
        return out;
    const RowPaint& row = m_tickerPaint[size_t(index)];
    // The first line is the group that prepareTicker marked as clippable: the symbol and the
    // change.
    for (int i = row.clippedFirst; i < row.clippedFirst + row.clippedCount; ++i)
        out << row.texts[size_t(i)].text();
    if (cut)
        *cut = !row.clip.isNull();
    return out;
}

int DashboardList::rowWidth() const
{
    return width() - 2 * kMargin;
}

void DashboardList::prepareVisible()
{
    // Rows are laid out when they change and when they come into view (a
    // scroll moves the list), not for rows nobody can see.
    const QRect visible = visibleRegion().boundingRect();
    if (visible.isEmpty())
        return;
    const int width = rowWidth();
    for (int i = 0; i < m_positions.size(); ++i) {
        // A row is prepared only if its stored width is not the current row width and its rect is
        // in view. For example, a widget going from 400 to 380 px wide changes the row width from
        // 368 to 348, so every visible row is prepared again.
        if (m_positionPaint[i].width != width && positionRect(i).intersects(visible))
            m_positionPaint[i] = preparePosition(m_positions[i], width);
    }
    for (int i = 0; i < m_tickers.size(); ++i) {
        if (m_tickerPaint[i].width != width && tickerRect(i).intersects(visible))
            m_tickerPaint[i] = prepareTicker(m_tickers[i], width);
    }
}

void DashboardList::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Not done earlier, because the row width read in prepareVisible comes from width(), which is
    // already the new width here.
    prepareVisible();  // right-aligned texts and elisions follow the width
}

void DashboardList::moveEvent(QMoveEvent* event)
{
    // The scroll area moves this widget to scroll, so a move is what brings rows into view.
    QWidget::moveEvent(event);
    prepareVisible();
}

void DashboardList::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    prepareVisible();
}

qreal DashboardList::imageDpr() const
{
    // Until the first paint has recorded a ratio, the widget's own ratio is used.
    return m_dpr > 0 ? m_dpr : devicePixelRatioF();
}

DashboardList::RowPaint DashboardList::startRow(QRgb edge, int width)
{
    // Counts every preparation; warmUp puts the count back so that its sample rows do not show in
    // it.
    ++m_preparedRows;
    RowPaint row;
    row.width = width;
    row.edge = edge;
    row.frame = cardFrame(edge, imageDpr());
    return row;
}

DashboardList::RowPaint DashboardList::prepareTicker(const TickerRowView& v, int width)
{
    const Fonts& f = fonts();
    const qreal dpr = imageDpr();
    RowPaint row = startRow(v.edgeColor, width);
    // Favourites get a filled accent star, others an outlined grey one.
    row.star = starPixmap(v.favorited, v.favorited ? theme::kAccent : theme::kSecondaryText, dpr);
    // Lies inside the 32 x 32 hit area that starRect places at (4, 5) in the row.
    row.starAt = QPointF(10, 11);
    auto& t = row.texts;

    const int line1 = 10;
    // The right column ends 12 px inside the card's last pixel column.
    const int right = width - 1 - 12;
    // Right column: last price over the traded value.
    t.push_back(lineText(v.price, f.monoPrice, theme::kText, right, line1, 22, charts::Align::Right));
    // The price's width tells how far the first line may run before it would pass under the price.
    const qreal priceWidth = t.back().width();
    t.push_back(lineText(v.volume, f.small, theme::kSecondaryText, right, line1 + 22, 16, charts::Align::Right));

    // First line: badge, symbol, change; cut where it would run under the price.
    qreal x = 38;
    if (v.active) {
        row.badge = badgePixmap(QStringLiteral("监控中"), theme::kProfit, f.badge, 17, dpr);
        // The badge is centred on the 22 px first line: 10 + 11 - 8 = 13, since 17 / 2 is 8 in
        // integer division.
        row.badgeAt = QPointF(x, line1 + 11 - 17 / 2);
        // Dividing by the pixel ratio turns the pixmap's device width into logical pixels.
        x += row.badge.width() / dpr + 6;
    }
    // The change is the row's main figure: when room is short the symbol gives
    // way (elided), never the change; only a width too small for the change
    // itself cuts the line.
    row.clippedFirst = int(t.size());
    // For example, a row width of 368 gives right = 355, and an 80 px price gives room = 355 - 80
    // - 8 = 267.
    const int room = int(right - priceWidth - 8);
    charts::ChartText change(v.change, f.mono, theme::color(v.changeColor));
    charts::ChartText symbol = sharedText(v.symbol, f.symbol, theme::kText);
    // Continuing the example: an inactive row with x = 38 and a 60 px change leaves 267 - 38 - 8 -
    // 60 = 161 px for the symbol.
    const qreal symbolRoom = room - x - 8 - change.width();
    if (symbol.width() > symbolRoom) {
        const QString elided = QFontMetricsF(f.symbol).elidedText(v.symbol, Qt::ElideRight, std::max<qreal>(0, symbolRoom));
        // When eliding leaves nothing, a lone ellipsis still shows that a symbol was cut.
        symbol = charts::ChartText(elided.isEmpty() ? QStringLiteral("…") : elided, f.symbol, theme::color(theme::kText));
    }
    t.push_back(placeLine(symbol, x, line1, 22));
    x += t.back().width() + 8;
    t.push_back(placeLine(change, x, line1, 22));
    x += t.back().width();
    row.clippedCount = 2;
    // Once the symbol has been elided, this happens only when symbolRoom was negative, meaning the
    // change itself does not fit; the line is then cut at room over the top 40 px.
    if (x > room)
        row.clip = QRect(0, 0, room, 40);

    const int indent = 38;
    if (!v.active) {
        // An inactive row ends here, with the waiting text as its second line and no metrics or
        // progress.
        t.push_back(placeLine(sharedText(v.waitingText, f.small, theme::kSecondaryText), indent, line1 + 22, 16));
        return row;
    }
    qreal mx = indent;
    // The metric label and value pairs run left to right at y = 50, with 12 px between pairs.
    const int metricsTop = 50;
    for (const auto& m : v.metrics) {
        t.push_back(placeLine(sharedText(m.label, f.tiny, theme::kSecondaryText), mx, metricsTop, 16));
        mx += t.back().width();
        t.push_back(lineText(m.value, f.metricValue, m.color, mx, metricsTop, 16));
        mx += t.back().width() + 12;
    }
    if (!v.hasProgress)
        return row;
    const int progressTop = 70;
    // The phase name (with its emoji) is shared; only the bar count is laid out per change.
    const int cut = v.progressText.lastIndexOf(QLatin1Char(' ')) + 1;
    t.push_back(placeLine(sharedText(v.progressText.left(cut), f.small, v.progressColor), indent, progressTop, 16));
    const qreal countX = indent + t.back().width();
    t.push_back(lineText(v.progressText.mid(cut), f.small, v.progressColor, countX, progressTop, 16));
    const int barLeft = int(countX + t.back().width()) + 8;
    // The track runs from after the count to the right edge, and is zero wide when the count
    // already reaches it.
    const int barWidth = qMax(0, right - barLeft);
    row.track = QRect(barLeft, progressTop + 7, barWidth, 3);
    row.trackColor = theme::withOpacity(theme::kSecondaryText, 0.15).rgba();
    // For example, a 200 px track at fraction 0.1 fills 20 px. A bar that rounds to 0 px is not
    // set at all.
    const int filled = int(std::lround(barWidth * v.progressFraction));
    if (filled > 0)
        row.bar = QRect(barLeft, progressTop + 7, filled, 3);
    row.barColor = v.progressColor;
    return row;
}

DashboardList::RowPaint DashboardList::preparePosition(const PositionCardView& v, int width)
{
    const Fonts& f = fonts();
    const qreal dpr = imageDpr();
    // Position cards always use the accent edge, whatever their side or profit.
    RowPaint row = startRow(theme::kAccent, width);
    row.closeButton = true;
    // While a close is pending the button stays visible but is drawn at 40 % opacity.
    row.closeDimmed = v.closing;
    auto& t = row.texts;
    const int left = 14;
    const int right = width - 1 - 14;
    const int line1 = 12;

    // Right: unrealised profit over the percentage.
    t.push_back(lineText(v.pnl, f.pnl, v.pnlColor, right, line1 - 2, 22, charts::Align::Right));
    t.push_back(lineText(v.pnlPct, f.monoSmall, v.pnlPctColor, right, line1 + 20, 16, charts::Align::Right));

    row.badge = badgePixmap(v.sideText, v.sideColor, f.badge, 18, dpr);
    row.badgeAt = QPointF(left, line1 + 10 - 18 / 2);
    // The symbol starts 8 px after the side badge; this line is never clipped.
    const qreal x = left + row.badge.width() / dpr + 8;
    t.push_back(placeLine(sharedText(v.symbol, f.symbol, theme::kText), x, line1, 20));

    // Three equal cells: label over value, values cut to the cell.
    const int cellTop = 50;
    // For example, a row width of 368 gives right = 353 and three cells of (353 - 14) / 3 = 113
    // px.
    const int cellWidth = (right - left) / 3;
    const QString labels[] = {QStringLiteral("开仓价"), QStringLiteral("标记价"), QStringLiteral("数量")};
    const QString values[] = {v.entryPrice, v.markPrice, v.qty};
    const QFontMetrics mono(f.mono);
    for (int i = 0; i < 3; ++i) {
        const int cx = left + i * cellWidth;
        t.push_back(placeLine(sharedText(labels[i], f.small, theme::kSecondaryText), cx, cellTop, 16));
        // Elided to the cell less 6 px, so neighbouring values keep a gap.
        t.push_back(lineText(mono.elidedText(values[i], Qt::ElideRight, cellWidth - 6), f.mono, theme::kText, cx,
                             cellTop + 17, 20));
    }

    // Entry time and source; the close button is one shared image.
    const int line3 = 94;
    qreal tx = left;
    auto add = [&](const charts::ChartText& text) {
        t.push_back(placeLine(text, tx, line3, 26));
        tx += t.back().width();
    };
    add(sharedText(QStringLiteral("开仓时间 "), f.small, theme::kSecondaryText));
    add(sharedText(v.entryTime, f.monoSmall, theme::kText));
    // A 14 px gap separates the time pair from the source pair.
    tx += 14;
    add(sharedText(QStringLiteral("开仓来源 "), f.small, theme::kSecondaryText));
    add(sharedText(v.sourceLabel, f.monoSmall, v.sourceColor));
    return row;
}

QString DashboardList::positionsPlaceholder() const
{
    if (!m_positions.isEmpty())
        return {};
    // Empty while there are rows. Otherwise the text depends on whether the positions are still
    // loading.
    return m_loadingPositions ? QStringLiteral("加载中...") : QStringLiteral("当前无持仓");
}

QString DashboardList::tickersPlaceholder() const
{
    if (!m_tickers.isEmpty())
        return {};
    return m_loadingTickers ? QStringLiteral("加载中...") : QStringLiteral("暂无数据");
}

void DashboardList::relayout()
{
    // Builds the items top to bottom, each with its top and height: header 0, then the placeholder
    // or the positions, then header 1, then the placeholder or the tickers.
    m_items.clear();
    int y = 4;
    auto add = [&](Kind kind, int index, int height) {
        m_items.append({kind, index, y, height});
        y += height;
    };
    // The placeholders' texts, laid out here rather than when painted.
    m_emptyTexts[0] = m_positions.isEmpty() ? sharedText(positionsPlaceholder(), fonts().empty, theme::kSecondaryText)
                                            : charts::ChartText();
    m_emptyTexts[1] = m_tickers.isEmpty() ? sharedText(tickersPlaceholder(), fonts().empty, theme::kSecondaryText)
                                          : charts::ChartText();
    add(Kind::Header, 0, kHeaderHeight);
    // Index of the first position or placeholder item; positionRect(i) reads
    // m_items[m_positionsFirst + i].
    m_positionsFirst = m_items.size();
    if (m_positions.isEmpty()) {
        add(Kind::Empty, 0, kEmptyHeight);
        // Each card and placeholder is followed by a gap. For example, two positions give header 0
        // at 4, cards at 48 and 188 (48 + 132 + 8), and header 1 at 336 after the extra 8 below.
        y += kGap;
    }
    for (int i = 0; i < m_positions.size(); ++i) {
        add(Kind::Position, i, kPositionHeight);
        y += kGap;
    }
    y += 8;
    add(Kind::Header, 1, kHeaderHeight);
    // In the example above this is 4: two headers and two cards come before it.
    m_tickersFirst = m_items.size();
    if (m_tickers.isEmpty()) {
        add(Kind::Empty, 1, kEmptyHeight);
        y += kGap;
    }
    for (int i = 0; i < m_tickers.size(); ++i) {
        add(Kind::Ticker, i, m_tickers[i].height);
        y += kGap;
    }
    // 16 px of padding below the last row.
    m_total = y + 16;
    if (minimumHeight() != m_total) {
        // The scroll area sizes its content from this minimum height, so the list grows and
        // shrinks with its rows.
        setMinimumHeight(m_total);
        updateGeometry();
        // The scroll area hears of the new height through a posted event,
        // after the frame that may be painted next: handled now, the scroll
        // bar (and the narrower width it leaves the rows) is there in that
        // frame, so no row moves one frame later.
        if (QWidget* viewport = parentWidget(); viewport && viewport->isVisible())
            QCoreApplication::sendPostedEvents(viewport, QEvent::LayoutRequest);
    }
}

QSize DashboardList::sizeHint() const
{
    return {400, m_total};
}

QRect DashboardList::itemRect(const Item& item) const
{
    // Every item spans the full row width; only top and height differ.
    return QRect(kMargin, item.top, width() - 2 * kMargin, item.height);
}

QRect DashboardList::tickerRect(int index) const
{
    // Out of range gives a null rect, and starRect and closeButtonRect pass it on.
    if (index < 0 || index >= m_tickers.size())
        return {};
    return itemRect(m_items[m_tickersFirst + index]);
}

QRect DashboardList::starRect(int index) const
{
    const QRect r = tickerRect(index);
    if (r.isNull())
        return {};
    // A 32 px hit area around the star drawn at (10, 11), bigger than the star itself.
    return QRect(r.left() + 4, r.top() + 5, 32, 32);
}

QRect DashboardList::positionRect(int index) const
{
    if (index < 0 || index >= m_positions.size())
        return {};
    return itemRect(m_items[m_positionsFirst + index]);
}

QRect DashboardList::closeButtonRect(int index) const
{
    const QRect r = positionRect(index);
    if (r.isNull())
        return {};
    // r.right() is left + width - 1, so this is the same place where paintRow draws the button at
    // row.width - 1 - 14 - 76.
    return QRect(r.right() - 14 - 76, r.top() + 94, 76, 26);
}

const DashboardList::Item* DashboardList::itemAt(const QPoint& pt) const
{
    // The first item whose vertical band holds the point decides. A point in the side margins
    // gives null, and so does a point in the gaps between items.
    for (const Item& item : m_items) {
        if (pt.y() >= item.top && pt.y() < item.top + item.height)
            return itemRect(item).contains(pt) ? &item : nullptr;
    }
    return nullptr;
}

void DashboardList::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // The press position is stored to tell a tap from a drag when the button is released.
        m_pressed = true;
        m_pressPos = event->position().toPoint();
    }
}

void DashboardList::setOverTickers(bool over)
{
    // The signal is sent only on a change, so the page's order freeze starts and ends once each
    // time.
    if (m_overTickers == over)
        return;
    m_overTickers = over;
    Q_EMIT tickerHoverChanged(over);
}

void DashboardList::leaveEvent(QEvent* event)
{
    // Leaving the widget ends the hover, which lets the page re-sort the tickers.
    setOverTickers(false);
    QWidget::leaveEvent(event);
}

void DashboardList::mouseMoveEvent(QMouseEvent* event)
{
    // From the section header down is the ticker list.
    const int tickersTop = m_tickersFirst > 0 ? m_items[m_tickersFirst - 1].top : m_total;
    setOverTickers(event->position().y() >= tickersTop);
    const Item* item = itemAt(event->position().toPoint());
    const bool tappable = item && (item->kind == Kind::Ticker || item->kind == Kind::Position);
    // Only cards and ticker rows react to a tap, so only they show the pointing hand.
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void DashboardList::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return;
    m_pressed = false;
    const QPoint pt = event->position().toPoint();
    // For example, a release 10 px right and 5 px down is 15 away and counts as a drag, such as a
    // scroll or pull.
    if ((pt - m_pressPos).manhattanLength() > 12)
        return;  // a drag, not a tap
    const Item* item = itemAt(pt);
    if (!item)
        return;
    if (item->kind == Kind::Ticker) {
        // A tap inside the star's hit area toggles the favourite; anywhere else in the row opens
        // the symbol.
        if (starRect(item->index).contains(pt))
            Q_EMIT starTapped(item->index);
        else
            Q_EMIT tickerTapped(item->index);
    } else if (item->kind == Kind::Position) {
        // The same split for cards: the close button asks to close the position, and the rest of
        // the card opens the symbol.
        if (closeButtonRect(item->index).contains(pt))
            Q_EMIT closeTapped(item->index);
        else
            Q_EMIT positionTapped(item->index);
    }
}

void DashboardList::paintEvent(QPaintEvent* event)
{
    ++m_paintCount;
    QPainter p(this);
    // Images are made for the screen's pixel ratio; a move to another screen makes them again.
    const qreal dpr = p.device()->devicePixelRatioF();
    // m_dpr starts out different from any real ratio, so the first paint builds the shared images.
    if (dpr != m_dpr) {
        m_dpr = dpr;
        m_closeButton = cachedPixmap(QStringLiteral("close"), {76, 26}, dpr, [](QPainter& bp) {
            const QRect button(0, 0, 76, 26);
            bp.setPen(QPen(theme::color(theme::kLoss), 1));
            bp.setBrush(Qt::NoBrush);
            bp.drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            bp.setFont(fonts().button);
            bp.drawText(button, Qt::AlignCenter, QStringLiteral("一键平仓"));
        });
        for (int section = 0; section < 2; ++section) {
            m_sectionIcons[section] = cachedPixmap(QStringLiteral("section:%1").arg(section), {18, 18}, dpr,
                                                   [section](QPainter& ip) {
                                                       paintSectionIcon(ip, QRectF(0, 0, 18, 18), section);
                                                   });
        }
        // Rows laid out for another ratio are laid out again.
        for (RowPaint& row : m_positionPaint)
            if (row.width >= 0 && row.frame.dpr() != dpr)
                row.width = -1;
        for (RowPaint& row : m_tickerPaint)
            if (row.width >= 0 && row.frame.dpr() != dpr)
                row.width = -1;
    }
    // Needed because the widget is declared opaque: nothing else clears the dirty rect.
    p.fillRect(event->rect(), theme::color(theme::kBackground));
    const QRect dirty = event->rect();
    for (const Item& item : std::as_const(m_items)) {
        const QRect r = itemRect(item);
        // Only items that meet the dirty rect are drawn; a single-row update paints just that row.
        if (!r.intersects(dirty))
            continue;
        switch (item.kind) {
        case Kind::Header:
            paintHeader(p, r, item.index);
            break;
        case Kind::Empty:
            paintEmpty(p, r, m_emptyTexts[item.index]);
            break;
        case Kind::Position:
        case Kind::Ticker: {
            RowPaint& row = item.kind == Kind::Position ? m_positionPaint[item.index] : m_tickerPaint[item.index];
            // Normally laid out already (on the change, the scroll or the resize that
            // brought it into view); not for an image of the list (grab, render).
            if (row.width != rowWidth()) {
                // Prepared on demand when the row's width does not match, such as a widget grab
                // with no prior preparation.
                row = item.kind == Kind::Position ? preparePosition(m_positions[item.index], rowWidth())
                                                  : prepareTicker(m_tickers[item.index], rowWidth());
            }
            // The row is painted in row-local coordinates, which is how prepareTicker and
            // preparePosition placed everything.
            p.translate(r.topLeft());
            paintRow(p, row, r.height());
            p.translate(-r.topLeft());
            break;
        }
        }
    }
    // Sent once, on the first paint made after both loads are done.
    if (!m_loadedPainted && !m_loadingPositions && !m_loadingTickers) {
        m_loadedPainted = true;
        Q_EMIT loadedPainted();
    }
    // Painted empty while the loads are out: the fonts get ready in the wait.
    if (!m_warmUpStarted && m_positions.isEmpty() && m_tickers.isEmpty() && (m_loadingPositions || m_loadingTickers)) {
        m_warmUpStarted = true;
        QTimer::singleShot(0, this, [this] { warmUp(0); });
    }
}

void DashboardList::warmUp(int step)
{
    // The first row laid out in each font (and the progress line's symbols,
    // which come from a fallback font) costs several milliseconds of font
    // loading and shaping set-up. Done with sample rows while the first loads
    // are in flight, one row per turn of the event loop, so that their
    // replies are not held up, and only while no real row has come.
    if (!m_positions.isEmpty() || !m_tickers.isEmpty() || rowWidth() <= 0)
        return;
    // One sample ticker serves steps 1 and 2: armed on step 1 and triggered on step 2, so both
    // progress texts are shaped.
    const QJsonObject sampleTicker{{QStringLiteral("symbol"), QStringLiteral("BTCUSDT")},
                                   {QStringLiteral("active"), true},
                                   {QStringLiteral("changePct"), -1.5},
                                   {QStringLiteral("lastPrice"), QStringLiteral("65432.10")},
                                   {QStringLiteral("quoteVol"), 1.5e9},
                                   {QStringLiteral("liqPhase"), step == 1 ? QStringLiteral("armed") : QStringLiteral("triggered")},
                                   {QStringLiteral("liqBarsWaited"), 3}};
    // Saved so that the preparations below do not count as real rows.
    const int realRows = m_preparedRows;  // samples are not rows of the list
    switch (step) {
    case 0:
        // Step 0 warms up the position card's fonts with a sample card; the result is thrown away.
        preparePosition(DashboardPage::buildPositionCard({{QStringLiteral("symbol"), QStringLiteral("BTCUSDT")},
                                                          {QStringLiteral("side"), QStringLiteral("BUY")},
                                                          {QStringLiteral("unRealizedProfit"), 12.5},
                                                          {QStringLiteral("pnlPct"), 1.25},
                                                          {QStringLiteral("entryPrice"), 65000.5},
                                                          {QStringLiteral("markPrice"), 65432.1},
                                                          {QStringLiteral("qty"), QStringLiteral("0.010")},
                                                          {QStringLiteral("entryTime"), 1.7e12}}),
                        rowWidth());
        break;
    case 1:
    case 2:
        prepareTicker(DashboardPage::buildTickerItem(sampleTicker), rowWidth());
        break;
    // After step 2 the warm-up ends.
    default:
        return;
    }
    m_preparedRows = realRows;
    // The next step is queued for the next turn of the event loop, so replies that arrive in
    // between are handled first.
    QTimer::singleShot(0, this, [this, step] { warmUp(step + 1); });
}

void DashboardList::paintCard(QPainter& p, const RowPaint& row, int height) const
{
    row.frame.paint(p, QRect(0, 0, row.width, height));
}

void DashboardList::paintRow(QPainter& p, const RowPaint& row, int height) const
{
    // Draw order: card frame, star, texts with the badge and optional clip, progress track and
    // bar, then the close button.
    paintCard(p, row, height);
    if (!row.star.isNull())
        p.drawPixmap(row.starAt, row.star);
    const int clippedEnd = row.clippedFirst + row.clippedCount;
    for (int i = 0; i < int(row.texts.size()); ++i) {
        // The clip covers only the texts from clippedFirst to clippedFirst + clippedCount - 1,
        // inside a save and restore.
        if (i == row.clippedFirst && !row.clip.isNull()) {
            p.save();
            p.setClipRect(row.clip);
        }
        // The badge is drawn inside the same clip group, so a cut first line cuts it too.
        if (i == row.clippedFirst && !row.badge.isNull())
            p.drawPixmap(row.badgeAt, row.badge);
        row.texts[i].draw(p);
        // Restored after the last clipped text, so the texts that follow are not clipped.
        if (i + 1 == clippedEnd && !row.clip.isNull())
            p.restore();
    }
    if (!row.track.isNull()) {
        // The faint track is drawn first, and the filled part over it.
        p.fillRect(row.track, QColor::fromRgba(row.trackColor));
        if (!row.bar.isNull())
            p.fillRect(row.bar, theme::color(row.barColor));
    }
    if (row.closeButton) {
        if (row.closeDimmed)
            p.setOpacity(0.4);
        // Drawn at the same place that closeButtonRect uses for hit testing.
        p.drawPixmap(QPointF(row.width - 1 - 14 - 76, 94), m_closeButton);
        // The full opacity is put back so that the next item is not dimmed.
        p.setOpacity(1);
    }
}

void DashboardList::paintHeader(QPainter& p, const QRect& r, int section) const
{
    // The 18 px icon is centred vertically on the header; the title was laid out with an x of 26
    // to clear it.
    p.drawPixmap(QPointF(r.left(), r.center().y() - 9), m_sectionIcons[section]);
    p.translate(r.topLeft());
    m_sectionTitles[section].draw(p);
    p.translate(-r.topLeft());
}

void DashboardList::paintEmpty(QPainter& p, const QRect& r, charts::ChartText text) const
{
    // Save and restore keep the antialiasing, pen and brush changes out of the rows painted after.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::color(theme::kHairline), 1));
    p.setBrush(theme::color(theme::kCard));
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    // Laid out with the list; only placed here.
    charts::placeOnLine(text, r.left() + r.width() / 2.0, r.top(), r.height(), charts::Align::Center);
    text.draw(p);
    p.restore();
}

// ---------------------------------------------------------------------------
// The page

DashboardPage::DashboardPage(AppContext& ctx, QWidget* parent)
    : QWidget(parent), m_state(new DashboardPageState(ctx, this)), m_presence(new ScreenPresence(this))
{
    // Its background comes from the application style sheet: a sheet of the
    // page's own would be parsed, and cascaded into every child, per page.
    setAttribute(Qt::WA_StyledBackground, true);

    // The page is a header strip above the pull-to-refresh area, which holds the painted list.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* hl = new QVBoxLayout(header);
    hl->setContentsMargins(kMargin, 14, kMargin, 8);
    hl->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("控制台"), header);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("dashboardTitle"));
    title->setFont(theme::font(20, QFont::Bold));
    top->addWidget(title);
    top->addStretch(1);
    // The selector is given the app's key provider, and picks are handled below.
    m_selector = new CredentialSelector(ctx.keys(), header);
    top->addWidget(m_selector);
    // render shows this spinner only while the tickers are loading.
    m_spinner = new Spinner(16, 2, header);
    m_spinner->setColor(theme::color(theme::kAccent));
    top->addWidget(m_spinner);
    m_addTile = new StarTile(header);
    top->addWidget(m_addTile);
    hl->addLayout(top);
    auto* subtitle = new QLabel(QStringLiteral("实时监控与持仓管理"), header);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setObjectName(QStringLiteral("dashboardSubtitle"));
    subtitle->setFont(theme::font(12));
    hl->addWidget(subtitle);
    m_connection = new QLabel(header);
    m_connection->setTextFormat(Qt::PlainText);
    m_connection->setObjectName(QStringLiteral("connectionLine"));
    m_connection->setFont(theme::font(11));
    hl->addWidget(m_connection);
    layout->addWidget(header);

    m_area = new PullRefreshArea(this);
    // No parent is given here; setContent places the list in the area, and the list's parentWidget
    // is then the viewport that relayout refers to.
    m_list = new DashboardList;
    m_area->setContent(m_list);
    // A pull starts a reload, and the area gets back whatever loadData returns.
    m_area->setOnRefresh([this]() { return m_state->loadData(); });
    layout->addWidget(m_area, 1);

    // A single-shot timer: markDirty arms it and render stops it, so any number of state changes
    // lead to one rebuild.
    m_frame.setSingleShot(true);
    connect(&m_frame, &QTimer::timeout, this, &DashboardPage::render);
    // State changes never render directly; they only mark the page dirty.
    connect(m_state, &DashboardPageState::tickersChanged, this, &DashboardPage::markDirty);
    connect(m_state, &DashboardPageState::positionsChanged, this, &DashboardPage::markDirty);
    connect(m_state, &DashboardPageState::loadingChanged, this, &DashboardPage::markDirty);
    connect(m_state, &DashboardPageState::closingChanged, this, &DashboardPage::markDirty);
    connect(m_list, &DashboardList::tickerHoverChanged, this, &DashboardPage::onTickerHoverChanged);
    // A hidden page brings its line up to date when it is shown.
    auto lineIfShown = [this] {
        if (onScreen())
            updateConnectionLine();
    };
    connect(m_state, &DashboardPageState::connectionChanged, this, lineIfShown);
    connect(m_state, &DashboardPageState::tickersChanged, this, lineIfShown);
    connect(m_state, &DashboardPageState::positionsChanged, this, lineIfShown);
    // The connection line is refreshed once a second while on screen. catchUp starts the clock and
    // going off screen stops it.
    m_clock.setInterval(1000);
    connect(&m_clock, &QTimer::timeout, this, &DashboardPage::updateConnectionLine);
    updateConnectionLine();
    // Messages from the state are shown as plain text over this page.
    connect(m_state, &DashboardPageState::message, this, [this](const QString& text) { showPlainMessage(this, text); });

    // A pick reloads once more on top of the reload the selection change starts.
    connect(m_selector, &CredentialSelector::picked, this, [this] { m_state->loadData(); });
    connect(m_addTile, &QAbstractButton::clicked, this, [this] { showAddFavoriteDialog(); });
    // value(i) gives a default view with an empty symbol when i is out of range.
    connect(m_list, &DashboardList::tickerTapped, this, [this](int i) { openSymbol(m_list->tickers().value(i).symbol); });
    connect(m_list, &DashboardList::positionTapped, this,
            [this](int i) { openSymbol(m_list->positions().value(i).symbol); });
    connect(m_list, &DashboardList::starTapped, this, [this](int i) {
        // The index is checked again, because the list may have changed since the tap was made.
        if (i < m_list->tickers().size())
            m_state->toggleFavorite(m_list->tickers()[i].ticker);
    });
    connect(m_list, &DashboardList::closeTapped, this, [this](int i) {
        // A tap on a position already being closed is ignored, so no second dialog opens.
        if (i < m_list->positions().size() && !m_list->positions()[i].closing)
            confirmClose(m_list->positions()[i].position);
    });
    // Coming on screen renders any pending data and restarts the clock.
    connect(m_presence, &ScreenPresence::cameOnScreen, this, &DashboardPage::catchUp);
    // A hidden page does not age its line.
    connect(m_presence, &ScreenPresence::wentOffScreen, &m_clock, &QTimer::stop);
    // The window is about to paint a frame: the first loads, if in, go into it
    // rather than into one more frame after it.
    connect(m_presence, &ScreenPresence::frameRequested, this, [this] {
        // Only while stale and the first loads are still outstanding; after that, the frame timer
        // paces rebuilds.
        if (m_stale && m_shownLoading)
            render();
    });
    // The first render shows the loading placeholders before any data arrives.
    render();
}

DashboardPage::~DashboardPage() = default;

bool DashboardPage::onScreen() const
{
    return m_presence->onScreen();
}

void DashboardPage::catchUp()
{
    // Before the first frame on screen: that frame already shows the newest data.
    if (m_stale)
        render();
    updateConnectionLine();
    // Restarts the once-a-second refresh that going off screen stopped.
    m_clock.start();
}

void DashboardPage::markDirty()
{
    // Set even off screen, so that catchUp knows to render when the page comes back.
    m_stale = true;
    if (!onScreen()) {
        // A hidden page does no rebuilds; a pending frame is cancelled, and catchUp renders later.
        m_frame.stop();
        return;
    }
    // At most one rebuild a frame: pushes of the same event-loop turn, or
    // within a frame of the last rebuild, are drawn together. Until both first
    // loads are shown nothing comes in bursts: each is drawn in the next turn.
    if (m_shownLoading) {
        // While loading, each push is drawn in the next turn. A pending zero-length timer is left
        // alone, but a longer wait is cut short to 0.
        if (!m_frame.isActive() || m_frame.remainingTime() > 0)
            m_frame.start(0);
    } else if (!m_frame.isActive()) {
        // After that, at most one rebuild per frame. For example, 5 ms since the last render waits
        // 11 ms, and 20 ms or more waits 0.
        m_frame.start(m_sinceRender.isValid() ? int(std::clamp<qint64>(kFrameMs - m_sinceRender.elapsed(), 0, kFrameMs))
                                              : 0);
    }
}

void DashboardPage::render()
{
    // Stopped in case render was called directly while a frame was pending.
    m_frame.stop();
    m_sinceRender.start();
    m_stale = false;
    QList<PositionCardView> positions;
    positions.reserve(m_state->positions().size());
    for (const QJsonObject& p : m_state->positions()) {
        positions.append(buildPositionCard(p));
        // Each card's closing state is looked up by its order id, as text.
        positions.back().closing = m_state->closing(json::text(positions.back().orderId));
    }
    // While the pointer is over the tickers their order stays put, so a click
    // lands on the row the user aimed at; values still update.
    const QList<QJsonObject> rows =
        m_list->pointerOverTickers() ? holdOrder(m_state->tickers(), m_heldOrder) : m_state->tickers();
    QList<TickerRowView> tickers;
    tickers.reserve(rows.size());
    for (const QJsonObject& t : rows)
        tickers.append(buildTickerItem(t));
    // markDirty reads this flag to decide between drawing every push and pacing by frame.
    m_shownLoading = m_state->loadingPositions() || m_state->loadingTickers();
    m_list->setData(std::move(positions), m_state->loadingPositions(), std::move(tickers), m_state->loadingTickers());
    // The spinner follows the ticker load only, not the position load.
    m_spinner->setVisible(m_state->loadingTickers());
}

void DashboardPage::onTickerHoverChanged(bool over)
{
    if (over) {
        // Snapshots the order of the symbols as currently shown; holdOrder keeps to it until the
        // pointer leaves.
        m_heldOrder.clear();
        for (const TickerRowView& row : m_list->tickers())
            m_heldOrder.append(row.symbol);
    } else {
        m_heldOrder.clear();
        // Without this render, the held order would stay until the next push arrived.
        render();  // the order catches up
    }
}

QList<QJsonObject> DashboardPage::holdOrder(const QList<QJsonObject>& fresh, const QStringList& held)
{
    QHash<QString, int> where;
    // Maps each symbol to its index. With duplicate symbols the last index wins, and the earlier
    // ones are added at the end.
    for (int i = 0; i < fresh.size(); ++i)
        where.insert(json::text(fresh[i].value(QLatin1String("symbol"))), i);
    QList<QJsonObject> out;
    out.reserve(fresh.size());
    QList<bool> used(fresh.size(), false);
    // Held symbols come first, in their held order; symbols that are gone are skipped.
    for (const QString& symbol : held) {
        const auto it = where.constFind(symbol);
        if (it == where.constEnd() || used[*it])
            continue;
        used[*it] = true;
        out.append(fresh[*it]);
    }
    // New symbols follow in fresh order. For example, held [A, B, C] and fresh [C, D, A] give [A,
    // C, D].
    for (int i = 0; i < fresh.size(); ++i)
        if (!used[i])
            out.append(fresh[i]);
    return out;
}

void DashboardPage::updateConnectionLine()
{
    const auto line = m_state->connectionLine();
    // Dead is shown in the loss colour, Stale in amber, and anything else in the profit colour.
    const QRgb color = line.freshness == DashboardPageState::Freshness::Dead    ? theme::kLoss
                       : line.freshness == DashboardPageState::Freshness::Stale ? theme::kAmber
                                                                                 : theme::kProfit;
    // The text is set on every call, so it follows each clock tick.
    m_connection->setText(QStringLiteral("● ") + line.text);
    // A style sheet set again re-polishes the label and lays out the page: only on a change.
    if (color != m_connectionColor) {
        m_connectionColor = color;
        m_connection->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(color)));
    }
}

void DashboardPage::openSymbol(const QString& symbol)
{
    // The symbol screen is not part of this build yet; listeners may push it.
    Q_EMIT symbolRequested(symbol);
}

QDialog* DashboardPage::showAddFavoriteDialog()
{
    QDialog* dlg = makeDialog(this, QStringLiteral("添加关注"));
    dlg->setObjectName(QStringLiteral("addFavoriteDialog"));
    auto* l = new QVBoxLayout(dlg);
    l->setContentsMargins(22, 20, 22, 12);
    l->setSpacing(14);
    l->addWidget(dialogTitle(QStringLiteral("添加关注"), dlg));
    auto* field = new QLineEdit(dlg);
    field->setObjectName(QStringLiteral("symbolField"));
    field->setPlaceholderText(QStringLiteral("输入币种 (如 BTCUSDT)"));
    // Asks an input method for upper case; the textEdited handler below enforces it for typed
    // text.
    field->setInputMethodHints(Qt::ImhUppercaseOnly);
    // Capitalise as the user types, keeping the cursor where it was.
    connect(field, &QLineEdit::textEdited, field, [field](const QString& text) {
        // Returning early when nothing changes avoids resetting the text. setText does not emit
        // textEdited, so this handler never calls itself.
        const QString upper = text.toUpper();
        if (upper == text)
            return;
        const int pos = field->cursorPosition();
        field->setText(upper);
        field->setCursorPosition(pos);
    });
    l->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = dialogButton(QStringLiteral("取消"), theme::kAccent, dlg);
    auto* ok = dialogButton(QStringLiteral("关注"), theme::kAccent, dlg);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    l->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
    connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
    // Enter in the field accepts, just like the follow button.
    connect(field, &QLineEdit::returnPressed, dlg, &QDialog::accept);
    // Only an accepted dialog adds a favourite, with the field's upper-cased text as it stands.
    connect(dlg, &QDialog::finished, this, [this, field](int result) {
        if (result != QDialog::Accepted)
            return;
        m_state->addFavorite(field->text());
    });
    // open() returns at once; the result comes through the finished signal.
    dlg->open();
    // Focus goes to the field, so typing can start right away.
    field->setFocus();
    return dlg;
}

QString DashboardPage::closeSummary(const QJsonObject& position)
{
    const PositionCardView v = buildPositionCard(position);
    // A missing symbol shows as "-", so the summary never starts with an empty part.
    return QStringLiteral("%1 · %2 · 数量 %3").arg(v.symbol.isEmpty() ? QStringLiteral("-") : v.symbol, v.sideText, v.qty);
}

QDialog* DashboardPage::confirmClose(const QJsonObject& position)
{
    // The key id is captured when the dialog opens; with no current key, no dialog is shown and
    // nullptr is returned.
    const QString keyId = m_state->currentKeyId();
    if (keyId.isEmpty())
        return nullptr;
    // The order id and symbol are taken now, so the answer applies to this position even if the
    // list changes while the dialog is open.
    const QJsonValue orderId = DashboardPageState::orderIdOf(position);
    const QString symbol = textOr(position, "symbol", QString());
    OverlayDialog* dlg = OverlayDialog::make(this, QStringLiteral("确认平仓"));
    dlg->setObjectName(QStringLiteral("closeDialog"));
    auto* l = new QVBoxLayout(dlg);
    l->setContentsMargins(22, 20, 22, 12);
    l->setSpacing(14);
    l->addWidget(dialogTitle(QStringLiteral("确认平仓"), dlg));
    auto* text = new QLabel(QStringLiteral("确定要平仓该订单吗？"), dlg);
    text->setTextFormat(Qt::PlainText);
    text->setFont(theme::font(14));
    text->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kSecondaryText)));
    l->addWidget(text);
    // Which position: the list may have moved under the pointer.
    auto* summary = new QLabel(closeSummary(position), dlg);
    summary->setTextFormat(Qt::PlainText);
    summary->setObjectName(QStringLiteral("closeSummary"));
    summary->setFont(theme::font(14, QFont::DemiBold));
    summary->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kText)));
    l->addWidget(summary);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = dialogButton(QStringLiteral("取消"), theme::kAccent, dlg);
    auto* ok = dialogButton(QStringLiteral("确定"), theme::kLoss, dlg);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    l->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
    connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
    // closePosition is called on either answer, with a flag that says whether it was accepted.
    connect(dlg, &QDialog::finished, this, [this, orderId, symbol, keyId](int result) {
        m_state->closePosition(orderId, symbol, keyId, result == QDialog::Accepted);
    });
    // Focused, so the keys cannot reach the credential selector beneath it.
    dlg->present();
    return dlg;
}

} // namespace velmar
