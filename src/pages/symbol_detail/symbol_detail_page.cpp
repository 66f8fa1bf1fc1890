/*
 * Builds the symbol detail screen: a title bar with back and favourite buttons over a
 * pull-to-refresh body that shows either a placeholder or a column of the info block, liquidation
 * cards, open buttons, position cards and charts. Record and position changes from
 * SymbolDetailPageState only set dirty flags and arm a single-shot frame timer, so a burst of
 * pushes is rendered once by renderFrame. renderFrame does nothing while ScreenPresence reports
 * the screen off, and cameOnScreen runs it again so everything that arrived meanwhile is built at
 * once. Body, button and freshness changes render directly. Open and close requests go through
 * askConfirmation, which allows one dialog at a time and hands the answer to the state together
 * with the credential id captured when the question was asked.
 */
#include "pages/symbol_detail/symbol_detail_page.h"

#include "widgets/charts/symbol_charts_view.h"
#include "widgets/overlay_dialog.h"
#include "widgets/paint_cache.h"

#include "app/app_context.h"
#include "states/symbol_detail_page_state.h"
#include "theme/app_theme.h"
#include "widgets/message_bar.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/screen_presence.h"
#include "widgets/spinner.h"
#include "widgets/strategy_cards.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velmar {

namespace {

// Inset of the content column on the left, right and top, in pixels.
constexpr int kMargin = 16;
// Delay of the coalescing frame timer: about one frame at 60 Hz.
constexpr int kFrameMs = 16;
// Fixed card heights, so the column's layout does not depend on the card contents.
constexpr int kInfoHeight = 158;
constexpr int kPositionHeight = 148;

// Fonts shared by every card's layOut.
struct Fonts {
    QFont caption = theme::font(11);
    QFont big = theme::monoFont(18, QFont::Bold);
    QFont changeMono = theme::monoFont(12);
    QFont fundingValue = theme::monoFont(11, QFont::DemiBold);
    QFont fundingInterval = theme::monoFont(10);
    QFont statLabel = theme::monoFont(11);
    QFont chip = theme::font(10, QFont::Medium);
    QFont symbol = theme::font(15, QFont::Bold);
    QFont pnl = theme::monoFont(14, QFont::Bold);
    QFont pnlPct = theme::monoFont(11);
    QFont detailValue = theme::monoFont(14, QFont::DemiBold);
};
const Fonts& fonts()
{
    // Built on the first call and reused afterwards, so the theme fonts are created only once.
    static const Fonts f;
    return f;
}

// The largest pixel size, down to 8, at which a big figure fits `width`.
int fittedSize(const QString& text, int width, int pixelSize)
{
    // Steps down one pixel at a time while the bold monospace chart font is too wide. It stops at
    // 8 even if the text still overflows. For example, a price that is too wide at 18 and 17 but
    // fits at 16 returns 16.
    while (pixelSize > 8 && charts::textWidth(charts::chartFont(pixelSize, QFont::Bold, true), text) > width)
        --pixelSize;
    return pixelSize;
}

// The title bar's two icon buttons: the back arrow and the favourite star.
class BarButton : public QAbstractButton {
public:
    // The Kind chosen at construction decides the painting. No focus policy, so clicks leave
    // keyboard focus on the page, whose hotkeys only work while focus is inside it.
    enum Kind { Back, Star };
    BarButton(Kind kind, QWidget* parent) : QAbstractButton(parent), m_kind(kind)
    {
        setFixedSize(36, 36);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    void setFilled(bool on)
    {
        // Repaints only when the state actually changes.
        if (m_filled != on) {
            m_filled = on;
            update();
        }
    }
    bool filled() const { return m_filled; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // An 18×18 box centred in the 36×36 button, which puts its top-left corner at (9,9).
        const QRectF c(QRectF(rect()).center() - QPointF(9, 9), QSizeF(18, 18));
        if (m_kind == Back) {
            // The back chevron never changes, so a single cache key is enough.
            drawCached(p, QStringLiteral("back"), c, [](QPainter& ip, const QRectF& box) {
                QPen pen(theme::color(theme::kText), 2);
                pen.setCapStyle(Qt::RoundCap);
                pen.setJoinStyle(Qt::RoundJoin);
                ip.setPen(pen);
                const QPointF mid = box.center();
                // Two strokes from (+4,−7) to (−3,0) and on to (+4,+7) around the centre draw a
                // left-pointing chevron.
                ip.drawLine(mid + QPointF(4, -7), mid + QPointF(-3, 0));
                ip.drawLine(mid + QPointF(-3, 0), mid + QPointF(4, 7));
            });
            return;
        }
        const bool filled = m_filled;
        // The filled flag is part of the key, so the outline star and the filled star are cached
        // separately.
        drawCached(p, QStringLiteral("symbol-star:%1").arg(filled), c, [filled](QPainter& ip, const QRectF& box) {
            drawStar(ip, box, filled, theme::color(filled ? theme::kAccent : theme::kSecondaryText));
        });
    }

private:
    Kind m_kind;
    bool m_filled = false;
};

// A solid button in `colour`. When disabled it drops to 35% of that colour with 60% white text,
// which is what the open buttons look like while renderButtons has them disabled during an open.
QPushButton* filledButton(const QString& text, QRgb colour, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFont(theme::font(14, QFont::DemiBold));
    b->setMinimumHeight(44);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 8px; }"
                                    "QPushButton:disabled { background: %2; color: %3; }")
                         .arg(theme::css(colour), theme::css(theme::withOpacity(colour, 0.35)),
                              theme::css(theme::withOpacity(theme::kWhite, 0.6))));
    return b;
}

