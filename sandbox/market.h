#pragma once

// A simulated market of USDT perpetuals: random-walk prices with liquidation
// bursts, open interest, funding, cumulative volume delta, 1- and 5-minute bars,
// a spot-flow mirror and the phases of the two short strategies.

#include "sandbox/sim_clock.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <vector>

namespace sandbox {

struct MarketBar {
    qint64 ts = 0;  // simulated time of the bar's start
    double open = 0, high = 0, low = 0, close = 0;
    double quoteVol = 0;  // traded value in USDT
    double oiQty = 0;
    double cvdCum = 0;
    double fundingRate = 0;
    double liqShortQty = 0, liqLongQty = 0;  // liquidated quantity (base units)
    double liqShortVal = 0, liqLongVal = 0;  // liquidated value (USDT)
    double di1h = 0;
    double spotClose = 0;
    double spotCvdCum = 0;
};

// Thresholds of the market-wide strategy engine (reported in the detail record).
struct StrategyParams {
    double spikeMultiplier = 5;
    double fadeMultiplier = 5;
    double minLiqRatio = 0.05;  // percent of OI value in one 5-minute bar
    int maxArmedBars = 30;
    double pullbackPct = 0.4;   // price must come off its armed high by this much
    int triggeredHoldBars = 3;

    double fiveMinLiqPctCfg = 1.0;
    double oneMinLiqPctCfg = 0.3;
    double oneMinPumpPctCfg = 2.0;
    int cooldownMinutes = 30;
};

class Market : public QObject {
    Q_OBJECT
public:
    static constexpr int kBars5m = 288;
    static constexpr int kBars1m = 60;

    // speed multiplies simulated time; 0 freezes the market (advance() still works).
    // startMs is the simulated "now" at construction; 24 hours of history precede it.
    Market(quint64 seed, double speed, qint64 startMs, QObject* parent = nullptr);

    double speed() const { return m_clock.speed(); }
    qint64 simNow() const { return m_simNow; }
    const StrategyParams& params() const { return m_params; }

    // Runs the simulation forward by simMs of simulated time.
    void advance(qint64 simMs);
    void setTickIntervalMs(int ms);
    void setRunning(bool on);

    QStringList symbols() const { return m_order; }
    bool hasSymbol(const QString& symbol) const { return m_index.contains(symbol); }
    double lastPrice(const QString& symbol) const;
    double turnover24h(const QString& symbol) const;

    // Ticker objects sorted by 24h change, at most topN with at least minTurnover;
    // favourites are always listed (appended when they did not make the cut).
    QJsonArray tickers(int topN, double minTurnover, const QSet<QString>& favorites) const;
    QJsonObject ticker(const QString& symbol, bool favorited) const;
    // The full symbol detail record; empty object for an unknown symbol.
    QJsonObject detail(const QString& symbol, bool favorited) const;

    // Test helpers: force a strategy phase or a burst on a symbol.
    void forceLiqFade(const QString& symbol, const QString& phase, int barsWaited);
    void forceBurst(const QString& symbol, int side, double liqPctPerMin, double pumpPct, int seconds);

Q_SIGNALS:
    void ticked();
    // A strategy fired on a symbol ("LiqFade" or "LiqPulse").
    void strategyTriggered(const QString& strategy, const QString& symbol, double price);

private:
    struct Burst {
        int side = 0;               // +1 squeeze (shorts liquidated), -1 flush (longs liquidated)
        double secondsLeft = 0;
        double driftPerSec = 0;     // log-return per second
        double liqFracPerSec = 0;   // fraction of OI liquidated per second
    };
    struct FadeState {
        QString phase = QStringLiteral("idle");
        int barsWaited = 0;
        double peakLiq = 0;
        double highSinceArmed = 0;
        int holdLeft = 0;
        double lastLiqShort = 0, lastLiqLong = 0, lastLiqRatio = 0, avgLiq = 0;
    };
    struct PulseState {
        qint64 lastTriggeredAt = 0;  // wall clock
        qint64 cooldownEndsAt = 0;   // wall clock
        qint64 cooldownEndsSim = 0;
    };
    struct Sym {
        QString name;
        double basePrice = 0;
        double dailyVol = 0.04;
        double baseTurnover = 0;     // USDT per 24 h
        double baseOi = 0;           // base units
        double price = 0;
        double oi = 0;
        double funding = 0.0001;
        int fundingHours = 8;
        double cvd = 0;
        double spotCvd = 0;
        QString spotSource;          // "spot", "alpha", "none"
        QString spotSymbol;
        QString spotReason;
        double priceScale = 1;
        double oiBeta = 0;           // share of a price move that open interest follows
        double premiumPct = 0;
        Burst burst;
        FadeState fade;
        PulseState pulse;
        std::vector<MarketBar> bars1m;  // last one is forming
        std::vector<MarketBar> bars5m;  // last one is forming
    };

    void seedSymbols();
    void backfill(qint64 fromMs);
    void stepSymbol(Sym& s, double dtSec, qint64 t);
    void onBarClosed1m(Sym& s, qint64 t);
    void onBarClosed5m(Sym& s);
    static void rollBar(std::vector<MarketBar>& bars, qint64 bucketTs, const Sym& s, int keep);
    double di(const Sym& s) const;
    double fiveMinLiqPct(const Sym& s) const;
    double oneMinLiqPct(const Sym& s) const;
    double oneMinPumpPct(const Sym& s) const;
    double changePct(const Sym& s) const;
    double turnover(const Sym& s) const;
    QJsonArray barsJson(const std::vector<MarketBar>& bars) const;
    QJsonArray spotBarsJson(const std::vector<MarketBar>& bars) const;

    SimRandom m_random;
    SimClock m_clock;
    qint64 m_simNow;
    bool m_backfilling = false;
    qint64 m_backfillUntil = 0;
    StrategyParams m_params;
    std::vector<Sym> m_syms;
    QHash<QString, int> m_index;
    QStringList m_order;
};

} // namespace sandbox
