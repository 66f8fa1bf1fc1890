/*
 * Simulates a futures market board. A fixed table of contracts is seeded, about a day of history
 * is backfilled, and then a clock calls advance(), which steps every contract in slices of at most
 * five simulated seconds. Each step moves the price by a random walk plus occasional liquidation
 * bursts, updates open interest, funding, spot premium and volume delta, and folds the result into
 * rolling 1-minute and 5-minute bars. Closed 5-minute bars drive the LiqFade state machine (idle,
 * armed, triggered). LiqPulse is checked on every live step. m_backfilling keeps both from
 * emitting while history is built, and the JSON readers and force* helpers work on the same
 * per-symbol state.
 */
#include "sandbox/market.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

namespace sandbox {

namespace {

constexpr qint64 kMinute = 60'000;
constexpr qint64 kFiveMinutes = 5 * kMinute;
constexpr qint64 kDay = 24 * 60 * kMinute;
// Caps each live slice, so a long clock jump is processed as many small steps and bar boundaries
// inside it are still crossed.
constexpr double kMaxStepSec = 5.0;

// Reference values for one contract. The board takes spot close as price / priceScale / (1 +
// premium%), so 1000PEPEUSDT at 0.011 maps to a spot price near 0.000011. reason is the text shown
// when spotSource is "none".
struct SymbolSeed {
    const char* name;
    double price;
    double dailyVol;   // fraction
    double turnover;   // USDT per day
    double oiValue;    // USDT
    int fundingHours;
    const char* spotSource;
    const char* spotSymbol;
    double priceScale;
    const char* reason;
};

// Roughly shaped after a real futures board: a few majors, a long tail of small contracts.
const SymbolSeed kSeeds[] = {
    {"BTCUSDT", 65000, 0.028, 14e9, 9e9, 8, "spot", "BTCUSDT", 1, ""},
    {"ETHUSDT", 3400, 0.035, 7e9, 5e9, 8, "spot", "ETHUSDT", 1, ""},
    {"SOLUSDT", 150, 0.05, 3e9, 2e9, 8, "spot", "SOLUSDT", 1, ""},
    {"BNBUSDT", 580, 0.03, 6e8, 6e8, 8, "spot", "BNBUSDT", 1, ""},
    {"XRPUSDT", 0.52, 0.045, 1.2e9, 8e8, 8, "spot", "XRPUSDT", 1, ""},
    {"DOGEUSDT", 0.15, 0.06, 1.5e9, 9e8, 8, "spot", "DOGEUSDT", 1, ""},
    {"ADAUSDT", 0.45, 0.045, 4e8, 3e8, 8, "spot", "ADAUSDT", 1, ""},
    {"AVAXUSDT", 35, 0.055, 4e8, 3e8, 8, "spot", "AVAXUSDT", 1, ""},
    {"LINKUSDT", 14, 0.05, 3.5e8, 3e8, 8, "spot", "LINKUSDT", 1, ""},
    {"DOTUSDT", 6.5, 0.05, 2e8, 1.8e8, 8, "spot", "DOTUSDT", 1, ""},
    {"TONUSDT", 6.8, 0.05, 2.2e8, 1.5e8, 8, "spot", "TONUSDT", 1, ""},
    {"LTCUSDT", 80, 0.04, 3e8, 2.5e8, 8, "spot", "LTCUSDT", 1, ""},
    {"BCHUSDT", 450, 0.045, 2.5e8, 2e8, 8, "spot", "BCHUSDT", 1, ""},
    {"NEARUSDT", 5.5, 0.06, 2.5e8, 2e8, 8, "spot", "NEARUSDT", 1, ""},
    {"APTUSDT", 8.5, 0.06, 1.8e8, 1.6e8, 4, "spot", "APTUSDT", 1, ""},
    {"ARBUSDT", 0.9, 0.06, 1.6e8, 1.5e8, 8, "spot", "ARBUSDT", 1, ""},
    {"OPUSDT", 2.0, 0.06, 1.4e8, 1.2e8, 8, "spot", "OPUSDT", 1, ""},
    {"SUIUSDT", 1.1, 0.07, 5e8, 3e8, 4, "spot", "SUIUSDT", 1, ""},
    {"INJUSDT", 24, 0.07, 1.3e8, 1e8, 4, "spot", "INJUSDT", 1, ""},
    {"TIAUSDT", 7, 0.08, 1.2e8, 1e8, 4, "spot", "TIAUSDT", 1, ""},
    {"WIFUSDT", 2.4, 0.1, 6e8, 3e8, 4, "spot", "WIFUSDT", 1, ""},
    {"1000PEPEUSDT", 0.011, 0.09, 9e8, 4e8, 8, "spot", "PEPEUSDT", 1000, ""},
    {"1000BONKUSDT", 0.022, 0.1, 2.5e8, 1.2e8, 4, "spot", "BONKUSDT", 1000, ""},
    {"ORDIUSDT", 35, 0.09, 2e8, 1.5e8, 4, "spot", "ORDIUSDT", 1, ""},
    {"FETUSDT", 1.5, 0.08, 2.2e8, 1.4e8, 4, "spot", "FETUSDT", 1, ""},
    {"JUPUSDT", 0.9, 0.08, 1.1e8, 8e7, 4, "spot", "JUPUSDT", 1, ""},
    {"ENAUSDT", 0.7, 0.09, 3e8, 2e8, 4, "spot", "ENAUSDT", 1, ""},
    {"PENDLEUSDT", 4.5, 0.08, 1.2e8, 9e7, 4, "spot", "PENDLEUSDT", 1, ""},
    {"ONDOUSDT", 1.0, 0.08, 1.5e8, 1.1e8, 4, "spot", "ONDOUSDT", 1, ""},
    {"NOTUSDT", 0.015, 0.1, 1.4e8, 7e7, 4, "spot", "NOTUSDT", 1, ""},
    {"1000SATSUSDT", 0.00032, 0.11, 9e7, 5e7, 4, "spot", "SATSUSDT", 1000, ""},
    {"GOATUSDT", 0.55, 0.14, 1.1e8, 6e7, 4, "alpha", "GOATUSDT", 1, ""},
    {"MOODENGUSDT", 0.21, 0.15, 9e7, 4e7, 4, "alpha", "MOODENGUSDT", 1, ""},
    {"TURBOUSDT", 0.0072, 0.13, 6e7, 3e7, 4, "alpha", "TURBOUSDT", 1, ""},
    {"MYROUSDT", 0.15, 0.14, 4.5e7, 2.2e7, 4, "none", "", 1, "现货未上线"},
    {"BOMEUSDT", 0.0091, 0.12, 8e7, 4e7, 4, "spot", "BOMEUSDT", 1, ""},
    {"ZETAUSDT", 0.62, 0.11, 3.5e7, 2e7, 4, "none", "", 1, "无对应现货交易对"},
    {"BLASTUSDT", 0.018, 0.12, 3e7, 1.5e7, 4, "none", "", 1, "无对应现货交易对"},
};

// Keeps about six significant digits. mag = floor(log10 x) and decimals = clamp(5 - mag, 0, 9), so
// 65000.123 (mag 4) gives 1 decimal and 65000.1, while 0.00032 (mag -4) gives 9 decimals. Zero,
// negative or non-finite input returns 0.
double roundPrice(double x)
{
    if (x <= 0 || !std::isfinite(x))
        return 0;
    const int mag = static_cast<int>(std::floor(std::log10(x)));
    const int decimals = std::clamp(5 - mag, 0, 9);
    const double f = std::pow(10.0, decimals);
    return std::round(x * f) / f;
}

// Takes any decimal count, not only 2.
double round2(double x, int decimals)
{
    const double f = std::pow(10.0, decimals);
    return std::round(x * f) / f;
}

// Directional balance of close-to-close moves over the last `window` bars ending at `end`.
template <typename Bars>
double directional(const Bars& bars, size_t end, size_t window)
{
    // end 0 has no earlier close to compare with, and an end outside the series counts as no data.
    if (end == 0 || end >= bars.size())
        return 0;
    // window counts moves, not bars. For end 100 and window 60, from is 41 and 60 differences are
    // summed. from never drops below 1 because bar 0 has no predecessor.
    const size_t from = end >= window ? end - window + 1 : 1;
    double up = 0, down = 0;
    for (size_t i = from; i <= end; ++i) {
        const double d = bars[i].close - bars[i - 1].close;
        (d > 0 ? up : down) += std::abs(d);
    }
    // The result lies in [-10, 10]. For example, up 3 and down 1 gives 10 * 2 / 4 = 5.
    return up + down > 0 ? 10.0 * (up - down) / (up + down) : 0;
}

} // namespace

// The clock callback passes simulated milliseconds to advance(). The order matters: symbols are
// seeded, history is backfilled, and only then does the clock start.
Market::Market(quint64 seed, double speed, qint64 startMs, QObject* parent)
    : QObject(parent), m_random(seed), m_clock(speed, [this](qint64 simMs) { advance(simMs); }, this)
{
    seedSymbols();
    // Start on a minute boundary so history buckets line up.
    const qint64 from = (startMs - kDay) / kFiveMinutes * kFiveMinutes;
    m_simNow = from;
    backfill(startMs);

    // The clock starts only after backfill, so live ticks never interleave with history
    // generation.
    m_clock.setRunning(true);
}

// The random draws happen in table order, so a given seed always yields the same board. m_index
// maps a name to its vector position, and m_order keeps table order for listing favorites.
void Market::seedSymbols()
{
    for (const auto& seed : kSeeds) {
        Sym s;
        s.name = QString::fromLatin1(seed.name);
        s.basePrice = seed.price;
        s.dailyVol = seed.dailyVol;
        s.baseTurnover = seed.turnover;
        // Open interest is held in contracts. For BTC, 9e9 / 65000 gives about 138,462.
        s.baseOi = seed.oiValue / seed.price;
        s.fundingHours = seed.fundingHours;
        s.spotSource = QString::fromLatin1(seed.spotSource);
        s.spotSymbol = QString::fromLatin1(seed.spotSymbol);
        s.spotReason = QString::fromUtf8(seed.reason);
        s.priceScale = seed.priceScale;
        // Open interest follows price on most contracts and leans against it on some,
        // derived from the name so the random sequence stays as it was.
        int nameSum = 0;
        for (const char* ch = seed.name; *ch; ++ch)
            nameSum += *ch;
        // nameSum % 5 == 0 gives a base of -0.6 and anything else gives 0.5. Adding (nameSum % 7)
        // * 0.12 (0 to 0.72) puts oiBeta in [-0.6, 0.12] or in [0.5, 1.22].
        s.oiBeta = (nameSum % 5 == 0 ? -0.6 : 0.5) + (nameSum % 7) * 0.12;
        // Yesterday's price sits somewhere around the reference so the board has gainers and losers.
        s.price = seed.price * m_random.uniform(0.85, 1.05);
        s.oi = s.baseOi * m_random.uniform(0.8, 1.2);
        s.funding = 0.0001 + m_random.normal() * 0.00005;
        // Contracts without spot keep a zero premium, and stepSymbol never updates it.
        s.premiumPct = s.spotSource == u"none" ? 0 : m_random.normal() * 0.03;
        m_index.insert(s.name, int(m_syms.size()));
        m_order << s.name;
        m_syms.push_back(std::move(s));
    }
}

// Each symbol gets a per-second log drift chosen so that a full day compounds to max(0.5, 1 + u),
// with u drawn from [-2v, 3.2v] and v the daily volatility. For v = 0.05 that factor lies between
// 0.9 and 1.16.
void Market::backfill(qint64 untilMs)
{
    m_backfilling = true;
    // Per symbol, a day's trend so that some contracts lead the gainers board.
    std::vector<double> trend(m_syms.size());
    for (size_t i = 0; i < m_syms.size(); ++i) {
        const double spread = m_syms[i].dailyVol * 2;
        trend[i] = std::log(std::max(0.5, 1.0 + m_random.uniform(-spread, spread * 1.6))) / 86400.0;
    }
    m_backfillUntil = untilMs;
    while (m_simNow < untilMs) {
        // Only the last hour keeps 1-minute bars, so older history takes coarser steps.
        const double step = m_simNow < untilMs - 65 * kMinute ? 150.0 : 60.0;
        // The final step is shortened so the loop lands exactly on untilMs.
        const double dt = std::min<double>(step, (untilMs - m_simNow) / 1000.0);
        for (size_t i = 0; i < m_syms.size(); ++i) {
            m_syms[i].price *= std::exp(trend[i] * dt);
            stepSymbol(m_syms[i], dt, m_simNow);
        }
        m_simNow += qint64(dt * 1000);
    }
    // qint64(dt * 1000) truncates, so m_simNow is snapped to untilMs to discard the accumulated
    // rounding.
    m_simNow = untilMs;
    m_backfilling = false;
}

void Market::setTickIntervalMs(int ms)
{
    m_clock.setIntervalMs(ms);
}

void Market::setRunning(bool on)
{
    m_clock.setRunning(on);
}

// The simulated span is split into slices of at most kMaxStepSec: 12000 ms becomes 5, 5 and 2
// seconds. ticked is emitted once, after all slices.
void Market::advance(qint64 simMs)
{
    double left = simMs / 1000.0;
    // The small threshold stops the loop from taking a near-zero step caused by floating-point
    // residue.
    while (left > 1e-9) {
        const double dt = std::min(left, kMaxStepSec);
        for (auto& s : m_syms)
            stepSymbol(s, dt, m_simNow);
        m_simNow += qint64(dt * 1000);
        left -= dt;
    }
    Q_EMIT ticked();
}

// A new bar opens flat at the current price and carries the current cumulative values. When the
// series exceeds keep, the oldest bars are erased from the front.
void Market::rollBar(std::vector<MarketBar>& bars, qint64 bucketTs, const Sym& s, int keep)
{
    MarketBar b;
    b.ts = bucketTs;
    b.open = b.high = b.low = b.close = s.price;
    b.oiQty = s.oi;
    b.cvdCum = s.cvd;
    b.fundingRate = s.funding;
    b.spotClose = s.price / s.priceScale / (1 + s.premiumPct / 100);
    b.spotCvdCum = s.spotCvd;
    bars.push_back(b);
    if (int(bars.size()) > keep)
        bars.erase(bars.begin(), bars.begin() + (qsizetype(bars.size()) - keep));
}

// Rollover comes first, then the random move, then the fold into the last bar of both series. So a
// step's movement lands in the bar that contains its start time t.
void Market::stepSymbol(Sym& s, double dt, qint64 t)
{
    // Bar rollover for the interval that starts at t.
    const qint64 b1 = t / kMinute * kMinute;
    // The close hook sees the finished bar, because it runs before rollBar appends the next one.
    if (s.bars1m.empty() || s.bars1m.back().ts != b1) {
        if (!s.bars1m.empty())
            onBarClosed1m(s, t);
        rollBar(s.bars1m, b1, s, kBars1m);
    }
    const qint64 b5 = t / kFiveMinutes * kFiveMinutes;
    if (s.bars5m.empty() || s.bars5m.back().ts != b5) {
        if (!s.bars5m.empty())
            onBarClosed5m(s);
        rollBar(s.bars5m, b5, s, kBars5m);
    }

    // Liquidation bursts: about one per contract every six simulated hours.
    Burst& burst = s.burst;
    // A burst starts with probability dt / 21600 per step, and only when no burst is running.
    if (burst.secondsLeft <= 0 && m_random.uniform(0, 1) < dt / 21600.0) {
        burst.side = m_random.uniform(0, 1) < 0.7 ? 1 : -1;  // squeezes dominate: it is a gainers board
        burst.secondsLeft = m_random.uniform(90, 360);
        // The move is scaled by dailyVol / 0.05, capped at 2. At dailyVol 0.14 the factor is 2, so
        // the move is 3% to 18%.
        const double move = m_random.uniform(0.015, 0.09) * std::min(2.0, s.dailyVol / 0.05);
        // The log move is spread evenly over the burst length, so a burst that runs to the end
        // adds exactly log(1 + move) of drift.
        burst.driftPerSec = burst.side * std::log(1 + move) / burst.secondsLeft;
        burst.liqFracPerSec = m_random.uniform(0.0005, 0.006) / 60.0;
    }
    const bool bursting = burst.secondsLeft > 0;

    // Per-second sigma times sqrt(dt) keeps variance proportional to time, so the slice size does
    // not change the daily spread.
    const double sigma = s.dailyVol / std::sqrt(86400.0);
    const double shock = m_random.normal();
    double ret = sigma * std::sqrt(dt) * shock;
    if (bursting)
        ret += burst.driftPerSec * dt;
    s.price *= std::exp(ret);

    const double quote = s.baseTurnover / 86400.0 * dt * m_random.uniform(0.6, 1.4) * (bursting ? 5.0 : 1.0);
    const double qty = quote / s.price;
    // ret is scaled by its expected size: a 2-sigma rise gives bias 0.5. The clamp to ±0.9 keeps
    // the directional part of delta below 0.9 * qty.
    const double bias = std::clamp(ret / (sigma * std::sqrt(dt) + 1e-12) * 0.25, -0.9, 0.9);
    const double delta = qty * bias + qty * 0.05 * m_random.normal();
    s.cvd += delta;

    // Background liquidations, tilted towards the side the price moved against.
    const double baseLiq = s.oi * dt * 4.5e-7;
    double liqShort = baseLiq * m_random.uniform(0, 1) * (ret > 0 ? 2.0 : 0.5);
    double liqLong = baseLiq * m_random.uniform(0, 1) * (ret < 0 ? 2.0 : 0.5);
    if (bursting) {
        const double burstLiq = s.oi * burst.liqFracPerSec * dt * m_random.uniform(0.5, 1.5);
        (burst.side > 0 ? liqShort : liqLong) += burstLiq;
        // The burst countdown only advances here, by the slice length in seconds.
        burst.secondsLeft -= dt;
    }

    // Open interest combines noise, coupling to the return through oiBeta, reversion toward baseOi
    // on a 12-hour scale, removal of liquidated contracts and growth during a burst.
    s.oi += s.oi * 0.00004 * m_random.normal() * std::sqrt(dt) + s.oi * ret * s.oiBeta + (s.baseOi - s.oi) * dt / 43200.0
        - (liqShort + liqLong) + (bursting ? qty * 0.05 : 0);
    // Open interest is floored at 20% of baseOi.
    s.oi = std::max(s.oi, s.baseOi * 0.2);

    // Funding reverts toward 0.0001 on an 8-hour scale and is clamped to ±0.75%.
    s.funding += (0.0001 - s.funding) * dt / 28800.0 + 0.000002 * m_random.normal() * std::sqrt(dt / 60.0)
        + (bursting ? burst.side * 0.000002 * dt / 60.0 : 0);
    s.funding = std::clamp(s.funding, -0.0075, 0.0075);

    if (s.spotSource != u"none") {
        // The premium reverts toward 0 on a one-hour scale.
        s.premiumPct += (0.0 - s.premiumPct) * dt / 3600.0 + 0.002 * m_random.normal() * std::sqrt(dt)
            + (bursting ? burst.side * 0.001 * dt : 0);
        s.spotCvd += delta * s.priceScale * 0.35 + qty * s.priceScale * 0.03 * m_random.normal();
    }

    for (auto* bars : {&s.bars1m, &s.bars5m}) {
        MarketBar& b = bars->back();
        b.close = s.price;
        b.high = std::max(b.high, s.price);
        b.low = std::min(b.low, s.price);
        b.quoteVol += quote;
        b.oiQty = s.oi;
        b.cvdCum = s.cvd;
        b.fundingRate = s.funding;
        b.liqShortQty += liqShort;
        b.liqLongQty += liqLong;
        b.liqShortVal += liqShort * s.price;
        b.liqLongVal += liqLong * s.price;
        // Contracts without spot report a spot close of 0.
        b.spotClose = s.spotSource == u"none" ? 0 : s.price / s.priceScale / (1 + s.premiumPct / 100);
        b.spotCvdCum = s.spotCvd;
    }

    // LiqPulse watches the rolling one-minute picture continuously.
    if (!m_backfilling && t + qint64(dt * 1000) >= s.pulse.cooldownEndsSim
        && fiveMinLiqPct(s) >= m_params.fiveMinLiqPctCfg && oneMinLiqPct(s) >= m_params.oneMinLiqPctCfg
        && oneMinPumpPct(s) >= m_params.oneMinPumpPctCfg) {
        // A pulse fires only during live stepping, once the simulated cooldown is over, and only
        // when all three thresholds are met.
        const qint64 wall = QDateTime::currentMSecsSinceEpoch();
        const qint64 cooldown = qint64(m_params.cooldownMinutes) * kMinute;
        s.pulse.lastTriggeredAt = wall;
        s.pulse.cooldownEndsSim = t + cooldown;
        // The wall-clock end divides the simulated cooldown by the speed. A 30-minute cooldown at
        // speed 10 ends after 3 real minutes.
        s.pulse.cooldownEndsAt = wall + qint64(cooldown / (m_clock.speed() > 0 ? m_clock.speed() : 1.0));
        // The pulse is the squeeze's climax: it runs out shortly after.
        burst.secondsLeft = std::min(burst.secondsLeft, 10.0);
        Q_EMIT strategyTriggered(QStringLiteral("LiqPulse"), s.name, s.price);
    }
}

// t is the start time of the step. During backfill, directional values are skipped for bars older
// than the kept window plus two minutes.
void Market::onBarClosed1m(Sym& s, qint64 t)
{
    // During backfill, bars older than the kept hour are dropped anyway.
    if (m_backfilling && t < m_backfillUntil - (kBars1m + 2) * kMinute)
        return;
    s.bars1m.back().di1h = directional(s.bars1m, s.bars1m.size() - 1, 60);
}

// di1h uses the last 12 moves, one hour of 5-minute bars. The LiqFade machine then runs on the
// bar's short-liquidation value in USDT.
void Market::onBarClosed5m(Sym& s)
{
    MarketBar& b = s.bars5m.back();
    b.di1h = directional(s.bars5m, s.bars5m.size() - 1, 12);

    FadeState& f = s.fade;
    f.lastLiqShort = b.liqShortVal;
    f.lastLiqLong = b.liqLongVal;
    const double oiValue = b.oiQty * b.close;
    // Short liquidation value as a percentage of open-interest value at the bar's close.
    f.lastLiqRatio = oiValue > 0 ? b.liqShortVal / oiValue * 100 : 0;
    double sum = 0;
    int n = 0;
    // Averages up to 10 bars before the closed one, so early on n is smaller.
    for (int i = int(s.bars5m.size()) - 2; i >= 0 && n < 10; --i, ++n)
        sum += s.bars5m[size_t(i)].liqShortVal;
    f.avgLiq = n > 0 ? sum / n : 0;

    // While armed, the peak is checked first, so a bar that sets a new peak cannot trigger. With
    // peak 1e6 and fadeMultiplier 4, liquidations must fall to 250k or less and the close must sit
    // pullbackPct below the high since arming.
    if (f.phase == u"armed") {
        ++f.barsWaited;
        f.highSinceArmed = std::max(f.highSinceArmed, b.high);
        if (f.lastLiqShort >= f.peakLiq) {
            f.peakLiq = f.lastLiqShort;
        } else if (f.lastLiqShort <= f.peakLiq / m_params.fadeMultiplier
                   && b.close <= f.highSinceArmed * (1 - m_params.pullbackPct / 100)) {
            f.phase = QStringLiteral("triggered");
            f.holdLeft = m_params.triggeredHoldBars;
            if (!m_backfilling)
                Q_EMIT strategyTriggered(QStringLiteral("LiqFade"), s.name, b.close);
        } else if (f.barsWaited >= m_params.maxArmedBars) {
            f.phase = QStringLiteral("idle");
            f.barsWaited = 0;
        }
    } else if (f.phase == u"triggered") {
        if (--f.holdLeft <= 0) {
            f.phase = QStringLiteral("idle");
            f.barsWaited = 0;
        }
    } else if (f.avgLiq > 0 && f.lastLiqShort >= f.avgLiq * m_params.spikeMultiplier
               && f.lastLiqRatio >= m_params.minLiqRatio) {
        f.phase = QStringLiteral("armed");
        f.barsWaited = 0;
        f.peakLiq = f.lastLiqShort;
        f.highSinceArmed = b.high;
    }
}

// Sums both sides over up to the last five 1-minute bars, including the forming one, as a
// percentage of current open interest.
double Market::fiveMinLiqPct(const Sym& s) const
{
    double liq = 0;
    const size_t n = s.bars1m.size();
    for (size_t i = n > 5 ? n - 5 : 0; i < n; ++i)
        liq += s.bars1m[i].liqShortQty + s.bars1m[i].liqLongQty;
    return s.oi > 0 ? liq / s.oi * 100 : 0;
}

// Takes the larger of the forming minute and the last closed one, so the value does not collapse
// to near zero right after a rollover.
double Market::oneMinLiqPct(const Sym& s) const
{
    const size_t n = s.bars1m.size();
    if (n == 0 || s.oi <= 0)
        return 0;
    double liq = s.bars1m[n - 1].liqShortQty + s.bars1m[n - 1].liqLongQty;
    if (n >= 2)
        liq = std::max(liq, s.bars1m[n - 2].liqShortQty + s.bars1m[n - 2].liqLongQty);
    return liq / s.oi * 100;
}

// Measures from the open of the previous minute bar to the current price: open 100 and price 103
// give 3.
double Market::oneMinPumpPct(const Sym& s) const
{
    const size_t n = s.bars1m.size();
    if (n < 2 || s.bars1m[n - 2].open <= 0)
        return 0;
    return (s.price / s.bars1m[n - 2].open - 1) * 100;
}

// The base is the open of the oldest kept 5-minute bar, so the window is the length of the
// 5-minute history.
double Market::changePct(const Sym& s) const
{
    if (s.bars5m.empty() || s.bars5m.front().open <= 0)
        return 0;
    return (s.price / s.bars5m.front().open - 1) * 100;
}

double Market::turnover(const Sym& s) const
{
    double sum = 0;
    for (const auto& b : s.bars5m)
        sum += b.quoteVol;
    return sum;
}

// An unknown symbol returns 0.
double Market::lastPrice(const QString& symbol) const
{
    const auto it = m_index.constFind(symbol);
    return it == m_index.cend() ? 0 : roundPrice(m_syms[size_t(*it)].price);
}

double Market::turnover24h(const QString& symbol) const
{
    const auto it = m_index.constFind(symbol);
    return it == m_index.cend() ? 0 : turnover(m_syms[size_t(*it)]);
}

// An unknown symbol returns an empty object.
QJsonObject Market::ticker(const QString& symbol, bool favorited) const
{
    const auto it = m_index.constFind(symbol);
    if (it == m_index.cend())
        return {};
    const Sym& s = m_syms[size_t(*it)];
    const double vol = turnover(s);
    return QJsonObject{
        {QStringLiteral("symbol"), s.name},
        {QStringLiteral("lastPrice"), roundPrice(s.price)},
        {QStringLiteral("changePct"), round2(changePct(s), 2)},
        {QStringLiteral("quoteVol"), std::round(vol)},
        {QStringLiteral("oiQty"), std::round(s.oi)},
        {QStringLiteral("fundingRate"), round2(s.funding, 6)},
        // Liquidation data is collected only for contracts liquid enough to trade.
        {QStringLiteral("active"), vol >= 1e8},
        {QStringLiteral("favorited"), favorited},
        {QStringLiteral("fiveMinLiqPct"), round2(fiveMinLiqPct(s), 4)},
        {QStringLiteral("oneMinLiqPct"), round2(oneMinLiqPct(s), 4)},
        {QStringLiteral("oneMinPumpPct"), round2(oneMinPumpPct(s), 3)},
        {QStringLiteral("liqPhase"), s.fade.phase},
        {QStringLiteral("liqBarsWaited"), s.fade.barsWaited},
        {QStringLiteral("liqMaxBars"), m_params.maxArmedBars},
    };
}

// stable_sort keeps table order among equal changes. A negative topN means no limit. Favorites cut
// off by the filter or the limit are appended afterwards, in table order.
QJsonArray Market::tickers(int topN, double minTurnover, const QSet<QString>& favorites) const
{
    std::vector<const Sym*> board;
    for (const auto& s : m_syms)
        if (turnover(s) >= minTurnover)
            board.push_back(&s);
    std::stable_sort(board.begin(), board.end(),
                     [this](const Sym* a, const Sym* b) { return changePct(*a) > changePct(*b); });
    if (topN >= 0 && board.size() > size_t(topN))
        board.resize(size_t(topN));

    QJsonArray out;
    QSet<QString> listed;
    for (const Sym* s : board) {
        out.append(ticker(s->name, favorites.contains(s->name)));
        listed.insert(s->name);
    }
    for (const QString& name : m_order)
        if (favorites.contains(name) && !listed.contains(name))
            out.append(ticker(name, true));
    return out;
}

// The forming last bar has no stored di1h because that is only set on close, so it is computed
// here. The window is 12 when the series length equals kBars5m and 60 otherwise.
QJsonArray Market::barsJson(const std::vector<MarketBar>& bars) const
{
    QJsonArray out;
    for (size_t i = 0; i < bars.size(); ++i) {
        const MarketBar& b = bars[i];
        const bool forming = i + 1 == bars.size();
        const double di = forming ? directional(bars, i, bars.size() == kBars5m ? 12 : 60) : b.di1h;
        out.append(QJsonObject{
            {QStringLiteral("ts"), b.ts},
            {QStringLiteral("open"), roundPrice(b.open)},
            {QStringLiteral("high"), roundPrice(b.high)},
            {QStringLiteral("low"), roundPrice(b.low)},
            {QStringLiteral("close"), roundPrice(b.close)},
            {QStringLiteral("volume"), std::round(b.quoteVol)},
            {QStringLiteral("oiQty"), round2(b.oiQty, 2)},
            {QStringLiteral("cvdCum"), round2(b.cvdCum, 2)},
            // The funding feed samples every few minutes: bars between samples carry 0.
            {QStringLiteral("fundingRate"), (b.ts / kMinute) % 4 == 1 ? 0.0 : round2(b.fundingRate, 6)},
            // Liquidations in contract units, so that dividing by "oiQty" gives a share of OI.
            {QStringLiteral("liqShortVal"), round2(b.liqShortQty, 4)},
            {QStringLiteral("liqLongVal"), round2(b.liqLongQty, 4)},
            {QStringLiteral("di1h"), round2(di, 3)},
        });
    }
    return out;
}

QJsonArray Market::spotBarsJson(const std::vector<MarketBar>& bars) const
{
    QJsonArray out;
    for (const MarketBar& b : bars)
        out.append(QJsonObject{
            {QStringLiteral("ts"), b.ts},
            {QStringLiteral("close"), roundPrice(b.spotClose)},
            {QStringLiteral("cvdCum"), round2(b.spotCvdCum, 2)},
        });
    return out;
}

// Spot bars and premium appear only for contracts with a spot source. ts is the simulated time,
// not wall time.
QJsonObject Market::detail(const QString& symbol, bool favorited) const
{
    const auto it = m_index.constFind(symbol);
    if (it == m_index.cend())
        return {};
    const Sym& s = m_syms[size_t(*it)];

    QJsonObject spot{
        {QStringLiteral("source"), s.spotSource},
        {QStringLiteral("sourceSymbol"), s.spotSymbol},
        {QStringLiteral("reason"), s.spotReason},
    };
    if (s.spotSource != u"none") {
        spot.insert(QStringLiteral("premiumPct"), round2(s.premiumPct, 4));
        spot.insert(QStringLiteral("priceScale"), s.priceScale);
        spot.insert(QStringLiteral("bars5m"), spotBarsJson(s.bars5m));
        spot.insert(QStringLiteral("bars1m"), spotBarsJson(s.bars1m));
    }

    const FadeState& f = s.fade;
    const QJsonObject fade{
        {QStringLiteral("lastLiqShort"), std::round(f.lastLiqShort)},
        {QStringLiteral("lastLiqLong"), std::round(f.lastLiqLong)},
        {QStringLiteral("lastLiqRatio"), round2(f.lastLiqRatio, 4)},
        {QStringLiteral("avgLiq"), std::round(f.avgLiq)},
        {QStringLiteral("vol24h"), std::round(turnover(s))},
        {QStringLiteral("spikeMultiplier"), m_params.spikeMultiplier},
        {QStringLiteral("minLiqRatio"), m_params.minLiqRatio},
        {QStringLiteral("phase"), f.phase},
        {QStringLiteral("barsWaited"), f.barsWaited},
        {QStringLiteral("maxArmedBars"), m_params.maxArmedBars},
    };
    const QJsonObject pulse{
        {QStringLiteral("fiveMinLiqPct"), round2(fiveMinLiqPct(s), 4)},
        {QStringLiteral("oneMinLiqPct"), round2(oneMinLiqPct(s), 4)},
        {QStringLiteral("oneMinPumpPct"), round2(oneMinPumpPct(s), 3)},
        {QStringLiteral("fiveMinLiqPctCfg"), m_params.fiveMinLiqPctCfg},
        {QStringLiteral("oneMinLiqPctCfg"), m_params.oneMinLiqPctCfg},
        {QStringLiteral("oneMinPumpPctCfg"), m_params.oneMinPumpPctCfg},
        {QStringLiteral("lastTriggeredAt"), s.pulse.lastTriggeredAt},
        {QStringLiteral("cooldownEndsAt"), s.pulse.cooldownEndsAt},
    };

    return QJsonObject{
        {QStringLiteral("symbol"), s.name},
        {QStringLiteral("favorited"), favorited},
        {QStringLiteral("lastPrice"), roundPrice(s.price)},
        {QStringLiteral("markPrice"), roundPrice(s.price)},
        {QStringLiteral("changePct"), round2(changePct(s), 2)},
        {QStringLiteral("quoteVol"), std::round(turnover(s))},
        {QStringLiteral("oiQty"), std::round(s.oi)},
        {QStringLiteral("fundingRate"), round2(s.funding, 6)},
        {QStringLiteral("fundingIntervalHours"), s.fundingHours},
        {QStringLiteral("ts"), m_simNow},
        {QStringLiteral("bars5m"), barsJson(s.bars5m)},
        {QStringLiteral("bars1m"), barsJson(s.bars1m)},
        {QStringLiteral("spotFlow"), spot},
        {QStringLiteral("liqFadeData"), fade},
        {QStringLiteral("liqPulseData"), pulse},
    };
}

// The phase is written as given, without a check. highSinceArmed restarts at the current price,
// and holdLeft is reset so a forced "triggered" holds its full length.
void Market::forceLiqFade(const QString& symbol, const QString& phase, int barsWaited)
{
    const auto it = m_index.constFind(symbol);
    if (it == m_index.cend())
        return;
    Sym& s = m_syms[size_t(*it)];
    s.fade.phase = phase;
    s.fade.barsWaited = barsWaited;
    s.fade.peakLiq = std::max(s.fade.peakLiq, s.fade.lastLiqShort);
    s.fade.highSinceArmed = s.price;
    s.fade.holdLeft = m_params.triggeredHoldBars;
}

// Replaces any running burst, and a non-positive length is ignored. driftPerSec makes the whole
// burst move price by pumpPct. liqPctPerMin becomes a per-second fraction: 3% per minute becomes
// 0.0005.
void Market::forceBurst(const QString& symbol, int side, double liqPctPerMin, double pumpPct, int seconds)
{
    const auto it = m_index.constFind(symbol);
    if (it == m_index.cend() || seconds <= 0)
        return;
    Burst& b = m_syms[size_t(*it)].burst;
    b.side = side >= 0 ? 1 : -1;
    b.secondsLeft = seconds;
    b.driftPerSec = b.side * std::log(1 + pumpPct / 100) / seconds;
    b.liqFracPerSec = liqPctPerMin / 100 / 60;
}

} // namespace sandbox
