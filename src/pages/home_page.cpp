/*
 * Builds the main window content: four tab pages stacked above a painted bottom tab bar, with a
 * second screen layer for a symbol detail page pushed over the tabs. At first only the dashboard
 * is built. Once its loaded data has painted, or after kOtherTabsLatestMs, startOtherTabs creates
 * the history and research states, and buildNextTab replaces one placeholder per event-loop turn.
 * Selecting a tab that is not yet built builds it at once through page(). The Ctrl+1–4, F5 and "?"
 * shortcuts act only when inFront() finds the tab bar on top with no overlay dialog open.
 */
#include "pages/home_page.h"

#include "app/app_context.h"
#include "theme/app_theme.h"
#include "widgets/message_bar.h"
#include "widgets/overlay_dialog.h"
#include "widgets/position_notifier.h"
#include "widgets/pull_refresh_area.h"
#include "widgets/update_tiles.h"

#include "pages/btc_research_page.h"
#include "pages/config_page.h"
#include "pages/dashboard_page.h"
#include "pages/history_page.h"
#include "pages/me_page.h"
#include "pages/symbol_detail/symbol_detail_page.h"
#include "states/btc_research_page_state.h"
#include "states/history_page_state.h"


#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace velmar {

namespace {

// Icons are drawn, not loaded: outlined when inactive, filled when active.
void drawIcon(QPainter& p, int kind, QPointF c, qreal size, bool filled, const QColor& colour)
{
    // save/restore keeps the translation, scale, pen and brush from leaking into the rest of the
    // bar's painting.
    p.save();
    p.translate(c);
    // Icons are designed on a 24-unit grid. An active icon at 24 px is drawn at scale 1; an
    // inactive one at 22 px is drawn at about 0.92.
    const qreal s = size / 24.0;
    p.scale(s, s);
    QPen pen(colour, 1.8);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // The active state fills shapes. The history and line-chart cases reset the brush themselves.
    p.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
    switch (kind) {
    case 0: // dashboard: four tiles of different heights
        p.drawRoundedRect(QRectF(-9, -9, 8, 10), 1.5, 1.5);
        p.drawRoundedRect(QRectF(1, -9, 8, 6), 1.5, 1.5);
        p.drawRoundedRect(QRectF(-9, 3, 8, 6), 1.5, 1.5);
        p.drawRoundedRect(QRectF(1, -1, 8, 10), 1.5, 1.5);
        break;
    case 1: { // history: a clock with a turning arrow
        p.setBrush(Qt::NoBrush);
        // The active history icon is a solid disc. Its hands are redrawn in the bar colour so they
        // appear cut out of the disc.
        if (filled) {
            p.setBrush(colour);
            p.drawEllipse(QPointF(0, 0), 9, 9);
            p.setPen(QPen(theme::color(theme::kBar), 2, Qt::SolidLine, Qt::RoundCap));
        } else {
            // The inactive clock is the same 300° arc with a gap as on the history page, without
            // the arrow head.
            p.drawArc(QRectF(-9, -9, 18, 18), 110 * 16, 300 * 16);
        }
        p.drawLine(QPointF(0, -5), QPointF(0, 0));
        p.drawLine(QPointF(0, 0), QPointF(4, 3));
        break;
    }
    case 2: { // line chart
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(-9, 6);
        path.lineTo(-4, 0);
        path.lineTo(0, 3);
        path.lineTo(8, -7);
        QPen lp = pen;
        // The line chart has no closed area to fill, so the active state thickens the stroke
        // instead.
        lp.setWidthF(filled ? 2.4 : 1.8);
        p.setPen(lp);
        p.drawPath(path);
        p.drawLine(QPointF(-10, 9), QPointF(10, 9));
        break;
    }
    // The default case covers index 3 and any other value.
    default: // person
        p.drawEllipse(QPointF(0, -4), 4.5, 4.5);
        {
            QPainterPath body;
            body.moveTo(-8, 9);
            body.cubicTo(-8, 2, 8, 2, 8, 9);
            body.closeSubpath();
            p.drawPath(body);
        }
        break;
    }
    p.restore();
}

} // namespace

BottomTabBar::BottomTabBar(QWidget* parent) : QWidget(parent)
{
    // The 58 px height holds the icon centred at y 20 and the 16 px label starting at y 36.
    setFixedHeight(58);
    setCursor(Qt::PointingHandCursor);
}

QStringList BottomTabBar::labels()
{
    return {QStringLiteral("主页"), QStringLiteral("明细"), QStringLiteral("BTC研究"), QStringLiteral("我的")};
}

void BottomTabBar::setCurrentIndex(int index)
{
    // The cached image is discarded only when the tab actually changes. Setting the same index
    // repaints from the cache.
    if (index != m_current)
        m_image.invalidate();
    m_current = index;
    update();
}

