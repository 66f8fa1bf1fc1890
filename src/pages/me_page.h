#pragma once

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

class QAbstractButton;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmar {

// Set on the body of a page pushed over the window while the window's close
// asks that body whether it may go.
inline constexpr char kClosingWindowProperty[] = "velmarClosingWindow";

class AppContext;
class MePageState;

// One credential of the account screen's list. Paints the selected frame.
class CredentialRow : public QWidget {
    Q_OBJECT
public:
    CredentialRow(const QJsonObject& keyMap, bool selected, QWidget* parent = nullptr);
    QString keyId() const { return m_keyId; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    QAbstractButton* deleteButton() const { return m_delete; }
    QString maskedText() const;
    QString badgeText() const;
    QLabel* nameLabel() const { return m_name; }

Q_SIGNALS:
    void deleteRequested(const QString& id);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_keyId;
    bool m_selected;
    QLabel* m_name;
    QLabel* m_badge;
    QLabel* m_masked;
    QAbstractButton* m_delete;
};

// The account tab ("我的"): user, credentials, add form, configuration,
// update section and sign-out.
class MePage : public QWidget {
    Q_OBJECT
public:
    explicit MePage(AppContext& ctx, QWidget* parent = nullptr);
    ~MePage() override;

    MePageState* state() const { return m_state; }

    // The version panel and "检查更新" go between "策略配置" and the logout
    // button. Replaces (and deletes) a section set before.
    void setUpdateSection(QWidget* section);
    // Makes "策略配置" tappable: it then pushes the page this makes.
    void setConfigPageFactory(std::function<QWidget*()> factory);

    // Opens the delete confirmation for the credential with this id (open(),
    // never exec()); the answer goes to the state.
    QDialog* confirmDelete(const QString& id);

    QList<CredentialRow*> credentialRows() const;

public Q_SLOTS:
    // F5: reloads the credential list.
    void refresh();

public:
    QLabel* credentialPlaceholder() const { return m_placeholder; }
    QLabel* userNameLabel() const { return m_userName; }
    QLabel* uidLabel() const { return m_uid; }
    QAbstractButton* addToggle() const { return m_addToggle; }
    QWidget* addForm() const { return m_addForm; }
    QLineEdit* nameInput() const { return m_nameInput; }
    QLineEdit* apiKeyInput() const { return m_apiKeyInput; }
    QLineEdit* secretKeyInput() const { return m_secretInput; }
    QComboBox* accountTypeBox() const { return m_accountType; }
    QPushButton* saveButton() const { return m_save; }
    QAbstractButton* configTile() const { return m_configTile; }
    QPushButton* logoutButton() const { return m_logout; }
    // The desktop-notification switch.
    QAbstractButton* notificationTile() const { return m_notificationTile; }
    // A sign-out is running: the button says so and ignores clicks.
    bool loggingOut() const { return m_loggingOut; }
    // The pushed configuration page on display, if any.
    QWidget* pushedPage() const { return m_pushed; }

private:
    void render();
    void renderCredentials();
    void syncFormFromState();
    void openConfigPage();
    void logout();
    void showLogoutBusy(bool busy);

    MePageState* m_state;
    QLabel* m_userName;
    QLabel* m_uid;
    QWidget* m_credentialArea;
    QVBoxLayout* m_credentialLayout;
    QLabel* m_placeholder;
    QList<CredentialRow*> m_rows;
    QList<QJsonObject> m_shownMaps;
    bool m_shownLoading = false;
    bool m_rowsBuilt = false;
    QAbstractButton* m_addToggle;
    QWidget* m_addForm;
    QLineEdit* m_nameInput;
    QLineEdit* m_apiKeyInput;
    QLineEdit* m_secretInput;
    QComboBox* m_accountType;
    QPushButton* m_save;
    QAbstractButton* m_configTile;
    QVBoxLayout* m_updateSlot;
    QPointer<QWidget> m_updateSection;
    QPushButton* m_logout;
    QAbstractButton* m_notificationTile;
    QWidget* m_logoutSpinner;
    bool m_loggingOut = false;
    std::function<QWidget*()> m_configFactory;
    QPointer<QWidget> m_pushed;
};

} // namespace velmar