// Draws into a 36×36 pixmap at device pixel ratio 2, giving an 18×18 logical icon that stays sharp
// on 2× screens. The rising arrow zigzags up to a corner at (16,5). The falling one is mirrored
// vertically and ends at (16,13).
void paintTrend(QPushButton* b, bool rising)
{
    // A small drawn trend arrow as the button's icon.
    QPixmap pm(18 * 2, 18 * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white, 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath path;
    if (rising) {
        path.moveTo(2, 14);
        path.lineTo(7, 9);
        path.lineTo(10, 12);
        path.lineTo(16, 5);
        p.drawPath(path);
        p.drawLine(QPointF(12, 5), QPointF(16, 5));
        p.drawLine(QPointF(16, 5), QPointF(16, 9));
    } else {
        path.moveTo(2, 4);
        path.lineTo(7, 9);
        path.lineTo(10, 6);
        path.lineTo(16, 13);
        p.drawPath(path);
        p.drawLine(QPointF(12, 13), QPointF(16, 13));
        p.drawLine(QPointF(16, 13), QPointF(16, 9));
    }
    p.end();
    b->setIcon(QIcon(pm));
    b->setIconSize(QSize(18, 18));
}

// Plain text format, so a symbol or a server-provided string is never interpreted as rich text.
QLabel* label(const QString& text, const QFont& font, QRgb colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
    return l;
}

} // namespace

// ---------------------------------------------------------------------------
// Info block

SymbolInfoBlock::SymbolInfoBlock(QWidget* parent) : CardWidget(parent)
{
    setFixedHeight(kInfoHeight);
}

void SymbolInfoBlock::setView(symbol::InfoView view)
{
    // An unchanged view with a card already prepared skips the rebuild and the repaint.
    if (view == m_view && isPrepared())
        return;
    m_view = std::move(view);
    prepare();
    update();
}

