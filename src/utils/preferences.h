#pragma once

#include <QString>
#include <memory>

class QSettings;

namespace velmar {

// The client's key-value preferences: "preferences.ini" in `supportDir` when
// one is configured (tests), else the platform's per-user store.
std::unique_ptr<QSettings> openPreferences(const QString& supportDir);

namespace prefs {
// Window size and position (QWidget::saveGeometry).
inline constexpr auto kWindowGeometry = "window/geometry";
// Desktop notifications for opened and closed positions (default on).
inline constexpr auto kPositionNotifications = "notifications/positions";
} // namespace prefs

} // namespace velmar
