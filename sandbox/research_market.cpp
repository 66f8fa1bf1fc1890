#include "sandbox/research_market.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace sandbox {

namespace {

constexpr double kMaxStepSec = 5.0;
constexpr double kBasePrice = 65000;
constexpr double kBaseOi = 140000;          // BTC
constexpr double kDailyVol = 0.022;
constexpr double kMinutesPerYear = 525600;
constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kExpiryOffsetMs = 8 * 3'600'000;  // daily expiry at 08:00 UTC
constexpr double kStressPeriodSec = 7 * 3600;

double round2(double x, int decimals)
{
    const double f = std::pow(10.0, decimals);
    return std::round(x * f) / f;
}

QString pct(double fraction, int decimals = 2)
{
    const QString body = QString::number(fraction * 100, 'f', decimals) + QLatin1Char('%');
    return fraction > 0 ? QLatin1Char('+') + body : body;
}

QString usd(double v)
{
    if (v >= 1e6)
        return QStringLiteral("$%1M").arg(v / 1e6, 0, 'f', 2);
    if (v >= 1e3)
        return QStringLiteral("$%1K").arg(v / 1e3, 0, 'f', 1);
    return QStringLiteral("$%1").arg(v, 0, 'f', 0);
}

QString signalState(double score)
{
    if (score >= 70)
        return QStringLiteral("triggered");
    if (score >= 45)
        return QStringLiteral("watch");
    return QStringLiteral("idle");
}

} // namespace

ResearchMarket::ResearchMarket(quint64 seed, double speed, qint64 startMs, QObject* parent)
    : QObject(parent), m_random(seed), m_clock(speed, [this](qint64 simMs) { advance(simMs); }, this)
{
    m_price = kBasePrice * m_random.uniform(0.97, 1.03);
    m_oi = kBaseOi * m_random.uniform(0.9, 1.1);
    m_funding = 0.0001;
    m_cyclePhase = m_random.uniform(0, 2 * std::numbers::pi);
    m_oiCoupling = m_random.normal();

    // 48 hours of history, then the live clock.
    const qint64 from = (startMs - kHistoryMinutes * kMinuteMs) / kMinuteMs * kMinuteMs;
    m_simNow = from;
    m_forming.ts = from;
    m_forming.close = m_price;
    m_forming.oi = m_oi;
    m_formingOpen = m_price;
    recentreStrikes();
    advance(startMs - from);

    m_clock.setRunning(true);
}

void ResearchMarket::setRunning(bool on)
{
    m_clock.setRunning(on);
}

void ResearchMarket::advance(qint64 simMs)
{
    qint64 left = simMs;
    while (left > 0) {
        const qint64 toMinuteEnd = m_forming.ts + kMinuteMs - m_simNow;
        const qint64 dt = std::min({left, toMinuteEnd, qint64(kMaxStepSec * 1000)});
        step(double(dt) / 1000.0);
        m_simNow += dt;
        left -= dt;
        if (m_simNow >= m_forming.ts + kMinuteMs)
            closeMinute();
    }
}

