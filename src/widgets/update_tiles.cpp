/*
 * Builds the account tab's update section as two padded settings tiles. refreshVersionPanel shows
 * the loading text at once, then a coroutine fetches the running and latest release ids and writes
 * them into the version tile's subtitle. A result is dropped if a newer refresh has started
 * meanwhile. Tapping the check tile runs the update flow and then refreshes the panel.
 */
#include "widgets/update_tiles.h"

#include "app/app_context.h"
#include "services/app_update_service.h"
#include "theme/app_theme.h"
#include "widgets/settings_tile.h"
#include "widgets/app_update_flow.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmar {

namespace {

const QString kLoadingText = QStringLiteral("...");
const QString kFailedText = QStringLiteral("获取失败");

QWidget* padded(QWidget* inner, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* l = new QVBoxLayout(box);
    // Sixteen pixels of side margin and 4 above and below each tile.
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

    auto* version = new SettingsTile(Icon::Info, QStringLiteral("当前版本"), false, this);
    version->setObjectName(QStringLiteral("versionTile"));
    m_versionTile = version;
    col->addWidget(padded(version, this));

    auto* check = new SettingsTile(Icon::SystemUpdate, QStringLiteral("检查更新"), true, this);
    check->setObjectName(QStringLiteral("checkUpdateTile"));
    m_checkTile = check;
    col->addWidget(padded(check, this));
    connect(check, &QAbstractButton::clicked, this, [this] {
        // The task's result is discarded; the empty callback only keeps it running with this
        // widget as context.
        QCoro::connect(checkForUpdates(), this, [] {});
    });

    refreshVersionPanel();
}

UpdateTiles::~UpdateTiles() = default;

QString UpdateTiles::versionSubtitle() const
{
    return static_cast<SettingsTile*>(m_versionTile)->subtitle();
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
    // Checked after the await, since the widget or the context may be destroyed while suspended.
    QPointer<UpdateTiles> self(this);
    QPointer<AppContext> app = m_app;
    if (!app)
        co_return;
    AppUpdateService* service = app->updates();
    const QString current = service->getCurrentVersionInfo().releaseId();
    const auto latest = co_await service->getLatestVersionInfo();
    if (!self || generation != m_generation)
        co_return;
    // An empty running id or a failed lookup each show the failure text on their own side only.
    m_current = current.isEmpty() ? kFailedText : current;
    m_server = latest.ok() ? latest.value.releaseId() : kFailedText;
    m_loading = false;
    showVersionPanel();
}

void UpdateTiles::showVersionPanel()
{
    static_cast<SettingsTile*>(m_versionTile)->setSubtitle(m_current + QStringLiteral("  ·  服务器 ") + m_server);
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
    // checkFinished is emitted once the refresh has started, not once it has loaded.
    refreshVersionPanel();
    Q_EMIT checkFinished();
}

} // namespace velmar
