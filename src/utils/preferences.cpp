/*
 * Opens the preferences store, either an INI file in the given directory or the per-user store;
 * the caller owns the QSettings.
 */
#include "utils/preferences.h"

#include <QSettings>

namespace velmar {

std::unique_ptr<QSettings> openPreferences(const QString& supportDir)
{
    if (!supportDir.isEmpty())
        return std::make_unique<QSettings>(supportDir + QStringLiteral("/preferences.ini"), QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::UserScope, QStringLiteral("Velmar"), QStringLiteral("Velmar"));
}

} // namespace velmar
