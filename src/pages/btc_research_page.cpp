/*
 * Turns the research state's JSON rows into what the BTC research page shows. Static helpers map
 * scores, position states, signal types and directions to labels and colours, and build stat and
 * signal card views. ResearchStatGrid and ResearchSignalList hold those views, prepare positioned
 * and width-elided texts whenever the cards or the width change, and paint only the cards inside
 * the exposed rectangle. The page listens to a BtcResearchPageState. View changes mark it dirty,
 * and a single-shot timer merges them into one render. Series and gamma changes go straight to the
 * chart sinks while the page is on screen; otherwise they are flagged stale and replayed whole
 * when ScreenPresence reports the page back on screen.
 */
#include "pages/btc_research_page.h"

#include "app/app_context.h"
#include "services/json_util.h"
#include "states/btc_research_page_state.h"
#include "theme/app_theme.h"
#include "widgets/charts/research_charts_view.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/screen_presence.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QPaintEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <cmath>

namespace velmar {

namespace {

constexpr int kMargin = 16;
// Interval of the single-shot render timer; any changes marked before it fires are merged into one
// render.
constexpr int kFrameMs = 16;
// Corner radius shared by the card frames and the state banner.
constexpr int kRadius = 10;

// Fonts are built once; painting only looks them up.
struct Fonts {
    QFont label = theme::font(10);
    QFont value = theme::monoFont(13, QFont::Bold);
    QFont valueSmall = theme::monoFont(11, QFont::Bold);
    QFont sub = theme::font(9);
    QFont stateLabel = theme::font(11);
    QFont stateValue = theme::font(17, QFont::Bold);
    QFont signalType = theme::font(13, QFont::DemiBold);
    QFont direction = theme::font(12, QFont::Medium);
    QFont reason = theme::font(10);
};
const Fonts& fonts()
{
    // A function-local static, so the fonts are built on the first call and shared by every later
    // one; C++ makes that first initialisation thread-safe.
    static const Fonts f;
    return f;
}

QLabel* makeLabel(const QString& text, const QFont& font, QRgb colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Plain text, so server-supplied text is never interpreted as rich text markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(colour)));
    return l;
}

// A full-width box in its colour at 12 % opacity, the text in that colour.
QLabel* makeBanner(QRgb colour, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(theme::font(12));
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 10px 12px; margin-bottom: 10px; }")
                         .arg(theme::css(colour), theme::css(theme::withOpacity(colour, 0.12))));
    // Banners start hidden. Render shows the error banner only for non-empty error text, and the
    // warm-up banner only while the state reports not ready.
    l->hide();
    return l;
}

QLabel* sectionTitle(const QString& text, QWidget* parent)
{
    QLabel* l = makeLabel(text, theme::font(14, QFont::DemiBold), theme::kText, parent);
    // 16 px above and 8 px below, spacing the section titles apart in the column.
    l->setContentsMargins(0, 16, 0, 8);
    return l;
}

QString textOf(const QJsonValue& v)
{
    return json::text(v);
}

// A missing object gives an Undefined value, just as a missing key does. Callers can therefore
// treat an absent source and an absent field the same way.
const QJsonValue field(const std::optional<QJsonObject>& o, const char* key)
{
    return o ? o->value(QLatin1String(key)) : QJsonValue(QJsonValue::Undefined);
}

// small selects the smaller value font in ResearchStatGrid::elide; a non-empty sub adds a third,
// hint-coloured line.
StatCardView card(QString label, QString value, QRgb colour, bool small = false, QString sub = {})
{
    return {std::move(label), std::move(value), colour, small, std::move(sub)};
}

// The card: its fill, a hairline border, rounded corners (from a prepared image).
const charts::CardFrameStyle& cardStyle()
{
    // Shared by the stat grid and the signal list. The state banner builds its own style, putting
    // the accent colour and 4 in the two slots left empty here.
    static const charts::CardFrameStyle style{theme::color(theme::kCard), theme::color(theme::kHairline), kRadius,
                                              {}, 0, true};
    return style;
}

using charts::centredLine;

} // namespace

// ---------------------------------------------------------------------------
// View pieces

QRgb BtcResearchPage::scoreColor(std::optional<double> score)
{
    // The thresholds are tested from the top down, so the first bound met wins. For example, 90
    // gives kLoss, 72 gives kAmber, exactly 50 gives kYellow and 49.9 gives kProfit. No score
    // gives the secondary text colour.
    if (!score)
        return theme::kSecondaryText;
    if (*score >= 85)
        return theme::kLoss;
    if (*score >= 70)
        return theme::kAmber;
    if (*score >= 50)
        return theme::kYellow;
    return theme::kProfit;
}

