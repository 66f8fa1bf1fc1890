#include "widgets/charts/symbol_charts_view.h"

#include "theme/app_theme.h"

#include <QPaintEvent>
#include <QPainter>

namespace velmar {

using namespace charts;

namespace {

constexpr int kSymbolCards = 8;

const QString kBannerMarker = QStringLiteral("|banner|");

} // namespace

SymbolChartsView::SymbolChartsView(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_NoSystemBackground);
    setDetail(QJsonObject());
}

SymbolChartsView::~SymbolChartsView() = default;

void SymbolChartsView::setDetail(const QJsonObject& detailRecord)
{
    m_model = SymbolChartsModel::build(detailRecord);
    m_scatter5m.setModel(std::move(m_model.scatter5m));
    m_scatter1m.setModel(std::move(m_model.scatter1m));
    m_oi5m.setModel(std::move(m_model.oi5m));
    m_oi1m.setModel(std::move(m_model.oi1m));
    m_liq5m.setModel(std::move(m_model.liq5m));
    m_liq1m.setModel(std::move(m_model.liq1m));
    m_series5m.setModel(std::move(m_model.series5m));
    m_di5m.setModel(std::move(m_model.di5m));
    m_series1m.setModel(std::move(m_model.series1m));
    m_spot5m.setModel(std::move(m_model.spot5m));
    m_spot1m.setModel(std::move(m_model.spot1m));
    // The painters own the prepared series now; the view keeps the section decision.
    rebuildCards();
    m_geometryDirty = true;
    update();
}

void SymbolChartsView::rebuildCards()
{
    const int oldHeight = contentHeight();
    const bool hadSpot = m_cards.size() > kSymbolCards;
    const bool bannerWas = m_banner.shown;
    m_cards.clear();
    auto add = [this](QString title, ChartPainter* chart, ChartPainter* strip = nullptr) {
        m_cards.push_back(Card{std::move(title), chart, strip, {}, {}});
    };
    add(QStringLiteral("OI vs Price — 24小时 (5m)"), &m_scatter5m);
    add(QStringLiteral("OI vs Price — 1小时 (1m)"), &m_scatter1m);
    add(QStringLiteral("OI 变化 — 24小时 (5m)"), &m_oi5m);
    add(QStringLiteral("OI 变化 — 1小时 (1m)"), &m_oi1m);
    add(QStringLiteral("爆仓 — 24小时 (5m)"), &m_liq5m);
    add(QStringLiteral("爆仓 — 1小时 (1m)"), &m_liq1m);
    add(QStringLiteral("CVD & Price & DI — 24小时 (5m)"), &m_series5m, &m_di5m);
    add(QStringLiteral("CVD & Price — 1小时 (1m)"), &m_series1m);
    const SpotFlowSection& spot = m_model.spot;
    m_banner.shown = spot.kind != SpotFlowSection::Kind::Nothing;
    if (spot.kind == SpotFlowSection::Kind::BannerAndCharts) {
        add(spot.prefix + QStringLiteral(" CVD & Price — 24小时 (5m)"), &m_spot5m);
        add(spot.prefix + QStringLiteral(" CVD & Price — 1小时 (1m)"), &m_spot1m);
    }
    if (hadSpot != (m_cards.size() > kSymbolCards) || bannerWas != m_banner.shown || oldHeight != contentHeight())
        updateGeometry();
    setFixedHeight(contentHeight());
}

int SymbolChartsView::contentHeight() const
{
    int h = 6 * kCardHeight + (kCardHeight + 1 + kStripHeight) + kCardHeight + 7 * kGap;
    if (m_banner.shown)
        h += kGap + kBannerMargin * 2 + kBannerHeight;
    if (m_cards.size() > kSymbolCards)
        h += 2 * kCardHeight + kGap;
    return h + kEndGap;
}

QSize SymbolChartsView::sizeHint() const
{
    return QSize(420, contentHeight());
}

QSize SymbolChartsView::minimumSizeHint() const
{
    return QSize(200, contentHeight());
}

QStringList SymbolChartsView::sectionOrder() const
{
    QStringList out;
    for (size_t i = 0; i < m_cards.size(); ++i) {
        if (i == kSymbolCards && m_banner.shown)
            out << kBannerMarker;
        out << m_cards[i].title;
    }
    if (m_cards.size() == kSymbolCards && m_banner.shown)
        out << kBannerMarker;
    return out;
}

QRectF SymbolChartsView::cardRect(int index) const
{
    if (m_geometryDirty)
        const_cast<SymbolChartsView*>(this)->layoutGeometry();
    if (index < 0)
        return {};
    if (index < kSymbolCards)
        return size_t(index) < m_cards.size() ? m_cards[size_t(index)].rect : QRectF();
    if (m_banner.shown) {
        if (index == kSymbolCards)
            return m_banner.rect;
        --index;
    }
    return size_t(index) < m_cards.size() ? m_cards[size_t(index)].rect : QRectF();
}

void SymbolChartsView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_geometryDirty = true;
}

