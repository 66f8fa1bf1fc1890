#pragma once

#include "widgets/charts/chart_canvas.h"

#include <QColor>
#include <QHash>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

class QAbstractButton;
class QDialog;
class QLabel;

namespace velmar {

class AppContext;
class CredentialSelector;
class DashboardPageState;
class PullRefreshArea;
class ScreenPresence;
class Spinner;

// What one ticker row shows, computed once per data change so that painting
// only draws.
struct TickerRowView {
    struct Metric {
        QString label;
        QString value;
        QRgb color;
    };
    QJsonObject ticker;
    QString symbol;
    bool favorited = false;
    bool active = false;
    QRgb edgeColor = 0;
    QString change;
    QRgb changeColor = 0;
    QList<Metric> metrics;  // three when active
    bool hasProgress = false;
    QString progressText;
    QRgb progressColor = 0;
    qreal progressFraction = 0;
    QString waitingText;  // "等待数据采集" when not active
    QString price;
    QString volume;
    int height = 0;

    // Draws the same (the ticker object itself may differ in fields not shown).
    bool looksLike(const TickerRowView& o) const;
};

// What one position card shows.
struct PositionCardView {
    QJsonObject position;
    QString symbol;
    QString sideText;
    QRgb sideColor = 0;
    QString pnl;
    QRgb pnlColor = 0;
    QString pnlPct;
    QRgb pnlPctColor = 0;
    QString entryPrice;
    QString markPrice;
    QString qty;
    QString entryTime;
    QString sourceLabel;
    bool sourceHighlighted = false;
    QRgb sourceColor = 0;
    QJsonValue orderId;
    bool closing = false;  // its close is out: the button is dimmed and takes no tap

    bool looksLike(const PositionCardView& o) const;
};

class DashboardList;

// The first tab ("主页"): header with the credential selector, then the live
// positions ("当前持仓") and the monitored top gainers ("涨幅监控榜") in one
// painted list with pull-to-refresh.
class DashboardPage : public QWidget {
    Q_OBJECT
public:
    explicit DashboardPage(AppContext& ctx, QWidget* parent = nullptr);
    ~DashboardPage() override;

    DashboardPageState* state() const { return m_state; }
    PullRefreshArea* refreshArea() const { return m_area; }
    DashboardList* list() const { return m_list; }
    CredentialSelector* selector() const { return m_selector; }
    Spinner* headerSpinner() const { return m_spinner; }
    QAbstractButton* addFavoriteTile() const { return m_addTile; }

    // Row and card contents, as drawn.
    static TickerRowView buildTickerItem(const QJsonObject& ticker);
    static PositionCardView buildPositionCard(const QJsonObject& position);
    // "开仓来源" label of a position and whether it is highlighted.
    static QPair<QString, bool> sourceLabel(const QJsonObject& position);

    // Dialogs are opened with open(); the answer goes to the state.
    QDialog* showAddFavoriteDialog();
    // Nullptr when no credential is selected (nothing to close for).
    QDialog* confirmClose(const QJsonObject& position);
    // The dialog's line naming the position: symbol, side and quantity.
    static QString closeSummary(const QJsonObject& position);
    // Tickers in the order the user sees while it is held: symbols of `held`
    // first, in that order, with their new values; symbols gone are dropped,
    // new ones follow in the service's order.
    static QList<QJsonObject> holdOrder(const QList<QJsonObject>& fresh, const QStringList& held);

    QLabel* connectionLabel() const { return m_connection; }
    // Refreshes the connection line (state, age of the last push).
    void updateConnectionLine();
    // Rows are rebuilt and drawn only while the page can be seen; a hidden page
    // (another tab, a covering page, a minimised window) keeps merging pushes
    // into its state and catches up when it is shown again.
    bool onScreen() const;

public Q_SLOTS:
    // Asks for the symbol detail screen of `symbol`.
    void openSymbol(const QString& symbol);

Q_SIGNALS:
    void symbolRequested(const QString& symbol);

private:
    void markDirty();
    void render();
    void catchUp();
    void onTickerHoverChanged(bool over);

    DashboardPageState* m_state;
    CredentialSelector* m_selector;
    Spinner* m_spinner;
    QAbstractButton* m_addTile;
    PullRefreshArea* m_area;
    DashboardList* m_list;
    QLabel* m_connection;
    QTimer m_frame;  // coalesces a burst of pushes into one rebuild and repaint
    QElapsedTimer m_sinceRender;
    QTimer m_clock;  // ages the connection line while the page is shown
    QStringList m_heldOrder;  // ticker order held while the pointer is over the list
    bool m_shownLoading = true;  // the list last drawn still waited for a first load
    bool m_stale = true;      // the state changed since the rows were last built
    ScreenPresence* m_presence;  // rows are built and drawn only while on screen
    QRgb m_connectionColor = 0;
};

// The painted list: section headers, position cards, ticker rows and empty states.
class DashboardList : public QWidget {
    Q_OBJECT
public:
    explicit DashboardList(QWidget* parent = nullptr);

