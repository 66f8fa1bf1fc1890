#pragma once

#include "models/api_key.h"
#include "services/velmar_api.h"
#include "utils/latest_load.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <optional>

namespace velmar {

class AppContext;
class KeyProvider;

// Everything a trade card shows, prepared once when the records change.
struct TradeCardTexts {
    bool isLong = false;
    QString badge;          // "做多" / "做空"
    QString symbol;
    QString pnl;            // "+12.34 USDT"
    quint32 pnlColor = 0;
    QString pnlPct;         // "+5.67%"
    quint32 pnlPctColor = 0;
    QString entryLabel;     // "LiqFade触发/开仓价"
    QString entryPrice;
    QString closeLabel;     // "止损触发/平仓价"
    QString closePrice;
    QString qty;
    QString span;           // "03-07 09:05 至 03-07 11:40"
};

// The trade history tab's data: statistics and closed trades of the selected
// credential, paged by the service's cursor. Every reply is applied only when
// it is still the newest of its kind for the credential selected now.
class HistoryPageState : public QObject {
    Q_OBJECT
public:
    // Starts the first load at once; listens to the credential store from the
    // next turn of the event loop (after the first frame).
    explicit HistoryPageState(AppContext& context, QObject* parent = nullptr);
    ~HistoryPageState() override;

    bool loading() const { return m_loading; }
    bool loadingMore() const { return m_loadingMore; }
    const QString& nextCursor() const { return m_nextCursor; }
    const QList<QJsonObject>& records() const { return m_records; }
    const QList<TradeCardTexts>& cards() const { return m_cards; }
    // The statistics of the credential shown; nullopt until its reply arrived.
    const std::optional<QJsonObject>& stats() const { return m_stats; }
    // The first page of the credential shown failed (not the same as "no trades").
    bool firstPageFailed() const { return m_firstPageFailed; }
    KeyProvider* keyProvider() const { return m_keys; }
    bool attached() const { return m_attached; }

    // reset: a first page (records, cursor and statistics); otherwise the next page.
    QCoro::Task<> loadHistory(bool reset);
    QCoro::Task<> refresh() { return loadHistory(true); }
    QCoro::Task<> loadMore() { return loadHistory(false); }

    // The loaded trades as CSV: the card columns plus raw times in ISO 8601 (UTC).
    QByteArray toCsv() const;

    // "-" for 0, "", null and anything unreadable; otherwise local "MM-dd HH:mm".
    static QString formatDate(const QJsonValue& value);
    // Label of a reason code; the fallback for unknown codes and "".
    static QString reasonLabel(const QString& code, const QString& fallback);
    // The strategy's name (or "策略") for strategy trades, "手动" otherwise.
    static QString sourceLabel(const QString& source, const QString& strategyName);
    static TradeCardTexts cardTexts(const QJsonObject& record);
    // Statistics card values: total profit, trade count, win rate ("62.5%").
    static QString statPnl(const QJsonObject& stats);
    static QString statTrades(const QJsonObject& stats);
    static QString statWinRate(const QJsonObject& stats);

Q_SIGNALS:
    void recordsChanged();
    void statsChanged();
    void loadingChanged();

private:
    void attachKeys();
    void onKeyChanged();
    void showCredential(const QString& keyId);
    void setLoading(bool on);
    void setLoadingMore(bool on);
    void setRecords(QList<QJsonObject> records, bool append);
    QString selectedId() const;

    VelmarApi m_api;
    KeyProvider* m_keys;
    bool m_attached = false;
    LatestLoad m_latest;
    quint64 m_resetGeneration = 0;  // the newest first-page load; only it clears m_loading
    quint64 m_moreGeneration = 0;   // the newest next-page load; only it clears m_loadingMore
    QString m_shownKeyId;           // whose data the lists hold

    bool m_loading = true;
    bool m_loadingMore = false;
    bool m_firstPageFailed = false;
    QString m_nextCursor;
    QList<QJsonObject> m_records;
    QList<TradeCardTexts> m_cards;
    std::optional<QJsonObject> m_stats;
};

} // namespace velmar
