#pragma once

#include "models/api_key.h"
#include "services/velmar_api.h"
#include "states/symbol_detail_model.h"
#include "utils/latest_load.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <optional>

namespace velmar {

class AppContext;
class DetailStream;
class KeyProvider;
class OrdersOut;
class WSService;

// The data and actions of one symbol's detail screen: the detail record (loaded,
// then replaced by every detail push), this credential's positions on the
// symbol, and open / close / favourite. Never shows a dialog: the page asks the
// user and hands over the answer with the credential id shown when it asked.
class SymbolDetailPageState : public QObject {
    Q_OBJECT
public:
    enum class Body { Loading, NoCredential, Empty, Shown };

    // Subscribes the symbol's detail stream at once (never an empty symbol) and
    // attaches to the credential store on the next turn of the event loop.
    SymbolDetailPageState(AppContext& context, QString symbol, QObject* parent = nullptr);
    // Gives the symbol's stream back (the channel keeps it while others use it).
    ~SymbolDetailPageState() override;

    const QString& symbol() const { return m_symbol; }
    const std::optional<QJsonObject>& detail() const { return m_detail; }
    const QList<QJsonObject>& positions() const { return m_positions; }
    bool loading() const { return m_loading; }
    // An open of this symbol, or a close of that order, is out for the credential
    // shown (sent from this screen or any other).
    bool opening() const;
    bool closing(const QString& orderId) const;
    const std::optional<QString>& lastKeyId() const { return m_lastKeyId; }
    bool attached() const { return m_attached; }
    Body body() const;
    // The selected credential's id, empty when none.
    QString currentKeyId() const;
    // When this client first saw the record's LiqPulse trigger time (local ms; 0 none).
    qint64 pulseFirstSeenMs() const { return m_pulseSeenAt; }
    // Milliseconds since the last detail push was applied; -1 before the first.
    qint64 msSinceLastPush() const;
    symbol::ChannelState channelState() const;

    // Loads the record and the positions; the pull-to-refresh action.
    QCoro::Task<> loadDetail();
    // side is "long" or "short"; askedKeyId the credential shown when the user
    // was asked. Nothing is sent unless confirmed and still that credential.
    QCoro::Task<> handleOpen(QString side, QString askedKeyId, bool confirmed);
    QCoro::Task<> closePosition(QString orderId, QString askedKeyId, bool confirmed);
    QCoro::Task<> toggleFavorite();

Q_SIGNALS:
    // The whole record was replaced (by a load or a push).
    void recordChanged(const QJsonObject& record);
    void positionsChanged();
    void bodyChanged();
    void openingChanged();
    void closingChanged();
    // A plain 4 s message for the user.
    void message(const QString& text);

private:
    void attachKeys();
    void onKeyChanged();
    void onDetailPushed(const QJsonObject& record);
    void onPositionsPushed(const QJsonArray& list);
    bool channelStandsForSelection() const;
    QCoro::Task<> loadRecord(LoadTicket ticket);
    QCoro::Task<> loadPositions(LoadTicket ticket, QString apiKey);
    void setDetail(const QJsonObject& record);
    void setLoading(bool on);
    void resetForCredential();
    std::optional<ApiKey> selected() const;

    VelmarApi m_api;
    QPointer<WSService> m_ws;
    KeyProvider* m_keys;
    QString m_symbol;
    QPointer<DetailStream> m_stream;
    bool m_subscribed = false;
    bool m_attached = false;
    std::optional<QJsonObject> m_detail;
    QList<QJsonObject> m_positions;
    bool m_loading = true;
    OrdersOut* m_orders;  // opens and closes out, shared with the other screens
    bool m_togglingFavorite = false;
    quint64 m_credentialEpoch = 0;  // bumped on every credential change
    std::optional<QString> m_lastKeyId;
    LatestLoad m_loads;
    QElapsedTimer m_sinceLastPush;
    // Pushes counted so that a reply computed before one is not applied over it.
    quint64 m_detailPushes = 0;
    quint64 m_positionPushes = 0;
    qint64 m_pulseTriggeredAt = 0;
    qint64 m_pulseSeenAt = 0;
};

} // namespace velmar