QRect BottomTabBar::entryRect(int index) const
{
    // The entries stay under the content column on wide windows.
    const int band = std::min(width(), HomePage::kContentMaxWidth);
    // The band is centred. On narrow windows it is the full width.
    const int x0 = (width() - band) / 2;
    const int w = band / 4;
    // Each entry gets a quarter of the band, and the last entry takes the remainder. For example,
    // band 402 gives entries of 100, 100, 100 and 102. The entries start at y 1 to skip the
    // hairline.
    return QRect(x0 + index * w, 1, index == 3 ? band - 3 * w : w, height() - 1);
}

void BottomTabBar::paintEvent(QPaintEvent*)
{
    // The bar changes with the tab and the size only: drawn once for each,
    // then every expose is one copy.
    const bool drew = m_image.paint(this, [this](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), theme::color(theme::kBar));
        p.fillRect(QRect(0, 0, width(), 1), theme::color(theme::kHairline));
        const QStringList names = labels();
        p.setFont(theme::font(10));
        for (int i = 0; i < 4; ++i) {
            const bool active = i == m_current;
            const QColor colour = theme::color(active ? theme::kAccent : theme::kHint);
            const QRect r = entryRect(i);
            drawIcon(p, i, QPointF(r.center().x(), r.top() + 20), active ? 24 : 22, active, colour);
            p.setPen(colour);
            p.drawText(QRect(r.left(), r.top() + 36, r.width(), 16), Qt::AlignHCenter | Qt::AlignTop, names[i]);
        }
    });
    // paint() reports whether it redrew, so m_renders counts real redraws rather than exposes.
    if (drew)
        ++m_renders;
}

void BottomTabBar::mouseReleaseEvent(QMouseEvent* e)
{
    // The first entry containing the release point is emitted. Releases outside the band, or on
    // the hairline row, emit nothing.
    for (int i = 0; i < 4; ++i) {
        if (entryRect(i).contains(e->position().toPoint())) {
            Q_EMIT tapped(i);
            return;
        }
    }
}

HomePage::HomePage(AppContext& ctx, QWidget* parent) : HomePage(ctx, nullptr, parent)
{
}

// A null `prebuilt` makes the page build its own dashboard. The stack and tab bar are created
// without a parent and are reparented when added to layouts.
HomePage::HomePage(AppContext& ctx, DashboardPage* prebuilt, QWidget* parent)
    : QWidget(parent), m_ctx(ctx), m_stack(new QStackedWidget), m_tabBar(new BottomTabBar),
      m_screens(new QStackedLayout(this)), m_tabs(new QWidget(this))
{
    // Layer 0 of m_screens is the tab area. A symbol page is added above it and shown in its
    // place.
    m_screens->addWidget(m_tabs);
    auto* layout = new QVBoxLayout(m_tabs);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* column = new QHBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);
    m_stack->setMaximumWidth(kContentMaxWidth);
    // The stretch of 1000 against 1 on each side gives the stack nearly all the width up to
    // kContentMaxWidth; beyond that the side stretches centre it.
    column->addWidget(m_stack, 1000);
    column->addStretch(1);
    layout->addLayout(column, 1);
    layout->addWidget(m_tabBar);
    // Messages float above the tab bar, never over it.
    setMessageFloor(m_tabBar);

    // The first data frame needs the dashboard only: building and polishing the
    // other tabs' widgets took most of the start-up, and their loads competed
    // with the dashboard's for the connections and the event loop. They start
    // once the dashboard has painted its loaded data: first their states (so
    // history follows the credential and the research channel connects), then
    // their widgets, one per turn of the event loop.
    auto* dashboard = prebuilt ? prebuilt : new DashboardPage(ctx);
    // A null entry marks a tab that is not built yet. The stack holds plain placeholder widgets at
    // the same indices, so stack indices always equal tab indices.
    m_pages = {dashboard, nullptr, nullptr, nullptr};
    m_stack->addWidget(dashboard);
    for (int i = 1; i < 4; ++i)
        m_stack->addWidget(new QWidget);
    // The connection is queued, so startOtherTabs runs after the dashboard's paint has returned,
    // not inside it.
    connect(dashboard->list(), &DashboardList::loadedPainted, this, &HomePage::startOtherTabs, Qt::QueuedConnection);
    // Without data to wait for (no credential, a load that hangs) they start anyway.
    QTimer::singleShot(kOtherTabsLatestMs, this, &HomePage::startOtherTabs);
    connect(m_tabBar, &BottomTabBar::tapped, this, &HomePage::setCurrentIndex);

    // The notifier watches the dashboard's state. The page is passed as both the host and the
    // parent.
    m_notifier = new PositionNotifier(dashboard->state(), this, ctx.config().supportDir, this);

    for (int i = 0; i < 4; ++i) {
        // Ctrl+1 to Ctrl+4 map to tabs 0 to 3.
        auto* key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), this);
        connect(key, &QShortcut::activated, this, [this, i] {
            if (inFront())
                setCurrentIndex(i);
        });
    }
    // Tabs with a pull-to-refresh list answer F5 themselves; this one serves the others.
    m_refreshKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(m_refreshKey, &QShortcut::activated, this, [this] {
        if (inFront())
            refreshCurrent();
    });
    auto* help = new QShortcut(QKeySequence(QStringLiteral("?")), this);
    connect(help, &QShortcut::activated, this, [this] {
        if (inFront())
            showHotkeys();
    });
    connect(dashboard, &DashboardPage::symbolRequested, this, &HomePage::openSymbol);
    // Sets F5's initial state for tab 0.
    updateRefreshKey();
}

