/*
 * Builds the history tab: a header with the title, a refresh control that turns into a spinner, an
 * export button and a credential selector, over a stacked body. The body shows a loading spinner,
 * a "no credentials" message, or a pull-to-refresh column holding statistics cards, painted trade
 * cards, empty and failure boxes and a load-more button. Signals from HistoryPageState and the key
 * provider only mark the page dirty. A 16 ms single-shot timer merges them into one render(),
 * which reads the state and pushes it into the widgets; a hidden page waits for showEvent.
 * TradeCardList places and elides all card texts when its data or width changes, so painting only
 * draws.
 */
#include "pages/history_page.h"

#include "app/app_context.h"
#include "providers/key_provider.h"
#include "services/json_util.h"
#include "theme/app_theme.h"
#include "utils/formatters.h"
#include "utils/preferences.h"
#include "widgets/credential_selector.h"
#include "widgets/message_bar.h"
#include "widgets/paint_cache.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/settings_tile.h"
#include "widgets/spinner.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QPainterPath>
#include <QSaveFile>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velmar {

namespace {

// Horizontal padding of the header and the content column, in pixels.
constexpr int kMargin = 16;
// Delay used to merge bursts of change signals into one render; 16 ms is about one frame at 60 Hz.
constexpr int kFrameMs = 16;
// Preferences key that stores the folder of the last export.
const QString kExportDirKey = QStringLiteral("history/exportDir");

// Creates a plain-text label, so the text is never read as rich text. The label is owned by
// `parent`.
QLabel* label(const QString& text, const QFont& font, QRgb colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
    return l;
}

// A clock with a turning arrow: the history glyph.
void drawHistoryGlyph(QPainter& p, const QRectF& box, const QColor& colour)
{
    p.save();
    p.translate(box.center());
    // The glyph is drawn on a 24-unit grid centred on the origin, and the scale maps it to the
    // box. For example, an 18 px box gives a scale of 0.75.
    const qreal s = box.width() / 24.0;
    p.scale(s, s);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Qt arc angles are in sixteenths of a degree. The arc starts at 110° and sweeps 300°, which
    // leaves a 60° gap where the arrow head sits.
    p.drawArc(QRectF(-9, -9, 18, 18), 110 * 16, 300 * 16);
    // These two strokes form the arrow head at the open end of the arc.
    p.drawLine(QPointF(-8.5, -3), QPointF(-9.5, -8));
    p.drawLine(QPointF(-8.5, -3), QPointF(-4, -4.5));
    // The clock hands run from the centre upward and toward the lower right.
    p.drawLine(QPointF(0, -5), QPointF(0, 0));
    p.drawLine(QPointF(0, 0), QPointF(4, 3));
    p.restore();
}

// The header's small refresh control: a grey circular arrow.
class RefreshButton : public QAbstractButton {
public:
    explicit RefreshButton(QWidget* parent) : QAbstractButton(parent)
    {
        // The 24 px size matches the coordinates that paintEvent uses for the arrow.
        setFixedSize(24, 24);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("刷新"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Drawn once; every expose copies the image.
        m_look.paint(this, [](QPainter& p) {
            p.setRenderHint(QPainter::Antialiasing);
            const QColor c = theme::color(theme::kSecondaryText);
            p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QRectF r(5, 5, 14, 14);
            // The arc starts at 60° and sweeps 290°, which leaves a gap at the upper right for the
            // filled head.
            p.drawArc(r, 60 * 16, 290 * 16);
            QPainterPath head;
            head.moveTo(15.5, 3.5);
            head.lineTo(19, 6.8);
            head.lineTo(14.6, 8.4);
            p.setBrush(c);
            p.drawPath(head);
        });
    }

private:
    PaintCache m_look;
};

// Function-local statics are built on first call and shared by every button. Using the same font
// for measuring and for the label keeps the fixed width matched to the drawn text.
const QFont& headerButtonFont()
{
    static const QFont f = theme::font(12, QFont::Medium);
    return f;
}
const QFont& loadMoreFont()
{
    static const QFont f = theme::font(14, QFont::Medium);
    return f;
}
} // namespace

// ---------------------------------------------------------------------------
// Header and load-more buttons

HeaderTextButton::HeaderTextButton(const QString& text, QWidget* parent) : QAbstractButton(parent)
{
    setText(text);
    setFont(headerButtonFont());
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(26);
    // The width is the text advance plus 10 px on each side. For example, text 40 px wide gives a
    // 60 px button.
    setFixedWidth(fontMetrics().horizontalAdvance(text) + 20);
    // Both label variants are laid out here: index 0 uses the accent colour when enabled, index 1
    // the hint colour when disabled. paintEvent picks one by isEnabled(), so toggling the state
    // never lays out text again.
    m_label[0] = charts::ChartText(text, headerButtonFont(), theme::color(theme::kAccent));
    m_label[1] = charts::ChartText(text, headerButtonFont(), theme::color(theme::kHint));
    // Counts label layouts; textLayouts() exposes the count so a caller can check that layout
    // happened only at construction.
    ++m_textLayouts;
}

void HeaderTextButton::resizeEvent(QResizeEvent*)
{
    // On each resize, both labels are recentred horizontally at half the width and vertically over
    // the full height.
    for (charts::ChartText& label : m_label)
        charts::placeOnLine(label, width() / 2.0, 0, height(), charts::Align::Center);
}

void HeaderTextButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline colour follows the enabled state, as the label does.
    p.setPen(QPen(theme::color(isEnabled() ? theme::kAccent : theme::kHint), 1));
    p.setBrush(Qt::NoBrush);
    // The 0.5 px inset puts the 1 px pen on pixel centres, so the outline stays inside rect() and
    // crisp.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    m_label[isEnabled() ? 0 : 1].draw(p);
}

