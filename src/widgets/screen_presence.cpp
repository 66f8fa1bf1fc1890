/*
 * Reports when a page comes into or goes out of the user's sight by filtering events of the page
 * and of its window. The page's Show and Hide drive the signals directly. The window's
 * WindowStateChange covers minimise and restore, and its UpdateRequest gives frameRequested while
 * the page is on screen. Each Show rereads the page's window, so a page moved elsewhere is
 * followed from then on.
 */
#include "widgets/screen_presence.h"

#include <QEvent>
#include <QWidget>

namespace velmar {

// Parented to the page, so it lives as long as the page.
ScreenPresence::ScreenPresence(QWidget* page) : QObject(page), m_page(page)
{
    page->installEventFilter(this);
}

bool ScreenPresence::onScreen() const
{
    return m_page->isVisible() && !m_page->window()->isMinimized();
}

void ScreenPresence::followWindow()
{
    QWidget* w = m_page->window();
    if (w == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = w;
    w->installEventFilter(this);
}

bool ScreenPresence::eventFilter(QObject* watched, QEvent* event)
{
    // A page may be its own window: both checks apply to it.
    if (watched == m_page && event->type() == QEvent::Show) {
        followWindow();
        if (onScreen())
            Q_EMIT cameOnScreen();
    } else if (watched == m_page && event->type() == QEvent::Hide) {
        Q_EMIT wentOffScreen();
    }
    if (watched == m_window) {
        if (event->type() == QEvent::WindowStateChange && m_page->isVisible()) {
            if (onScreen())
                Q_EMIT cameOnScreen();
            else
                Q_EMIT wentOffScreen();
        } else if (event->type() == QEvent::UpdateRequest && onScreen()) {
            Q_EMIT frameRequested();
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmar
