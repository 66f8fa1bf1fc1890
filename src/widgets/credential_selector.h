#pragma once

#include "models/api_key.h"

#include <QComboBox>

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

Q_SIGNALS:
    // After KeyProvider::setBnKey has run for a user's pick; screens reload once more.
    void picked(const velmar::ApiKey& key);

private:
    void rebuild();
    void onActivated(int index);

    KeyProvider* m_keys;
};

} // namespace velmar
