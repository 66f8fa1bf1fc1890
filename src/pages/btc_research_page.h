#pragma once

#include "utils/series_change.h"
#include "widgets/charts/chart_canvas.h"

#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace velmar {

class AppContext;
class BtcResearchPageState;
class PullRefreshArea;
class ScreenPresence;

// One of the twelve key-figure cards, as drawn.
struct StatCardView {
    QString label;
    QString value;
    QRgb color = 0;
    bool small = false;
    QString sub;
    bool operator==(const StatCardView&) const = default;
};

// One signal card, as drawn.
struct SignalCardView {
    QString typeLabel;
    QString directionLabel;
    QRgb directionColor = 0;
    QString score;
    QStringList reasons;
    bool operator==(const SignalCardView&) const = default;
};

// The twelve key figures, three per row; texts are elided and laid out when the
// data or the width changes, so painting only draws. Equal cards change nothing.
class ResearchStatGrid : public QWidget {
    Q_OBJECT
public:
    explicit ResearchStatGrid(QWidget* parent = nullptr);
    void setCards(QList<StatCardView> cards);
    const QList<StatCardView>& cards() const { return m_cards; }
    // The value text as drawn (elided to its card).
    QString shownValue(int index) const;
    QRect cardRect(int index) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    int paintCount() const { return m_paintCount; }

    static constexpr int kGap = 8;
    static constexpr int kCardHeight = 66;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    // Texts placed relative to their card's top-left.
    struct Prepared {
        charts::ChartText label, value, sub;
    };
    void elide();
    QList<StatCardView> m_cards;
    QList<Prepared> m_prepared;
    int m_paintCount = 0;
};

// The position-state card: label on the left, state right-aligned.
class ResearchStateBanner : public QWidget {
    Q_OBJECT
public:
    explicit ResearchStateBanner(QWidget* parent = nullptr);
    void setState(QString text, QRgb color);
    const QString& text() const { return m_text; }
    QRgb color() const { return m_color; }
    QSize sizeHint() const override { return {300, 56}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void prepare();
    QString m_text = QStringLiteral("--");
    QRgb m_color = 0;
    charts::ChartText m_label, m_value;
};

// The signal cards, one under the other; each reason on its own elided line.
// Texts and the type label's width are prepared when the cards or the width
// change; the column is laid out again only when the height changes.
class ResearchSignalList : public QWidget {
    Q_OBJECT
public:
    explicit ResearchSignalList(QWidget* parent = nullptr);
    void setCards(QList<SignalCardView> cards);
    const QList<SignalCardView>& cards() const { return m_cards; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    static int cardHeight(const SignalCardView& card);
    // The reason lines as drawn (elided to the card).
    QStringList shownReasons(int index) const;
    int paintCount() const { return m_paintCount; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    // Texts placed relative to their card's top-left.
    struct Prepared {
        int top = 0, height = 0;
        charts::ChartText type, direction, score;
        QList<charts::ChartText> reasons;
    };
    void elide();
    QList<SignalCardView> m_cards;
    QList<Prepared> m_prepared;
    int m_paintCount = 0;
};

// The third tab ("BTC研究"): title bar with the channel badge, then one
// pull-to-refresh column of banners, range chips, the position state, the
// key figures, the signals and the chart sections. A hidden tab keeps
// merging data in its state but builds and paints nothing until shown.
class BtcResearchPage : public QWidget {
    Q_OBJECT
public:
    explicit BtcResearchPage(AppContext& ctx, QWidget* parent = nullptr);
    // Takes over a state that has been running before the page was built.
    BtcResearchPage(AppContext& ctx, BtcResearchPageState* state, QWidget* parent = nullptr);
    ~BtcResearchPage() override;

    BtcResearchPageState* state() const { return m_state; }
    // Shown and its window not minimised.
    bool onScreen() const;
    PullRefreshArea* refreshArea() const { return m_area; }
    QLabel* badge() const { return m_badge; }
    QLabel* hint() const { return m_hint; }
    QLabel* errorBanner() const { return m_error; }
    QLabel* warmUpBanner() const { return m_warmUp; }
    QPushButton* rangeChip(int minutes) const;
    ResearchStateBanner* stateBanner() const { return m_stateBanner; }
    ResearchStatGrid* statGrid() const { return m_grid; }
    ResearchSignalList* signalList() const { return m_signals; }
    QWidget* futuresSection() const { return m_futures; }
    QWidget* optionsSection() const { return m_options; }
    // Whether the body shows the column (a credential is selected).
    bool showsContent() const;
    int renderCount() const { return m_renderCount; }

    // Where the chart view takes the series. A page off screen (hidden, or its
    // window minimised) forwards nothing and hands over each series whole (a
    // reset) when it comes back.
    struct ChartSinks {
        std::function<void(const QList<QJsonObject>&, SeriesChange)> features;
        std::function<void(const QList<QJsonObject>&, SeriesChange)> flowBars;
        std::function<void(const QList<QJsonObject>&, SeriesChange)> liquidationBars;
        std::function<void(const std::optional<QJsonObject>&)> gamma;
    };
    void setChartSinks(ChartSinks sinks) { m_sinks = std::move(sinks); }

    // View pieces, pure functions of the data.
    static QList<StatCardView> buildStatCards(const QList<QJsonObject>& features, const QList<QJsonObject>& signalRows,
                                              const std::optional<QJsonObject>& volatility,
                                              const std::optional<QJsonObject>& gamma);
    static SignalCardView buildSignalCard(const QJsonObject& signal);
    static QRgb dirColor(const QJsonValue& direction);
    static QString directionLabel(const QJsonValue& direction);
    static QString signalTypeLabel(const QJsonValue& type);
    static QString positionStateLabel(const QJsonValue& state);
    static QRgb positionStateColor(const QJsonValue& state);
    // Cards 1 and 2: graded by score; grey when absent.
    static QRgb scoreColor(std::optional<double> score);

    static constexpr int kRanges[] = {60, 240, 720};

public Q_SLOTS:
    void refresh();

private:
    // Back on screen: the stale series go over whole, the views are built once.
    void catchUp();
    QWidget* buildRangeBar(QWidget* parent);
    // The two chart sections under their titles.
    void buildChartSections(QVBoxLayout* column);
    void markDirty();
    void render();
    void updateBadge();
    void updateBody();
    void onSeries(int which, SeriesChange change);
    void onGamma();

    BtcResearchPageState* m_state;
    ScreenPresence* m_presence;
    QLabel* m_badge = nullptr;
    QStackedLayout* m_body = nullptr;
    QLabel* m_hint = nullptr;
    PullRefreshArea* m_area = nullptr;
    QWidget* m_column = nullptr;
    QLabel* m_error = nullptr;
    QLabel* m_warmUp = nullptr;
    QList<QPushButton*> m_chips;
    ResearchStateBanner* m_stateBanner = nullptr;
    ResearchStatGrid* m_grid = nullptr;
    QLabel* m_signalsTitle = nullptr;
    ResearchSignalList* m_signals = nullptr;
    QWidget* m_futures = nullptr;
    QWidget* m_options = nullptr;
    ChartSinks m_sinks;
    // Series changed while off screen; at first all, as the state may have run before the page.
    bool m_stale[4] = {true, true, true, true};
    bool m_dirty = true;
    int m_renderCount = 0;
    QRgb m_badgeColour = 0;
    QTimer m_frame;  // coalesces a burst of pushes into one rebuild
    QTimer m_clock;  // ages the badge while shown
};

} // namespace velmar
