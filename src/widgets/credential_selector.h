#pragma once

#include "models/api_key.h"

#include <QComboBox>
#include <functional>

namespace velmar {

class KeyProvider;

// Drop-down of the credential names bound to KeyProvider: each entry's value is
// a credential id, the current entry follows the selection, and a pick by the
// user selects that credential everywhere. Hidden while the list is empty.
class CredentialSelector : public QComboBox {
    Q_OBJECT
public:
    explicit CredentialSelector(KeyProvider* keys, QWidget* parent = nullptr);

    // The id of the entry on display, empty when none.
    QString currentId() const;
    // Chooses the entry with this id as if the user had picked it.
    void pick(const QString& id);
    // Asked before a user's pick takes effect; returning false keeps the current
    // selection on display (the screen may select the credential itself later).
    void setPickGuard(std::function<bool(const velmar::ApiKey&)> guard) { m_guard = std::move(guard); }

Q_SIGNALS:
    // After KeyProvider::setBnKey has run for a user's pick; screens reload once more.
    void picked(const velmar::ApiKey& key);

private:
    void rebuild();
    void onActivated(int index);

    KeyProvider* m_keys;
    std::function<bool(const velmar::ApiKey&)> m_guard;
};

} // namespace velmar
