#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class QSystemTrayIcon;
class QWidget;

namespace velmar {

class DashboardPageState;

// Desktop notifications (the tray's message) when a position of the selected
// credential opens or closes while the window is not in front. Watches the
// dashboard's positions from outside; the first list after a credential
// change is the baseline, so a switch or a sign-in announces nothing.
// Turned off by the account tab's switch (read from the preferences).
class PositionNotifier : public QObject {
    Q_OBJECT
public:
    PositionNotifier(DashboardPageState* state, QWidget* window, QString supportDir, QObject* parent = nullptr);

    // The preference; default on.
    static bool enabledIn(const QString& supportDir);
    static void setEnabledIn(const QString& supportDir, bool on);

    // Title and text of a notification; `opened` false for a close.
    static QString titleFor(bool opened);
    static QString textFor(const QJsonObject& position);

    // At most this many notifications per update; the rest are summed up.
    static constexpr int kMaxPerUpdate = 3;

Q_SIGNALS:
    // Every notification shown (also where no tray exists).
    void notified(const QString& title, const QString& text);

private:
    void onPositionsChanged();
    void notify(const QString& title, const QString& text);
    static QString keyOf(const QJsonObject& position);

    QPointer<DashboardPageState> m_state;
    QPointer<QWidget> m_window;
    QString m_supportDir;
    std::optional<QString> m_keyId;
    bool m_primed = false;
    QHash<QString, QJsonObject> m_known;
    QSystemTrayIcon* m_tray = nullptr;
};

} // namespace velmar
