#pragma once

#include "services/azel_api.h"
#include "utils/latest_load.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

namespace velmar {

class AppContext;
class AuthProvider;
class KeyProvider;

// The account screen's data and actions: the user, the credential list as the
// gateway delivers it, the add form and sign-out. Never shows a dialog; the page
// asks the user and hands over the answer.
class MePageState : public QObject {
    Q_OBJECT
public:
    // Starts loading the credential list at once.
    explicit MePageState(AppContext& context, QObject* parent = nullptr);
    ~MePageState() override;

    bool loading() const { return m_loading; }
    const QList<QJsonObject>& keyMaps() const { return m_keyMaps; }

    // Header texts: "用户" / "UID: -" while nobody is signed in.
    QString userName() const;
    QString uidText() const;
    // True when the row's "id" is the id of the selected credential.
    bool isSelected(const QJsonObject& keyMap) const;
    bool isSelectedId(const QString& id) const;

    // The add form. The inputs live here so that a refused add keeps them.
    bool showAddForm() const { return m_showAddForm; }
    void toggleAddForm();
    QString name() const { return m_name; }
    QString apiKey() const { return m_apiKey; }
    QString secretKey() const { return m_secretKey; }
    void setName(const QString& v) { m_name = v; }
    void setApiKey(const QString& v) { m_apiKey = v; }
    void setSecretKey(const QString& v) { m_secretKey = v; }
    QString accountType() const { return m_accountType; }
    // "standard" or "portfolio"; anything else (an empty pick) means "standard".
    void setAccountType(const QString& type);
    bool saving() const { return m_saving; }

    QCoro::Task<> loadKeys();
    QCoro::Task<> addKey();
    // `confirmed` is the user's answer to "确认删除"; false does nothing.
    QCoro::Task<> deleteKey(QString id, bool confirmed);
    QCoro::Task<> logout();

    // Row texts of one credential object.
    static QString displayName(const QJsonObject& keyMap);
    static QString maskedKey(const QJsonObject& keyMap);
    static bool isPortfolio(const QJsonObject& keyMap);
    static QString badgeText(const QJsonObject& keyMap);
    // The refusal text of a gateway reply to a write, or empty when it succeeded.
    static QString refusalText(const QJsonObject& reply);

Q_SIGNALS:
    // Anything shown changed (list, loading, selection, user, form visibility).
    void changed();
    // The state itself rewrote the form's inputs (cleared after a save).
    void formReset();
    // A failure the user must see, for showErrorMessage.
    void errorMessage(const QString& text);

private:
    AzelApi m_api;
    AuthProvider* m_auth;
    KeyProvider* m_keys;
    bool m_loading = true;
    QList<QJsonObject> m_keyMaps;
    LatestLoad m_listLoads;  // lists come back in any order: the newest wins
    bool m_showAddForm = false;
    QString m_name;
    QString m_apiKey;
    QString m_secretKey;
    QString m_accountType = QStringLiteral("standard");
    bool m_saving = false;
};

} // namespace velmar
