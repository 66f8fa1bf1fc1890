#pragma once

// The eight charts of the BTC research tab in two card sections: futures (five cards)
// and options (three). The page feeds it the series it holds together with how each
// one changed; only the changed rows are converted, only the cards that show that
// series are marked and repainted, and a card keeps its drawing in an image layer
// that is rebuilt at its next paint (so pushes within one frame cost one drawing, and
// a card that is not shown does not draw at all).

#include "utils/charts/research_chart_models.h"
#include "utils/series_change.h"
#include "widgets/charts/research_painters.h"

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>

namespace velmar::charts {

class ResearchChartSection;

class ResearchChartsView : public QWidget {
    Q_OBJECT
public:
    enum Chart { Scatter, Stress, Volatility, OIFunding, Liquidations, PremiumFlow, DeltaVega, Gamma, ChartCount };
    static constexpr int kCardGap = 8;

    explicit ResearchChartsView(QWidget* parent = nullptr);
    ~ResearchChartsView() override;

    // The two card columns (no section titles). They start inside this widget, one
    // above the other; a page may move them into its own layout. They never outlive
    // this view.
    QWidget* futuresSection();
    QWidget* optionsSection();

    static QString title(Chart c);
    static int cardHeight(Chart c);
    const research::LayeredPainter& painter(Chart c) const;

    const research::RowTable& features() const { return m_features; }
    const research::RowTable& flowBars() const { return m_flow; }
    const research::RowTable& liquidationBars() const { return m_liq; }

    // Draws one card (frame, title, chart) with its top-left at (0, 0) and this width,
    // straight into `p`, laying it out first: what the card's layer holds.
    void renderCard(QPainter& p, Chart c, qreal width);
    // Paints the cards of a section that meet `exposed` (section coordinates) from their
    // layers, rebuilding the layers of changed cards first; what a section's paint does.
    void paintSection(QPainter& p, QWidget* section, const QRectF& exposed);
    // Position of a card inside its section.
    QRectF cardRect(Chart c) const;
    bool isDirty(Chart c) const { return m_cards[c].dirty; }
    // The card's drawing as last rendered by a paint (null before the first).
    const QImage& layer(Chart c) const { return m_cards[c].layer; }

    int paintCount() const { return m_paintCount; }
    int layerRenders() const { return m_layerRenders; }
    // How often a card's base (frame, title, legends, fixed guides, grid) was drawn.
    int baseRenders() const { return m_baseRenders; }

public Q_SLOTS:
    void applyFeatures(const QList<QJsonObject>& rows, velmar::SeriesChange change);
    void applyFlowBars(const QList<QJsonObject>& rows, velmar::SeriesChange change);
    void applyLiquidationBars(const QList<QJsonObject>& rows, velmar::SeriesChange change);
    void applyGamma(const std::optional<QJsonObject>& gamma);

private:
    friend class ResearchChartSection;
    struct Card {
        research::LayeredPainter* painter = nullptr;
        qreal top = 0;  // inside its section
        bool dirty = true;
        QImage base;  // frame, title and the painter's base, kept while its key holds
        QByteArray baseKey;
        QImage layer;  // the base with the series over it
        Damage damage;  // where the series drew last time
        ChartText titleText;
    };

    static bool inFutures(Chart c) { return c < PremiumFlow; }
    ResearchChartSection* sectionOf(Chart c) const;
    void markDirty(std::initializer_list<Chart> charts);
    void renderLayer(Card& card, Chart c, qreal width, qreal dpr);

    research::RowTable m_features = research::feature::table();
    research::RowTable m_flow = research::flow::table();
    research::RowTable m_liq = research::liq::table();

    research::ScatterPainter m_scatter;
    research::LinePainter m_stress, m_volatility;
    research::TwoScalePainter m_oiFunding;
    research::LiqPainter m_liquidations;
    research::PremiumFlowPainter m_premium;
    research::TwoScalePainter m_deltaVega;
    research::GammaPainter m_gamma;

    std::array<Card, ChartCount> m_cards;
    QPointer<ResearchChartSection> m_futures, m_options;
    int m_paintCount = 0;
    int m_layerRenders = 0;
    int m_baseRenders = 0;
};

} // namespace velmar::charts