LoadMoreButton::LoadMoreButton(QWidget* parent) : QAbstractButton(parent), m_spinner(new Spinner(16, 2, this))
{
    setText(QStringLiteral("加载更多"));
    setObjectName(QStringLiteral("loadMoreButton"));
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
    m_spinner->setColor(theme::color(theme::kAccent));
    // The spinner stays hidden until setBusy(true). The spinner's visibility is the only record of
    // the busy state.
    m_spinner->hide();
    m_label = charts::ChartText(text(), loadMoreFont(), theme::color(theme::kAccent));
    ++m_textLayouts;
}

void LoadMoreButton::setBusy(bool busy)
{
    // Disabling the button while busy prevents repeated clicks from asking for another page.
    // busy() reads the spinner's visibility back.
    setEnabled(!busy);
    m_spinner->setVisible(busy);
    update();
}

bool LoadMoreButton::busy() const
{
    return m_spinner->isVisible();
}

void LoadMoreButton::resizeEvent(QResizeEvent*)
{
    // The spinner is centred in the button.
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
    // The icon and the text centred together.
    const qreal left = (width() - (18 + 6 + m_label.width())) / 2.0;
    // The 18 px icon is vertically centred, and the text starts 24 px after it (18 icon plus a 6
    // px gap). For example, width 300 and text 60 give left 108, the icon at 108–126 and the text
    // at 132.
    m_icon = QRectF(left, (height() - 18) / 2.0, 18, 18);
    charts::placeOnLine(m_label, left + 24, 0, height());
}

void LoadMoreButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The border is the accent colour at half opacity.
    p.setPen(QPen(theme::withOpacity(theme::kAccent, 0.5), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    // While busy, only the border and the spinner child are visible; the icon and text are
    // skipped.
    if (m_spinner->isVisible())
        return;
    drawIcon(p, Icon::Add, m_icon, theme::color(theme::kAccent));
    m_label.draw(p);
}

namespace {

// Builds a bordered card with a title and a value label. The value label is returned through
// `value`, so the page can update it later; it starts as "-".
QWidget* statCard(const QString& title, QLabel** value, QWidget* parent)
{
    auto* card = new QWidget(parent);
    card->setObjectName(QStringLiteral("statCard"));
    // A plain QWidget paints stylesheet backgrounds and borders only with WA_StyledBackground set.
    card->setAttribute(Qt::WA_StyledBackground, true);
    // The object-name selector keeps the border and background from cascading onto the card's
    // child labels.
    card->setStyleSheet(QStringLiteral("QWidget#statCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(theme::css(theme::kCard), theme::css(theme::kHairline)));
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(10, 10, 10, 10);
    l->setSpacing(6);
    l->addWidget(label(title, theme::font(11), theme::kSecondaryText, card));
    *value = label(QStringLiteral("-"), theme::monoFont(15), theme::kText, card);
    QFont f = (*value)->font();
    f.setBold(true);
    (*value)->setFont(f);
    l->addWidget(*value);
    return card;
}

// This replaces the whole stylesheet, so the transparent background must be restated along with
// the colour.
void setLabelColor(QLabel* l, QRgb colour)
{
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
}

} // namespace

// ---------------------------------------------------------------------------
// Trade cards

TradeCardList::TradeCardList(QWidget* parent) : QWidget(parent)
{
    // The list stretches horizontally, but its height is fixed from the card count so the
    // enclosing column can size its content.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // An empty list takes no vertical space.
    setFixedHeight(0);
}

void TradeCardList::setCards(QList<TradeCardTexts> cards)
{
    m_cards = std::move(cards);
    // The height is n cards times (150 + 10) minus the trailing gap. For example, 3 cards give 470
    // and 0 cards give 0.
    setFixedHeight(m_cards.isEmpty() ? 0 : int(m_cards.size()) * (kCardHeight + kGap) - kGap);
    // Texts are prepared before update(), so the next paint already sees the new cards.
    prepare();
    update();
}

void TradeCardList::resizeEvent(QResizeEvent* event)
{
    // The texts follow the width; a new height (a new number of cards) is prepared by setCards.
    if (event->size().width() != event->oldSize().width())
        prepare();
}

namespace {

// The card's fonts, built once.
struct CardFonts {
    QFont title = theme::font(15, QFont::Bold);
    QFont badge = theme::font(11, QFont::DemiBold);
    QFont label = theme::font(11);
    QFont pnl = theme::monoFont(15, QFont::Bold);
    QFont pct = theme::font(12);
    QFont value = theme::monoFont(13);
};
const CardFonts& cardFonts()
{
    // The fonts are built once, on first call.
    static const CardFonts f;
    return f;
}

// The card frame: fill and a 3 px side-coloured stripe down the left, rounded 10.
const charts::CardFrameStyle& cardStyle(bool isLong)
{
    static const charts::CardFrameStyle longStyle{theme::color(theme::kCard), Qt::transparent, 10,
                                                  theme::color(theme::kProfit), 3};
    static const charts::CardFrameStyle shortStyle{theme::color(theme::kCard), Qt::transparent, 10,
                                                   theme::color(theme::kLoss), 3};
    // Long trades get the profit-coloured stripe and short trades the loss-coloured one. Both
    // styles are static and built on first use.
    return isLong ? longStyle : shortStyle;
}

} // namespace

void TradeCardList::prepare()
{
    // Elisions and places depend on the data and the width only: done here, never while painting.
    m_prepared.clear();
    // The old prepared cards are dropped, and one entry per card is reserved.
    m_prepared.reserve(m_cards.size());
    const CardFonts& f = cardFonts();
    // The inner width is the widget width minus the 3 px stripe and 14 px of padding on each side.
    // For example, width 400 gives an inner width of 369.
    const int inner = width() - 3 - 2 * 14;
    // Three columns share the inner width with two 8 px gaps. The integer `cell` (117 for width
    // 400) limits the elision width.
    const int cell = (inner - 2 * 8) / 3;
    const QFontMetrics title(f.title);
    const QFontMetrics small(f.label);
    const QFontMetrics value(f.value);
    const QFontMetrics badge(f.badge);
    // Text starts after the stripe and the left padding, and the right-aligned texts end 14 px
    // before the edge.
    const qreal x = 3 + 14;
    const qreal right = width() - 14;
    // The floating-point column width places the columns. For width 400, right is 386 and
    // drawnCell is (386 − 17 − 16) / 3 ≈ 117.67.
    const qreal drawnCell = (right - x - 16) / 3.0;
    const QColor secondary = theme::color(theme::kSecondaryText);
    const QColor text = theme::color(theme::kText);
    using charts::centredLine;
    for (const TradeCardTexts& c : std::as_const(m_cards)) {
        Prepared p;
        p.isLong = c.isLong;
        auto& t = p.texts;
        const QColor side = theme::color(c.isLong ? theme::kProfit : theme::kLoss);
        // Line 1: badge, symbol; profit and percent on the right.
        qreal y = 14;
        // The badge pill is the text advance plus 14 px wide and 20 px high. It is set 2 px down
        // to centre on the 24 px title line.
        p.badge = QRectF(x, y + 2, badge.horizontalAdvance(c.badge) + 14, 20);
        t << centredLine(c.badge, f.badge, side, p.badge.center().x(), p.badge.top(), 20, charts::Align::Center);
        // The symbol is elided to half the inner width minus 50, with a floor of 0 so narrow
        // widths never give a negative width. For example, inner width 369 gives 134.
        t << centredLine(title.elidedText(c.symbol, Qt::ElideRight, qMax(0, inner / 2 - 50)), f.title, text,
                         p.badge.right() + 8, y, 24);
        // The colours arrive as QRgb values with alpha and are converted with fromRgba.
        const QColor pnl = QColor::fromRgba(c.pnlColor);
        // Profit is right-aligned at the right edge, with the percentage on the 18 px line below
        // it.
        t << centredLine(c.pnl, f.pnl, pnl, right, y, 22, charts::Align::Right);
        t << centredLine(c.pnlPct, f.pct, QColor::fromRgba(c.pnlPctColor), right, y + 22, 18, charts::Align::Right);
        // Line 2: entry, exit, quantity.
        y = 62;
        const QString labels[3] = {small.elidedText(c.entryLabel, Qt::ElideRight, cell),
                                   small.elidedText(c.closeLabel, Qt::ElideRight, cell), QStringLiteral("数量")};
        const QString values[3] = {c.entryPrice, c.closePrice, c.qty};
        for (int k = 0; k < 3; ++k) {
            // The column left edges are x, x + drawnCell + 8 and x + 2·(drawnCell + 8).
            const qreal cx = x + k * (drawnCell + 8);
            t << centredLine(labels[k], f.label, secondary, cx, y, 16);
            t << centredLine(value.elidedText(values[k], Qt::ElideRight, cell), f.value, text, cx, y + 18, 20);
        }
        // Line 3: the time span.
        y = 106;
        // The time span row uses the full inner width for elision.
        t << centredLine(QStringLiteral("时间跨度"), f.label, secondary, x, y, 16);
        t << centredLine(value.elidedText(c.span, Qt::ElideRight, inner), f.value, text, x, y + 18, 20);
        m_prepared.append(std::move(p));
        // This counter counts every card prepared across all calls. Painting never increments it.
        ++m_preparedCards;
    }
}

void TradeCardList::paintEvent(QPaintEvent* event)
{
    // Counts paint events, exposed through paintCount().
    ++m_paintCount;
    QPainter p(this);
    const int step = kCardHeight + kGap;
    // Only the rows that intersect the exposed rect are drawn: row = y / step. For example, with
    // step 160, a rect from 320 to 479 draws only row 2.
    const int first = qMax(0, event->rect().top() / step);
    // The last row is clamped to the prepared cards. An empty list gives −1, so the loop does not
    // run.
    const int last = qMin(int(m_prepared.size()) - 1, event->rect().bottom() / step);
    for (int i = first; i <= last; ++i) {
        const Prepared& c = m_prepared[i];
        const QPointF at(0, i * step);
        // The frame is drawn in widget coordinates. The painter is then moved to the card's
        // top-left, because the prepared texts are relative to it.
        charts::paintCardFrame(p, QRectF(at, QSizeF(width(), kCardHeight)), cardStyle(c.isLong));
        p.translate(at);
        // The side badge: a small pill on the side colour at 15 %.
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::withOpacity(c.isLong ? theme::kProfit : theme::kLoss, 0.15));
        p.drawRoundedRect(c.badge, 4, 4);
        // Antialiasing is turned on only for the pill and off again for the texts.
        p.setRenderHint(QPainter::Antialiasing, false);
        for (const charts::ChartText& t : c.texts)
            t.draw(p);
        // The translation is undone, so the next card's offset is applied from the widget origin.
        p.translate(-at);
    }
}

// ---------------------------------------------------------------------------
// The page

HistoryPage::HistoryPage(AppContext& ctx, QWidget* parent)
    : HistoryPage(ctx, new HistoryPageState(ctx), parent)
{
}

// `state` is reparented to the page, so it is deleted with the page. The support directory is
// copied from the config for later preference access.
HistoryPage::HistoryPage(AppContext& ctx, HistoryPageState* state, QWidget* parent)
    : QWidget(parent), m_state(state), m_supportDir(ctx.config().supportDir)
{
    m_state->setParent(this);
    setAttribute(Qt::WA_StyledBackground, true);
    // Qt stylesheets write a C++ namespace separator as "--", so this selector matches only
    // velmar::HistoryPage.
    setStyleSheet(QStringLiteral("velmar--HistoryPage { background: %1; }").arg(theme::css(theme::kBackground)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header: title, refresh (or spinner), export; the selector on the right; subtitle below.
    auto* header = new QWidget(this);
    auto* hl = new QVBoxLayout(header);
    hl->setContentsMargins(kMargin, 14, kMargin, 8);
    hl->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(label(QStringLiteral("历史记录"), theme::font(20, QFont::Bold), theme::kText, header));
    // The refresh button and the header spinner share a slot; render() shows exactly one of them.
    m_refresh = new RefreshButton(header);
    m_refresh->setObjectName(QStringLiteral("historyRefresh"));
    top->addWidget(m_refresh);
    m_headerSpinner = new Spinner(16, 2, header);
    m_headerSpinner->setColor(theme::color(theme::kAccent));
    top->addWidget(m_headerSpinner);
    top->addStretch(1);
    m_export = new HeaderTextButton(QStringLiteral("导出CSV"), header);
    m_export->setObjectName(QStringLiteral("historyExport"));
    top->addWidget(m_export);
    m_selector = new CredentialSelector(ctx.keys(), header);
    top->addWidget(m_selector);
    hl->addLayout(top);
    hl->addWidget(label(QStringLiteral("已平仓的交易明细与统计"), theme::font(12), theme::kSecondaryText, header));
    layout->addWidget(header);

    // The body pages are added in the order loading (0), no credentials (1) and list (2). render()
    // and bodyIndex() rely on these indices.
    m_body = new QStackedWidget(this);
    auto* loadingPage = new QWidget(m_body);
    auto* ll = new QVBoxLayout(loadingPage);
    auto* bigSpinner = new Spinner(36, 4, loadingPage);
    bigSpinner->setColor(theme::color(theme::kAccent));
    ll->addWidget(bigSpinner, 0, Qt::AlignCenter);
    m_body->addWidget(loadingPage);

    auto* noKeys = label(QStringLiteral("请先添加 API 凭证"), theme::font(14), theme::kSecondaryText, m_body);
    noKeys->setAlignment(Qt::AlignCenter);
    m_body->addWidget(noKeys);

    m_area = new PullRefreshArea(m_body);
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(kMargin, 8, kMargin, 24);
    col->setSpacing(0);
    auto* stats = new QHBoxLayout;
    stats->setSpacing(10);
    const QStringList statTitles{QStringLiteral("总盈亏 (USDT)"), QStringLiteral("总交易次数"), QStringLiteral("胜率")};
    // The stat cards stretch equally. m_statValues follows the order of statTitles, which render()
    // indexes as 0 to 2.
    for (const QString& title : statTitles) {
        QLabel* value = nullptr;
        stats->addWidget(statCard(title, &value, content), 1);
        m_statValues << value;
    }
    col->addLayout(stats);
    col->addSpacing(20);

    auto* sectionRow = new QHBoxLayout;
    sectionRow->setSpacing(6);
    auto* glyph = new QLabel(content);
    glyph->setTextFormat(Qt::PlainText);
    {
        // The pixmap is allocated at the device pixel ratio, so the glyph is sharp on high-DPI
        // screens. For example, ratio 2 gives 36×36 pixels shown as 18 logical pixels.
        QPixmap pm(QSize(18, 18) * devicePixelRatioF());
        pm.setDevicePixelRatio(devicePixelRatioF());
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        drawHistoryGlyph(p, QRectF(0, 0, 18, 18), theme::color(theme::kAccent));
        // The painter is ended before the pixmap is handed to the label.
        p.end();
        glyph->setPixmap(pm);
    }
    sectionRow->addWidget(glyph);
    sectionRow->addWidget(label(QStringLiteral("交易明细"), theme::font(16, QFont::DemiBold), theme::kText, content));
    sectionRow->addStretch(1);
    col->addLayout(sectionRow);
    col->addSpacing(12);

    m_list = new TradeCardList(content);
    col->addWidget(m_list);

    // Helper for the two bordered boxes. The name serves as both the object name and the
    // stylesheet selector, so the style does not cascade to children.
    auto box = [content](const QString& name) {
        auto* w = new QWidget(content);
        w->setObjectName(name);
        w->setAttribute(Qt::WA_StyledBackground, true);
        w->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                             .arg(name, theme::css(theme::kCard), theme::css(theme::kHairline)));
        return w;
    };
    // The empty and failure boxes; render() shows at most one of them.
    m_emptyBox = box(QStringLiteral("historyEmpty"));
    auto* el = new QVBoxLayout(m_emptyBox);
    el->setContentsMargins(16, 32, 16, 32);
    m_empty = label(QStringLiteral("暂无历史记录"), theme::font(14), theme::kSecondaryText, m_emptyBox);
    m_empty->setAlignment(Qt::AlignCenter);
    el->addWidget(m_empty);
    col->addWidget(m_emptyBox);

    m_failureBox = box(QStringLiteral("historyFailure"));
    auto* fl = new QHBoxLayout(m_failureBox);
    fl->setContentsMargins(16, 18, 16, 18);
    m_failure = label(QStringLiteral("历史记录加载失败"), theme::font(14), theme::kLoss, m_failureBox);
    fl->addWidget(m_failure, 1);
    m_retry = new HeaderTextButton(QStringLiteral("重试"), m_failureBox);
    m_retry->setObjectName(QStringLiteral("historyRetry"));
    fl->addWidget(m_retry);
    col->addWidget(m_failureBox);

    col->addSpacing(14);
    m_loadMore = new LoadMoreButton(content);
    col->addWidget(m_loadMore);
    col->addStretch(1);

    m_area->setContent(content);
    // Pull-to-refresh hands the area whatever the state's refresh() returns.
    m_area->setOnRefresh([this]() { return m_state->refresh(); });
    m_body->addWidget(m_area);
    layout->addWidget(m_body, 1);

    // markDirty() starts this single-shot timer, so several signals within 16 ms lead to one
    // render().
    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    connect(&m_frame, &QTimer::timeout, this, &HistoryPage::render);
    connect(m_state, &HistoryPageState::recordsChanged, this, &HistoryPage::markDirty);
    connect(m_state, &HistoryPageState::statsChanged, this, &HistoryPage::markDirty);
    connect(m_state, &HistoryPageState::loadingChanged, this, &HistoryPage::markDirty);
    // A change of credentials can move the body between the no-credentials page and the list.
    connect(ctx.keys(), &KeyProvider::changed, this, &HistoryPage::markDirty);
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { m_state->refresh(); });
    connect(m_retry, &QAbstractButton::clicked, this, [this] { m_state->refresh(); });
    connect(m_loadMore, &QAbstractButton::clicked, this, [this] { m_state->loadMore(); });
    connect(m_export, &QAbstractButton::clicked, this, &HistoryPage::chooseExportFile);
    // A pick reloads once more on top of the reload the selection change starts.
    connect(m_selector, &CredentialSelector::picked, this, [this] { m_state->refresh(); });
    // The first render makes the widgets reflect the state at once, including a state that was
    // already running when it was handed in.
    render();
}

HistoryPage::~HistoryPage() = default;

int HistoryPage::bodyIndex() const
{
    return m_body->currentIndex();
}

void HistoryPage::markDirty()
{
    // A hidden tab keeps its data and lays out when it is shown again.
    m_dirty = true;
    // Only a visible page starts the timer. Checking isActive keeps a burst of signals from
    // pushing the render further back.
    if (isVisible() && !m_frame.isActive())
        m_frame.start();
}

void HistoryPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Catches up on changes that arrived while the page was hidden.
    if (m_dirty)
        render();
}

void HistoryPage::render()
{
    // Stops the timer, because render() is also called directly (from the constructor and
    // showEvent), so a pending tick would render twice.
    m_frame.stop();
    m_dirty = false;
    const bool loading = m_state->loading();
    m_refresh->setVisible(!loading);
    m_headerSpinner->setVisible(loading);

    // The spinner is shown only while loading with nothing loaded; during a reload the loaded
    // records stay visible. Loading with no records takes precedence over having no credentials.
    if (loading && m_state->records().isEmpty())
        m_body->setCurrentIndex(0);
    else if (m_state->keyProvider()->keys().isEmpty())
        m_body->setCurrentIndex(1);
    else
        m_body->setCurrentIndex(2);

    const std::optional<QJsonObject>& stats = m_state->stats();
    if (stats) {
        // A missing or non-finite totalPnl is treated as 0, and its sign picks the value's colour.
        const double pnl = json::finiteNumber(stats->value(QLatin1String("totalPnl"))).value_or(0.0);
        m_statValues[0]->setText(HistoryPageState::statPnl(*stats));
        setLabelColor(m_statValues[0], fmt::signColor(pnl));
        m_statValues[1]->setText(HistoryPageState::statTrades(*stats));
        m_statValues[2]->setText(HistoryPageState::statWinRate(*stats));
    } else {
        // No statistics for this credential (yet, or the call failed): nothing instead of someone else's.
        for (QLabel* v : std::as_const(m_statValues))
            v->setText(QStringLiteral("-"));
        // The profit colour is reset so the placeholder "-" is not tinted by an earlier sign.
        setLabelColor(m_statValues[0], theme::kText);
    }

    // The cards are replaced on every render, and TradeCardList prepares them all again.
    m_list->setCards(m_state->cards());
    // Failure is shown only when the first page failed and nothing is loaded. The empty box needs
    // no failure and no records, so the two boxes never show together.
    const bool failed = m_state->firstPageFailed() && m_state->records().isEmpty();
    m_failureBox->setVisible(failed);
    m_emptyBox->setVisible(!failed && m_state->records().isEmpty());
    // A non-empty cursor means another page exists.
    m_loadMore->setVisible(!m_state->nextCursor().isEmpty());
    // The cast holds because m_loadMore is always built as a LoadMoreButton.
    static_cast<LoadMoreButton*>(m_loadMore)->setBusy(m_state->loadingMore());
    // Export is disabled when there are no records to write.
    m_export->setEnabled(!m_state->records().isEmpty());
}

bool HistoryPage::exportCsv(const QString& path)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // write leaves any existing file untouched. The method returns false if open or commit fails.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(m_state->toCsv());
    return file.commit();
}

void HistoryPage::chooseExportFile()
{
    // The folder last exported to, kept with this profile's other preferences.
    const QString dir = openPreferences(m_supportDir)->value(kExportDirKey, QDir::homePath()).toString();
    // The dialog starts in the remembered folder, with "history.csv" proposed as the name.
    auto* dialog = new QFileDialog(this, QStringLiteral("导出CSV"), QDir(dir).filePath(QStringLiteral("history.csv")),
                                   QStringLiteral("CSV (*.csv)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    // The dialog deletes itself when closed, so nothing keeps the pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        // The folder is saved before writing, so it is remembered even if the export fails.
        openPreferences(m_supportDir)->setValue(kExportDirKey, QFileInfo(path).absolutePath());
        if (exportCsv(path))
            showPlainMessage(this, QStringLiteral("已导出 %1 条记录").arg(m_state->records().size()));
        else
            showPlainMessage(this, QStringLiteral("导出失败: 无法写入文件"));
    });
    // Non-blocking: no nested event loop.
    dialog->open();
}

} // namespace velmar