void ResearchMarket::step(double dtSec)
{
    if (dtSec <= 0)
        return;
    const double m = dtSec / 60.0;
    const double sq = std::sqrt(m);

    // Leverage stress: a slow cycle through the whole range plus noise.
    m_cyclePhase += 2 * std::numbers::pi * dtSec / kStressPeriodSec;
    m_stressNoise += -m_stressNoise * m / 60 + 0.15 * sq * m_random.normal();
    const double stress = std::clamp(52 + 38 * std::sin(m_cyclePhase) + 9 * m_stressNoise, 0.0, 100.0);

    // Liquidation bursts, likelier when leverage is stretched.
    if (m_burstSide == 0) {
        const double rate = 0.004 + 0.02 * std::pow(stress / 100, 3);
        if (m_random.uniform(0, 1) < 1 - std::exp(-rate * m)) {
            m_burstSide = stress > 60 ? (m_funding >= 0 ? -1 : 1) : (m_random.uniform(0, 1) < 0.5 ? -1 : 1);
            m_burstLeftSec = m_random.uniform(60, 300);
            m_burstStrength = m_random.uniform(0.0012, 0.003);
        }
    }
    const int burst = m_burstSide;
    if (burst != 0) {
        m_burstLeftSec -= dtSec;
        if (m_burstLeftSec <= 0)
            m_burstSide = 0;
    }

    // Price: a drifting random walk whose volatility grows with stress.
    m_drift += -m_drift * m / 120 + 0.00001 * sq * m_random.normal();
    const double sigma = kDailyVol / std::sqrt(1440.0) * (0.6 + stress / 80);
    const double ret = (m_drift + burst * m_burstStrength - std::log(m_price / kBasePrice) / 5000) * m + sigma * sq * m_random.normal();
    m_price *= std::exp(ret);

    // Open interest follows price by a coupling that changes sign over time.
    m_oiCoupling += -m_oiCoupling * m / 45 + 0.3 * sq * m_random.normal();
    m_oiDrift += -m_oiDrift * m / 60 + 0.00003 * sq * m_random.normal();
    double dOi = m_oiCoupling * ret + m_oiDrift * m + 0.0002 * sq * m_random.normal() - std::log(m_oi / kBaseOi) * m / 2000;
    if (burst != 0)
        dOi -= 0.6 * m_burstStrength * m;
    m_oi *= std::exp(dOi);

    // Funding leans with stress.
    const double fundingTarget = 0.0001 * (stress - 40) / 25;
    m_funding += (fundingTarget - m_funding) * m / 30 + 0.000004 * sq * m_random.normal();

    // Liquidations: small scattered ones, with quiet minutes, and bursts.
    if (m_random.uniform(0, 1) < 1 - std::exp(-0.8 * m)) {
        const double size = 40000 * (0.5 + stress / 50) * std::exp(0.9 * m_random.normal());
        const bool longSide = m_random.uniform(0, 1) < (ret < 0 ? 0.7 : 0.3);
        (longSide ? m_forming.longLiq : m_forming.shortLiq) += size;
    }
    if (burst != 0) {
        const double size = m_oi * m_price * 0.00002 * dtSec * m_random.uniform(0.5, 1.5);
        (burst > 0 ? m_forming.shortLiq : m_forming.longLiq) += size;
    }

    // Option premium flow: calls bought into strength, puts bought under stress.
    const double bias = std::tanh(ret / std::max(1e-9, sigma * sq));
    const double base = 300000 * m;
    auto amount = [&](double weight) { return base * std::max(0.1, weight) * std::exp(0.8 * m_random.normal() - 0.32); };
    const double cb = amount(1 + 0.5 * bias);
    const double pb = amount(1 - 0.5 * bias + 0.6 * (stress - 50) / 50);
    const double cs = amount(1 - 0.2 * bias);
    const double ps = amount(1 + 0.2 * bias - 0.3 * (stress - 50) / 50);
    m_forming.callBuy += cb;
    m_forming.putBuy += pb;
    m_forming.callSell += cs;
    m_forming.putSell += ps;
    m_forming.netDelta += 8 * ((cb - cs) * 0.5 - (pb - ps) * 0.45);
    m_forming.netVega += ((cb + pb) - (cs + ps)) * 0.35;

    // Volatility pricing.
    m_ivPremium += (0.03 - m_ivPremium) * m / 240 + 0.004 * sq * m_random.normal();
    const double skewTarget = -0.01 - 0.05 * (stress - 50) / 50;
    m_skew += (skewTarget - m_skew) * m / 60 + 0.002 * sq * m_random.normal();

    m_forming.close = m_price;
    m_forming.oi = m_oi;
    m_forming.funding = m_funding;
    m_forming.stress = stress;
    m_forming.ret = std::log(m_price / m_formingOpen);
}

double ResearchMarket::realisedVol(int minutes) const
{
    // Running sums: each closed row carries the totals up to and including itself.
    const int n = std::min<int>(minutes, int(m_rows.size()) - 1);
    if (n < 2)
        return 0;
    const Minute& last = m_rows.back();
    const Minute& before = m_rows[m_rows.size() - 1 - n];
    const double sum = last.cumRet - before.cumRet;
    const double sumSq = last.cumRetSq - before.cumRetSq;
    const double mean = sum / n;
    const double var = std::max(0.0, sumSq / n - mean * mean);
    return std::sqrt(var * kMinutesPerYear);
}

void ResearchMarket::refreshDerived(Minute& m) const
{
    // Positioning from how price and open interest moved over 15 minutes.
    const int back = 15;
    if (int(m_rows.size()) >= back) {
        const Minute& ref = m_rows[m_rows.size() - back];
        m.priceChange15m = std::log(m.close / ref.close);
        m.oiChange15m = std::log(m.oi / ref.oi);
    }
    const double dp = m.priceChange15m, doi = m.oiChange15m;
    if (std::abs(doi) < 0.001 || std::abs(dp) < 0.0004)
        m.state = QStringLiteral("neutral");
    else if (dp > 0)
        m.state = doi > 0 ? QStringLiteral("long_build_up_or_trend_leverage")
                          : QStringLiteral("short_covering_or_position_closing");
    else
        m.state = doi > 0 ? QStringLiteral("short_build_up_or_long_absorption")
                          : QStringLiteral("long_liquidation_or_deleveraging");
}

