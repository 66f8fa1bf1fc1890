#include "pages/home_page.h"

#include "app/app_context.h"
#include "theme/app_theme.h"
#include "widgets/update_tiles.h"

#include "pages/dashboard_page.h"
#include "pages/me_page.h"
#include "pages/symbol_detail/symbol_detail_page.h"


#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velmar {

namespace {

QWidget* placeholder(const QString& label)
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    auto* t = new QLabel(label, w);
    t->setAlignment(Qt::AlignCenter);
    t->setFont(theme::font(16, QFont::DemiBold));
    t->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kSecondaryText)));
    l->addWidget(t);
    return w;
}

// Icons are drawn, not loaded: outlined when inactive, filled when active.
void drawIcon(QPainter& p, int kind, QPointF c, qreal size, bool filled, const QColor& colour)
{
    p.save();
    p.translate(c);
    const qreal s = size / 24.0;
    p.scale(s, s);
    QPen pen(colour, 1.8);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
    switch (kind) {
    case 0: // dashboard: four tiles of different heights
        p.drawRoundedRect(QRectF(-9, -9, 8, 10), 1.5, 1.5);
        p.drawRoundedRect(QRectF(1, -9, 8, 6), 1.5, 1.5);
        p.drawRoundedRect(QRectF(-9, 3, 8, 6), 1.5, 1.5);
        p.drawRoundedRect(QRectF(1, -1, 8, 10), 1.5, 1.5);
        break;
    case 1: { // history: a clock with a turning arrow
        p.setBrush(Qt::NoBrush);
        if (filled) {
            p.setBrush(colour);
            p.drawEllipse(QPointF(0, 0), 9, 9);
            p.setPen(QPen(theme::color(theme::kBar), 2, Qt::SolidLine, Qt::RoundCap));
        } else {
            p.drawArc(QRectF(-9, -9, 18, 18), 110 * 16, 300 * 16);
        }
        p.drawLine(QPointF(0, -5), QPointF(0, 0));
        p.drawLine(QPointF(0, 0), QPointF(4, 3));
        break;
    }
    case 2: { // line chart
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(-9, 6);
        path.lineTo(-4, 0);
        path.lineTo(0, 3);
        path.lineTo(8, -7);
        QPen lp = pen;
        lp.setWidthF(filled ? 2.4 : 1.8);
        p.setPen(lp);
        p.drawPath(path);
        p.drawLine(QPointF(-10, 9), QPointF(10, 9));
        break;
    }
    default: // person
        p.drawEllipse(QPointF(0, -4), 4.5, 4.5);
        {
            QPainterPath body;
            body.moveTo(-8, 9);
            body.cubicTo(-8, 2, 8, 2, 8, 9);
            body.closeSubpath();
            p.drawPath(body);
        }
        break;
    }
    p.restore();
}

} // namespace

BottomTabBar::BottomTabBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(58);
    setCursor(Qt::PointingHandCursor);
}

QStringList BottomTabBar::labels()
{
    return {QStringLiteral("主页"), QStringLiteral("明细"), QStringLiteral("BTC研究"), QStringLiteral("我的")};
}

void BottomTabBar::setCurrentIndex(int index)
{
    m_current = index;
    update();
}

QRect BottomTabBar::entryRect(int index) const
{
    const int w = width() / 4;
    return QRect(index * w, 1, index == 3 ? width() - 3 * w : w, height() - 1);
}

void BottomTabBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), theme::color(theme::kBar));
    p.fillRect(QRect(0, 0, width(), 1), theme::color(theme::kHairline));
    const QStringList names = labels();
    p.setFont(theme::font(10));
    for (int i = 0; i < 4; ++i) {
        const bool active = i == m_current;
        const QColor colour = theme::color(active ? theme::kAccent : theme::kHint);
        const QRect r = entryRect(i);
        drawIcon(p, i, QPointF(r.center().x(), r.top() + 20), active ? 24 : 22, active, colour);
        p.setPen(colour);
        p.drawText(QRect(r.left(), r.top() + 36, r.width(), 16), Qt::AlignHCenter | Qt::AlignTop, names[i]);
    }
}

void BottomTabBar::mouseReleaseEvent(QMouseEvent* e)
{
    for (int i = 0; i < 4; ++i) {
        if (entryRect(i).contains(e->position().toPoint())) {
            Q_EMIT tapped(i);
            return;
        }
    }
}

HomePage::HomePage(AppContext& ctx, QWidget* parent)
    : QWidget(parent), m_ctx(ctx), m_stack(new QStackedWidget), m_tabBar(new BottomTabBar),
      m_screens(new QStackedLayout(this)), m_tabs(new QWidget(this))
{
    m_screens->addWidget(m_tabs);
    auto* layout = new QVBoxLayout(m_tabs);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_stack, 1);
    layout->addWidget(m_tabBar);

    const QStringList names = BottomTabBar::labels();
    m_pages << new DashboardPage(ctx);
    // History and research screens are not built yet: labelled empty pages.
    m_pages << placeholder(names[1]);
    m_pages << placeholder(names[2]);
    auto* me = new MePage(ctx);
    me->setUpdateSection(new UpdateTiles(ctx));
    m_pages << me;
    for (QWidget* w : std::as_const(m_pages))
        m_stack->addWidget(w);
    connect(m_tabBar, &BottomTabBar::tapped, this, &HomePage::setCurrentIndex);
    if (auto* dashboard = qobject_cast<DashboardPage*>(m_pages.first()))
        connect(dashboard, &DashboardPage::symbolRequested, this, &HomePage::openSymbol);
}

SymbolDetailPage* HomePage::openSymbol(const QString& symbol)
{
    closeSymbol();
    m_symbolPage = new SymbolDetailPage(m_ctx, symbol, this);
    connect(m_symbolPage, &SymbolDetailPage::closeRequested, this, &HomePage::closeSymbol);
    m_screens->addWidget(m_symbolPage);
    m_screens->setCurrentWidget(m_symbolPage);
    return m_symbolPage;
}

void HomePage::closeSymbol()
{
    if (!m_symbolPage)
        return;
    SymbolDetailPage* page = std::exchange(m_symbolPage, nullptr);
    m_screens->setCurrentWidget(m_tabs);
    m_screens->removeWidget(page);
    page->hide();
    // Later: this may run inside one of the page's own signals.
    page->deleteLater();
}

void HomePage::setCurrentIndex(int index)
{
    if (index < 0 || index >= m_pages.size())
        return;
    m_currentIndex = index;
    m_stack->setCurrentIndex(index);
    m_tabBar->setCurrentIndex(index);
}

} // namespace velmar
