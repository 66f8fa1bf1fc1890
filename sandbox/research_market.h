#pragma once

// A simulated BTC derivatives market for the research backend: one-minute
// feature rows (price, open interest, funding, realised volatility, leverage
// stress, positioning state), rule-based signals with reasons, option premium
// flow, implied vs realised volatility with skew, a gamma wall by strike, and
// liquidation bars with quiet minutes and bursts. Time is simulated and can run
// faster than real time; 48 hours of history precede the start.

#include "sandbox/sim_clock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <deque>
#include <vector>

namespace sandbox {

class ResearchMarket : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMinuteMs = 60'000;
    static constexpr int kHistoryMinutes = 48 * 60;
    static constexpr int kStrikeCount = 41;
    static constexpr double kStrikeStep = 250;

    // speed multiplies simulated time; 0 freezes it (advance() still works).
    ResearchMarket(quint64 seed, double speed, qint64 startMs, QObject* parent = nullptr);

    qint64 simNow() const { return m_simNow; }
    // Runs the simulation forward by simMs of simulated time.
    void advance(qint64 simMs);
    void setRunning(bool on);

    // Closed minutes, oldest first (at most kHistoryMinutes).
    int closedMinutes() const { return int(m_rows.size()); }

    // The newest `limit` rows, oldest first; the last one is the forming minute.
    QJsonArray features(int limit) const;
    QJsonArray flowBars(int limit) const;
    QJsonArray liquidationBars(int limit) const;
    // The forming minute (re-pushed with the same "ts" until the minute ends).
    QJsonObject currentFeature() const;
    QJsonObject currentFlow() const;
    QJsonObject currentLiquidation() const;
    QJsonArray signalList() const;
    QJsonObject volState() const;
    QJsonObject gamma() const;

Q_SIGNALS:
    // A minute has ended; its final rows are the newest closed ones.
    void minuteClosed(qint64 ts);

private:
    struct Minute {
        qint64 ts = 0;
        double close = 0, oi = 0, funding = 0, stress = 0;
        double rv1h = 0, rv4h = 0, rv24h = 0;
        double ret = 0;  // log return over the minute
        double cumRet = 0, cumRetSq = 0;  // running sums up to this minute
        QString state;
        double priceChange15m = 0, oiChange15m = 0;
        // liquidations (USD)
        double longLiq = 0, shortLiq = 0;
        // option flow (USD; vega in USD per vol point)
        double callBuy = 0, putBuy = 0, callSell = 0, putSell = 0, netDelta = 0, netVega = 0;
    };
    struct Strike {
        double strike = 0, callOi = 0, putOi = 0;
    };

    void step(double dtSec);
    void closeMinute();
    void refreshDerived(Minute& m) const;
    void recentreStrikes();
    void evolveStrikes(double dtMin);
    double realisedVol(int minutes) const;
    QJsonObject featureJson(const Minute& m) const;
    static QJsonObject flowJson(const Minute& m);
    static QJsonObject liquidationJson(const Minute& m);
    QJsonObject signalJson(const QString& type, const QString& direction, double score,
                           const QStringList& reasons) const;
    double maxPain() const;

    SimRandom m_random;
    SimClock m_clock;
    qint64 m_simNow = 0;

    // latent processes
    double m_price = 0, m_oi = 0, m_funding = 0;
    double m_cyclePhase = 0;       // drives leverage stress through its whole range
    double m_stressNoise = 0;      // Ornstein-Uhlenbeck
    double m_drift = 0;            // trend, per minute
    double m_oiCoupling = 0;       // how open interest follows price
    double m_oiDrift = 0;          // independent open-interest drift, per minute
    double m_ivPremium = 0.04;     // implied over realised, a slow process
    double m_skew = -0.01;
    double m_rv30d = 0.45;
    int m_burstSide = 0;           // +1 squeeze, -1 flush, 0 none
    double m_burstLeftSec = 0;
    double m_burstStrength = 0;
    qint64 m_strikesCentredAt = 0; // sim time of the last expiry roll

    Minute m_forming;
    double m_formingOpen = 0;
    std::deque<Minute> m_rows;     // closed minutes
    std::vector<Strike> m_strikes;
};

} // namespace sandbox