    void setData(QList<PositionCardView> positions, bool loadingPositions, QList<TickerRowView> tickers,
                 bool loadingTickers);
    const QList<PositionCardView>& positions() const { return m_positions; }
    const QList<TickerRowView>& tickers() const { return m_tickers; }
    // Placeholder text of a section, empty when the section has entries.
    QString positionsPlaceholder() const;
    QString tickersPlaceholder() const;

    // Geometry in list coordinates, for taps (and tests).
    QRect tickerRect(int index) const;
    QRect starRect(int index) const;
    QRect positionRect(int index) const;
    QRect closeButtonRect(int index) const;
    int paintCount() const { return m_paintCount; }
    // Rows whose contents were prepared (texts laid out) since the list was made.
    int preparedRows() const { return m_preparedRows; }
    // The texts of a ticker row's first line as laid out (symbol, change), and
    // whether the line had to be cut at the price column; empty when the row
    // is not laid out.
    QStringList tickerFirstLine(int index, bool* cut = nullptr) const;
    // The pointer is over the ticker section (its order is held meanwhile).
    bool pointerOverTickers() const { return m_overTickers; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void tickerTapped(int index);
    void starTapped(int index);
    void positionTapped(int index);
    void closeTapped(int index);
    void tickerHoverChanged(bool over);
    // Painted for the first time with neither section loading.
    void loadedPainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    enum class Kind { Header, Empty, Position, Ticker };
    struct Item {
        Kind kind;
        int index;  // Header: 0 positions, 1 tickers; Empty: the section; else the entry
        int top;
        int height;
    };
    // What painting one row draws, in the row's own coordinates: laid out when
    // its data or the list's width changes, so that a paint only draws.
    struct RowPaint {
        std::vector<charts::ChartText> texts;
        int clippedFirst = 0, clippedCount = 0;  // texts under `clip` (a first line that runs long)
        QRect clip;                              // null: nothing to clip
        charts::PreparedCardFrame frame;  // the card, its corners prepared
        QRgb edge = 0;
        QPixmap star;
        QPointF starAt;
        QPixmap badge;
        QPointF badgeAt;
        bool closeButton = false;
        bool closeDimmed = false;
        QRect track, bar;  // progress
        QRgb trackColor = 0, barColor = 0;
        int width = -1;    // the row width this was laid out for; -1: not laid out (out of view)
    };
    RowPaint startRow(QRgb edge, int width);
    RowPaint prepareTicker(const TickerRowView& v, int width);
    RowPaint preparePosition(const PositionCardView& v, int width);
    qreal imageDpr() const;
    void prepareVisible();
    charts::ChartText sharedText(const QString& text, const QFont& font, QRgb colour);
    void paintCard(QPainter& p, const RowPaint& row, int height) const;
    void paintRow(QPainter& p, const RowPaint& row, int height) const;
    int rowWidth() const;

    void relayout();
    void warmUp(int step);
    void setOverTickers(bool over);
    QRect itemRect(const Item& item) const;
    const Item* itemAt(const QPoint& p) const;
    void paintHeader(QPainter& p, const QRect& r, int section) const;
    void paintEmpty(QPainter& p, const QRect& r, charts::ChartText text) const;

    QList<PositionCardView> m_positions;
    QList<TickerRowView> m_tickers;
    std::vector<RowPaint> m_positionPaint;
    std::vector<RowPaint> m_tickerPaint;
    qreal m_dpr = 0;  // device pixel ratio the pixmaps were made for
    QPixmap m_closeButton;
    QPixmap m_sectionIcons[2];
    charts::ChartText m_sectionTitles[2];
    charts::ChartText m_emptyTexts[2];  // the sections' placeholders ("加载中..." and the like)
    QHash<QString, charts::ChartText> m_sharedTexts;  // labels, symbols, phase names
    int m_preparedRows = 0;
    bool m_loadingPositions = true;
    bool m_loadingTickers = true;
    QList<Item> m_items;
    int m_positionsFirst = 0;  // index of the first position item in m_items
    int m_tickersFirst = 0;
    int m_total = 0;
    QPoint m_pressPos;
    bool m_pressed = false;
    bool m_overTickers = false;
    int m_paintCount = 0;
    bool m_loadedPainted = false;
    bool m_warmUpStarted = false;
};

} // namespace velmar
