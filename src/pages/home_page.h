#pragma once

#include <QList>
#include <QWidget>

class QStackedLayout;
class QStackedWidget;

namespace velmar {

class AppContext;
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

private:
    int m_current = 0;
};

// The signed-in screen: four tabs created together and kept alive.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(AppContext& ctx, QWidget* parent = nullptr);

    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    QWidget* page(int index) const { return m_pages.value(index); }
    BottomTabBar* tabBar() const { return m_tabBar; }

    // The symbol detail screen over the tabs, which stay alive underneath
    // (one at a time: a new one replaces the old).
    SymbolDetailPage* openSymbol(const QString& symbol);
    void closeSymbol();
    SymbolDetailPage* symbolPage() const { return m_symbolPage; }

private:
    int m_currentIndex = 0;
    QList<QWidget*> m_pages;
    AppContext& m_ctx;
    QStackedWidget* m_stack;
    BottomTabBar* m_tabBar;
    QStackedLayout* m_screens;  // the tabs, then the symbol screen on top
    QWidget* m_tabs;
    SymbolDetailPage* m_symbolPage = nullptr;
};

} // namespace velmar
