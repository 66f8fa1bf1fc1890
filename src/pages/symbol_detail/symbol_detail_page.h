#pragma once

#include "states/symbol_detail_model.h"
#include "widgets/strategy_cards.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

class QAbstractButton;
class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmar {

class AppContext;
class LiqFadeCard;
class LiqPulseCard;
class PullRefreshArea;
class ScreenPresence;
class Spinner;
class SymbolChartsView;
class SymbolDetailPageState;

// The info block: price, change, open interest, funding and the OI/CVD change rows.
class SymbolInfoBlock : public CardWidget {
    Q_OBJECT
public:
    explicit SymbolInfoBlock(QWidget* parent = nullptr);
    // Lays the view out and repaints, unless it draws the same as the one shown.
    void setView(symbol::InfoView view);
    const symbol::InfoView& view() const { return m_view; }
    // The pixel size the price was fitted to (the big figures shrink to fit).
    int priceFontSize() const { return m_priceFontSize; }

protected:
    void layOut(cardpaint::PreparedCard& card) override;

private:
    symbol::InfoView m_view;
    int m_priceFontSize = 0;
};

// One position card with its "一键平仓" button (none without an order id).
class DetailPositionCard : public CardWidget {
    Q_OBJECT
public:
    DetailPositionCard(QString symbol, QWidget* parent = nullptr);
    void setView(symbol::PositionView view, bool closing);
    const symbol::PositionView& view() const { return m_view; }
    QPushButton* closeButton() const { return m_close; }

Q_SIGNALS:
    void closeClicked(const QString& orderId);

protected:
    void layOut(cardpaint::PreparedCard& card) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString m_symbol;
    symbol::PositionView m_view;
    bool m_closing = false;
    QPushButton* m_close;
    Spinner* m_spinner;
};

// The symbol detail screen, shown over the home screen. Closing it (back
// button, Esc, the mouse's back button) emits closeRequested.
class SymbolDetailPage : public QWidget {
    Q_OBJECT
public:
    SymbolDetailPage(AppContext& ctx, QString symbol, QWidget* parent = nullptr);
    ~SymbolDetailPage() override;

    SymbolDetailPageState* state() const { return m_state; }
    const QString& symbol() const { return m_symbol; }
    // Where the charts go: an empty column below the positions.
    QWidget* chartsSlot() const { return m_chartsSlot; }

    // Parts, for tests and screenshots.
    QLabel* titleLabel() const { return m_title; }
    QLabel* freshnessLabel() const { return m_freshness; }
    QLabel* placeholderLabel() const { return m_placeholderText; }
    QWidget* contentColumn() const { return m_column; }
    SymbolInfoBlock* infoBlock() const { return m_info; }
    LiqFadeCard* liqFadeCard() const { return m_fade; }
    LiqPulseCard* liqPulseCard() const { return m_pulse; }
    QPushButton* longButton() const { return m_long; }
    QPushButton* shortButton() const { return m_short; }
    QAbstractButton* starButton() const { return m_star; }
    QAbstractButton* backButton() const { return m_back; }
    QList<DetailPositionCard*> positionCards() const { return m_cards; }
    PullRefreshArea* refreshArea() const { return m_area; }
    SymbolChartsView* chartsView() const { return m_charts; }

    // The confirmations; nullptr when there is nothing to confirm.
    QDialog* confirmOpen(const QString& side);
    QDialog* confirmClose(const QString& orderId);

Q_SIGNALS:
    void closeRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent*) override;

private:
    void cameOnScreen();
    void markRecordDirty();
    void markPositionsDirty();
    // The coalesced frame: what changed since the last one, built only while on screen.
    void renderFrame();
    void renderRecord();
    void renderBody();
    void renderPositions();
    void renderButtons();
    void renderFreshness();
    // The one confirmation dialog of this screen (title, text, "取消" as the default, then the action button).
    QDialog* askConfirmation(const QString& title, const QString& text, const QString& okText, quint32 okColour,
                             std::function<void(bool)> answer);

    QString m_symbol;
    SymbolDetailPageState* m_state;
    QAbstractButton* m_back;
    QLabel* m_title;
    QAbstractButton* m_star;
    QLabel* m_freshness;
    PullRefreshArea* m_area;
    QWidget* m_placeholder;
    Spinner* m_placeholderSpinner;
    QLabel* m_placeholderText;
    QWidget* m_column;
    SymbolInfoBlock* m_info;
    LiqFadeCard* m_fade;
    LiqPulseCard* m_pulse;
    QPushButton* m_long;
    QPushButton* m_short;
    QWidget* m_positionsSection;
    QVBoxLayout* m_positionsLayout;
    QList<DetailPositionCard*> m_cards;
    QWidget* m_chartsSlot;
    SymbolChartsView* m_charts;
    ScreenPresence* m_presence;
    QTimer m_frame;      // coalesces a burst of pushes into one rebuild
    QTimer m_freshTick;  // ages the freshness line while shown
    QPointer<QDialog> m_dialog;
    bool m_recordDirty = false;
    bool m_positionsDirty = false;
};

} // namespace velmar