void ResearchMarket::closeMinute()
{
    Minute done = m_forming;
    done.cumRet = (m_rows.empty() ? 0 : m_rows.back().cumRet) + done.ret;
    done.cumRetSq = (m_rows.empty() ? 0 : m_rows.back().cumRetSq) + done.ret * done.ret;
    m_rows.push_back(done);  // rv windows include the minute that just ended
    Minute& last = m_rows.back();
    last.rv1h = realisedVol(60);
    last.rv4h = realisedVol(240);
    last.rv24h = realisedVol(1440);
    refreshDerived(last);
    while (int(m_rows.size()) > kHistoryMinutes)
        m_rows.pop_front();
    // rv30d: a slow average of the daily figure.
    if (last.rv24h > 0)
        m_rv30d += (last.rv24h - m_rv30d) / (3.0 * 1440);

    m_forming = Minute{};
    m_forming.ts = last.ts + kMinuteMs;
    m_forming.close = last.close;
    m_forming.oi = last.oi;
    m_forming.funding = last.funding;
    m_forming.stress = last.stress;
    m_forming.rv1h = last.rv1h;
    m_forming.rv4h = last.rv4h;
    m_forming.rv24h = last.rv24h;
    m_formingOpen = last.close;

    evolveStrikes(1.0);
    // Options roll at the daily expiry: strikes recentre on the price.
    if ((m_forming.ts - kExpiryOffsetMs) / kDayMs != (m_strikesCentredAt - kExpiryOffsetMs) / kDayMs)
        recentreStrikes();
    Q_EMIT minuteClosed(last.ts);
}

void ResearchMarket::recentreStrikes()
{
    m_strikesCentredAt = m_forming.ts;
    const double centre = std::round(m_price / kStrikeStep) * kStrikeStep;
    // Open interest sits where positions were opened, not necessarily around today's price.
    const double oiCentre = centre + std::round(m_random.uniform(-3500, 3500) / kStrikeStep) * kStrikeStep;
    m_strikes.clear();
    const int half = kStrikeCount / 2;
    for (int i = -half; i <= half; ++i) {
        const double k = centre + i * kStrikeStep;
        const qint64 ki = qint64(k);
        const double roundBonus = ki % 5000 == 0 ? 1.5 : (ki % 1000 == 0 ? 1.2 : 1.0);
        auto bell = [&](double mid) { return std::exp(-std::pow((k - mid) / 1500, 2)); };
        Strike s;
        s.strike = k;
        s.callOi = std::round(15 + 420 * bell(oiCentre + 750) * roundBonus * m_random.uniform(0.7, 1.3));
        s.putOi = std::round(15 + 380 * bell(oiCentre - 750) * roundBonus * m_random.uniform(0.7, 1.3));
        m_strikes.push_back(s);
    }
}

void ResearchMarket::evolveStrikes(double dtMin)
{
    // New positions open near the money.
    for (Strike& s : m_strikes) {
        const double near = std::exp(-std::pow((s.strike - m_price) / 1000, 2));
        s.callOi = std::max(1.0, s.callOi * std::exp(0.002 * std::sqrt(dtMin) * m_random.normal()) + 0.05 * near * dtMin);
        s.putOi = std::max(1.0, s.putOi * std::exp(0.002 * std::sqrt(dtMin) * m_random.normal()) + 0.05 * near * dtMin);
    }
}

