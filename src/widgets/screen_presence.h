#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace velmar {

// Whether a page can be seen: shown (its tab the visible one, nothing pushed
// over it) and its window not minimised. Qt keeps isVisible() true for the
// children of a minimised window, so the window's state is followed too; the
// page may move into another window after it is made.
//
// Live pages merge pushes into their state while off screen and rebuild,
// lay out and paint only when they come back (`cameOnScreen`).
class ScreenPresence : public QObject {
    Q_OBJECT
public:
    explicit ScreenPresence(QWidget* page);

    bool onScreen() const;
    // The window followed for its minimised state (the page's window when
    // last shown).
    QWidget* watchedWindow() const { return m_window; }

Q_SIGNALS:
    // Shown, or its window restored.
    void cameOnScreen();
    // Hidden, or its window minimised.
    void wentOffScreen();
    // The window is about to paint a frame (while the page is on screen).
    void frameRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followWindow();

    QWidget* m_page;
    QPointer<QWidget> m_window;
};

} // namespace velmar
