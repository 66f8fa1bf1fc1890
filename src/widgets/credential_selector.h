#pragma once

#include "models/api_key.h"

#include <QElapsedTimer>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QStaticText>
#include <QWidget>
#include <functional>

namespace velmar {

class KeyProvider;

// Drop-down of the credential names bound to KeyProvider: each entry's value is
// a credential id, the current entry follows the selection, and a pick by the
// user selects that credential everywhere. Hidden while the list is empty.
//
// A painted box with a menu made when opened, not a QComboBox: the combo box,
// its item model, its list view and their style-sheet polish cost the first
// screen several milliseconds, at start-up and on every list change.
class CredentialSelector : public QWidget {
    Q_OBJECT
public:
    explicit CredentialSelector(KeyProvider* keys, QWidget* parent = nullptr);

    // The id of the entry on display, empty when none.
    QString currentId() const;
    // The entry on display, -1 when none.
    int currentIndex() const { return m_current; }
    int count() const { return int(m_entries.size()); }
    QString itemText(int index) const;
    // Chooses the entry with this id as if the user had picked it.
    void pick(const QString& id);
    // Asked before a user's pick takes effect; returning false keeps the current
    // selection on display (the screen may select the credential itself later).
    void setPickGuard(std::function<bool(const velmar::ApiKey&)> guard) { m_guard = std::move(guard); }

    // Opens the list of names below the box.
    void showPopup();
    // The open list, nullptr while closed.
    QMenu* popup() const { return m_menu; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // After KeyProvider::setBnKey has run for a user's pick; screens reload once more.
    void picked(const velmar::ApiKey& key);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Entry {
        QString id;
        QString name;
    };
    void rebuild();
    // The entry with this credential id, -1 when none.
    int indexOf(const QString& id) const;
    // A user's pick of entry `index`.
    void choose(int index);
    void onActivated(int index);
    // The widest name, for the size; then the text on display.
    void measure();
    // The name on display, elided to the box: prepared when it or the box changes.
    void prepareText();

    KeyProvider* m_keys;
    std::function<bool(const velmar::ApiKey&)> m_guard;
    QList<Entry> m_entries;
    int m_current = -1;
    int m_widestName = 0;
    QStaticText m_text;
    QPointer<QMenu> m_menu;
    QElapsedTimer m_menuClosed;  // since the list last closed
};

} // namespace velmar