double ResearchMarket::maxPain() const
{
    double best = 0, bestPain = -1;
    for (const Strike& at : m_strikes) {
        double pain = 0;
        for (const Strike& s : m_strikes)
            pain += s.callOi * std::max(0.0, at.strike - s.strike) + s.putOi * std::max(0.0, s.strike - at.strike);
        if (bestPain < 0 || pain < bestPain) {
            bestPain = pain;
            best = at.strike;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// JSON

QJsonObject ResearchMarket::featureJson(const Minute& m) const
{
    return QJsonObject{
        {QStringLiteral("ts"), m.ts},
        {QStringLiteral("symbol"), QStringLiteral("BTCUSDT")},
        {QStringLiteral("perpClose"), round2(m.close, 1)},
        {QStringLiteral("oi"), round2(m.oi, 3)},
        {QStringLiteral("oiUsd"), std::round(m.oi * m.close)},
        {QStringLiteral("fundingRate"), round2(m.funding, 7)},
        {QStringLiteral("leverageStressScore"), round2(m.stress, 2)},
        {QStringLiteral("rv1h"), round2(m.rv1h, 4)},
        {QStringLiteral("rv4h"), round2(m.rv4h, 4)},
        {QStringLiteral("rv24h"), round2(m.rv24h, 4)},
        {QStringLiteral("priceChange15m"), round2(m.priceChange15m, 5)},
        {QStringLiteral("oiChange15m"), round2(m.oiChange15m, 5)},
        {QStringLiteral("positionState"), m.state},
    };
}

QJsonObject ResearchMarket::flowJson(const Minute& m)
{
    return QJsonObject{
        {QStringLiteral("ts"), m.ts},
        {QStringLiteral("currency"), QStringLiteral("BTC")},
        {QStringLiteral("callBuyPremiumUsd"), std::round(m.callBuy)},
        {QStringLiteral("putBuyPremiumUsd"), std::round(m.putBuy)},
        {QStringLiteral("callSellPremiumUsd"), std::round(m.callSell)},
        {QStringLiteral("putSellPremiumUsd"), std::round(m.putSell)},
        {QStringLiteral("netDeltaFlowUsd"), std::round(m.netDelta)},
        {QStringLiteral("netVegaFlow"), std::round(m.netVega)},
    };
}

QJsonObject ResearchMarket::liquidationJson(const Minute& m)
{
    return QJsonObject{
        {QStringLiteral("ts"), m.ts},
        {QStringLiteral("symbol"), QStringLiteral("BTCUSDT")},
        {QStringLiteral("longLiqUsd"), std::round(m.longLiq)},
        {QStringLiteral("shortLiqUsd"), std::round(m.shortLiq)},
    };
}

QJsonObject ResearchMarket::currentFeature() const
{
    Minute m = m_forming;
    refreshDerived(m);
    return featureJson(m);
}

QJsonObject ResearchMarket::currentFlow() const
{
    return flowJson(m_forming);
}

QJsonObject ResearchMarket::currentLiquidation() const
{
    return liquidationJson(m_forming);
}

namespace {

template <typename Rows, typename Fn>
QJsonArray lastRows(const Rows& rows, int limit, Fn&& toJson, const QJsonObject& forming)
{
    QJsonArray out;
    const int wanted = std::max(1, limit);
    const int closed = std::min<int>(wanted - 1, int(rows.size()));
    for (auto it = rows.end() - closed; it != rows.end(); ++it)
        out.append(toJson(*it));
    out.append(forming);
    return out;
}

} // namespace

QJsonArray ResearchMarket::features(int limit) const
{
    return lastRows(m_rows, limit, [this](const Minute& m) { return featureJson(m); }, currentFeature());
}

QJsonArray ResearchMarket::flowBars(int limit) const
{
    return lastRows(m_rows, limit, &ResearchMarket::flowJson, currentFlow());
}

QJsonArray ResearchMarket::liquidationBars(int limit) const
{
    return lastRows(m_rows, limit, &ResearchMarket::liquidationJson, currentLiquidation());
}

QJsonObject ResearchMarket::volState() const
{
    // Rounded first, so the spreads are exactly the differences of the figures shown.
    const double rv30 = round2(m_rv30d, 4);
    const double rv24 = round2(m_forming.rv24h, 4);
    const double iv30 = round2(std::max(0.15, rv30 + m_ivPremium), 4);
    const double iv7 = round2(std::max(0.12, iv30 + 0.06 * (m_forming.stress - 50) / 50), 4);
    // A thin 7-day book now and then leaves the skew unquoted.
    const bool skewValid = (m_forming.ts / kMinuteMs) % 97 != 0;
    QJsonObject o{
        {QStringLiteral("ts"), m_forming.ts},
        {QStringLiteral("currency"), QStringLiteral("BTC")},
        {QStringLiteral("atmIv7d"), iv7},
        {QStringLiteral("atmIv30d"), iv30},
        {QStringLiteral("rv30d"), rv30},
        {QStringLiteral("rv24h"), rv24},
        {QStringLiteral("ivRvSpread30d"), round2(iv30 - rv30, 4)},
        {QStringLiteral("ivRvSpread7d"), round2(iv7 - rv24, 4)},
        {QStringLiteral("skew25dValid"), skewValid},
        {QStringLiteral("skew25d7d"), skewValid ? QJsonValue(round2(m_skew, 4)) : QJsonValue()},
    };
    return o;
}

QJsonObject ResearchMarket::gamma() const
{
    const double price = m_forming.close;
    QJsonArray strikes;
    double maxCall = 0, maxPut = 0, maxCallStrike = 0, maxPutStrike = 0;
    std::vector<const Strike*> byTotal;
    for (const Strike& s : m_strikes) {
        strikes.append(QJsonObject{{QStringLiteral("strike"), s.strike},
                                   {QStringLiteral("callOi"), round2(s.callOi, 1)},
                                   {QStringLiteral("putOi"), round2(s.putOi, 1)}});
        if (s.callOi > maxCall) {
            maxCall = s.callOi;
            maxCallStrike = s.strike;
        }
        if (s.putOi > maxPut) {
            maxPut = s.putOi;
            maxPutStrike = s.strike;
        }
        byTotal.push_back(&s);
    }
    // The nearest of the five heaviest strikes is the wall the price runs into.
    std::sort(byTotal.begin(), byTotal.end(),
              [](const Strike* a, const Strike* b) { return a->callOi + a->putOi > b->callOi + b->putOi; });
    double wall = 0;
    for (size_t i = 0; i < std::min<size_t>(5, byTotal.size()); ++i)
        if (wall == 0 || std::abs(byTotal[i]->strike - price) < std::abs(wall - price))
            wall = byTotal[i]->strike;
    const double distance = price > 0 ? (wall - price) / price : 0;
    const qint64 untilExpiry = kDayMs - ((m_forming.ts - kExpiryOffsetMs) % kDayMs + kDayMs) % kDayMs;
    const double expiryFactor = 1.0 - double(untilExpiry) / double(kDayMs);
    const double pinning = 100 * std::exp(-std::abs(distance) * 60) * (0.4 + 0.6 * expiryFactor);
    return QJsonObject{
        {QStringLiteral("ts"), m_forming.ts},
        {QStringLiteral("currency"), QStringLiteral("BTC")},
        {QStringLiteral("underlyingPrice"), round2(price, 1)},
        {QStringLiteral("nearestGammaWall"), wall},
        {QStringLiteral("distanceToGammaWallPct"), round2(distance, 5)},
        {QStringLiteral("maxPutWall"), maxPutStrike},
        {QStringLiteral("maxCallWall"), maxCallStrike},
        {QStringLiteral("maxPain"), maxPain()},
        {QStringLiteral("gammaPinningScore"), round2(pinning, 1)},
        {QStringLiteral("hoursToExpiry"), round2(double(untilExpiry) / 3'600'000, 2)},
        {QStringLiteral("strikes"), strikes},
    };
}

QJsonObject ResearchMarket::signalJson(const QString& type, const QString& direction, double score,
                                       const QStringList& reasons) const
{
    const double s = std::clamp(score, 0.0, 100.0);
    return QJsonObject{
        {QStringLiteral("ts"), m_forming.ts},
        {QStringLiteral("signalType"), type},
        {QStringLiteral("direction"), direction},
        {QStringLiteral("score"), round2(s, 1)},
        {QStringLiteral("state"), signalState(s)},
        {QStringLiteral("reasons"), QJsonArray::fromStringList(reasons)},
    };
}

QJsonArray ResearchMarket::signalList() const
{
    Minute m = m_forming;
    refreshDerived(m);
    const QJsonObject vol = volState();
    const QJsonObject g = gamma();
    QJsonArray out;

    // 1. positioning
    {
        QString dir = QStringLiteral("neutral");
        if (m.state == u"long_build_up_or_trend_leverage")
            dir = m.stress > 70 ? QStringLiteral("crowded_long") : QStringLiteral("long_bias");
        else if (m.state == u"short_build_up_or_long_absorption")
            dir = QStringLiteral("short_bias");
        else if (m.state == u"short_covering_or_position_closing")
            dir = QStringLiteral("short_covering");
        else if (m.state == u"long_liquidation_or_deleveraging")
            dir = QStringLiteral("downside_risk");
        const double score = m.state == u"neutral"
            ? 15 + 1000 * std::abs(m.oiChange15m)
            : 35 + 2500 * std::abs(m.oiChange15m) + 2000 * std::abs(m.priceChange15m);
        out.append(signalJson(QStringLiteral("position_state"), dir, score,
                              {QStringLiteral("15分钟价格 %1，持仓量 %2").arg(pct(m.priceChange15m), pct(m.oiChange15m)),
                               QStringLiteral("杠杆压力 %1").arg(m.stress, 0, 'f', 1),
                               QStringLiteral("资金费率 %1").arg(pct(m.funding, 4))}));
    }
    // 2. liquidation cascade
    {
        double longLiq = m.longLiq, shortLiq = m.shortLiq;
        for (size_t i = m_rows.size() >= 14 ? m_rows.size() - 14 : 0; i < m_rows.size(); ++i) {
            longLiq += m_rows[i].longLiq;
            shortLiq += m_rows[i].shortLiq;
        }
        const double score = 0.6 * m.stress + 12 * std::log10(1 + (longLiq + shortLiq) / 1e5);
        QString dir = QStringLiteral("neutral");
        if (score >= 60)
            dir = m.funding >= 0 ? QStringLiteral("downside_risk") : QStringLiteral("short_covering");
        else if (score >= 40 && m.funding > 0)
            dir = QStringLiteral("avoid_long");
        out.append(signalJson(QStringLiteral("liquidation_cascade_risk"), dir, score,
                              {QStringLiteral("杠杆压力 %1").arg(m.stress, 0, 'f', 1),
                               QStringLiteral("近15分钟爆仓 多头 %1 / 空头 %2").arg(usd(longLiq), usd(shortLiq)),
                               QStringLiteral("资金费率 %1").arg(pct(m.funding, 4))}));
    }
    // 3. implied vs realised
    {
        const double spread = vol.value(QStringLiteral("ivRvSpread30d")).toDouble();
        QString dir = QStringLiteral("neutral");
        double score = 30 + 200 * std::abs(spread);
        if (spread > 0.05) {
            dir = QStringLiteral("short_vol");
            score = 50 + 400 * (spread - 0.05);
        } else if (spread < -0.02) {
            dir = QStringLiteral("long_vol");
            score = 50 + 400 * (-spread - 0.02);
        }
        QStringList reasons{QStringLiteral("ATM IV 30D %1 vs RV 30D %2")
                                .arg(vol.value(QStringLiteral("atmIv30d")).toDouble() * 100, 0, 'f', 1)
                                .arg(vol.value(QStringLiteral("rv30d")).toDouble() * 100, 0, 'f', 1),
                            QStringLiteral("IV−RV 差 %1").arg(pct(spread, 1))};
        if (vol.value(QStringLiteral("skew25dValid")).toBool())
            reasons << QStringLiteral("25Δ偏斜(7D) %1").arg(pct(vol.value(QStringLiteral("skew25d7d")).toDouble(), 1));
        out.append(signalJson(QStringLiteral("iv_rv"), dir, score, reasons));
    }
    // 4. gamma and expiry
    {
        const double price = g.value(QStringLiteral("underlyingPrice")).toDouble();
        const double call = g.value(QStringLiteral("maxCallWall")).toDouble();
        const double put = g.value(QStringLiteral("maxPutWall")).toDouble();
        const double pin = g.value(QStringLiteral("gammaPinningScore")).toDouble();
        QString dir = QStringLiteral("neutral");
        double score = pin;
        if (price > call) {
            dir = QStringLiteral("breakout_up");
            score = 55 + 2000 * (price - call) / price;
        } else if (price < put) {
            dir = QStringLiteral("breakout_down");
            score = 55 + 2000 * (put - price) / price;
        } else if (pin >= 55) {
            dir = QStringLiteral("pinning");
        }
        out.append(signalJson(
            QStringLiteral("gamma_expiry"), dir, score,
            {QStringLiteral("最近Gamma墙 %1（距 %2）")
                 .arg(g.value(QStringLiteral("nearestGammaWall")).toDouble(), 0, 'f', 0)
                 .arg(pct(g.value(QStringLiteral("distanceToGammaWallPct")).toDouble())),
             QStringLiteral("Put墙 %1 / Call墙 %2").arg(put, 0, 'f', 0).arg(call, 0, 'f', 0),
             QStringLiteral("距到期 %1 小时，最大痛点 %2")
                 .arg(g.value(QStringLiteral("hoursToExpiry")).toDouble(), 0, 'f', 1)
                 .arg(g.value(QStringLiteral("maxPain")).toDouble(), 0, 'f', 0)}));
    }
    return out;
}

} // namespace sandbox
