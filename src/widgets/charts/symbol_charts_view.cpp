/*
 * Turns a symbol's detail record into a fixed-height column of chart cards, optionally followed by
 * a spot-flow banner and two spot cards, and draws a crosshair linked across cards of the same bar
 * length. setDetail builds the model, moves each chart's content into its painter, and
 * rebuildCards picks the card list and widget height. Pixel layout is deferred behind
 * m_geometryDirty and happens on the first paint, mouse move, crosshairPoint or cardRect call.
 * Each card is then rendered once into a cached image and blitted on later paints, with crosshair
 * marks, the hover label and the banner drawn over it.
 */
#include "widgets/charts/symbol_charts_view.h"

#include "theme/app_theme.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace velmar {

using namespace charts;

namespace {

// The market cards always come first; any card past this count is a spot card, and the banner sits
// at this index in sectionOrder().
constexpr int kSymbolCards = 8;

const QString kBannerMarker = QStringLiteral("|banner|");

} // namespace

SymbolChartsView::SymbolChartsView(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Qt does not clear the background before paintEvent; paintColumn paints the cards itself.
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    // Starts with the model built from an empty record, so the card list and fixed height exist
    // before any real data arrives.
    setDetail(QJsonObject());
}

SymbolChartsView::~SymbolChartsView() = default;

void SymbolChartsView::setDetail(const QJsonObject& detailRecord)
{
    m_model = m_builder.build(detailRecord);
    // The chart contents move out of m_model into the painters; afterwards only the spot section
    // in m_model is read, by rebuildCards, layoutBanner and paintBanner.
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
    // Layout waits for the next paint or query, so several pushes between paints cost one layout.
    m_geometryDirty = true;
    update();
}

void SymbolChartsView::rebuildCards()
{
    // contentHeight depends on the card count and banner flag, so the old values must be read
    // before m_cards is cleared.
    const int oldHeight = contentHeight();
    const bool hadSpot = m_cards.size() > kSymbolCards;
    const bool bannerWas = m_banner.shown;
    m_cards.clear();
    // Card is built with empty rect and title text; layoutGeometry fills them in.
    auto add = [this](QString title, int minutes, ChartPainter* chart, ChartPainter* strip = nullptr) {
        Card c{std::move(title), chart, strip, {}, {}};
        c.minutes = minutes;
        m_cards.push_back(std::move(c));
    };
    add(QStringLiteral("OI vs Price — 24小时 (5m)"), 5, &m_scatter5m);
    add(QStringLiteral("OI vs Price — 1小时 (1m)"), 1, &m_scatter1m);
    add(QStringLiteral("OI 变化 — 24小时 (5m)"), 5, &m_oi5m);
    add(QStringLiteral("OI 变化 — 1小时 (1m)"), 1, &m_oi1m);
    add(QStringLiteral("爆仓 — 24小时 (5m)"), 5, &m_liq5m);
    add(QStringLiteral("爆仓 — 1小时 (1m)"), 1, &m_liq1m);
    add(QStringLiteral("CVD & Price & DI — 24小时 (5m)"), 5, &m_series5m, &m_di5m);
    add(QStringLiteral("CVD & Price — 1小时 (1m)"), 1, &m_series1m);
    const SpotFlowSection& spot = m_model.spot;
    // Both BannerOnly and BannerAndCharts show the banner, but only BannerAndCharts adds the two
    // spot cards below.
    m_banner.shown = spot.kind != SpotFlowSection::Kind::Nothing;
    if (spot.kind == SpotFlowSection::Kind::BannerAndCharts) {
        add(spot.prefix + QStringLiteral(" CVD & Price — 24小时 (5m)"), 5, &m_spot5m);
        add(spot.prefix + QStringLiteral(" CVD & Price — 1小时 (1m)"), 1, &m_spot1m);
    }
    // Tells the parent layout the size hint changed only when the spot section or the height
    // actually changed.
    if (hadSpot != (m_cards.size() > kSymbolCards) || bannerWas != m_banner.shown || oldHeight != contentHeight())
        updateGeometry();
    setFixedHeight(contentHeight());
}