void SymbolInfoBlock::layOut(cardpaint::PreparedCard& card)
{
    const Fonts& f = fonts();
    card.start(rect(), theme::kAccent, devicePixelRatioF());
    // The inner area is inset by 17 px on the left and 14 px elsewhere, then split into two 60 px
    // columns with a 12 px gap. With an inner width of 300, half is 150, the left column is 144
    // wide, and the right column starts 156 px in and is 144 wide.
    const QRect inner = rect().adjusted(17, 14, -14, -14);
    const int half = inner.width() / 2;
    const QRect left(inner.left(), inner.top(), half - 6, 60);
    const QRect right(inner.left() + half + 6, inner.top(), inner.width() - half - 6, 60);

    card.text(QStringLiteral("价格"), f.caption, theme::kSecondaryText,
              QRect(left.left(), left.top(), left.width(), 16));
    card.text(QStringLiteral("OI (数量)"), f.caption, theme::kSecondaryText,
              QRect(right.left(), right.top(), right.width(), 16), Qt::AlignRight);
    // The big figures shrink until they fit their half.
    const int bigSize = f.big.pixelSize();
    // The price's fitted size is kept in a member. The OI size is recomputed inline and not
    // stored.
    m_priceFontSize = fittedSize(m_view.price, left.width(), bigSize);
    card.text(m_view.price, charts::chartFont(m_priceFontSize, QFont::Bold, true), theme::kText,
              QRect(left.left(), left.top() + 16, left.width(), 26));
    card.text(m_view.oi, charts::chartFont(fittedSize(m_view.oi, right.width(), bigSize), QFont::Bold, true),
              theme::kText, QRect(right.left(), right.top() + 16, right.width(), 26), Qt::AlignRight);
    card.text(m_view.change, f.changeMono, m_view.changeColor, QRect(left.left(), left.top() + 42, left.width(), 18));

    // Funding, right-aligned on one line: caption, rate in its sign colour, interval.
    const QString caption = QStringLiteral("资金费: ");
    const QRect fl(right.left(), right.top() + 42, right.width(), 18);
    // Each piece is measured in its own font, so the three pieces can be placed end to end.
    const qreal wCap = charts::ChartText(caption, f.caption, {}).width();
    const qreal wRate = charts::ChartText(m_view.fundingRate, f.fundingValue, {}).width();
    const qreal wInt = charts::ChartText(m_view.fundingInterval, f.fundingInterval, {}).width();
    const qreal total = wCap + wRate + wInt;
    // Clipping happens only when the pieces overflow the line; otherwise an empty rect is passed.
    // On overflow, x starts at the line's left edge (see the max below) and the tail is cut. For
    // example, with a 150 px line and 120 px of text, x starts 120 px before the right edge, so
    // the line ends flush right.
    const QRect clip = total > fl.width() ? fl : QRect();
    qreal x = std::max<qreal>(fl.left(), fl.right() - total);
    auto piece = [&](const QString& text, const QFont& font, quint32 colour, qreal w) {
        // One extra pixel keeps the int truncation of the measured width from cutting the last
        // glyph.
        card.text(text, font, colour, QRect(int(x), fl.top(), int(w) + 1, fl.height()), Qt::AlignLeft, clip);
        x += w;
    };
    piece(caption, f.caption, theme::kSecondaryText, wCap);
    piece(m_view.fundingRate, f.fundingValue, m_view.fundingColor, wRate);
    piece(m_view.fundingInterval, f.fundingInterval, theme::kSecondaryText, wInt);

    // The two change rows on a faint panel.
    auto statRow = [&](int top, const QString& title, const QList<symbol::StatItem>& items) {
        const QRect row(inner.left(), top, inner.width(), 26);
        QPainterPath panel;
        panel.addRoundedRect(QRectF(row), 6, 6);
        card.shape(panel, theme::withOpacity(theme::kWhite, 0.03));
        card.text(title, f.caption, theme::kSecondaryText, QRect(row.left() + 8, row.top(), 60, row.height()));
        // With no items only the panel and title are drawn. Returning here also avoids dividing by
        // zero below.
        if (items.isEmpty())
            return;
        // The title gets 60 px after an 8 px inset, so the cells start 68 px in and split the rest
        // equally. With row.left 17 and a 300 px row, right is 316, cellsLeft is 85, and three
        // items give cw = 77.
        const int cellsLeft = row.left() + 68;
        const int cw = (row.right() - cellsLeft) / int(items.size());
        for (int i = 0; i < items.size(); ++i) {
            const int cx = cellsLeft + i * cw;
            const QString lbl = items[i].label + QLatin1Char(' ');
            const int lw = int(charts::ChartText(lbl, f.statLabel, {}).width());
            card.text(lbl, f.statLabel, theme::kSecondaryText, QRect(cx, row.top(), lw + 1, row.height()));
            card.text(items[i].value, f.fundingValue, items[i].color,
                      QRect(cx + lw, row.top(), cw - lw, row.height()));
        }
    };
    // Both rows sit below the 60 px figure block: 26 px high, with 6 px between them.
    statRow(inner.top() + 72, QStringLiteral("OI 变化"), m_view.oiChanges);
    statRow(inner.top() + 104, QStringLiteral("CVD 变化"), m_view.cvdChanges);
}

// ---------------------------------------------------------------------------
// Position card

