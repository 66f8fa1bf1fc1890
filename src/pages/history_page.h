#pragma once

#include "states/history_page_state.h"
#include "widgets/charts/chart_canvas.h"

#include <QAbstractButton>
#include <QList>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace velmar {

class AppContext;
class CredentialSelector;
class PullRefreshArea;
class Spinner;

// A small outlined text button of the header ("导出CSV", "重试"). Its label is
// laid out once; painting only draws.
class HeaderTextButton : public QAbstractButton {
    Q_OBJECT
public:
    HeaderTextButton(const QString& text, QWidget* parent);
    int textLayouts() const { return m_textLayouts; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    charts::ChartText m_label[2];  // enabled, disabled
    int m_textLayouts = 0;
};

// "加载更多": full width, outlined, a plus icon and the text, or a spinner
// while a page loads. Its label is laid out once and placed on resize.
class LoadMoreButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit LoadMoreButton(QWidget* parent);
    void setBusy(bool busy);
    bool busy() const;
    int textLayouts() const { return m_textLayouts; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    Spinner* m_spinner;
    charts::ChartText m_label;
    QRectF m_icon;
    int m_textLayouts = 0;
};

// The closed trades as painted cards: every text is prepared when the data or
// the width changes, painting only draws the rows in view.
class TradeCardList : public QWidget {
    Q_OBJECT
public:
    explicit TradeCardList(QWidget* parent = nullptr);
    void setCards(QList<TradeCardTexts> cards);
    const QList<TradeCardTexts>& cards() const { return m_cards; }

    // Cards prepared so far (texts placed, elided, badge measured); painting prepares none.
    int preparedCards() const { return m_preparedCards; }
    int paintCount() const { return m_paintCount; }

    static constexpr int kCardHeight = 150;
    static constexpr int kGap = 10;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // One card's texts, placed relative to its top-left.
    struct Prepared {
        bool isLong = false;
        QRectF badge;
        QList<charts::ChartText> texts;
    };
    void prepare();

    QList<TradeCardTexts> m_cards;
    QList<Prepared> m_prepared;
    int m_preparedCards = 0;
    int m_paintCount = 0;
};

// The second tab: statistics and closed trades of the selected credential.
class HistoryPage : public QWidget {
    Q_OBJECT
public:
    explicit HistoryPage(AppContext& ctx, QWidget* parent = nullptr);
    // Takes over a state that has been running before the page was built.
    HistoryPage(AppContext& ctx, HistoryPageState* state, QWidget* parent = nullptr);
    ~HistoryPage() override;

    HistoryPageState* state() const { return m_state; }
    PullRefreshArea* refreshArea() const { return m_area; }
    QAbstractButton* refreshButton() const { return m_refresh; }
    QAbstractButton* loadMoreButton() const { return m_loadMore; }
    QAbstractButton* exportButton() const { return m_export; }
    QAbstractButton* retryButton() const { return m_retry; }
    TradeCardList* tradeList() const { return m_list; }
    QLabel* emptyLabel() const { return m_empty; }
    QLabel* failureLabel() const { return m_failure; }
    // The three statistics values: total profit, trades, win rate.
    QList<QLabel*> statValues() const { return m_statValues; }
    // 0 spinner, 1 "请先添加 API 凭证", 2 the list.
    int bodyIndex() const;

    // Writes the loaded trades as CSV to `path`; false when it cannot be written.
    bool exportCsv(const QString& path);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void markDirty();
    void render();
    void chooseExportFile();

    HistoryPageState* m_state;
    QString m_supportDir;  // where the preferences (the export folder) live
    CredentialSelector* m_selector;
    QAbstractButton* m_refresh;
    Spinner* m_headerSpinner;
    QAbstractButton* m_export;
    QStackedWidget* m_body;
    PullRefreshArea* m_area;
    QList<QLabel*> m_statValues;
    TradeCardList* m_list;
    QWidget* m_emptyBox;
    QLabel* m_empty;
    QWidget* m_failureBox;
    QLabel* m_failure;
    QAbstractButton* m_retry;
    QAbstractButton* m_loadMore;
    QTimer m_frame;
    bool m_dirty = false;
};

} // namespace velmar