int SymbolChartsView::contentHeight() const
{
    // Six plain cards, the 24-hour series card with its 1px separator and DI strip, the 1-hour
    // series card, and 7 gaps: 1440 + 381 + 240 + 70 = 2131, or 2151 with the end gap.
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
        // With spot cards, the marker goes before the first spot card, giving 8 titles, the marker
        // and 2 spot titles.
        if (i == kSymbolCards && m_banner.shown)
            out << kBannerMarker;
        out << m_cards[i].title;
    }
    // BannerOnly: no spot cards, so the marker goes after the eighth card.
    if (m_cards.size() == kSymbolCards && m_banner.shown)
        out << kBannerMarker;
    return out;
}

namespace {

// Position of a card in the list of cards, from its position in sectionOrder().
int cardOfSection(int index, bool bannerShown)
{
    if (index < 0)
        return -1;
    // Past the banner, section indices run one ahead of card indices: section 9 is card 8, the
    // first spot card; section 8 is the banner itself, so -1.
    if (index < kSymbolCards || !bannerShown)
        return index;
    return index == kSymbolCards ? -1 : index - 1;
}

} // namespace

int SymbolChartsView::crosshairPoint(int index, bool strip) const
{
    // Marks are computed by hoverAt during layout, so a pending layout must run before they are
    // read.
    if (m_geometryDirty)
        const_cast<SymbolChartsView*>(this)->layoutGeometry();
    const int card = cardOfSection(index, m_banner.shown);
    if (card < 0 || size_t(card) >= m_cards.size())
        return -1;
    return strip ? m_cards[size_t(card)].stripMark : m_cards[size_t(card)].mark;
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
        // In both banner cases the banner's section index is 8, matching sectionOrder().
        if (index == kSymbolCards)
            return m_banner.rect;
        --index;
    }
    return size_t(index) < m_cards.size() ? m_cards[size_t(index)].rect : QRectF();
}

void SymbolChartsView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only flags the layout; Qt's repaint after a resize lays out at the next paint.
    m_geometryDirty = true;
}

void SymbolChartsView::layoutGeometry()
{
    m_geometryDirty = false;
    // Counted for layoutCount().
    ++m_layoutCount;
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
        // The painter is laid out at kCardHeight even for the taller card; the strip gets its own
        // size and is drawn 1px below the chart.
        const qreal h = c.strip ? kCardHeight + 1 + kStripHeight : kCardHeight;
        c.rect = QRectF(0, y, w, h);
        c.chart->layout(QSizeF(w, kCardHeight));
        if (c.strip)
            c.strip->layout(QSizeF(w, kStripHeight));
        // The title is placed in view coordinates, which renderLayer undoes when drawing into the
        // card image.
        c.titleText = cardTitle(c.title, c.rect.topLeft());
        // Drops the cached image, since the chart geometry it shows may have changed.
        c.layer = QImage();
        y += h;
    }
    if (m_cards.size() == kSymbolCards && m_banner.shown)
        layoutBanner(y + kGap + kBannerMargin);
    // New data or width: the crosshair follows the mouse's place, not the old point.
    if (m_hover.active) {
        const QPointF pos = m_hover.pos;
        // Resetting first makes hoverAt recompute marks and label at the new geometry instead of
        // returning early on an unchanged point.
        m_hover = Hover{};
        hoverAt(pos, false);  // the whole view is repainted after a layout anyway
    }
}

void SymbolChartsView::mouseMoveEvent(QMouseEvent* event)
{
    if (m_geometryDirty)
        layoutGeometry();
    hoverAt(event->position());
    QWidget::mouseMoveEvent(event);
}

void SymbolChartsView::hideEvent(QHideEvent* event)
{
    // A hidden view paints nothing; its card images come back at the next paint.
    for (Card& c : m_cards)
        c.layer = QImage();
    QWidget::hideEvent(event);
}

void SymbolChartsView::leaveEvent(QEvent* event)
{
    clearHover();
    QWidget::leaveEvent(event);
}

void SymbolChartsView::updateHoverCards(int minutes, bool repaint)
{
    // Marks appear on every card with the hovered bar length, so all of them are repainted, not
    // only the hovered one.
    if (!repaint)
        return;
    for (const Card& c : m_cards) {
        if (c.minutes == minutes)
            update(c.rect.toAlignedRect());
    }
}

void SymbolChartsView::clearHover(bool repaint)
{
    // Repaints the previously linked cards before their marks are cleared so the old crosshair
    // disappears.
    if (m_hover.card >= 0 && size_t(m_hover.card) < m_cards.size())
        updateHoverCards(m_cards[size_t(m_hover.card)].minutes, repaint);
    for (Card& c : m_cards)
        c.mark = c.stripMark = -1;
    m_hover = Hover{};
}

