#pragma once

#include "models/api_key.h"
#include "services/velmar_api.h"
#include "services/ws_channel.h"
#include "utils/latest_load.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <optional>

namespace velmar {

class AppContext;
class KeyProvider;
class OrdersOut;
class WSService;

// The dashboard's data and actions: the monitored tickers and the selected
// credential's positions, kept current by REST loads and channel pushes.
// Never shows a dialog; the page asks the user and hands over the answer.
class DashboardPageState : public QObject {
    Q_OBJECT
public:
    // Listens to the push channel at once; attaches to the credential store
    // on the next turn of the event loop (after the first frame).
    explicit DashboardPageState(AppContext& context, QObject* parent = nullptr);
    ~DashboardPageState() override;

    const QList<QJsonObject>& tickers() const { return m_tickers; }
    // The credential whose favourites the tickers' stars show (empty: none yet).
    const QString& tickersKeyId() const { return m_tickersKeyId; }
    const QList<QJsonObject>& positions() const { return m_positions; }
    bool loadingTickers() const { return m_loadingTickers; }
    bool loadingPositions() const { return m_loadingPositions; }
    const std::optional<QString>& lastKeyId() const { return m_lastKeyId; }
    bool attached() const { return !m_keyProvider.isNull(); }
    KeyProvider* keyProvider() const { return m_keysSource; }
    // A credential is selected (read without listening).
    bool hasCredential() const { return selected().has_value(); }

    // Loads tickers and positions together; ends when both replies are in.
    QCoro::Task<> loadData();
    // Removes the ticker's symbol from the favourites when it is starred, else
    // adds it; then reloads. Reports nothing.
    QCoro::Task<> toggleFavorite(QJsonObject ticker);
    // Adds the text the user typed (trimmed, upper case) to the favourites.
    QCoro::Task<> addFavorite(QString typed);
    // `confirmed` is the user's answer to "确认平仓"; false sends nothing.
    // `askedKeyId` is the credential shown when the user was asked: another
    // one selected since sends nothing. A close of an order already out is
    // not sent again.
    QCoro::Task<> closePosition(QJsonValue orderId, QString symbol, QString askedKeyId, bool confirmed);
    // A close of this order (its id as text) is out.
    bool closing(const QString& orderId) const;
    QString currentKeyId() const;

    // The close request's order id: "idStr", else "id" (undefined when neither).
    static QJsonValue orderIdOf(const QJsonObject& position);
    // The order id as it is sent: integers exactly as received (never through double).
    static QString orderIdText(const QJsonObject& position);

    // The connection line of the header: channel state and the age of the last push.
    enum class Freshness { Fresh, Stale, Dead };
    Q_ENUM(Freshness)
    struct ConnectionLine {
        QString text;
        Freshness freshness = Freshness::Fresh;
    };
    // pushAgeMs < 0: nothing pushed yet. msUntilReconnect < 0: none pending.
    static ConnectionLine describeConnection(WSChannel::Status status, int msUntilReconnect, qint64 pushAgeMs);
    // The same for the channel as it is now.
    ConnectionLine connectionLine() const;
    static constexpr qint64 kStalePushMs = 5000;
    static constexpr qint64 kDeadPushMs = 30000;
    // What the add-favourite field turns into before it is sent.
    static QString normalizeSymbol(const QString& typed);
    // The list when every element is an object; nullopt drops the whole list.
    static std::optional<QList<QJsonObject>> objectList(const QJsonValue& list);

Q_SIGNALS:
    void tickersChanged();
    void positionsChanged();
    void loadingChanged();
    // The channel's state changed (the connection line).
    void connectionChanged();
    // A plain 4 s message for the user.
    void message(const QString& text);
    void closingChanged();

private:
    void attachKeys();
    void onKeyChanged();
    void onTickersPushed(const QJsonArray& list, const QString& keyId);
    void onPositionsPushed(const QJsonArray& list, const QString& keyId);
    void onSignedOut();
    // Forgets everything shown for a credential (a switch, the credential gone, sign-out).
    void forgetShown();
    QCoro::Task<> loadTickers(QString keyId);
    QCoro::Task<> loadPositions(QString keyId, QString apiKey);
    void setLoadingTickers(bool on);
    void setLoadingPositions(bool on);
    std::optional<ApiKey> selected() const;

    VelmarApi m_api;
    WSService* m_ws;
    KeyProvider* m_keysSource;               // the store, known from the start
    QPointer<KeyProvider> m_keyProvider;     // set once attached (after the first frame)
    QList<QJsonObject> m_tickers;
    QString m_tickersKeyId;  // the credential whose favourites the list's stars show
    QList<QJsonObject> m_positions;
    bool m_loadingTickers = true;
    bool m_loadingPositions = true;
    std::optional<QString> m_lastKeyId;
    OrdersOut* m_orders;  // closes out, shared with the symbol screen
    // Credential id + "\n" + symbol of each star change still out.
    static QString outKey(const QString& keyId, const QString& item);
    QSet<QString> m_favoriting;
    quint64 m_positionPushes = 0;  // positions lists pushed for the credential shown
    quint64 m_tickerPushes = 0;    // ticker lists pushed for it
    LatestLoad m_loads;  // a reply is applied only while it is the newest of its kind for the credential shown
};

} // namespace velmar
