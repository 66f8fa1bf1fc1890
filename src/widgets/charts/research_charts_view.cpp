/*
 * Lays out eight chart cards in two column widgets and paints each card from cached images. A
 * card's base image holds its frame, its title and the painter's base, and is redrawn only when
 * the pixel size, the pixel ratio or the painter's baseKey changes. Its layer image is that base
 * with the series drawn over it. The apply slots rebuild models only when their row table reports
 * a change, then mark the affected cards dirty and schedule a repaint of just their rectangles. A
 * section's paint event calls paintSection, which re-renders the dirty or resized cards it exposes
 * and then draws them, so several pushes before one paint cost one render.
 */
#include "widgets/charts/research_charts_view.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cstring>

namespace velmar::charts {

using namespace research;

// One column of cards; it holds no data, the view draws it.
class ResearchChartSection : public QWidget {
public:
    // The view is the parent, and the fixed height is the sum of this column's card heights and
    // gaps.
    ResearchChartSection(ResearchChartsView* view, int height) : QWidget(view), m_view(view)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(height);
    }
    // Only the width is a preference; the height is the fixed one set above.
    QSize sizeHint() const override { return QSize(420, height()); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The QPointer turns null once the view is destroyed, and then the section paints nothing.
        if (!m_view)
            return;
        QPainter p(this);
        // Passing only the exposed rectangle lets paintSection skip the cards outside it.
        m_view->paintSection(p, this, event->rect());
    }

private:
    QPointer<ResearchChartsView> m_view;
};

namespace {

// A card's title and its fixed height in logical pixels.
struct CardSpec {
    const char16_t* title;
    int height;
};

// Indexed by the Chart enum, so entry i describes chart i and must follow the enum's order.
constexpr std::array<CardSpec, ResearchChartsView::ChartCount> kCards{{
    {u"OI vs 价格 (散点 + 回归)", 240},
    {u"杠杆压力分数 0-100", 180},
    {u"已实现波动率 RV", 180},
    {u"持仓量 OI + 资金费", 180},
    {u"爆仓 (每分钟 · 多头/空头)", 200},
    {u"期权权利金流向 (每分钟)", 180},
    {u"净 Delta / Vega 流 (每分钟)", 180},
    {u"Gamma / 未平仓量 横截面 (估算)", 460},
}};

// Where the title sits relative to the card's top-left corner.
const QPointF kTitleOffset(14, 12);

} // namespace

ResearchChartsView::ResearchChartsView(QWidget* parent) : QWidget(parent)
{
    // Listed in Chart order, so painters[i] drives card i.
    const std::array<LayeredPainter*, ChartCount> painters{&m_scatter,      &m_stress,  &m_volatility, &m_oiFunding,
                                                         &m_liquidations, &m_premium, &m_deltaVega,  &m_gamma};
    qreal futuresTop = 0, optionsTop = 0;
    for (int i = 0; i < ChartCount; ++i) {
        Card& card = m_cards[size_t(i)];
        card.painter = painters[size_t(i)];
        // Cards stack down their own section: charts before PremiumFlow add to futuresTop, the
        // rest to optionsTop. With the heights above, the futures tops are 0, 248, 436, 624 and
        // 812, and the options tops are 0, 188 and 376.
        qreal& top = inFutures(Chart(i)) ? futuresTop : optionsTop;
        card.top = top;
        top += kCards[size_t(i)].height + kCardGap;
        card.titleText = cardTitle(title(Chart(i)), QPointF(0, 0), kTitleOffset);
    }
    // The running totals, trailing gap included, become the section heights: 812 + 200 + 8 = 1020
    // for futures, and 376 + 460 + 8 = 844 for options.
    m_futures = new ResearchChartSection(this, int(futuresTop));
    m_options = new ResearchChartSection(this, int(optionsTop));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_futures);
    layout->addWidget(m_options);

    // Empty series: every chart starts with its message.
    applyFeatures({}, SeriesChange::reset());
    applyFlowBars({}, SeriesChange::reset());
    applyLiquidationBars({}, SeriesChange::reset());
    applyGamma(std::nullopt);
}

ResearchChartsView::~ResearchChartsView()
{
    // The sections draw from this view: when a page has taken them, they go with it.
    delete m_futures.data();
    delete m_options.data();
}

QWidget* ResearchChartsView::futuresSection()
{
    return m_futures;
}

QWidget* ResearchChartsView::optionsSection()
{
    return m_options;
}

QString ResearchChartsView::title(Chart c)
{
    return QString::fromUtf16(kCards[size_t(c)].title);
}

int ResearchChartsView::cardHeight(Chart c)
{
    return kCards[size_t(c)].height;
}

const LayeredPainter& ResearchChartsView::painter(Chart c) const
{
    return *m_cards[size_t(c)].painter;
}

ResearchChartSection* ResearchChartsView::sectionOf(Chart c) const
{
    // data() is null once a section has been destroyed; callers check for that.
    return inFutures(c) ? m_futures.data() : m_options.data();
}

QRectF ResearchChartsView::cardRect(Chart c) const
{
    const ResearchChartSection* s = sectionOf(c);
    // The width follows the section's current width, and is zero when the section is gone.
    return QRectF(0, m_cards[size_t(c)].top, s ? s->width() : 0, cardHeight(c));
}

