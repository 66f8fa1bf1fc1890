#pragma once

#include "models/api_key.h"
#include "services/velmar_api.h"
#include "utils/latest_load.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <array>
#include <optional>

namespace velmar {

class AppContext;
class KeyProvider;

// The strategy configuration form: the global market scan settings and, per
// credential, the manual order parameters and the two strategies. Values live
// as the texts of their fields; a save parses them and refuses what does not
// parse instead of sending a value the user never saw.
class ConfigPageState : public QObject {
    Q_OBJECT
public:
    enum class Section { Global, Manual, LiqFade, LiqPulse };
    enum class Kind { Integer, Real };

    struct FieldSpec {
        Section section;
        const char* label;
        const char* hint;
        const char* key;
        Kind kind;
        const char* fallback;  // the text shown when the reply lacks the key
    };
    static constexpr int kFieldCount = 32;
    static const std::array<FieldSpec, kFieldCount>& fields();
    // The field of this section and key, or -1.
    static int fieldIndex(Section section, const char* key);

    enum Switch { FadeEnabled, FadeNotify, PulseEnabled, PulseNotify, kSwitchCount };

    explicit ConfigPageState(AppContext& context, QObject* parent = nullptr);
    ~ConfigPageState() override;

    bool loading() const { return m_loading; }
    bool saving() const { return m_saving; }
    KeyProvider* keyProvider() const { return m_keys; }
    bool attached() const { return m_attached; }
    // The credential whose values the per-credential fields hold (empty: none).
    const QString& formKeyId() const { return m_formKeyId; }

    const QString& text(int field) const { return m_values[field]; }
    void setText(int field, const QString& text);
    bool switchOn(int which) const { return m_switches[which]; }
    void setSwitch(int which, bool on);

    // Differs from what was loaded for the credential shown.
    bool fieldChanged(int field) const;
    bool switchChanged(int which) const;
    int changeCount() const;
    // What leaving would lose: the changes, less those a save under way is sending.
    int unsentChangeCount() const;
    // Fields whose text the last save attempt could not parse.
    const QSet<int>& invalidFields() const { return m_invalid; }
    // Why the form cannot be saved right now; empty when it can.
    QString saveBlockedReason() const;
    // Changes worth a second look before saving ("杠杆倍数: 20 → 25"): leverage,
    // order amounts and the enable switches.
    QStringList riskyChanges() const;
    // Parses every field and marks those that do not parse; true when all do.
    bool validate();

    // Loads the global settings and the selected credential's configuration.
    // keepEdits: fields and switches edited since the form was filled keep
    // what the user typed (only their reference moves to what was loaded).
    QCoro::Task<> loadSettings(bool keepEdits = false);
    // Saves a copy of the form taken now; the outcome arrives as saveFinished.
    QCoro::Task<> saveSettings();

    // Strict parses of a field's text; nullopt when it does not parse.
    static std::optional<qint64> parseInteger(const QString& text);
    static std::optional<double> parseReal(const QString& text);

Q_SIGNALS:
    void formChanged();   // values, switches or change marks
    void loadingChanged();
    void savingChanged();
    // The message for the user after a save or a refused save.
    void saveFinished(bool ok, const QString& message);

private:
    void attachKeys();
    void onKeyChanged();
    void clearCredentialFields();
    void fillSection(Section section, const QJsonObject& source, bool keepEdits);
    void setLoading(bool on);
    QString selectedId() const;
    // Builds both objects from the form, or names the fields that do not parse.
    bool buildPayloads(QJsonObject* settings, QJsonObject* config, QStringList* badLabels);

    VelmarApi m_api;
    KeyProvider* m_keys;
    bool m_attached = false;
    LatestLoad m_latest;
    quint64 m_loadGeneration = 0;  // the newest load; only it clears m_loading
    quint64 m_formGeneration = 0;  // bumped whenever a load fills or clears the form
    QString m_formKeyId;

    bool m_loading = true;
    bool m_saving = false;
    // The form a save under way is sending.
    std::array<QString, kFieldCount> m_sendingValues;
    std::array<bool, kSwitchCount> m_sendingSwitches{};
    bool m_globalLoaded = false;
    bool m_configLoaded = false;  // for m_formKeyId
    std::array<QString, kFieldCount> m_values;
    std::array<QString, kFieldCount> m_loadedValues;
    std::array<bool, kSwitchCount> m_switches{};
    std::array<bool, kSwitchCount> m_loadedSwitches{};
    // Loaded as something other than a boolean, and not set by the user since.
    std::array<bool, kSwitchCount> m_unreadSwitches{};
    QSet<int> m_invalid;
};

} // namespace velmar