void SymbolChartsView::hoverAt(QPointF pos, bool repaint)
{
    // Which chart is under the mouse, and its nearest point.
    int card = -1, point = -1;
    bool onStrip = false;
    for (size_t i = 0; i < m_cards.size() && card < 0; ++i) {
        const Card& c = m_cards[i];
        if (!c.rect.contains(pos))
            continue;
        QPointF local = pos - c.rect.topLeft();
        // Below the chart part: subtracting kCardHeight + 1 skips the separator, so local y 300
        // becomes strip y 59.
        if (c.strip && local.y() > kCardHeight) {
            onStrip = true;
            local.ry() -= kCardHeight + 1;
        }
        point = (onStrip ? c.strip : c.chart)->pointNear(local);
        if (point >= 0)
            card = int(i);
    }
    // No point here, but the position is still tracked so a later layout can re-hover under a
    // still mouse.
    if (card < 0) {
        clearHover(repaint);
        m_hover.active = true;  // keep following the mouse while it is over the view
        m_hover.pos = pos;
        return;
    }
    const bool same = m_hover.card == card && m_hover.strip == onStrip && m_hover.point == point;
    m_hover.active = true;
    m_hover.pos = pos;
    // Same point with a label already built: nothing to redo, so small mouse moves cost no
    // repaint.
    if (same && !m_hover.label.isEmpty())
        return;
    // Moving from a 5-minute card to a 1-minute one leaves marks on the old group that the loop
    // below would not overwrite, so they are cleared first.
    if (m_hover.card >= 0 && size_t(m_hover.card) < m_cards.size()
        && m_cards[size_t(m_hover.card)].minutes != m_cards[size_t(card)].minutes)
        clearHover(repaint);
    m_hover.active = true;
    m_hover.pos = pos;
    m_hover.card = card;
    m_hover.strip = onStrip;
    m_hover.point = point;

    const Card& hovered = m_cards[size_t(card)];
    const ChartPainter* source = onStrip ? hovered.strip : hovered.chart;
    // The hovered point's time links the cards: each card of the same length marks its own point
    // at that time, while the hovered chart keeps the exact point.
    const qint64 ts = source->timeOf(point);
    for (size_t i = 0; i < m_cards.size(); ++i) {
        Card& c = m_cards[i];
        const bool linked = c.minutes == hovered.minutes;
        c.mark = !linked ? -1 : (int(i) == card && !onStrip) ? point : c.chart->pointAt(ts);
        c.stripMark = !linked || !c.strip ? -1 : (int(i) == card && onStrip) ? point : c.strip->pointAt(ts);
    }

    // The label: time and values, beside the line, inside the card.
    const QString time = ts != 0 ? fmtTime(ts) : QString();
    QString text = source->valuesText(point);
    if (!time.isEmpty())
        text = time + QStringLiteral("  ") + text;
    m_hover.label = ChartText(text, chartFont(10), argb(colors::kWhite, 0.9));
    const PlotBox box = source->box();
    const QPointF origin = hovered.rect.topLeft() + QPointF(0, onStrip ? kCardHeight + 1 : 0);
    const qreal x = origin.x() + source->pointPos(point).x();
    const qreal w = m_hover.label.width() + 10, h = m_hover.label.height() + 4;
    // Label starts 8px right of the point; past the plot's right edge it flips left. Example: x
    // 400, width 120, plot right 380 gives 528 > 380, so left = 272.
    qreal left = x + 8;
    if (left + w > origin.x() + box.plotRight())
        left = x - 8 - w;
    // Keeps the label at least 2px inside the card's left edge after flipping.
    left = std::max(left, origin.x() + 2);
    // Box padding is 10 wide and 4 high, so the text sits at (5, 2) inside it, just below the plot
    // box top.
    m_hover.labelBox = QRectF(left, origin.y() + box.top + 2, w, h);
    m_hover.label.place(m_hover.labelBox.topLeft() + QPointF(5, 2));
    updateHoverCards(hovered.minutes, repaint);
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
    // The left accent is the rounded body clipped to a 3px strip, so it follows the rounded
    // corners.
    b.edge = b.body.intersected(strip);

    const qreal cy = b.rect.center().y();
    const QColor grey = argb(theme::kSecondaryText);
    auto centred = [cy](ChartText& t, qreal x, Align align = Align::Left) {
        t.place(QPointF(x, cy - t.height() / 2), align);
    };
    // All texts are reset so a switch to BannerOnly leaves no caption, tag or premium from before.
    b.noneLine = b.caption = b.tag = b.symbol = b.scale = b.premiumLabel = b.premium = ChartText();
    if (s.kind == SpotFlowSection::Kind::BannerOnly) {
        b.noneLine = ChartText(s.noneLine, chartFont(11), grey);
        // BannerOnly shows just this line, and paintBanner skips the globe and chip for it.
        centred(b.noneLine, 13);
        return;
    }
    qreal x = 13;
    // Globe centre is 7px into a 14px slot, so its 6.5 radius fits; x then advances past the slot
    // and a 6px gap.
    b.globe = QPointF(x + 7, cy);
    x += 14 + 6;
    b.caption = ChartText(QStringLiteral("现货流向"), chartFont(12, QFont::Bold), argb(theme::kText));
    centred(b.caption, x);
    x += b.caption.width() + 8;
    b.tag = ChartText(s.tag, chartFont(9, QFont::DemiBold), b.tagColor);
    // The chip pads the tag 6px each side and is 16px high, centred on the banner's midline.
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
    // Right-aligned against the premium value's left edge, so the pair stays together at the right
    // end.
    centred(b.premiumLabel, b.premium.rect().left(), Align::Right);
}

