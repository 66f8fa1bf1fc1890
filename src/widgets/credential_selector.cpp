#include "widgets/credential_selector.h"

#include "providers/key_provider.h"
#include "theme/app_theme.h"

#include <QSignalBlocker>

namespace velmar {

CredentialSelector::CredentialSelector(KeyProvider* keys, QWidget* parent)
    : QComboBox(parent), m_keys(keys)
{
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setFont(theme::font(12, QFont::Medium));
    setFocusPolicy(Qt::StrongFocus);
    // Its look is in the application style sheet: parsed once, not per selector.
    // activated() fires for user picks only, never for our own rebuilds.
    connect(this, &QComboBox::activated, this, &CredentialSelector::onActivated);
    connect(m_keys, &KeyProvider::changed, this, &CredentialSelector::rebuild);
    rebuild();
}

QString CredentialSelector::currentId() const
{
    return currentIndex() < 0 ? QString() : currentData().toString();
}

void CredentialSelector::pick(const QString& id)
{
    const int index = findData(id);
    if (index < 0)
        return;
    setCurrentIndex(index);
    onActivated(index);
}

void CredentialSelector::rebuild()
{
    const QSignalBlocker blocker(this);
    clear();
    for (const ApiKey& key : m_keys->keys())
        addItem(key.name, key.id);
    // A selection that is no longer listed (just deleted) shows no entry.
    const auto& selected = m_keys->bnKey();
    setCurrentIndex(selected ? findData(selected->id) : -1);
    // Never show() a parentless selector: that would open a window of its own.
    if (count() == 0)
        hide();
    else if (parentWidget())
        show();
}

void CredentialSelector::onActivated(int index)
{
    const QString id = itemData(index).toString();
    const std::optional<ApiKey> key = m_keys->findKey(id);
    if (!key)
        return;
    // setBnKey notifies synchronously and may rebuild us; keep a copy.
    const ApiKey chosen = *key;
    if (m_guard && !m_guard(chosen)) {
        rebuild();
        return;
    }
    m_keys->setBnKey(chosen);
    Q_EMIT picked(chosen);
}

} // namespace velmar