DetailPositionCard::DetailPositionCard(QString symbol, QWidget* parent)
    : CardWidget(parent), m_symbol(std::move(symbol)), m_close(new QPushButton(QStringLiteral("一键平仓"), this)),
      m_spinner(new Spinner(16, 2, this))
{
    setFixedHeight(kPositionHeight);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setFocusPolicy(Qt::NoFocus);
    m_close->setFont(theme::font(12, QFont::Medium));
    m_close->setFixedSize(84, 28);
    // Disabled text turns transparent, so the spinner placed over the button shows alone while a
    // close is running.
    m_close->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                          " border-radius: 6px; min-height: 0; padding: 0; }"
                                          "QPushButton:disabled { color: transparent; border-color: %2; }")
                               .arg(theme::css(theme::kLoss), theme::css(theme::withOpacity(theme::kLoss, 0.4))));
    m_spinner->setColor(theme::color(theme::kLoss));
    m_spinner->hide();
    // Reads the order id when the click happens, so it always matches the view shown at that
    // moment.
    connect(m_close, &QPushButton::clicked, this, [this] { Q_EMIT closeClicked(m_view.orderId); });
}

void DetailPositionCard::setView(symbol::PositionView view, bool closing)
{
    // Skips the work when neither the view nor the closing flag changed and a prepared card
    // already exists.
    if (closing == m_closing && view == m_view && isPrepared())
        return;
    m_view = std::move(view);
    m_closing = closing;
    // No order id, no way to close it by id.
    m_close->setVisible(!m_view.orderId.isEmpty());
    m_close->setEnabled(!closing);
    m_close->setText(closing ? QString() : QStringLiteral("一键平仓"));
    // The spinner appears only while closing, and only when the button itself is visible.
    m_spinner->setVisible(closing && !m_view.orderId.isEmpty());
    prepare();
    update();
}

void DetailPositionCard::resizeEvent(QResizeEvent* event)
{
    // The button sits 14 px in from the right and bottom edges. The spinner is moved 7 px up and
    // left of the button's centre, so it sits over the middle of the button.
    const QRect button(width() - 14 - m_close->width(), height() - 14 - m_close->height(), m_close->width(),
                       m_close->height());
    m_close->move(button.topLeft());
    m_spinner->move(button.center() - QPoint(7, 7));
    // Positions the children first, then lets CardWidget handle the resize.
    CardWidget::resizeEvent(event);
}

void DetailPositionCard::layOut(cardpaint::PreparedCard& card)
{
    const Fonts& f = fonts();
    card.start(rect(), theme::kAccent, devicePixelRatioF());
    const int left = 17, right = width() - 14, top = 14;

    // Side chip and symbol; profit over percentage on the right.
    const int chipW = int(charts::ChartText(m_view.sideText, f.chip, {}).width()) + 14;
    const QRect chip(left, top + 2, chipW, 20);
    QPainterPath chipShape;
    chipShape.addRoundedRect(QRectF(chip), 4, 4);
    card.shape(chipShape, theme::withOpacity(m_view.sideColor, 0.15));
    card.text(m_view.sideText, f.chip, m_view.sideColor, chip, Qt::AlignHCenter);
    card.text(m_symbol, f.symbol, theme::kText, QRect(left + chipW + 8, top, right - left - chipW - 8, 24));
    card.text(m_view.pnl, f.pnl, m_view.pnlColor, QRect(left, top, right - left, 20), Qt::AlignRight);
    card.text(m_view.pnlPct, f.pnlPct, m_view.pnlPctColor, QRect(left, top + 20, right - left, 16), Qt::AlignRight);

    // Three equal columns.
    const int cellTop = top + 46;
    // Each of the three columns is 6 px narrower than its share, which leaves a gap. Values are
    // elided with a trailing ellipsis so a long number never runs into the next column.
    const int cw = (right - left) / 3;
    const QString captions[] = {QStringLiteral("开仓价"), QStringLiteral("标记价"), QStringLiteral("数量")};
    const QString values[] = {m_view.entryPrice, m_view.markPrice, m_view.qty};
    const QFontMetrics valueMetrics(f.detailValue);
    for (int i = 0; i < 3; ++i) {
        const int cx = left + i * cw;
        card.text(captions[i], f.caption, theme::kSecondaryText, QRect(cx, cellTop, cw - 6, 16));
        card.text(valueMetrics.elidedText(values[i], Qt::ElideRight, cw - 6), f.detailValue, theme::kText,
                  QRect(cx, cellTop + 16, cw - 6, 20));
    }

    // Entry time and source, cut where the close button sits at the right of this line.
    const QRect line(left, height() - 14 - 28, right - left - 92, 28);
    qreal x = line.left();
    auto piece = [&](const QString& text, const QFont& font, quint32 colour) {
        const qreal w = charts::ChartText(text, font, {}).width();
        const QRect box(int(x), line.top(), int(w) + 1, line.height());
        // A piece that fits inside the line is drawn unclipped. One that crosses the line's edge
        // is clipped to it.
        card.text(text, font, colour, box, Qt::AlignLeft, line.contains(box) ? QRect() : line);
        x += w;
    };
    piece(QStringLiteral("开仓时间 "), f.caption, theme::kSecondaryText);
    piece(m_view.entryTime, f.pnlPct, theme::kText);
    // A 12 px gap separates the entry-time group from the source group.
    x += 12;
    piece(QStringLiteral("开仓来源 "), f.caption, theme::kSecondaryText);
    piece(m_view.source, f.pnlPct, m_view.sourceColor);
}

