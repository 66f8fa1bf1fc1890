#pragma once

#include "services/btc_research_api.h"
#include "services/research_ws.h"
#include "utils/latest_load.h"
#include "utils/series_change.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

namespace velmar {

class AppContext;
class KeyProvider;

// Pure readers of research values: every value may be a number, numeric text,
// or anything else; non-finite numbers count as absent.
namespace research {

// A finite number from a number or numeric text; absent otherwise.
std::optional<double> num(const QJsonValue& v);
// num(v) with exactly `decimals` decimals (never "-0.0"); "--" when absent.
QString numStr(const QJsonValue& v, int decimals = 0);
// num(v) x 100 with `decimals` decimals and "%"; "--" when absent.
QString pct(const QJsonValue& v, int decimals = 2);
// pct with 2 decimals and "+" in front of values above zero.
QString pctSigned(const QJsonValue& v);
// The object elements of a list (others dropped); empty for anything but a list.
QList<QJsonObject> listOfMap(const QJsonValue& v);
// True when `data` is an object whose "status" is not "not_ready".
bool ready(const QJsonValue& data);
// Milliseconds since the epoch of a row time: a number (truncated), numeric text,
// or an ISO 8601 date-time text; absent when none of those or out of range.
std::optional<qint64> tsMs(const QJsonValue& v);
// Merges `row` into `series` (oldest first) by its minute: the same "ts" as a
// held row replaces that row; a newer one is appended and the front trimmed to
// `range` rows; an older one without a row of its own, or one without a
// readable "ts", is dropped. Returns what changed.
SeriesChange appendByTs(QList<QJsonObject>& series, const QJsonObject& row, int range);

} // namespace research

// The BTC research tab's data: a snapshot of seven research series for the
// selected credential, kept current by the research push channel. Pushes are
// merged whether or not the tab is on display.
class BtcResearchPageState : public QObject {
    Q_OBJECT
public:
    // Attaches to the credential store on the next turn of the event loop
    // (after the first frame); nothing is loaded before.
    explicit BtcResearchPageState(AppContext& context, QObject* parent = nullptr);
    ~BtcResearchPageState() override;

    static constexpr int kDefaultRange = 240;
    // A push older than this (or none since authentication) turns the badge amber.
    static constexpr qint64 kQuietPushMs = 2 * 60 * 1000;

    const QList<QJsonObject>& features() const { return m_features; }
    const QList<QJsonObject>& flowBars() const { return m_flowBars; }
    const QList<QJsonObject>& liquidationBars() const { return m_liqBars; }
    const std::optional<QJsonObject>& gamma() const { return m_gamma; }
    const QList<QJsonObject>& signalRows() const { return m_signals; }
    const std::optional<QJsonObject>& volatility() const { return m_vol; }
    bool notReady() const { return m_notReady; }
    const QString& errorText() const { return m_errorText; }
    bool connected() const { return m_connected; }
    bool authenticated() const { return m_authenticated; }
    int range() const { return m_range; }
    const std::optional<QString>& keyId() const { return m_keyId; }
    bool hasCredential() const { return m_keyId.has_value(); }
    // The channel for the current credential (null without one).
    ResearchWS* channel() const { return m_channel; }
    // Wall-clock time of the newest push for the current credential, 0 when none.
    qint64 lastPushAtMs() const { return m_lastPushAtMs; }
    int loadsInFlight() const { return m_loadsInFlight; }

    // Loads the seven series for the current credential and range; ends when
    // all seven have answered. Only the newest load for the credential and
    // range shown is applied.
    QCoro::Task<> loadSnapshot();
    // 60, 240 or 720 minutes: the rows asked for and the cap of pushed series.
    void setRange(int minutes);

    // The channel badge.
    enum class BadgeTone { Live, Warn };
    struct Badge {
        QString text;
        BadgeTone tone = BadgeTone::Warn;
    };
    // pushAgeMs: age of the newest push, < 0 when none; quietMs: time since the
    // newest push or, without one, since authentication (< 0 unknown).
    static Badge describeBadge(bool connected, bool authenticated, qint64 pushAgeMs, qint64 quietMs);
    // The badge as it is now.
    Badge badge() const;

    // Test hook: the reconnect timings of channels made from now on.
    struct ChannelTimings {
        int backoffUnitMs = 0, pingIntervalMs = 0, pongTimeoutMs = 0;
    };
    void setChannelTimings(ChannelTimings t) { m_timings = t; }

Q_SIGNALS:
    void featuresChanged(velmar::SeriesChange change);
    void flowBarsChanged(velmar::SeriesChange change);
    void liquidationBarsChanged(velmar::SeriesChange change);
    void gammaChanged();
    // Signals, volatility, banners, range or credential changed (cards, banners, body).
    void viewChanged();
    // Channel state or the newest push changed (the badge).
    void channelChanged();
    void loadFinished();

private:
    void attachKeys();
    void onKeyChanged();
    void onSignedOut();
    void start();
    void stopChannel();
    // Drops every series, flag and pending load of the credential shown.
    void forgetShown();
    bool fromCurrentChannel(const ResearchWS* source) const;
    void notePush();
    void onStatus(bool connected, bool authenticated);
    void onResearch(const QJsonObject& data);
    void onFlow(const std::optional<QJsonObject>& bar);
    void onLiq(const std::optional<QJsonObject>& bar);
    void onOptionsState(const QJsonObject& data);

    BtcResearchApi m_api;
    AppContext& m_ctx;
    KeyProvider* m_keysSource;
    QPointer<KeyProvider> m_keyProvider;  // set once attached
    QList<QJsonObject> m_signals;
    std::optional<QJsonObject> m_vol;
    std::optional<QJsonObject> m_gamma;
    QList<QJsonObject> m_features;
    QList<QJsonObject> m_flowBars;
    QList<QJsonObject> m_liqBars;
    bool m_notReady = false;
    QString m_errorText;
    bool m_connected = false;
    bool m_authenticated = false;
    int m_range = kDefaultRange;
    QPointer<ResearchWS> m_channel;
    std::optional<QString> m_keyId;
    LatestLoad m_loads;
    qint64 m_lastPushAtMs = 0;
    qint64 m_authenticatedAtMs = 0;
    int m_loadsInFlight = 0;
    // What was pushed since the newest snapshot load began, in arrival order.
    // The snapshot's rows were read before it: these are merged again over
    // them, so a minute's final figures or a newer minute are not undone.
    struct PushedSinceLoad {
        QList<QJsonObject> features, flow, liq;
        std::optional<QList<QJsonObject>> signalRows;
        bool research = false;  // a research push came: warm-up is over
        std::optional<QJsonObject> vol, gamma;
    } m_pushedSinceLoad;
    ChannelTimings m_timings;
};

} // namespace velmar