void ResearchChartsView::markDirty(std::initializer_list<Chart> charts)
{
    for (Chart c : charts) {
        // The dirty flag is what forces the re-render in paintSection; update() only schedules a
        // paint of this card's area.
        m_cards[size_t(c)].dirty = true;
        // A hidden section ignores this; its first paint after showing redraws the card.
        if (ResearchChartSection* s = sectionOf(c))
            s->update(cardRect(c).toAlignedRect());
    }
}

void ResearchChartsView::applyFeatures(const QList<QJsonObject>& rows, SeriesChange change)
{
    // When apply reports no change, the models, dirty flags and repaints stay as they were.
    if (!m_features.apply(rows, change))
        return;
    // The feature table feeds four cards, so all four models are rebuilt and marked together.
    m_scatter.setModel(PriceOIScatterModel::build(m_features));
    m_stress.setModel(LineChartModel::build(m_features, LineChartStyle::leverageStress()));
    m_volatility.setModel(LineChartModel::build(m_features, LineChartStyle::realisedVolatility()));
    m_oiFunding.setModel(TwoScaleModel::oiAndFunding(m_features));
    markDirty({Scatter, Stress, Volatility, OIFunding});
}

void ResearchChartsView::applyFlowBars(const QList<QJsonObject>& rows, SeriesChange change)
{
    if (!m_flow.apply(rows, change))
        return;
    m_premium.setModel(PremiumFlowModel::build(m_flow));
    m_deltaVega.setModel(TwoScaleModel::deltaAndVega(m_flow));
    markDirty({PremiumFlow, DeltaVega});
}

void ResearchChartsView::applyLiquidationBars(const QList<QJsonObject>& rows, SeriesChange change)
{
    if (!m_liq.apply(rows, change))
        return;
    m_liquidations.setModel(LiqModel::build(m_liq));
    markDirty({Liquidations});
}

void ResearchChartsView::applyGamma(const std::optional<QJsonObject>& gamma)
{
    // Gamma has no row table, so every call rebuilds and repaints. A nullopt call is how the
    // constructor gives this card its empty state.
    m_gamma.setModel(GammaModel::build(gamma));
    markDirty({Gamma});
}

void ResearchChartsView::renderCard(QPainter& p, Chart c, qreal width)
{
    Card& card = m_cards[size_t(c)];
    const QSizeF size(width, cardHeight(c));
    // Layout runs before each paint so that geometry matches the requested width.
    card.painter->layout(size);
    // The layer's order: frame, title, base, series.
    paintCardFrame(p, QRectF(QPointF(0, 0), size));
    card.titleText.draw(p);
    card.painter->paint(p);
}

void ResearchChartsView::renderLayer(Card& card, Chart c, qreal width, qreal dpr)
{
    const QSizeF size(width, cardHeight(c));
    const QSize pixels = (size * dpr).toSize();
    card.painter->layout(size);
    // A layer of the wrong size or ratio cannot be patched and must be copied in full.
    bool whole = card.layer.size() != pixels || card.layer.devicePixelRatio() != dpr;
    // The base is redrawn when the pixel size or ratio changes, or when the painter's baseKey
    // differs from the key it was drawn with.
    if (card.base.size() != pixels || card.base.devicePixelRatio() != dpr || card.baseKey != card.painter->baseKey()) {
        card.base = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        card.base.setDevicePixelRatio(dpr);
        card.base.fill(Qt::transparent);
        QPainter bp(&card.base);
        paintCardFrame(bp, QRectF(QPointF(0, 0), size));
        card.titleText.draw(bp);
        card.painter->paintBase(bp);
        card.baseKey = card.painter->baseKey();
        ++m_baseRenders;
        // After the base changes, the old layer differs from it everywhere, not just where the
        // series drew.
        whole = true;
    }
    // The base copied back by memcpy (no fill, no blend, nothing for the engine's
    // thread pool): where the last series drew, or all of it after the base changed.
    if (card.layer.size() != pixels)
        card.layer = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    card.layer.setDevicePixelRatio(dpr);
    if (whole)
        std::memcpy(card.layer.bits(), card.base.constBits(), size_t(card.base.sizeInBytes()));
    else
        restoreFrom(card.layer, card.base, card.damage.rects());
    // Cleared before paintSeries so that it holds only what this drawing touches.
    card.damage.clear();
    QPainter lp(&card.layer);
    card.painter->paintSeries(lp, &card.damage);
    card.dirty = false;
    ++m_layerRenders;
}

void ResearchChartsView::paintSection(QPainter& p, QWidget* section, const QRectF& exposed)
{
    ++m_paintCount;
    const qreal width = section->width();
    // Falls back to a ratio of 1 when the painter has no device.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    for (int i = 0; i < ChartCount; ++i) {
        const Chart c = Chart(i);
        if (sectionOf(c) != section)
            continue;
        Card& card = m_cards[size_t(i)];
        const QRectF rect(0, card.top, width, cardHeight(c));
        // Cards outside the exposed area are neither re-rendered nor drawn.
        if (!rect.intersects(exposed))
            continue;
        const QSize pixels = (rect.size() * dpr).toSize();
        // A card is re-rendered when marked dirty, or when resizing or a ratio change leaves its
        // layer the wrong size.
        if (card.dirty || card.layer.size() != pixels || card.layer.devicePixelRatio() != dpr)
            renderLayer(card, c, width, dpr);
        drawImageBands(p, rect.topLeft(), card.layer);
    }
}

} // namespace velmar::charts
