#pragma once

// The column of charts under a symbol's detail: OI against price, OI change with
// funding, liquidations, price and CVD (with the DI strip), for 24 hours of 5-minute
// and one hour of 1-minute bars, then the spot-flow banner and the matched market's
// two charts. One widget paints every card, so a push costs one repaint.

#include "utils/charts/chart_models.h"
#include "widgets/charts/chart_painters.h"

#include <QJsonObject>
#include <QPainterPath>
#include <QImage>
#include <QWidget>
#include <memory>

namespace velmar {

class SymbolChartsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardHeight = 240;
    static constexpr int kStripHeight = 140;
    static constexpr int kGap = 10;
    static constexpr int kBannerHeight = 36;
    static constexpr int kBannerMargin = 4;
    static constexpr int kEndGap = 20;

    explicit SymbolChartsView(QWidget* parent = nullptr);
    ~SymbolChartsView() override;

    // Replaces everything shown with this record's charts: the rows are converted
    // here, once; pixel geometry follows at the next paint.
    void setDetail(const QJsonObject& detailRecord);

    const charts::SymbolChartsModel& model() const { return m_model; }
    // Card titles top to bottom; the banner is listed as "|banner|".
    QStringList sectionOrder() const;
    // Canvas rectangle of a card (by its position in sectionOrder()), in view coordinates.
    QRectF cardRect(int index) const;
    int paintCount() const { return m_paintCount; }
    // Pixel layouts done (data or size changes; hover never lays out).
    int layoutCount() const { return m_layoutCount; }
    // Card images rendered since construction (one per card after each layout, once
    // the card is painted).
    int layerRenders() const { return m_layerRenders; }
    // The point a section's chart marks for the crosshair, -1 for none; `strip` asks
    // for the DI strip under the 24-hour series.
    int crosshairPoint(int index, bool strip = false) const;
    // The hover label's text, empty when nothing is hovered.
    QString crosshairText() const { return m_hover.label.text(); }
    // Draws the cards that meet `exposed` (view coordinates); what paintEvent does.
    void paintColumn(QPainter& p, const QRectF& exposed);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Card {
        QString title;
        charts::ChartPainter* chart = nullptr;
        charts::ChartPainter* strip = nullptr;  // the DI strip under the 24-hour series
        QRectF rect;
        charts::ChartText titleText;
        int minutes = 5;  // bar length: the crosshair links cards of the same length
        int mark = -1, stripMark = -1;  // crosshair points
        // The card as drawn (frame, title, chart), rendered at its first paint after
        // a layout and then only blitted; the crosshair goes on top.
        QImage layer;
    };
    // The crosshair: the hovered card and point, the same moment on the cards of the
    // same bar length, and the label, all prepared when the hovered point changes.
    struct Hover {
        bool active = false;
        QPointF pos;  // last mouse position, to follow the data when it changes
        int card = -1;
        bool strip = false;
        int point = -1;
        charts::ChartText label;
        QRectF labelBox;
    };
    struct Banner {
        bool shown = false;
        QRectF rect;
        QPainterPath body, edge;
        QColor tagColor;
        charts::ChartText noneLine, caption, tag, symbol, scale, premiumLabel, premium;
        QRectF chip;
        QPointF globe;
    };

    void rebuildCards();
    void hoverAt(QPointF pos, bool repaint = true);
    void clearHover(bool repaint = true);
    void updateHoverCards(int minutes, bool repaint);
    void layoutGeometry();
    void layoutBanner(qreal y);
    void paintBanner(QPainter& p) const;
    void renderLayer(Card& c, qreal dpr) const;
    int contentHeight() const;

    charts::SymbolChartsBuilder m_builder;
    charts::SymbolChartsModel m_model;
    charts::ScatterPainter m_scatter5m, m_scatter1m;
    charts::OIBarPainter m_oi5m, m_oi1m;
    charts::LiqBarPainter m_liq5m, m_liq1m;
    charts::TimeSeriesPainter m_series5m, m_series1m, m_spot5m, m_spot1m;
    charts::DIBarPainter m_di5m;
    std::vector<Card> m_cards;
    Banner m_banner;
    Hover m_hover;
    bool m_geometryDirty = true;
    int m_paintCount = 0;
    int m_layoutCount = 0;
    mutable int m_layerRenders = 0;
};

} // namespace velmar
