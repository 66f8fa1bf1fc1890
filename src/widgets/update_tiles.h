#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

class QAbstractButton;

namespace velmar {

class AppContext;

// The account tab's update section: the "当前版本" tile with the running and
// the published release ids, and the "检查更新" tile that runs a manual check
// and then refreshes the version panel.
class UpdateTiles : public QWidget {
    Q_OBJECT
public:
    explicit UpdateTiles(AppContext& app, QWidget* parent = nullptr);
    ~UpdateTiles() override;

    // `_VersionPanelData`: "..." while loading, "获取失败" when a lookup failed.
    QString currentReleaseText() const { return m_current; }
    QString serverReleaseText() const { return m_server; }
    // The subtitle of "当前版本" as shown.
    QString versionSubtitle() const;
    bool isLoading() const { return m_loading; }

    QWidget* versionTile() const { return m_versionTile; }
    QAbstractButton* checkTile() const { return m_checkTile; }

    // Loads the version panel again (after a manual check).
    void refreshVersionPanel();

Q_SIGNALS:
    void versionPanelChanged();
    void checkFinished();

private:
    QCoro::Task<> loadVersionPanelData(quint64 generation);
    QCoro::Task<> checkForUpdates();
    void showVersionPanel();

    QPointer<AppContext> m_app;
    QWidget* m_versionTile = nullptr;
    QAbstractButton* m_checkTile = nullptr;
    QString m_current;
    QString m_server;
    bool m_loading = false;
    quint64 m_generation = 0;
};

} // namespace velmar