QWidget* HomePage::page(int index)
{
    // An out-of-range index yields nullptr, which setCurrentIndex() treats as "do nothing".
    if (index < 0 || index >= m_pages.size())
        return nullptr;
    return m_pages[index] ? m_pages[index] : buildTab(index);
}

QWidget* HomePage::buildTab(int index)
{
    QWidget* built = nullptr;
    switch (index) {
    case 1:
        // A state created early is handed over with std::exchange, which clears the member so the
        // state is used only once. Otherwise the page creates its own state.
        built = m_historyState ? new HistoryPage(m_ctx, std::exchange(m_historyState, nullptr)) : new HistoryPage(m_ctx);
        break;
    case 2:
        built = m_researchState ? new BtcResearchPage(m_ctx, std::exchange(m_researchState, nullptr))
                                : new BtcResearchPage(m_ctx);
        break;
    case 3: {
        AppContext& ctx = m_ctx;
        auto* me = new MePage(ctx);
        me->setUpdateSection(new UpdateTiles(ctx));
        // The factory captures the context by reference, so the context must outlive the MePage.
        me->setConfigPageFactory([&ctx]() -> QWidget* { return new ConfigPage(ctx); });
        built = me;
        break;
    }
    default:
        return nullptr;
    }
    // Inserting the built page at `index` pushes the placeholder to index + 1. The placeholder is
    // then removed and deleted.
    QWidget* placeholder = m_stack->widget(index);
    m_pages[index] = built;
    m_stack->insertWidget(index, built);
    m_stack->removeWidget(placeholder);
    delete placeholder;
    // Removing the placeholder may have moved the stack's current page.
    m_stack->setCurrentIndex(m_currentIndex);
    return built;
}

void HomePage::startOtherTabs()
{
    // Both triggers may fire; only the first one does the work.
    if (m_otherTabsStarted)
        return;
    m_otherTabsStarted = true;
    // States are made only for tabs not yet built, since a tap may already have built one with its
    // own state.
    if (!m_pages[1])
        m_historyState = new HistoryPageState(m_ctx, this);
    if (!m_pages[2])
        m_researchState = new BtcResearchPageState(m_ctx, this);
    // Deferred so the event loop can handle pending dashboard work before the first tab is built.
    QTimer::singleShot(0, this, &HomePage::buildNextTab);
}

void HomePage::buildNextTab()
{
    // Finds the first unbuilt tab. Each call builds one and schedules the next, and the chain
    // stops when no null entry remains.
    const int next = int(m_pages.indexOf(nullptr));
    if (next < 0)
        return;
    buildTab(next);
    if (m_pages.contains(nullptr))
        QTimer::singleShot(0, this, &HomePage::buildNextTab);
}

bool HomePage::inFront() const
{
    QWidget* win = window();
    // Shortcuts are ignored while the page is hidden or an overlay dialog is open in the window.
    if (!isVisible() || OverlayDialog::isOpenIn(win))
        return false;
    // A page pushed over the window (configuration, symbol detail) hides the tab bar.
    const QPoint probe = m_tabBar->mapTo(win, m_tabBar->rect().center());
    QWidget* top = win->childAt(probe);
    // The widget under the bar's centre is the bar or one of its children only when nothing is
    // stacked over it.
    return top == m_tabBar || m_tabBar->isAncestorOf(top);
}

void HomePage::updateRefreshKey()
{
    // Two F5 shortcuts in one window cancel each other out.
    QWidget* page = m_pages.value(m_currentIndex);
    // F5 is disabled for unbuilt tabs and for pages with their own PullRefreshArea.
    m_refreshKey->setEnabled(page && !page->findChild<PullRefreshArea*>());
}