void SymbolChartsView::paintBanner(QPainter& p) const
{
    const Banner& b = m_banner;
    // Antialiasing is on for the rounded paths and globe and switched off again before the texts.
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
        // A narrower ellipse inside the outline draws the meridian.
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

void SymbolChartsView::renderLayer(Card& c, qreal dpr) const
{
    ++m_layerRenders;
    // Sized in device pixels, e.g. 420×240 at ratio 2 becomes 840×480; setting the ratio lets the
    // painters draw in logical coordinates.
    c.layer = QImage((c.rect.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    c.layer.setDevicePixelRatio(dpr);
    c.layer.fill(Qt::transparent);
    QPainter p(&c.layer);
    paintCardFrame(p, QRectF(QPointF(0, 0), c.rect.size()));
    c.chart->paint(p);
    if (c.strip) {
        // The faint 1px separator between chart and strip, matching the + 1 used everywhere else.
        p.fillRect(QRectF(0, kCardHeight, c.rect.width(), 1), argb(colors::kWhite, 0.05));
        p.translate(0, kCardHeight + 1);
        c.strip->paint(p);
        p.translate(0, -(kCardHeight + 1));
    }
    // The title was placed in view coordinates, so it is shifted back into the card image's
    // coordinates.
    p.translate(-c.rect.topLeft());
    c.titleText.draw(p);
}

void SymbolChartsView::paintColumn(QPainter& p, const QRectF& exposed)
{
    if (m_geometryDirty)
        layoutGeometry();
    // Without a paint device the ratio defaults to 1.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    for (Card& c : m_cards) {
        if (!c.rect.intersects(exposed))
            continue;
        // A layer is rebuilt when missing after a layout or hide, or when the device pixel ratio
        // changed.
        if (c.layer.isNull() || c.layer.devicePixelRatio() != dpr)
            renderLayer(c, dpr);
        drawImageBands(p, c.rect.topLeft(), c.layer);
        // Crosshair marks are drawn over the blitted image on each paint, so hovering never
        // re-renders a layer.
        if (c.mark < 0 && c.stripMark < 0)
            continue;
        // Painter geometry is card-local, so the painter is moved to the card's corner and back.
        p.translate(c.rect.topLeft());
        if (c.mark >= 0)
            c.chart->paintMark(p, c.mark);
        if (c.stripMark >= 0) {
            p.translate(0, kCardHeight + 1);
            c.strip->paintMark(p, c.stripMark);
            p.translate(0, -(kCardHeight + 1));
        }
        p.translate(-c.rect.topLeft());
    }
    // Drawn after all cards so the label sits above neighbouring cards.
    if (m_hover.card >= 0 && !m_hover.label.isEmpty() && m_hover.labelBox.intersects(exposed)) {
        p.fillRect(m_hover.labelBox, argb(colors::kBanner, 0.92));
        m_hover.label.draw(p);
    }
    if (m_banner.shown && m_banner.rect.intersects(exposed))
        paintBanner(p);
}

} // namespace velmar