// ---------------------------------------------------------------------------
// The screen

SymbolDetailPage::SymbolDetailPage(AppContext& ctx, QString symbol, QWidget* parent)
    : QWidget(parent), m_symbol(std::move(symbol)), m_state(new SymbolDetailPageState(ctx, m_symbol, this)),
      m_presence(new ScreenPresence(this))
{
    setObjectName(QStringLiteral("symbolDetailPage"));
    setAttribute(Qt::WA_StyledBackground, true);
    // The object-name selector keeps this background from cascading to child widgets.
    setStyleSheet(QStringLiteral("#symbolDetailPage { background: %1; }").arg(theme::css(theme::kBackground)));
    // Strong focus, together with setFocus in showEvent, lets the widget-with-children hotkeys
    // work as soon as the screen opens.
    setFocusPolicy(Qt::StrongFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Title bar: back, the symbol centred with the freshness line under it, the star.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("detailBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet(QStringLiteral("#detailBar { background: %1; }").arg(theme::css(theme::kBar)));
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(6, 6, 10, 6);
    m_back = new BarButton(BarButton::Back, bar);
    m_back->setToolTip(QStringLiteral("返回"));
    bl->addWidget(m_back);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    m_title = label(m_symbol, theme::font(18, QFont::Bold), theme::kText, bar);
    m_title->setAlignment(Qt::AlignCenter);
    m_freshness = label(QString(), theme::font(10), theme::kSecondaryText, bar);
    m_freshness->setAlignment(Qt::AlignCenter);
    titles->addWidget(m_title);
    titles->addWidget(m_freshness);
    // Stretch 1 lets the titles take all the space between the two buttons.
    bl->addLayout(titles, 1);
    m_star = new BarButton(BarButton::Star, bar);
    m_star->setToolTip(QStringLiteral("关注"));
    bl->addWidget(m_star);
    layout->addWidget(bar);

    // Body: one refreshable scroll area holding either the placeholder or the content column.
    m_area = new PullRefreshArea(this);
    auto* content = new QWidget;
    auto* cl = new QVBoxLayout(content);
    cl->setContentsMargins(kMargin, kMargin, kMargin, 0);
    cl->setSpacing(0);

    m_placeholder = new QWidget(content);
    // A minimum height keeps enough room to centre the spinner and the text between the stretches.
    m_placeholder->setMinimumHeight(420);
    auto* pl = new QVBoxLayout(m_placeholder);
    pl->addStretch(1);
    m_placeholderSpinner = new Spinner(36, 4, m_placeholder);
    m_placeholderSpinner->setColor(theme::color(theme::kAccent));
    pl->addWidget(m_placeholderSpinner, 0, Qt::AlignHCenter);
    m_placeholderText = label(QString(), theme::font(14), theme::kSecondaryText, m_placeholder);
    m_placeholderText->setAlignment(Qt::AlignCenter);
    pl->addWidget(m_placeholderText);
    pl->addStretch(1);
    cl->addWidget(m_placeholder);

    m_column = new QWidget(content);
    // Growing or shrinking the positions section repaints only what it uncovers.
    content->setAttribute(Qt::WA_StaticContents);
    m_column->setAttribute(Qt::WA_StaticContents);
    auto* col = new QVBoxLayout(m_column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_info = new SymbolInfoBlock(m_column);
    col->addWidget(m_info);
    col->addSpacing(16);
    m_fade = new LiqFadeCard(m_column);
    col->addWidget(m_fade);
    m_pulse = new LiqPulseCard(m_column);
    col->addWidget(m_pulse);
    col->addSpacing(16);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_long = filledButton(QStringLiteral("一键做多"), theme::kProfit, m_column);
    paintTrend(m_long, true);
    m_short = filledButton(QStringLiteral("一键做空"), theme::kLoss, m_column);
    paintTrend(m_short, false);
    buttons->addWidget(m_long, 1);
    buttons->addWidget(m_short, 1);
    col->addLayout(buttons);
    m_positionsSection = new QWidget(m_column);
    m_positionsLayout = new QVBoxLayout(m_positionsSection);
    m_positionsLayout->setContentsMargins(0, 16 - 8, 0, 0);  // 16 above the section, 8 above each card
    m_positionsLayout->setSpacing(8);
    m_positionsSection->hide();
    col->addWidget(m_positionsSection);
    col->addSpacing(24);
    // The charts column plugs in here.
    m_chartsSlot = new QWidget(m_column);
    m_chartsSlot->setObjectName(QStringLiteral("chartsSlot"));
    auto* charts = new QVBoxLayout(m_chartsSlot);
    charts->setContentsMargins(0, 0, 0, 0);
    charts->setSpacing(0);
    // Fed from the coalesced frame with the other views, so a burst of pushes
    // rebuilds the charts once, and not at all off screen.
    m_charts = new SymbolChartsView(m_chartsSlot);
    charts->addWidget(m_charts);
    col->addWidget(m_chartsSlot);
    col->addSpacing(40);
    cl->addWidget(m_column);
    cl->addStretch(1);
    m_area->setContent(content);
    // The refresh area receives whatever loadDetail returns.
    m_area->setOnRefresh([this]() { return m_state->loadDetail(); });
    layout->addWidget(m_area, 1);

    // The timer is single-shot, and the mark functions start it only when it is idle. A burst
    // therefore renders once, 16 ms after its first change, and a continuous stream of pushes
    // cannot keep postponing it.
    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    connect(&m_frame, &QTimer::timeout, this, &SymbolDetailPage::renderFrame);
    // The freshness line ticks each second while on screen. cameOnScreen starts the tick and
    // wentOffScreen stops it.
    m_freshTick.setInterval(1000);
    connect(&m_freshTick, &QTimer::timeout, this, &SymbolDetailPage::renderFreshness);
    connect(m_presence, &ScreenPresence::cameOnScreen, this, &SymbolDetailPage::cameOnScreen);
    connect(m_presence, &ScreenPresence::wentOffScreen, &m_freshTick, &QTimer::stop);

    // Record and position changes go through the frame timer. Body and opening changes render
    // immediately.
    connect(m_state, &SymbolDetailPageState::recordChanged, this, &SymbolDetailPage::markRecordDirty);
    connect(m_state, &SymbolDetailPageState::positionsChanged, this, &SymbolDetailPage::markPositionsDirty);
    connect(m_state, &SymbolDetailPageState::closingChanged, this, &SymbolDetailPage::markPositionsDirty);
    connect(m_state, &SymbolDetailPageState::bodyChanged, this, &SymbolDetailPage::renderBody);
    connect(m_state, &SymbolDetailPageState::openingChanged, this, &SymbolDetailPage::renderButtons);
    // Messages are shown only while the page is visible and are otherwise dropped.
    connect(m_state, &SymbolDetailPageState::message, this, [this](const QString& text) {
        if (isVisible())
            showPlainMessage(this, text);
    });

    connect(m_back, &QAbstractButton::clicked, this, &SymbolDetailPage::closeRequested);
    // The star's filled look is not flipped here. It follows the record when the next record
    // render runs.
    connect(m_star, &QAbstractButton::clicked, this, [this] { m_state->toggleFavorite(); });
    connect(m_long, &QPushButton::clicked, this, [this] { confirmOpen(QStringLiteral("long")); });
    connect(m_short, &QPushButton::clicked, this, [this] { confirmOpen(QStringLiteral("short")); });

    // Hotkeys of this screen (F5 is the refresh area's own).
    const std::pair<int, std::function<void()>> keys[] = {
        {Qt::Key_L, [this] { confirmOpen(QStringLiteral("long")); }},
        {Qt::Key_S, [this] { confirmOpen(QStringLiteral("short")); }},
        {Qt::Key_Escape, [this] { Q_EMIT closeRequested(); }},
    };
    for (const auto& [key, action] : keys) {
        auto* sc = new QShortcut(QKeySequence(key), this);
        // The shortcuts fire only while focus is on this page or one of its children.
        sc->setContext(Qt::WidgetWithChildrenShortcut);
        connect(sc, &QShortcut::activated, this, action);
    }
    // The mouse's back button anywhere on this screen.
    qApp->installEventFilter(this);

    // The initial render shows the state's starting body, the button enablement and the freshness
    // line before any signal arrives.
    renderBody();
    renderButtons();
    renderFreshness();
}

SymbolDetailPage::~SymbolDetailPage()
{
    qApp->removeEventFilter(this);
}

bool SymbolDetailPage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease && isVisible()) {
        auto* me = static_cast<QMouseEvent*>(event);
        auto* w = qobject_cast<QWidget*>(watched);
        // Only a back-button release on this page or a descendant closes the screen. The event is
        // consumed so the child never sees it.
        if (me->button() == Qt::BackButton && w && (w == this || isAncestorOf(w))) {
            Q_EMIT closeRequested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SymbolDetailPage::showEvent(QShowEvent*)
{
    setFocus();
}

void SymbolDetailPage::cameOnScreen()
{
    // Starts the tick, then builds what is dirty right away instead of waiting for the timer.
    m_freshTick.start();
    // What came while it could not be seen, built once now.
    renderFrame();
    renderFreshness();
}

void SymbolDetailPage::markRecordDirty()
{
    m_recordDirty = true;
    // A timer that is already pending is left alone, not restarted.
    if (!m_frame.isActive())
        m_frame.start();
}

void SymbolDetailPage::markPositionsDirty()
{
    m_positionsDirty = true;
    if (!m_frame.isActive())
        m_frame.start();
}

void SymbolDetailPage::renderFrame()
{
    // Stopping the timer matters when cameOnScreen calls this directly, so a pending timeout does
    // not render a second time.
    m_frame.stop();
    // Off screen the state keeps merging pushes; the views are built when it comes back.
    if (!m_presence->onScreen())
        return;
    if (m_recordDirty)
        renderRecord();
    if (m_positionsDirty)
        renderPositions();
}

void SymbolDetailPage::renderRecord()
{
    // The flag is cleared first, so a change signalled during the render marks the record dirty
    // again.
    m_recordDirty = false;
    const std::optional<QJsonObject>& record = m_state->detail();
    // Without a record, every view gets an empty object and renders empty.
    const QJsonObject r = record.value_or(QJsonObject());
    m_info->setView(symbol::buildInfo(r));
    m_fade->setRecord(r);
    m_pulse->setRecord(r, m_state->pulseFirstSeenMs());
    m_charts->setDetail(r);
    // m_star is always created as a BarButton in the constructor, so this cast holds.
    static_cast<BarButton*>(m_star)->setFilled(symbol::isFavorited(r));
    renderFreshness();
}

void SymbolDetailPage::renderBody()
{
    const auto body = m_state->body();
    const bool shown = body == SymbolDetailPageState::Body::Shown;
    m_column->setVisible(shown);
    m_placeholder->setVisible(!shown);
    // The star appears only once a record exists, whatever the body state.
    m_star->setVisible(m_state->detail().has_value());
    m_placeholderSpinner->setVisible(body == SymbolDetailPageState::Body::Loading);
    switch (body) {
    case SymbolDetailPageState::Body::NoCredential:
        m_placeholderText->setText(QStringLiteral("请先添加并选择 API 凭证"));
        break;
    case SymbolDetailPageState::Body::Empty:
        m_placeholderText->setText(QStringLiteral("暂无数据"));
        break;
    default:
        m_placeholderText->clear();
        break;
    }
    // Schedules a record render whenever the content column becomes the visible body.
    if (shown)
        markRecordDirty();
    renderButtons();
}

void SymbolDetailPage::renderPositions()
{
    m_positionsDirty = false;
    const QList<QJsonObject>& rows = m_state->positions();
    // Cards are reused by index: extra cards are deleted from the end and missing ones appended,
    // so card i always shows rows[i]. With 3 cards and 1 row, the last two are deleted. setView's
    // equality check keeps unchanged cards cheap.
    while (m_cards.size() > rows.size())
        delete m_cards.takeLast();
    while (m_cards.size() < rows.size()) {
        auto* card = new DetailPositionCard(m_symbol, m_positionsSection);
        // Each new card routes its close click, carrying the order id, to the confirmation dialog.
        connect(card, &DetailPositionCard::closeClicked, this, [this](const QString& id) { confirmClose(id); });
        m_positionsLayout->addWidget(card);
        m_cards.append(card);
    }
    for (int i = 0; i < rows.size(); ++i) {
        symbol::PositionView v = symbol::buildPosition(rows[i]);
        const bool closing = m_state->closing(v.orderId);
        m_cards[i]->setView(std::move(v), closing);
    }
    // The section is hidden with no positions, which also removes its top margin from the column.
    m_positionsSection->setVisible(!rows.isEmpty());
}

void SymbolDetailPage::renderButtons()
{
    // Both buttons are disabled while an open is in flight.
    const bool enabled = !m_state->opening();
    m_long->setEnabled(enabled);
    m_short->setEnabled(enabled);
}

void SymbolDetailPage::renderFreshness()
{
    const symbol::FreshnessView v = symbol::freshness(m_state->channelState(), m_state->msSinceLastPush());
    // Text and style are set only when they differ, so the one-second tick does not restyle or
    // relayout the label each time.
    if (m_freshness->text() != v.text)
        m_freshness->setText(v.text);
    const QString style = QStringLiteral("color: %1; background: transparent;").arg(theme::css(v.color));
    if (m_freshness->styleSheet() != style)
        m_freshness->setStyleSheet(style);
}

QDialog* SymbolDetailPage::askConfirmation(const QString& title, const QString& text, const QString& okText,
                                           quint32 okColour, std::function<void(bool)> answer)
{
    // Returns nullptr while an earlier dialog is still held in m_dialog.
    if (m_dialog)
        return nullptr;  // one question at a time
    // The shared in-window confirmation: "取消" is its default, so a stray Enter never places an order.
    OverlayDialog* dlg = OverlayDialog::confirm(this, {title, text, okText, okColour});
    dlg->setObjectName(QStringLiteral("detailConfirmDialog"));
    // Accepted gives true; any other result gives false. The callback is moved into the lambda.
    connect(dlg, &QDialog::finished, this, [answer = std::move(answer)](int result) {
        answer(result == QDialog::Accepted);
    });
    m_dialog = dlg;
    return dlg;
}

QDialog* SymbolDetailPage::confirmOpen(const QString& side)
{
    // With no credential selected, an open already running or no symbol, no dialog opens and
    // nullptr is returned.
    if (m_state->currentKeyId().isEmpty() || m_state->opening() || m_symbol.isEmpty())
        return nullptr;
    const bool isLong = side == u"long";
    const QString dir = isLong ? QStringLiteral("多") : QStringLiteral("空");
    // The credential shown now is the one the answer is for.
    const QString keyId = m_state->currentKeyId();
    return askConfirmation(QStringLiteral("确认市价开") + dir,
                           QStringLiteral("确定要以市价一键开") + dir + QLatin1Char(' ') + m_symbol +
                               QStringLiteral(" 吗？\n将使用配置页中设置的杠杆与保证金。"),
                           QStringLiteral("确定"), isLong ? theme::kProfit : theme::kLoss,
                           [state = QPointer<SymbolDetailPageState>(m_state), side, keyId](bool yes) {
                               // The QPointer guard turns the answer into a no-op if the state has
                               // been destroyed. Both yes and no answers are passed on.
                               if (state)
                                   state->handleOpen(side, keyId, yes);
                           });
}

QDialog* SymbolDetailPage::confirmClose(const QString& orderId)
{
    // With no credential selected or no order id, nothing is asked.
    if (m_state->currentKeyId().isEmpty() || orderId.isEmpty())
        return nullptr;
    const QString keyId = m_state->currentKeyId();
    return askConfirmation(QStringLiteral("确认一键平仓"), QStringLiteral("确定要市价平仓该订单吗？"),
                           QStringLiteral("平仓"), theme::kLoss,
                           [state = QPointer<SymbolDetailPageState>(m_state), orderId, keyId](bool yes) {
                               // As with opening, the answer goes to the state only while it still
                               // exists, with the credential id taken when the question was asked.
                               if (state)
                                   state->closePosition(orderId, keyId, yes);
                           });
}

} // namespace velmar