QString BtcResearchPage::positionStateLabel(const QJsonValue& state)
{
    // Known position-state codes get their display labels. An unknown code is shown as received,
    // and an empty text is shown as "--".
    const QString s = textOf(state);
    if (s == u"long_build_up_or_trend_leverage")
        return QStringLiteral("多头建仓 / 趋势加杠杆");
    if (s == u"short_covering_or_position_closing")
        return QStringLiteral("空头回补 / 减仓");
    if (s == u"short_build_up_or_long_absorption")
        return QStringLiteral("空头建仓 / 多头承接");
    if (s == u"long_liquidation_or_deleveraging")
        return QStringLiteral("多头清算 / 去杠杆");
    if (s == u"neutral")
        return QStringLiteral("中性");
    return s.isEmpty() ? QStringLiteral("--") : s;
}

QRgb BtcResearchPage::positionStateColor(const QJsonValue& state)
{
    const QString s = textOf(state);
    // Any state other than empty or "neutral", including an unknown code, is drawn in the accent
    // colour.
    return !s.isEmpty() && s != u"neutral" ? theme::kAccent : theme::kText;
}

QString BtcResearchPage::signalTypeLabel(const QJsonValue& type)
{
    const QString s = textOf(type);
    if (s == u"position_state")
        return QStringLiteral("仓位状态");
    if (s == u"liquidation_cascade_risk")
        return QStringLiteral("清算瀑布风险");
    if (s == u"iv_rv")
        return QStringLiteral("波动率定价 (IV vs RV)");
    if (s == u"gamma_expiry")
        return QStringLiteral("期权 Gamma / 到期");
    // An unknown type falls through unchanged, so a new signal type still shows its raw code.
    return s;
}

QString BtcResearchPage::directionLabel(const QJsonValue& direction)
{
    // Built on the first call and scanned linearly. An unknown direction falls through and is
    // shown as its raw text.
    static const QList<QPair<QString, QString>> labels = {
        {QStringLiteral("long_bias"), QStringLiteral("偏多")},
        {QStringLiteral("short_bias"), QStringLiteral("偏空")},
        {QStringLiteral("crowded_long"), QStringLiteral("多头拥挤")},
        {QStringLiteral("avoid_long"), QStringLiteral("避免做多")},
        {QStringLiteral("short_covering"), QStringLiteral("空头回补")},
        {QStringLiteral("downside_risk"), QStringLiteral("下行风险")},
        {QStringLiteral("short_vol"), QStringLiteral("卖波动候选")},
        {QStringLiteral("long_vol"), QStringLiteral("买波动候选")},
        {QStringLiteral("pinning"), QStringLiteral("钉住")},
        {QStringLiteral("breakout_up"), QStringLiteral("向上突破")},
        {QStringLiteral("breakout_down"), QStringLiteral("向下突破")},
        {QStringLiteral("neutral"), QStringLiteral("中性")},
    };
    const QString s = textOf(direction);
    for (const auto& [key, label] : labels)
        if (s == key)
            return label;
    return s;
}

QRgb BtcResearchPage::dirColor(const QJsonValue& direction)
{
    // A missing or null direction is grey before any text matching runs.
    if (direction.isUndefined() || direction.isNull())
        return theme::kSecondaryText;
    const QString d = textOf(direction);
    // A substring test, not equality, so the order of the groups below decides the colour.
    auto any = [&d](std::initializer_list<const char*> parts) {
        for (const char* part : parts)
            if (d.contains(QLatin1String(part)))
                return true;
        return false;
    };
    // short_covering and short_vol contain "short", so they must be caught here as green before
    // the red group. For example, "short_covering" is green but "short_bias" is red.
    if (any({"short_covering", "short_vol"}))
        return theme::kProfit;
    // long_vol and avoid_long contain "long", so they sit in the red group ahead of the plain
    // "long" test. "crowded_long" matches nothing here and ends up green below; "pinning" and
    // "neutral" match nothing and stay grey.
    if (any({"short", "breakout_down", "downside", "avoid_long", "long_vol", "put"}))
        return theme::kLoss;
    if (any({"long", "breakout_up"}))
        return theme::kProfit;
    return theme::kSecondaryText;
}

SignalCardView BtcResearchPage::buildSignalCard(const QJsonObject& signal)
{
    SignalCardView v;
    v.typeLabel = signalTypeLabel(signal.value(QLatin1String("signalType")));
    const QJsonValue dir = signal.value(QLatin1String("direction"));
    v.directionLabel = directionLabel(dir);
    v.directionColor = dirColor(dir);
    v.score = research::numStr(signal.value(QLatin1String("score")), 1);
    const QJsonValue reasons = signal.value(QLatin1String("reasons"));
    // A reasons value that is not an array gives a card with no reason lines. cardHeight then
    // leaves out the bottom padding.
    if (reasons.isArray())
        for (const QJsonValue& r : reasons.toArray())
            v.reasons << QStringLiteral("• ") + textOf(r);
    return v;
}