void HomePage::refreshCurrent()
{
    QWidget* page = m_pages.value(m_currentIndex);
    if (!page)
        return;
    // A page's pull-to-refresh area is preferred. Otherwise a "refresh()" method known to the
    // page's meta-object is invoked, and any other page ignores F5.
    if (auto* area = page->findChild<PullRefreshArea*>()) {
        area->refresh();
        return;
    }
    if (page->metaObject()->indexOfMethod("refresh()") >= 0)
        QMetaObject::invokeMethod(page, "refresh");
}

QList<QPair<QString, QString>> HomePage::hotkeys()
{
    const QStringList names = BottomTabBar::labels();
    QList<QPair<QString, QString>> keys;
    // The Ctrl+N rows are built from the tab bar's labels, so their names always match the bar.
    for (int i = 0; i < names.size(); ++i)
        keys.append({QStringLiteral("Ctrl+%1").arg(i + 1), QStringLiteral("切换到「%1」").arg(names[i])});
    keys.append({QStringLiteral("F5"), QStringLiteral("刷新当前页")});
    keys.append({QStringLiteral("?"), QStringLiteral("显示快捷键")});
    keys.append({QStringLiteral("Esc"), QStringLiteral("关闭对话框（取消）")});
    keys.append({QStringLiteral("Enter"), QStringLiteral("对话框的默认按钮")});
    return keys;
}

OverlayDialog* HomePage::showHotkeys()
{
    auto* dialog = OverlayDialog::make(this, QStringLiteral("快捷键"));
    dialog->setObjectName(QStringLiteral("hotkeyDialog"));
    QVBoxLayout* col = dialog->content();
    auto* title = new QLabel(QStringLiteral("快捷键"), dialog);
    title->setTextFormat(Qt::PlainText);
    title->setFont(theme::font(18, QFont::DemiBold));
    col->addWidget(title);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    const auto keys = hotkeys();
    for (int row = 0; row < keys.size(); ++row) {
        auto* key = new QLabel(keys[row].first, dialog);
        key->setTextFormat(Qt::PlainText);
        key->setObjectName(QStringLiteral("hotkey"));
        key->setFont(theme::monoFont(13));
        key->setAlignment(Qt::AlignCenter);
        key->setStyleSheet(QStringLiteral("QLabel#hotkey { color: %1; background: %2; border: 1px solid %3;"
                                          " border-radius: 6px; padding: 3px 8px; }")
                               .arg(theme::css(theme::kText), theme::css(theme::kInputFill),
                                    theme::css(theme::kHairline)));
        auto* what = new QLabel(keys[row].second, dialog);
        what->setTextFormat(Qt::PlainText);
        what->setFont(theme::font(14));
        what->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kSecondaryText)));
        grid->addWidget(key, row, 0);
        grid->addWidget(what, row, 1);
    }
    grid->setColumnStretch(1, 1);
    col->addLayout(grid);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton* close = OverlayDialog::textButton(QStringLiteral("知道了"), theme::kAccent, dialog);
    // The close button is the default, so Enter closes the dialog.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(close);
    col->addLayout(buttons);
    dialog->present();
    // Focus is set after present(), once the dialog is shown.
    close->setFocus(Qt::OtherFocusReason);
    return dialog;
}

SymbolDetailPage* HomePage::openSymbol(const QString& symbol)
{
    // Only one symbol page exists at a time; a previous one is closed first.
    closeSymbol();
    m_symbolPage = new SymbolDetailPage(m_ctx, symbol, this);
    connect(m_symbolPage, &SymbolDetailPage::closeRequested, this, &HomePage::closeSymbol);
    m_screens->addWidget(m_symbolPage);
    // Showing the symbol page covers the tab bar, which makes inFront() return false and turns the
    // tab shortcuts off.
    m_screens->setCurrentWidget(m_symbolPage);
    return m_symbolPage;
}

void HomePage::closeSymbol()
{
    if (!m_symbolPage)
        return;
    SymbolDetailPage* page = std::exchange(m_symbolPage, nullptr);
    // The tabs are shown again before the page is removed from the layout.
    m_screens->setCurrentWidget(m_tabs);
    m_screens->removeWidget(page);
    page->hide();
    // Later: this may run inside one of the page's own signals.
    page->deleteLater();
}

void HomePage::setCurrentIndex(int index)
{
    // An invalid index, or a failed build, changes nothing. Building first means the stack
    // switches to the real page, not a placeholder.
    if (!page(index))
        return;
    m_currentIndex = index;
    m_stack->setCurrentIndex(index);
    m_tabBar->setCurrentIndex(index);
    // F5's enabled state is recomputed for the new current tab.
    updateRefreshKey();
}

} // namespace velmar
