#pragma once

#include "states/config_page_state.h"

#include <QList>
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <array>

class QAbstractButton;

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace velmar {

class AppContext;
class CredentialSelector;
class Spinner;

// The strategy configuration page, opened over the home screen. Leaving it or
// switching credential with unsaved changes asks first (inside the window).
class ConfigPage : public QWidget {
    Q_OBJECT
public:
    explicit ConfigPage(AppContext& ctx, QWidget* parent = nullptr);
    ~ConfigPage() override;

    ConfigPageState* state() const { return m_state; }
    QLineEdit* field(int index) const { return m_fields[index]; }
    QAbstractButton* switchButton(int which) const { return m_switches[which]; }
    QLabel* switchLabel(int which) const { return m_switchLabels[which]; }
    QPushButton* saveButton() const { return m_save; }
    QLabel* blockedLabel() const { return m_blocked; }
    CredentialSelector* selector() const { return m_selector; }
    // The in-window question on display (leave, switch or save confirmation), if any.
    QDialog* activeDialog() const { return m_dialog; }
    bool showingForm() const;

protected:
    // Refused (and a question asked) while there are unsaved changes.
    void closeEvent(QCloseEvent* event) override;

private:
    void render();
    void onSaveClicked();
    bool onPick(const ApiKey& key);
    // The one place that builds an in-window question; `onAnswer` gets true for "confirm".
    void ask(const QString& title, const QStringList& lines, const QString& confirmText,
             std::function<void(bool)> onAnswer);

    ConfigPageState* m_state;
    KeyProvider* m_keys;
    CredentialSelector* m_selector;
    QStackedWidget* m_body;
    std::array<QLineEdit*, ConfigPageState::kFieldCount> m_fields{};
    std::array<QAbstractButton*, ConfigPageState::kSwitchCount> m_switches{};
    std::array<QLabel*, ConfigPageState::kSwitchCount> m_switchLabels{};
    QPushButton* m_save;
    Spinner* m_saveSpinner;
    QLabel* m_blocked;
    QPointer<QDialog> m_dialog;
    bool m_leaveConfirmed = false;
};

} // namespace velmar