QList<StatCardView> BtcResearchPage::buildStatCards(const QList<QJsonObject>& features,
                                                    const QList<QJsonObject>& signalRows,
                                                    const std::optional<QJsonObject>& vol,
                                                    const std::optional<QJsonObject>& gamma)
{
    // The latest feature row feeds the leverage stress and price cards. With no rows it stays
    // empty, and every field read from it is Undefined.
    const std::optional<QJsonObject> last = features.isEmpty() ? std::nullopt : std::optional(features.constLast());
    std::optional<QJsonObject> liqSignal;
    // Only the first liquidation-cascade signal is used; any later one of that type is ignored.
    for (const QJsonObject& s : signalRows) {
        if (s.value(QLatin1String("signalType")) == QLatin1String("liquidation_cascade_risk")) {
            liqSignal = s;
            break;
        }
    }
    QList<StatCardView> c;
    // Twelve cards are appended below, filling four full rows of the three-column grid.
    c.reserve(12);
    const QJsonValue stress = field(last, "leverageStressScore");
    c.append(card(QStringLiteral("杠杆压力"), research::numStr(stress, 1), scoreColor(research::num(stress))));
    {
        const QJsonValue score = field(liqSignal, "score");
        const QJsonValue state = field(liqSignal, "state");
        c.append(card(QStringLiteral("清算风险"), research::numStr(score, 1), scoreColor(research::num(score)), false,
                  textOf(state)));
    }
    const QJsonValue skewValid = field(vol, "skew25dValid");
    // The skew shows only when skew25dValid is a boolean true; a missing or non-boolean flag
    // counts as invalid and shows "--".
    const bool valid = skewValid.isBool() && skewValid.toBool();
    c.append(card(QStringLiteral("25Δ偏斜(7D)"), valid ? research::pctSigned(field(vol, "skew25d7d")) : QStringLiteral("--"),
              theme::kText));
    // Both implied volatilities share one card, joined by a slash, so the card uses the small
    // value font.
    c.append(card(QStringLiteral("隐含波动7/30D"),
              research::pct(field(vol, "atmIv7d"), 1) + QLatin1Char('/') + research::pct(field(vol, "atmIv30d"), 1),
              theme::kText, true));
    c.append(card(QStringLiteral("已实现波动30D"), research::pct(field(vol, "rv30d"), 1), theme::kText));
    {
        // Green only for a spread above zero; zero, below and absent are red.
        const std::optional<double> spread = research::num(field(vol, "ivRvSpread30d"));
        const QRgb colour = spread && *spread > 0 ? theme::kProfit : theme::kLoss;
        c.append(card(QStringLiteral("IV−RV 30D"), research::pctSigned(field(vol, "ivRvSpread30d")), colour));
    }
    c.append(card(QStringLiteral("Gamma墙(近)"), research::numStr(field(gamma, "nearestGammaWall")), theme::kText, false,
              QStringLiteral("距 ") + research::pct(field(gamma, "distanceToGammaWallPct"))));
    c.append(card(QStringLiteral("Put墙(OI)"), research::numStr(field(gamma, "maxPutWall")), theme::kLoss));
    c.append(card(QStringLiteral("Call墙(OI)"), research::numStr(field(gamma, "maxCallWall")), theme::kProfit));
    {
        // Halves away from zero, formatted without an integer conversion.
        const std::optional<double> close = research::num(field(last, "perpClose"));
        // For example, a close of 64321.5 is shown as "$64322".
        const QString price = close ? QStringLiteral("$") + QString::number(std::round(*close), 'f', 0) : QStringLiteral("--");
        c.append(card(QStringLiteral("当前价格"), price, theme::kText, true));
    }
    c.append(card(QStringLiteral("最大痛点"), research::numStr(field(gamma, "maxPain")), theme::kText));
    c.append(card(QStringLiteral("Gamma钉住分"), research::numStr(field(gamma, "gammaPinningScore"), 1), theme::kText));
    return c;
}

// ---------------------------------------------------------------------------
// Stat grid

