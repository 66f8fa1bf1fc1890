#include "widgets/update_tiles.h"

#include "app/app_context.h"
#include "services/app_update_service.h"
#include "theme/app_theme.h"
#include "widgets/app_update_flow.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmar {

namespace {

const QString kLoadingText = QStringLiteral("...");
const QString kFailedText = QStringLiteral("获取失败");

enum class TileIcon { Info, SystemUpdate, Chevron };

void drawTileIcon(QPainter& p, TileIcon icon, const QRectF& box, const QColor& colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(box.width(), box.height());
    p.translate(box.center());
    p.scale(side / 24.0, side / 24.0);
    QPen pen(colour, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case TileIcon::Info:
        p.drawEllipse(QPointF(0, 0), 9, 9);
        p.drawLine(QPointF(0, -1), QPointF(0, 5));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(0, -5), 1.3, 1.3);
        break;
    case TileIcon::SystemUpdate:
        // A handset with a download arrow on its screen.
        p.drawRoundedRect(QRectF(-6.5, -10, 13, 20), 2.5, 2.5);
        p.drawLine(QPointF(0, -5), QPointF(0, 3));
        p.drawLine(QPointF(-3, 0), QPointF(0, 3));
        p.drawLine(QPointF(3, 0), QPointF(0, 3));
        p.drawLine(QPointF(-2, 7), QPointF(2, 7));
        break;
    case TileIcon::Chevron:
        p.drawLine(QPointF(-2.5, -6), QPointF(3.5, 0));
        p.drawLine(QPointF(3.5, 0), QPointF(-2.5, 6));
        break;
    }
    p.restore();
}

// `_SettingsTile`: card, hairline border, radius 10; icon, title, optional
// subtitle, a chevron only when it can be tapped.
class UpdateTile : public QAbstractButton {
public:
    UpdateTile(TileIcon icon, const QString& title, bool tappable, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon), m_tappable(tappable)
    {
        setText(title);
        setEnabled(tappable);
        setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setFixedHeight(52);
    }

    void setSubtitle(const QString& subtitle)
    {
        m_subtitle = subtitle;
        setFixedHeight(subtitle.isEmpty() ? 52 : 62);
        setAccessibleDescription(subtitle);
        update();
    }
    QString subtitle() const { return m_subtitle; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme::color(theme::kHairline), 1));
        p.setBrush(theme::color(theme::kCard));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        drawTileIcon(p, m_icon, QRectF(16, (height() - 20) / 2.0, 20, 20), theme::color(theme::kSecondaryText));
        const qreal left = 16 + 20 + 16;
        const qreal right = width() - (m_tappable ? 16 + 18 + 8 : 16);
        p.setPen(theme::color(theme::kText));
        p.setFont(theme::font(14));
        if (m_subtitle.isEmpty()) {
            p.drawText(QRectF(left, 0, right - left, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        } else {
            p.drawText(QRectF(left, 12, right - left, 20), Qt::AlignVCenter | Qt::AlignLeft, text());
            p.setPen(theme::color(theme::kHint));
            p.setFont(theme::font(12));
            const QString shown = p.fontMetrics().elidedText(m_subtitle, Qt::ElideRight, int(right - left));
            p.drawText(QRectF(left, 33, right - left, 16), Qt::AlignVCenter | Qt::AlignLeft, shown);
        }
        if (m_tappable)
            drawTileIcon(p, TileIcon::Chevron, QRectF(width() - 16 - 18, (height() - 18) / 2.0, 18, 18),
                         theme::color(theme::kHint));
    }

private:
    TileIcon m_icon;
    QString m_subtitle;
    bool m_tappable;
};

QWidget* padded(QWidget* inner, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(16, 4, 16, 4);
    l->addWidget(inner);
    return box;
}

} // namespace

UpdateTiles::UpdateTiles(AppContext& app, QWidget* parent) : QWidget(parent), m_app(&app)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* version = new UpdateTile(TileIcon::Info, QStringLiteral("当前版本"), false, this);
    version->setObjectName(QStringLiteral("versionTile"));
    m_versionTile = version;
    col->addWidget(padded(version, this));

    auto* check = new UpdateTile(TileIcon::SystemUpdate, QStringLiteral("检查更新"), true, this);
    check->setObjectName(QStringLiteral("checkUpdateTile"));
    m_checkTile = check;
    col->addWidget(padded(check, this));
    connect(check, &QAbstractButton::clicked, this, [this] {
        QCoro::connect(checkForUpdates(), this, [] {});
    });

    refreshVersionPanel();
}

UpdateTiles::~UpdateTiles() = default;

QString UpdateTiles::versionSubtitle() const
{
    return static_cast<UpdateTile*>(m_versionTile)->subtitle();
}

void UpdateTiles::refreshVersionPanel()
{
    // A newer load supersedes an older one still under way.
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_current = kLoadingText;
    m_server = kLoadingText;
    showVersionPanel();
    QCoro::connect(loadVersionPanelData(generation), this, [] {});
}

QCoro::Task<> UpdateTiles::loadVersionPanelData(quint64 generation)
{
    QPointer<UpdateTiles> self(this);
    QPointer<AppContext> app = m_app;
    if (!app)
        co_return;
    AppUpdateService* service = app->updates();
    const QString current = service->getCurrentVersionInfo().releaseId();
    const auto latest = co_await service->getLatestVersionInfo();
    if (!self || generation != m_generation)
        co_return;
    m_current = current.isEmpty() ? kFailedText : current;
    m_server = latest.ok() ? latest.value.releaseId() : kFailedText;
    m_loading = false;
    showVersionPanel();
}

void UpdateTiles::showVersionPanel()
{
    static_cast<UpdateTile*>(m_versionTile)->setSubtitle(m_current + QStringLiteral("  ·  服务器 ") + m_server);
    Q_EMIT versionPanelChanged();
}

QCoro::Task<> UpdateTiles::checkForUpdates()
{
    QPointer<UpdateTiles> self(this);
    if (!m_app)
        co_return;
    co_await AppUpdateFlow::check(*m_app, this, true);
    if (!self)
        co_return;
    refreshVersionPanel();
    Q_EMIT checkFinished();
}

} // namespace velmar
