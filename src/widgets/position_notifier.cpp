/*
 * Turns changes in the dashboard's position list into tray messages. On each positionsChanged the
 * complete list is keyed by order id, or by symbol and side, and compared with the last list of
 * the same credential. New keys give an "opened" message and vanished keys a "closed" one carrying
 * their last known profit. A credential change only resets the baseline, and the first complete
 * list after it is stored without announcing anything. Nothing is shown while the window is active
 * or the preference is off, and notified is emitted for every message, tray or not.
 */
#include "widgets/position_notifier.h"

#include "services/json_util.h"
#include "states/dashboard_page_state.h"
#include "utils/formatters.h"
#include "utils/preferences.h"

#include <QIcon>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QWidget>

namespace velmar {

PositionNotifier::PositionNotifier(DashboardPageState* state, QWidget* window, QString supportDir, QObject* parent)
    : QObject(parent), m_state(state), m_window(window), m_supportDir(std::move(supportDir))
{
    // Without a state the notifier never receives updates.
    if (state)
        connect(state, &DashboardPageState::positionsChanged, this, &PositionNotifier::onPositionsChanged);
}

bool PositionNotifier::enabledIn(const QString& supportDir)
{
    // A missing preference reads as true, so notifications start on.
    return openPreferences(supportDir)->value(QLatin1String(prefs::kPositionNotifications), true).toBool();
}

void PositionNotifier::setEnabledIn(const QString& supportDir, bool on)
{
    openPreferences(supportDir)->setValue(QLatin1String(prefs::kPositionNotifications), on);
}

QString PositionNotifier::titleFor(bool opened)
{
    return opened ? QStringLiteral("新开仓位") : QStringLiteral("仓位已平");
}

QString PositionNotifier::textFor(const QJsonObject& position)
{
    const QString symbol = json::text(position.value(QLatin1String("symbol")));
    // Any side other than exactly "BUY", including a missing one, counts as short.
    const bool isLong = json::text(position.value(QLatin1String("side"))) == u"BUY";
    const QString side = isLong ? QStringLiteral("做多") : QStringLiteral("做空");
    // A missing or non-finite profit shows as 0.
    const double pnl = json::finiteNumber(position.value(QLatin1String("unRealizedProfit"))).value_or(0.0);
    return QStringLiteral("%1 %2 · 盈亏 %3 USDT").arg(symbol.isEmpty() ? QStringLiteral("-") : symbol, side,
                                                     fmt::formatSigned2(pnl));
}

// Two positions without an id that share symbol and side get one key, so the later one replaces
// the earlier in the map.
QString PositionNotifier::keyOf(const QJsonObject& position)
{
    const QString id = json::text(DashboardPageState::orderIdOf(position));
    if (!id.isEmpty())
        return id;
    return json::text(position.value(QLatin1String("symbol"))) + QLatin1Char('|')
        + json::text(position.value(QLatin1String("side")));
}

void PositionNotifier::onPositionsChanged()
{
    if (!m_state)
        return;
    // m_keyId starts empty, so the first update only records the credential. The list that comes
    // with a change is not compared at all.
    if (m_state->lastKeyId() != m_keyId) {
        // Another credential (or the first one): its list, once loaded, is the baseline.
        m_keyId = m_state->lastKeyId();
        m_primed = false;
        m_known.clear();
        return;
    }
    // A list still loading is skipped and the baseline kept.
    if (m_state->loadingPositions())
        return;
    QHash<QString, QJsonObject> now;
    for (const QJsonObject& p : m_state->positions())
        now.insert(keyOf(p), p);
    QList<QPair<bool, QJsonObject>> changes;
    // Unprimed, the list only becomes the baseline and no change is collected.
    if (m_primed) {
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (!m_known.contains(it.key()))
                changes.append({true, it.value()});
        for (auto it = m_known.cbegin(); it != m_known.cend(); ++it)
            if (!now.contains(it.key()))
                changes.append({false, it.value()});   // its last known profit
    }
    // The baseline moves on even when nothing is shown, so changes seen while the window is active
    // are not announced later.
    m_known = std::move(now);
    m_primed = true;
    if (changes.isEmpty() || (m_window && m_window->isActiveWindow()) || !enabledIn(m_supportDir))
        return;
    // Example: five changes give three single messages, then one summary for the other two.
    for (qsizetype i = 0; i < changes.size() && i < kMaxPerUpdate; ++i)
        notify(titleFor(changes[i].first), textFor(changes[i].second));
    if (changes.size() > kMaxPerUpdate)
        notify(QStringLiteral("持仓变动"), QStringLiteral("另有 %1 个仓位开平").arg(changes.size() - kMaxPerUpdate));
}

void PositionNotifier::notify(const QString& title, const QString& text)
{
    // The tray icon is made on the first message and kept. Without a system tray nothing is shown,
    // but the signal is still emitted.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        if (!m_tray) {
            m_tray = new QSystemTrayIcon(QIcon(QStringLiteral(":/icon.png")), this);
            m_tray->setToolTip(QStringLiteral("Velmar"));
            m_tray->show();
        }
        // Asks the tray to keep the message for 6000 ms.
        m_tray->showMessage(title, text, QSystemTrayIcon::Information, 6000);
    }
    Q_EMIT notified(title, text);
}

} // namespace velmar
