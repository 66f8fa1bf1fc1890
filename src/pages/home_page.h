#pragma once

#include "widgets/paint_cache.h"

#include <QList>
#include <QWidget>

class QShortcut;
class QStackedLayout;
class QStackedWidget;

namespace velmar {

class DashboardPage;

class AppContext;
class BtcResearchPageState;
class HistoryPageState;
class OverlayDialog;
class PositionNotifier;
class SymbolDetailPage;

// The bottom tab bar: four fixed entries, icon above label.
class BottomTabBar : public QWidget {
    Q_OBJECT
public:
    explicit BottomTabBar(QWidget* parent = nullptr);
    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);
    QRect entryRect(int index) const;
    static QStringList labels();

Q_SIGNALS:
    void tapped(int index);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    QSize sizeHint() const override { return {360, 58}; }

public:
    // How many times the bar has been drawn afresh (for tests).
    int renders() const { return m_renders; }

private:
    int m_current = 0;
    PaintCache m_image;  // the bar as last drawn
    int m_renders = 0;
};

// The signed-in screen: four tabs, kept alive once built. Only the dashboard
// is built at once; the other tabs start once the dashboard has painted its
// loaded data (at the latest kOtherTabsLatestMs after the home screen is made),
// or earlier when one is asked for: their states first, so that their loads
// and channels run in the background, then their widgets.
// Keyboard: Ctrl+1…4 switch tabs, F5 refreshes the visible tab, "?" shows
// the list of hotkeys; none of them acts while a dialog or a pushed page
// covers the tabs. On wide windows the tabs keep a comfortable column width.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(AppContext& ctx, QWidget* parent = nullptr);
    // With a dashboard built beforehand (it becomes this page's).
    HomePage(AppContext& ctx, DashboardPage* dashboard, QWidget* parent = nullptr);

    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    // The tab's page, built now when it was not yet.
    QWidget* page(int index);
    // The tab's page when it has been built, else nullptr.
    QWidget* builtPage(int index) const { return m_pages.value(index); }
    BottomTabBar* tabBar() const { return m_tabBar; }
    PositionNotifier* positionNotifier() const { return m_notifier; }

    // F5 without a pull-to-refresh list on the tab: the tab's refresh() slot.
    void refreshCurrent();
    // The hotkey cheat sheet (in-window dialog), already open.
    OverlayDialog* showHotkeys();
    // The hotkeys and what they do, as the cheat sheet lists them.
    static QList<QPair<QString, QString>> hotkeys();

    // Widest the tab content grows; wider windows centre it.
    static constexpr int kContentMaxWidth = 760;
    static constexpr int kOtherTabsLatestMs = 2000;

    // The symbol detail screen over the tabs, which stay alive underneath
    // (one at a time: a new one replaces the old).
    SymbolDetailPage* openSymbol(const QString& symbol);
    void closeSymbol();
    SymbolDetailPage* symbolPage() const { return m_symbolPage; }

private:
    // Nothing covers the tabs (no dialog, no pushed page).
    bool inFront() const;
    void updateRefreshKey();
    QWidget* buildTab(int index);
    void startOtherTabs();
    // One tab per turn of the event loop, so input is never held up for long.
    void buildNextTab();

    int m_currentIndex = 0;
    QList<QWidget*> m_pages;  // nullptr: not built yet (a placeholder holds its place)
    BtcResearchPageState* m_researchState = nullptr;  // until its page adopts it
    HistoryPageState* m_historyState = nullptr;
    bool m_otherTabsStarted = false;
    AppContext& m_ctx;
    QStackedWidget* m_stack;
    BottomTabBar* m_tabBar;
    QShortcut* m_refreshKey = nullptr;
    PositionNotifier* m_notifier = nullptr;
    QStackedLayout* m_screens;  // the tabs, then the symbol screen on top
    QWidget* m_tabs;
    SymbolDetailPage* m_symbolPage = nullptr;
};

} // namespace velmar