ResearchStatGrid::ResearchStatGrid(QWidget* parent) : QWidget(parent)
{
    // A fixed vertical policy with height-for-width, so the column gives the grid exactly
    // heightForWidth of its width.
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

void ResearchStatGrid::setCards(QList<StatCardView> cards)
{
    // A push that changes no figure changes nothing on screen.
    if (cards == m_cards)
        return;
    // Rows are the card count divided by three, rounded up: 7 cards make 3 rows and 6 make 2.
    // Geometry is requested only when that row count moves.
    const bool sameCount = cards.size() == m_cards.size();
    const bool rowsChanged = (cards.size() + 2) / 3 != (m_cards.size() + 2) / 3;
    // The old list is kept so the cards can be compared index by index after the swap.
    QList<StatCardView> old = std::exchange(m_cards, std::move(cards));
    // Texts are re-prepared before any paint, so m_prepared matches m_cards index for index.
    elide();
    if (rowsChanged)
        updateGeometry();
    // A different count can move every card, so the whole grid repaints. With equal counts, only
    // the cards whose view changed are invalidated.
    if (!sameCount) {
        update();
        return;
    }
    for (int i = 0; i < m_cards.size(); ++i)
        if (m_cards[i] != old[i])
            update(cardRect(i));
}

QString ResearchStatGrid::shownValue(int index) const
{
    // An out-of-range index gives an empty string. The text returned is the elided one actually
    // painted, not the raw value.
    return index >= 0 && index < m_prepared.size() ? m_prepared[index].value.text() : QString();
}

QRect ResearchStatGrid::cardRect(int index) const
{
    // Three equal columns separated by two gaps. Integer division can leave up to two pixels
    // unused at the right edge.
    const int w = (width() - 2 * kGap) / 3;
    const int row = index / 3, col = index % 3;
    return QRect(col * (w + kGap), row * (kCardHeight + kGap), w, kCardHeight);
}

int ResearchStatGrid::heightForWidth(int) const
{
    // No cards gives zero height. Otherwise the height covers each row plus the gaps between rows,
    // with none below the last. For example, 12 cards give 4 × kCardHeight + 3 × kGap.
    const int rows = int((m_cards.size() + 2) / 3);
    return rows > 0 ? rows * kCardHeight + (rows - 1) * kGap : 0;
}

QSize ResearchStatGrid::sizeHint() const
{
    // The hint assumes a nominal 360 px width.
    return {360, heightForWidth(360)};
}

void ResearchStatGrid::resizeEvent(QResizeEvent* event)
{
    // Texts follow the width only; the height follows the cards, prepared where they are set.
    if (event->size().width() != event->oldSize().width())
        elide();
}

void ResearchStatGrid::elide()
{
    // Rebuilt from scratch on each call; it runs only when the cards or the width change.
    m_prepared.clear();
    m_prepared.reserve(m_cards.size());
    const Fonts& f = fonts();
    // Inside the card: 10 px in from the left, 9 px down.
    const int inner = cardRect(0).width() - 20;
    for (const StatCardView& c : std::as_const(m_cards)) {
        const QFont& valueFont = c.small ? f.valueSmall : f.value;
        // Only the value is elided, to the card width less 10 px on each side; at tiny widths a
        // negative budget is clamped to zero. Labels and subs are not elided.
        const QString value = QFontMetrics(valueFont).elidedText(c.value, Qt::ElideRight, std::max(0, inner));
        Prepared p;
        // The lines stack in card-local coordinates at y 9, 27 and 47, with heights 16, 20 and 14.
        p.label = centredLine(c.label, f.label, theme::color(theme::kSecondaryText), 10, 9, 16);
        p.value = centredLine(value, valueFont, theme::color(c.color), 10, 9 + 18, 20);
        // An empty sub leaves p.sub default-constructed.
        if (!c.sub.isEmpty())
            p.sub = centredLine(c.sub, f.sub, theme::color(theme::kHint), 10, 9 + 38, 14);
        m_prepared.append(std::move(p));
    }
}

void ResearchStatGrid::paintEvent(QPaintEvent* event)
{
    ++m_paintCount;
    QPainter p(this);
    for (int i = 0; i < m_prepared.size(); ++i) {
        const QRect r = cardRect(i);
        // Cards outside the exposed rectangle are skipped, which is what makes the per-card update
        // in setCards pay off.
        if (!event->rect().intersects(r))
            continue;
        charts::paintCardFrame(p, r, cardStyle());
        const Prepared& t = m_prepared[i];
        // Prepared texts are in card coordinates, so the painter moves to the card's corner and
        // back for each card.
        p.translate(r.topLeft());
        t.label.draw(p);
        t.value.draw(p);
        t.sub.draw(p);
        p.translate(-r.topLeft());
    }
}

// ---------------------------------------------------------------------------
// State banner

ResearchStateBanner::ResearchStateBanner(QWidget* parent) : QWidget(parent), m_color(theme::kText)
{
    // A fixed 56 px height; prepare centres both texts vertically over it.
    setFixedHeight(56);
}

void ResearchStateBanner::setState(QString text, QRgb color)
{
    // Equal text and colour return early, so no re-prepare and no repaint happen.
    if (text == m_text && color == m_color)
        return;
    m_text = std::move(text);
    m_color = color;
    prepare();
    update();
}

void ResearchStateBanner::resizeEvent(QResizeEvent*)
{
    prepare();  // the state is right-aligned
}

void ResearchStateBanner::prepare()
{
    // The inner area sits 16 px in from the left and 14 px from the right. The label is anchored
    // at its left edge, and the value is right-aligned at its right edge.
    const QRect inner = rect().adjusted(16, 0, -14, 0);
    m_label = centredLine(QStringLiteral("仓位状态 (OI + 价格)"), fonts().stateLabel,
                          theme::color(theme::kSecondaryText), inner.left(), inner.top(), inner.height());
    m_value = centredLine(m_text, fonts().stateValue, theme::color(m_color), inner.left() + inner.width(),
                          inner.top(), inner.height(), charts::Align::Right);
}

void ResearchStateBanner::paintEvent(QPaintEvent*)
{
    // Built once. It adds the accent colour and 4 in the slots that cardStyle leaves empty.
    static const charts::CardFrameStyle style{theme::color(theme::kCard), theme::color(theme::kHairline), kRadius,
                                              theme::color(theme::kAccent), 4, true};
    QPainter p(this);
    charts::paintCardFrame(p, rect(), style);
    m_label.draw(p);
    m_value.draw(p);
}

// ---------------------------------------------------------------------------
// Signal list

namespace {
// Signal card geometry: the gap after each card, the head line height, one reason line's height,
// and padding added under the reasons when there are any.
constexpr int kSignalGap = 8;
constexpr int kSignalHead = 40;
constexpr int kReasonLine = 18;
constexpr int kSignalPad = 10;
} // namespace

ResearchSignalList::ResearchSignalList(QWidget* parent) : QWidget(parent)
{
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

int ResearchSignalList::cardHeight(const SignalCardView& card)
{
    // For example, two reasons give 40 + 2 × 18 + 10 = 86 px, while none gives just the 40 px
    // head.
    return kSignalHead + int(card.reasons.size()) * kReasonLine + (card.reasons.isEmpty() ? 0 : kSignalPad);
}

void ResearchSignalList::setCards(QList<SignalCardView> cards)
{
    if (cards == m_cards)
        return;
    // The height is measured before the swap so it can be compared with the new cards' height.
    const int oldHeight = heightForWidth(width());
    m_cards = std::move(cards);
    elide();
    // The column is laid out again only when the list's height changes.
    if (heightForWidth(width()) != oldHeight)
        updateGeometry();
    // Always a full repaint, since a changed card can shift every card below it.
    update();
}

QStringList ResearchSignalList::shownReasons(int index) const
{
    QStringList lines;
    // An out-of-range index gives an empty list. The lines are the elided texts as painted.
    if (index >= 0 && index < m_prepared.size())
        for (const charts::ChartText& t : m_prepared[index].reasons)
            lines << t.text();
    return lines;
}

int ResearchSignalList::heightForWidth(int) const
{
    int h = 0;
    // Every card adds its gap, the last included, so one card with no reasons takes 48 px.
    for (const SignalCardView& c : m_cards)
        h += cardHeight(c) + kSignalGap;
    return h;
}

QSize ResearchSignalList::sizeHint() const
{
    return {360, heightForWidth(360)};
}

void ResearchSignalList::resizeEvent(QResizeEvent* event)
{
    // Texts follow the width only; the height follows the cards, prepared where they are set.
    if (event->size().width() != event->oldSize().width())
        elide();
}

void ResearchSignalList::elide()
{
    m_prepared.clear();
    m_prepared.reserve(m_cards.size());
    const Fonts& f = fonts();
    const QFontMetrics reasonMetrics(f.reason);
    const QFontMetrics typeMetrics(f.signalType);
    // The head line, 14 px in from both sides; texts are placed in card coordinates.
    const int left = 14;
    // The content width, 14 px off each side; a width of 28 px or less gives zero.
    const int w = std::max(0, width() - 28);
    int y = 0;
    for (const SignalCardView& c : std::as_const(m_cards)) {
        Prepared p;
        p.top = y;
        p.height = cardHeight(c);
        // The type sits at the left of the head line, the direction 10 px past the type's measured
        // width, and the score right-aligned at the right edge. None of the head texts are elided.
        p.type = centredLine(c.typeLabel, f.signalType, theme::color(theme::kText), left, 0, kSignalHead);
        p.direction = centredLine(c.directionLabel, f.direction, theme::color(c.directionColor),
                                  left + typeMetrics.horizontalAdvance(c.typeLabel) + 10, 0, kSignalHead);
        p.score = centredLine(c.score, f.value, theme::color(theme::kText), left + w, 0, kSignalHead,
                              charts::Align::Right);
        // Reason j sits at 40 + 18 × j in card coordinates and is elided to the content width.
        for (int j = 0; j < c.reasons.size(); ++j)
            p.reasons.append(centredLine(reasonMetrics.elidedText(c.reasons[j], Qt::ElideRight, w), f.reason,
                                         theme::color(theme::kHint), left, kSignalHead + j * kReasonLine,
                                         kReasonLine));
        // The running top must follow the same sum as heightForWidth, so the painted cards line up
        // with the height the layout gave.
        y += p.height + kSignalGap;
        m_prepared.append(std::move(p));
    }
}

void ResearchSignalList::paintEvent(QPaintEvent* event)
{
    ++m_paintCount;
    QPainter p(this);
    for (const Prepared& c : std::as_const(m_prepared)) {
        // Each card spans the full width at its prepared top; cards that miss the exposed area are
        // skipped.
        const QRect r(0, c.top, width(), c.height);
        if (!event->rect().intersects(r))
            continue;
        charts::paintCardFrame(p, r, cardStyle());
        p.translate(r.topLeft());
        c.type.draw(p);
        c.direction.draw(p);
        c.score.draw(p);
        for (const charts::ChartText& t : c.reasons)
            t.draw(p);
        p.translate(-r.topLeft());
    }
}

// ---------------------------------------------------------------------------
// The page

BtcResearchPage::BtcResearchPage(AppContext& ctx, QWidget* parent)
    : BtcResearchPage(ctx, new BtcResearchPageState(ctx), parent)
{
}

// Takes ownership of the state by reparenting it to the page. The one-argument constructor
// supplies a fresh state.
BtcResearchPage::BtcResearchPage(AppContext& ctx, BtcResearchPageState* state, QWidget* parent)
    : QWidget(parent), m_state(state), m_presence(new ScreenPresence(this))
{
    m_state->setParent(this);
    setObjectName(QStringLiteral("btcResearchPage"));
    // Lets the style-sheet background paint on this QWidget subclass.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#btcResearchPage { background: %1; }").arg(theme::css(theme::kBackground)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Title bar: the centred title, the channel badge at the right end.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("researchBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet(QStringLiteral("#researchBar { background: %1; }").arg(theme::css(theme::kBar)));
    bar->setFixedHeight(52);
    auto* grid = new QGridLayout(bar);
    grid->setContentsMargins(12, 0, 12, 0);
    QLabel* title = makeLabel(QStringLiteral("BTC 研究"), theme::font(16, QFont::DemiBold), theme::kText, bar);
    title->setObjectName(QStringLiteral("researchTitle"));
    // The title and badge share cell (0, 0). The title is centred across the whole bar and the
    // badge is aligned right over it, so the badge never pushes the title off centre.
    grid->addWidget(title, 0, 0, Qt::AlignCenter);
    m_badge = new QLabel(bar);
    m_badge->setTextFormat(Qt::PlainText);
    m_badge->setObjectName(QStringLiteral("researchBadge"));
    m_badge->setFont(theme::font(10, QFont::Medium));
    grid->addWidget(m_badge, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(bar);

    auto* body = new QWidget(this);
    // Two pages: the hint when there is no credential, the scrolling content otherwise. updateBody
    // picks between them on every render.
    m_body = new QStackedLayout(body);
    m_hint = makeLabel(QStringLiteral("请先在「我的」里添加 API 凭证"), theme::font(14), theme::kSecondaryText, body);
    m_hint->setAlignment(Qt::AlignCenter);
    m_body->addWidget(m_hint);

    m_area = new PullRefreshArea(body);
    // Created without a parent and handed to the pull-refresh area by setContent below.
    auto* content = new QWidget;
    auto* cl = new QVBoxLayout(content);
    cl->setContentsMargins(kMargin, 12, kMargin, 0);
    cl->setSpacing(0);
    // Stored before buildChartSections, which parents its section titles and the chart view to it.
    m_column = content;
    m_error = makeBanner(theme::kLoss, content);
    m_error->setObjectName(QStringLiteral("researchError"));
    cl->addWidget(m_error);
    m_warmUp = makeBanner(theme::kYellow, content);
    m_warmUp->setObjectName(QStringLiteral("researchWarmUp"));
    m_warmUp->setText(
        QStringLiteral("后端预热中（z-score 特征需历史数据，约 6 小时后分数才有意义）。价格 / 期权图已可用。"));
    cl->addWidget(m_warmUp);
    cl->addWidget(buildRangeBar(content));
    m_stateBanner = new ResearchStateBanner(content);
    cl->addWidget(m_stateBanner);
    cl->addSpacing(12);
    m_grid = new ResearchStatGrid(content);
    cl->addWidget(m_grid);
    m_signalsTitle = sectionTitle(QStringLiteral("信号（每条带判断依据）"), content);
    cl->addWidget(m_signalsTitle);
    m_signals = new ResearchSignalList(content);
    cl->addWidget(m_signals);
    buildChartSections(cl);
    cl->addSpacing(40);
    // The final stretch keeps the sections packed at the top when the content is shorter than the
    // area.
    cl->addStretch(1);
    m_area->setContent(content);
    // Pull-to-refresh starts the state's snapshot load and hands its return value back to the
    // area.
    m_area->setOnRefresh([this]() { return m_state->loadSnapshot(); });
    m_body->addWidget(m_area);
    layout->addWidget(body, 1);

    // markDirty starts this one-shot timer only when it is idle, so a burst of changes produces a
    // single render.
    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    connect(&m_frame, &QTimer::timeout, this, &BtcResearchPage::render);
    m_clock.setInterval(1000);
    connect(&m_clock, &QTimer::timeout, this, &BtcResearchPage::updateBadge);
    // Coming on screen restarts the one-second badge clock and replays stale work; going off
    // screen stops the clock.
    connect(m_presence, &ScreenPresence::cameOnScreen, this, &BtcResearchPage::catchUp);
    connect(m_presence, &ScreenPresence::wentOffScreen, &m_clock, &QTimer::stop);

    connect(m_state, &BtcResearchPageState::viewChanged, this, &BtcResearchPage::markDirty);
    connect(m_state, &BtcResearchPageState::gammaChanged, this, &BtcResearchPage::markDirty);
    connect(m_state, &BtcResearchPageState::channelChanged, this, &BtcResearchPage::updateBadge);
    // In onSeries and m_stale, indexes 0, 1 and 2 are the features, flow-bar and liquidation-bar
    // series; index 3 is gamma.
    connect(m_state, &BtcResearchPageState::featuresChanged, this, [this](SeriesChange c) {
        markDirty();  // the state banner and cards read the last row
        onSeries(0, c);
    });
    connect(m_state, &BtcResearchPageState::flowBarsChanged, this, [this](SeriesChange c) { onSeries(1, c); });
    connect(m_state, &BtcResearchPageState::liquidationBarsChanged, this,
            [this](SeriesChange c) { onSeries(2, c); });
    // gammaChanged is connected twice: once above to mark the cards dirty, and here to feed the
    // charts.
    connect(m_state, &BtcResearchPageState::gammaChanged, this, &BtcResearchPage::onGamma);
    // render lets its first pass through even off screen (m_renderCount is still zero).
    // updateBadge likewise sets the first text while the badge is empty.
    render();
    updateBadge();
}

BtcResearchPage::~BtcResearchPage() = default;

QWidget* BtcResearchPage::buildRangeBar(QWidget* parent)
{
    auto* bar = new QWidget(parent);
    auto* l = new QHBoxLayout(bar);
    l->setContentsMargins(0, 4, 0, 12);
    l->setSpacing(6);
    l->addWidget(makeLabel(QStringLiteral("时间范围  "), theme::font(12), theme::kSecondaryText, bar));
    const QString style = QStringLiteral(
                              "QPushButton { color: %1; background: %2; border: none; border-radius: 12px;"
                              " padding: 0 14px; min-height: 0; min-width: 0; font-size: 12px; font-weight: 400; }"
                              "QPushButton:checked { color: %3; background: %4; font-weight: 600; }")
                              .arg(theme::css(theme::kSecondaryText), theme::css(theme::withOpacity(theme::kWhite, 0.06)),
                                   theme::css(theme::kWhite), theme::css(theme::kAccent));
    const QStringList names = {QStringLiteral("1时"), QStringLiteral("4时"), QStringLiteral("12时")};
    // One checkable chip per kRanges entry, in the order of names. The chips are not grouped
    // exclusively; render sets each one's checked state from the state's range.
    for (int i = 0; i < 3; ++i) {
        auto* chip = new QPushButton(names[i], bar);
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setFont(theme::font(12));
        chip->setFixedHeight(26);
        chip->setStyleSheet(style);
        // Copied into the lambda so each chip sets its own range.
        const int minutes = kRanges[i];
        connect(chip, &QPushButton::clicked, this, [this, minutes] {
            m_state->setRange(minutes);
            markDirty();  // the chip follows at once, even when the range is unchanged
        });
        m_chips << chip;
        l->addWidget(chip);
    }
    l->addStretch(1);
    return bar;
}

void BtcResearchPage::buildChartSections(QVBoxLayout* column)
{
    column->addWidget(sectionTitle(QStringLiteral("期货 / 衍生品"), m_column));
    // The view itself stays an invisible child of the column, so it is shown and
    // hidden with the page; its two sections go into the column.
    auto* view = new charts::ResearchChartsView(m_column);
    // Zero size, so the hosting view takes no room in the column while its sections are laid out
    // there.
    view->setFixedSize(0, 0);
    m_futures = view->futuresSection();
    m_options = view->optionsSection();
    // Each sink forwards one kind of data to the view. onSeries, onGamma and catchUp reach the
    // view only through these sinks and check each one before calling it.
    m_sinks.features = [view](const QList<QJsonObject>& rows, SeriesChange c) { view->applyFeatures(rows, c); };
    m_sinks.flowBars = [view](const QList<QJsonObject>& rows, SeriesChange c) { view->applyFlowBars(rows, c); };
    m_sinks.liquidationBars = [view](const QList<QJsonObject>& rows, SeriesChange c) {
        view->applyLiquidationBars(rows, c);
    };
    m_sinks.gamma = [view](const std::optional<QJsonObject>& g) { view->applyGamma(g); };
    m_futures->setObjectName(QStringLiteral("futuresSection"));
    m_options->setObjectName(QStringLiteral("optionsSection"));
    column->addWidget(m_futures);
    column->addWidget(sectionTitle(QStringLiteral("期权流 / Gamma"), m_column));
    column->addWidget(m_options);
}

QPushButton* BtcResearchPage::rangeChip(int minutes) const
{
    // Maps a minute count back to its chip; a count not found in kRanges gives null.
    for (int i = 0; i < 3; ++i)
        if (kRanges[i] == minutes)
            return m_chips.value(i);
    return nullptr;
}

bool BtcResearchPage::showsContent() const
{
    // True while the content page, not the credential hint, is the one shown.
    return m_body->currentWidget() == m_area;
}

void BtcResearchPage::refresh()
{
    m_area->refresh();
}

bool BtcResearchPage::onScreen() const
{
    return m_presence->onScreen();
}

void BtcResearchPage::catchUp()
{
    m_clock.start();
    updateBadge();
    // Catch up in one go: the series changed while off screen go over whole.
    if (m_stale[0] && m_sinks.features)
        m_sinks.features(m_state->features(), SeriesChange::reset());
    if (m_stale[1] && m_sinks.flowBars)
        m_sinks.flowBars(m_state->flowBars(), SeriesChange::reset());
    if (m_stale[2] && m_sinks.liquidationBars)
        m_sinks.liquidationBars(m_state->liquidationBars(), SeriesChange::reset());
    if (m_stale[3] && m_sinks.gamma)
        m_sinks.gamma(m_state->gamma());
    // All flags are cleared, even for series without a sink, so nothing is replayed twice.
    std::fill(std::begin(m_stale), std::end(m_stale), false);
    // Renders only if changes were marked while off screen, since markDirty started no timer then.
    if (m_dirty)
        render();
}

void BtcResearchPage::onSeries(int which, SeriesChange change)
{
    // Off screen, only a flag is set and the change detail is dropped; catchUp later replays the
    // whole series.
    if (!onScreen()) {
        m_stale[which] = true;
        return;
    }
    // Any which beyond 1 selects the liquidation bars; the connections above pass only 0, 1 or 2.
    const QList<QJsonObject>& rows = which == 0 ? m_state->features()
                                     : which == 1 ? m_state->flowBars()
                                                  : m_state->liquidationBars();
    const auto& sink = which == 0 ? m_sinks.features : which == 1 ? m_sinks.flowBars : m_sinks.liquidationBars;
    if (sink)
        sink(rows, change);
}

void BtcResearchPage::onGamma()
{
    if (!onScreen()) {
        m_stale[3] = true;
        return;
    }
    if (m_sinks.gamma)
        m_sinks.gamma(m_state->gamma());
}

void BtcResearchPage::markDirty()
{
    m_dirty = true;
    // Off screen: no timer either; coming back builds it.
    if (onScreen() && !m_frame.isActive())
        m_frame.start();
}

void BtcResearchPage::updateBody()
{
    // The cast gives both arms of the conditional a single type.
    m_body->setCurrentWidget(m_state->hasCredential() ? static_cast<QWidget*>(m_area) : m_hint);
}

void BtcResearchPage::render()
{
    // Stopped first, so a direct call also cancels a pending frame.
    m_frame.stop();
    // Off screen the page keeps its state and builds its views when it comes back.
    if (!m_dirty || (!onScreen() && m_renderCount > 0))
        return;
    // Cleared before building, so a change signalled during the build marks the page dirty again.
    m_dirty = false;
    ++m_renderCount;
    updateBody();
    const BtcResearchPageState& s = *m_state;
    m_error->setText(s.errorText());
    m_error->setVisible(!s.errorText().isEmpty());
    m_warmUp->setVisible(s.notReady());
    for (int i = 0; i < m_chips.size(); ++i)
        m_chips[i]->setChecked(kRanges[i] == s.range());
    // The banner reads positionState from the latest feature row; with no rows the value is null.
    const QJsonValue state =
        s.features().isEmpty() ? QJsonValue() : s.features().constLast().value(QLatin1String("positionState"));
    m_stateBanner->setState(positionStateLabel(state), positionStateColor(state));
    // The grid and the list compare against what they hold, so a render with unchanged data
    // repaints neither.
    m_grid->setCards(buildStatCards(s.features(), s.signalRows(), s.volatility(), s.gamma()));
    QList<SignalCardView> cards;
    cards.reserve(s.signalRows().size());
    for (const QJsonObject& sig : s.signalRows())
        cards << buildSignalCard(sig);
    // The title and the list hide together when there are no signals.
    m_signalsTitle->setVisible(!cards.isEmpty());
    m_signals->setVisible(!cards.isEmpty());
    m_signals->setCards(std::move(cards));
}

void BtcResearchPage::updateBadge()
{
    // Off screen the badge waits (its first text is set before the page is shown).
    if (!onScreen() && !m_badge->text().isEmpty())
        return;
    const BtcResearchPageState::Badge b = m_state->badge();
    // The Live tone is green; any other tone is yellow.
    const QRgb colour = b.tone == BtcResearchPageState::BadgeTone::Live ? theme::kProfit : theme::kYellow;
    // The text is compared first, so an unchanged label is not set again on every clock tick.
    if (m_badge->text() != b.text)
        m_badge->setText(b.text);
    // The style only when the tone changes: the badge ages every second.
    if (m_badgeColour == colour)
        return;
    m_badgeColour = colour;
    m_badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 3px 8px; }")
                               .arg(theme::css(colour), theme::css(theme::withOpacity(colour, 0.15))));
}

} // namespace velmar