void SymbolChartsView::layoutGeometry()
{
    m_geometryDirty = false;
    const qreal w = width();
    qreal y = 0;
    for (size_t i = 0; i < m_cards.size(); ++i) {
        Card& c = m_cards[i];
        if (i == kSymbolCards) {
            // The banner's own margin separates it from the first market card.
            y += kGap;
            layoutBanner(y + kBannerMargin);
            y += kBannerMargin * 2 + kBannerHeight;
        } else if (i > 0) {
            y += kGap;
        }
        const qreal h = c.strip ? kCardHeight + 1 + kStripHeight : kCardHeight;
        c.rect = QRectF(0, y, w, h);
        c.chart->layout(QSizeF(w, kCardHeight));
        if (c.strip)
            c.strip->layout(QSizeF(w, kStripHeight));
        c.titleText = cardTitle(c.title, c.rect.topLeft());
        y += h;
    }
    if (m_cards.size() == kSymbolCards && m_banner.shown)
        layoutBanner(y + kGap + kBannerMargin);
}

void SymbolChartsView::layoutBanner(qreal y)
{
    Banner& b = m_banner;
    const SpotFlowSection& s = m_model.spot;
    b.rect = QRectF(0, y, width(), kBannerHeight);
    b.tagColor = argb(s.tagColor);
    b.body = QPainterPath();
    b.body.addRoundedRect(b.rect, 8, 8);
    QPainterPath strip;
    strip.addRect(QRectF(b.rect.left(), b.rect.top(), 3, b.rect.height()));
    b.edge = b.body.intersected(strip);

    const qreal cy = b.rect.center().y();
    const QColor grey = argb(theme::kSecondaryText);
    auto centred = [cy](ChartText& t, qreal x, Align align = Align::Left) {
        t.place(QPointF(x, cy - t.height() / 2), align);
    };
    b.noneLine = b.caption = b.tag = b.symbol = b.scale = b.premiumLabel = b.premium = ChartText();
    if (s.kind == SpotFlowSection::Kind::BannerOnly) {
        b.noneLine = ChartText(s.noneLine, chartFont(11), grey);
        centred(b.noneLine, 13);
        return;
    }
    qreal x = 13;
    b.globe = QPointF(x + 7, cy);
    x += 14 + 6;
    b.caption = ChartText(QStringLiteral("现货流向"), chartFont(12, QFont::Bold), argb(theme::kText));
    centred(b.caption, x);
    x += b.caption.width() + 8;
    b.tag = ChartText(s.tag, chartFont(9, QFont::DemiBold), b.tagColor);
    b.chip = QRectF(x, cy - 8, b.tag.width() + 12, 16);
    centred(b.tag, x + 6);
    x += b.chip.width() + 8;
    if (!s.sourceSymbol.isEmpty()) {
        b.symbol = ChartText(s.sourceSymbol, chartFont(10, QFont::Normal, true), grey);
        centred(b.symbol, x);
        x += b.symbol.width() + 6;
    }
    if (!s.scaleText.isEmpty()) {
        b.scale = ChartText(s.scaleText, chartFont(10, QFont::Normal, true), grey);
        centred(b.scale, x);
    }
    b.premium = ChartText(s.premiumText, chartFont(11, QFont::DemiBold, true), argb(s.premiumColor));
    centred(b.premium, b.rect.right() - 12, Align::Right);
    b.premiumLabel = ChartText(QStringLiteral("溢价 "), chartFont(10), grey);
    centred(b.premiumLabel, b.premium.rect().left(), Align::Right);
}

void SymbolChartsView::paintBanner(QPainter& p) const
{
    const Banner& b = m_banner;
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(b.body, argb(colors::kBanner));
    p.fillPath(b.edge, b.tagColor);
    if (m_model.spot.kind == SpotFlowSection::Kind::BannerAndCharts) {
        // Globe: outline, one meridian and the equator.
        QPen pen(b.tagColor, 1.2);
        pen.setCosmetic(true);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(b.globe, 6.5, 6.5);
        p.drawEllipse(b.globe, 3, 6.5);
        p.drawLine(QPointF(b.globe.x() - 6.5, b.globe.y()), QPointF(b.globe.x() + 6.5, b.globe.y()));
        QColor chip = b.tagColor;
        chip.setAlphaF(0.15);
        p.setPen(Qt::NoPen);
        p.setBrush(chip);
        p.drawRoundedRect(b.chip, 4, 4);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    for (const ChartText* t : {&b.noneLine, &b.caption, &b.tag, &b.symbol, &b.scale, &b.premiumLabel, &b.premium})
        t->draw(p);
}

void SymbolChartsView::paintEvent(QPaintEvent* event)
{
    ++m_paintCount;
    QPainter p(this);
    paintColumn(p, event->rect());
}

void SymbolChartsView::paintColumn(QPainter& p, const QRectF& exposed)
{
    if (m_geometryDirty)
        layoutGeometry();
    for (const Card& c : m_cards) {
        if (!c.rect.intersects(exposed))
            continue;
        paintCardFrame(p, c.rect);
        p.translate(c.rect.topLeft());
        c.chart->paint(p);
        if (c.strip) {
            p.fillRect(QRectF(0, kCardHeight, c.rect.width(), 1), argb(colors::kWhite, 0.05));
            p.translate(0, kCardHeight + 1);
            c.strip->paint(p);
            p.translate(0, -(kCardHeight + 1));
        }
        p.translate(-c.rect.topLeft());
        c.titleText.draw(p);
    }
    if (m_banner.shown && m_banner.rect.intersects(exposed))
        paintBanner(p);
}

} // namespace velmar
