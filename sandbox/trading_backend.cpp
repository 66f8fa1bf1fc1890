#include "sandbox/trading_backend.h"

#include "sandbox/channel_sockets.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QWebSocket>
#include <algorithm>
#include <cmath>

namespace sandbox {

namespace {

const QString kCode = QStringLiteral("code");
const QString kMsg = QStringLiteral("msg");
const QString kData = QStringLiteral("data");

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

Reply jsonReply(const QJsonObject& o, int status = 200)
{
    Reply r;
    r.status = status;
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return r;
}

Reply ok(const QJsonValue& data, const QString& msg = QStringLiteral("success"))
{
    return jsonReply(QJsonObject{{kCode, 200}, {kMsg, msg}, {kData, data}});
}

// Refusals travel as 2xx replies whose "code" says why.
Reply refuse(int code, const QString& msg)
{
    return jsonReply(QJsonObject{{kCode, code}, {kMsg, msg}});
}

// A number of the stored settings as an int within [lo, hi]: clamped while it
// is still a double (the form accepts integers up to 2^53).
int boundedInt(double v, int lo, int hi)
{
    return std::isfinite(v) ? int(std::clamp(v, double(lo), double(hi))) : lo;
}

double num(const QJsonObject& o, const QString& key, double fallback)
{
    const QJsonValue v = o.value(key);
    if (v.isDouble())
        return v.toDouble();
    if (v.isString()) {
        bool okNum = false;
        const double d = v.toString().trimmed().toDouble(&okNum);
        if (okNum && std::isfinite(d))
            return d;
    }
    return fallback;
}

int qtyDecimals(double price)
{
    if (price >= 1000)
        return 3;
    if (price >= 100)
        return 2;
    if (price >= 10)
        return 1;
    return 0;
}

double roundTo(double x, int decimals)
{
    const double f = std::pow(10.0, decimals);
    return std::round(x * f) / f;
}

double roundPrice(double x)
{
    if (x <= 0 || !std::isfinite(x))
        return 0;
    const int mag = static_cast<int>(std::floor(std::log10(x)));
    return roundTo(x, std::clamp(5 - mag, 0, 9));
}

// Stable across processes (qHash is seeded per process), so a fixed seed gives fixed accounts.
quint64 fnv1a(const QString& s)
{
    quint64 h = 1469598103934665603ULL;
    for (const QChar c : s) {
        h ^= c.unicode();
        h *= 1099511628211ULL;
    }
    return h;
}

QString text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    return {};
}

} // namespace

TradingBackend::TradingBackend(Verifier verifier, double speed, QObject* parent) : QObject(parent)
{
    bool okSeed = false;
    quint64 seed = qEnvironmentVariable("VELMAR_SANDBOX_SEED").toULongLong(&okSeed);
    if (!okSeed)
        seed = QRandomGenerator::global()->generate64();
    init(std::move(verifier), speed, seed);
}

TradingBackend::TradingBackend(Verifier verifier, double speed, quint64 seed, QObject* parent)
    : QObject(parent)
{
    init(std::move(verifier), speed, seed);
}

TradingBackend::~TradingBackend()
{
    // Channels are children of this object; forget them before their destruction signals arrive.
    for (auto& ch : m_channels)
        if (ch->ws)
            ch->ws->disconnect(this);
}

void TradingBackend::init(Verifier verifier, double speed, quint64 seed)
{
    m_verifier = std::move(verifier);
    m_seed = seed;
    m_rng.seed(seed ^ 0x9e3779b97f4a7c15ULL);
    m_nextOrderId = 8'100'000'000LL + qint64(m_rng() % 900'000'000ULL);
    m_market = std::make_unique<Market>(seed, speed, nowMs());
    m_settings = QJsonObject{{QStringLiteral("topN"), 30}, {QStringLiteral("minTurnover"), 50000000.0}};

    connect(m_market.get(), &Market::ticked, this, &TradingBackend::onMarketTicked);
    connect(m_market.get(), &Market::strategyTriggered, this, &TradingBackend::onStrategyTriggered);

    m_pushTimer.setInterval(kDefaultPushIntervalMs);
    connect(&m_pushTimer, &QTimer::timeout, this, &TradingBackend::pushNow);
    m_pushTimer.start();
}

// ---------------------------------------------------------------------------
// Accounts

QJsonObject TradingBackend::defaultConfig() const
{
    return QJsonObject{
        {QStringLiteral("leverage"), 20},
        {QStringLiteral("orderAmount"), 100.0},
        {QStringLiteral("stopLoss"), 20.0},
        {QStringLiteral("takeProfitTrigger"), 0.0},
        {QStringLiteral("trailingCallback"), 10.0},
        {QStringLiteral("takeProfitPct"), 0.0},
        {QStringLiteral("liqFade"),
         QJsonObject{
             {QStringLiteral("enabled"), true},
             {QStringLiteral("notifyEmail"), false},
             {QStringLiteral("orderAmount"), 100.0},
             {QStringLiteral("leverage"), 20},
             {QStringLiteral("stopLossPct"), 20.0},
             {QStringLiteral("takeProfitTrigger"), 10.0},
             {QStringLiteral("takeProfitPct"), 0.0},
             {QStringLiteral("trailingCallback"), 10.0},
             {QStringLiteral("min24hVolume"), 100000000.0},
             {QStringLiteral("spikeMultiplier"), 10.0},
             {QStringLiteral("fadeMultiplier"), 5.0},
             {QStringLiteral("lookbackWindows"), 10},
             {QStringLiteral("minConsecNetShort"), 5},
             {QStringLiteral("maxArmedBars"), 30},
             {QStringLiteral("minLiqRatio"), 0.0001},
         }},
        {QStringLiteral("liqPulse"),
         QJsonObject{
             {QStringLiteral("enabled"), true},
             {QStringLiteral("notifyEmail"), false},
             {QStringLiteral("orderAmount"), 100.0},
             {QStringLiteral("leverage"), 20},
             {QStringLiteral("stopLossPct"), 20.0},
             {QStringLiteral("takeProfitTrigger"), 10.0},
             {QStringLiteral("takeProfitPct"), 20.0},
             {QStringLiteral("trailingCallback"), 10.0},
             {QStringLiteral("min24hVolume"), 100000000.0},
             {QStringLiteral("fiveMinLiqPct"), 1.0},
             {QStringLiteral("oneMinLiqPct"), 0.5},
             {QStringLiteral("oneMinPumpPct"), 30.0},
             {QStringLiteral("cooldownMinutes"), 30},
         }},
    };
}

TradingBackend::Account& TradingBackend::account(const SignedPayload& p)
{
    auto it = m_accounts.find(p.apiKey);
    if (it == m_accounts.end()) {
        Account a;
        a.userId = p.userId;
        a.apiKey = p.apiKey;
        a.config = defaultConfig();
        seedAccount(a);
        it = m_accounts.insert(p.apiKey, std::move(a));
    }
    return *it;
}

TradingBackend::Account* TradingBackend::accountByApiKey(const QString& apiKey)
{
    auto it = m_accounts.find(apiKey);
    return it == m_accounts.end() ? nullptr : &*it;
}

QStringList& TradingBackend::favorites(const QString& keyId)
{
    auto it = m_favorites.find(keyId);
    if (it == m_favorites.end())
        it = m_favorites.insert(keyId, QStringList{QStringLiteral("BTCUSDT")});
    return *it;
}

QString TradingBackend::newOrderId()
{
    return QString::number(m_nextOrderId++);
}

TradingBackend::Position TradingBackend::makePosition(const QString& symbol, const QString& side, double amount,
                                                      int leverage, const QString& source, const QString& strategy,
                                                      const QString& reason, double price, qint64 when) const
{
    Position pos;
    pos.symbol = symbol;
    pos.side = side;
    pos.entryPrice = price;
    pos.qty = roundTo(amount * leverage / price, qtyDecimals(price));
    pos.entryTime = when;
    pos.leverage = leverage;
    pos.source = source;
    pos.strategyName = strategy;
    pos.openReason = reason;
    return pos;
}

void TradingBackend::seedAccount(Account& a)
{
    // A few days of closed trades and two open positions, derived from the seed and the key.
    std::mt19937_64 rng(m_seed ^ fnv1a(a.apiKey));
    auto uni = [&rng](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    const QStringList symbols = m_market->symbols();
    auto pick = [&]() { return symbols.at(int(rng() % quint64(symbols.size()))); };

    const qint64 now = nowMs();
    const int count = 45;
    qint64 closeTime = now - qint64(uni(2, 6) * 86'400'000);
    for (int i = 0; i < count; ++i) {
        closeTime += qint64(uni(0.5, 3.0) * 3'600'000);
        if (closeTime > now - 60'000)
            closeTime = now - 60'000 - (count - i) * 1000;
        const double roll = uni(0, 1);
        Trade t;
        t.symbol = pick();
        t.leverage = 20;
        if (roll < 0.45) {
            t.source = QStringLiteral("strategy");
            t.strategyName = QStringLiteral("LiqFade");
            t.openReason = QStringLiteral("liqfade_trigger");
            t.side = QStringLiteral("SELL");
        } else if (roll < 0.7) {
            t.source = QStringLiteral("strategy");
            t.strategyName = QStringLiteral("LiqPulse");
            t.openReason = QStringLiteral("liqpulse_trigger");
            t.side = QStringLiteral("SELL");
        } else {
            t.source = QStringLiteral("manual");
            t.strategyName = QStringLiteral("manual");
            t.openReason = QStringLiteral("manual_click");
            t.side = uni(0, 1) < 0.5 ? QStringLiteral("BUY") : QStringLiteral("SELL");
        }
        // Older records predate reason codes.
        if (i < 4)
            t.openReason.clear();
        const bool win = uni(0, 1) < 0.6;
        t.pnlPct = roundTo(win ? uni(3, 45) : -uni(3, 20), 2);
        if (t.source == u"manual")
            t.closeReason = win ? QStringLiteral("manual_close")
                                : (uni(0, 1) < 0.5 ? QStringLiteral("stop_loss") : QStringLiteral("condition_order"));
        else if (win)
            t.closeReason = uni(0, 1) < 0.6 ? QStringLiteral("trailing_take_profit") : QStringLiteral("fixed_take_profit");
        else
            t.closeReason = QStringLiteral("stop_loss");
        if (i < 4)
            t.closeReason.clear();
        const double ref = m_market->lastPrice(t.symbol) * uni(0.9, 1.1);
        const double dir = t.side == u"BUY" ? 1 : -1;
        t.entryPrice = roundPrice(ref);
        t.closePrice = roundPrice(ref * (1 + dir * t.pnlPct / 100 / t.leverage));
        t.qty = roundTo(100.0 * t.leverage / t.entryPrice, qtyDecimals(t.entryPrice));
        t.pnl = roundTo(dir * (t.closePrice - t.entryPrice) * t.qty, 4);
        t.closeTime = closeTime;
        t.entryTime = closeTime - qint64(uni(5, 600) * 60'000);
        t.orderId = newOrderId();
        t.seq = a.nextSeq++;
        a.trades.push_back(t);
    }

    QStringList active;
    for (const QString& s : symbols)
        if (m_market->turnover24h(s) >= 1e8 && s != u"BTCUSDT")
            active << s;
    const QString shortSym = active.isEmpty() ? QStringLiteral("ETHUSDT") : active.at(int(rng() % quint64(active.size())));
    Position fade = makePosition(shortSym, QStringLiteral("SELL"), 100, 20, QStringLiteral("strategy"),
                                 QStringLiteral("LiqFade"), QStringLiteral("liqfade_trigger"),
                                 roundPrice(m_market->lastPrice(shortSym) * uni(1.0, 1.012)), now - 40 * 60'000);
    fade.id = newOrderId();
    a.positions.push_back(fade);
    Position manual = makePosition(QStringLiteral("BTCUSDT"), QStringLiteral("BUY"), 100, 20, QStringLiteral("manual"),
                                   QStringLiteral("manual"), QStringLiteral("manual_click"),
                                   roundPrice(m_market->lastPrice(QStringLiteral("BTCUSDT")) * uni(0.996, 1.002)),
                                   now - 3 * 3'600'000);
    manual.id = newOrderId();
    a.positions.push_back(manual);
}

QJsonObject TradingBackend::positionJson(const Position& pos) const
{
    const double mark = m_market->lastPrice(pos.symbol);
    const double dir = pos.side == u"BUY" ? 1 : -1;
    const double pnl = dir * (mark - pos.entryPrice) * pos.qty;
    const double margin = pos.entryPrice * pos.qty / pos.leverage;
    return QJsonObject{
        {QStringLiteral("idStr"), pos.id},
        {QStringLiteral("id"), pos.id.toLongLong()},
        {QStringLiteral("symbol"), pos.symbol},
        {QStringLiteral("side"), pos.side},
        {QStringLiteral("positionSide"), dir > 0 ? QStringLiteral("LONG") : QStringLiteral("SHORT")},
        {QStringLiteral("qty"), pos.qty},
        {QStringLiteral("entryPrice"), pos.entryPrice},
        {QStringLiteral("markPrice"), mark},
        {QStringLiteral("unRealizedProfit"), roundTo(pnl, 4)},
        {QStringLiteral("pnlPct"), margin > 0 ? roundTo(pnl / margin * 100, 2) : 0.0},
        {QStringLiteral("leverage"), pos.leverage},
        {QStringLiteral("margin"), roundTo(margin, 4)},
        {QStringLiteral("entryTime"), pos.entryTime},
        {QStringLiteral("source"), pos.source},
        {QStringLiteral("strategyName"), pos.strategyName},
        {QStringLiteral("openReason"), pos.openReason},
    };
}

QJsonObject TradingBackend::tradeJson(const Trade& t)
{
    return QJsonObject{
        {QStringLiteral("id"), QString::number(t.seq)},
        {QStringLiteral("orderId"), t.orderId},
        {QStringLiteral("symbol"), t.symbol},
        {QStringLiteral("side"), t.side},
        {QStringLiteral("qty"), t.qty},
        {QStringLiteral("entryPrice"), t.entryPrice},
        {QStringLiteral("closePrice"), t.closePrice},
        {QStringLiteral("pnlUSDT"), t.pnl},
        {QStringLiteral("pnlPct"), t.pnlPct},
        {QStringLiteral("leverage"), t.leverage},
        {QStringLiteral("entryTime"), t.entryTime},
        {QStringLiteral("closeTime"), t.closeTime},
        {QStringLiteral("source"), t.source},
        {QStringLiteral("strategyName"), t.strategyName},
        {QStringLiteral("openReason"), t.openReason},
        {QStringLiteral("closeReason"), t.closeReason},
    };
}

QJsonArray TradingBackend::positionsJson(const Account& a) const
{
    QJsonArray out;
    for (const Position& pos : a.positions)
        out.append(positionJson(pos));
    return out;
}

QJsonArray TradingBackend::positionsOf(const QString& apiKey) const
{
    const auto it = m_accounts.constFind(apiKey);
    return it == m_accounts.cend() ? QJsonArray{} : positionsJson(*it);
}

TradingBackend::Trade TradingBackend::closeInto(Account& a, size_t index, double price, const QString& reason,
                                                qint64 when)
{
    const Position pos = a.positions[index];
    a.positions.erase(a.positions.begin() + qsizetype(index));
    const double dir = pos.side == u"BUY" ? 1 : -1;
    Trade t;
    t.seq = a.nextSeq++;
    t.orderId = pos.id;
    t.symbol = pos.symbol;
    t.side = pos.side;
    t.qty = pos.qty;
    t.entryPrice = pos.entryPrice;
    t.closePrice = price;
    t.pnl = roundTo(dir * (price - pos.entryPrice) * pos.qty, 4);
    const double margin = pos.entryPrice * pos.qty / pos.leverage;
    t.pnlPct = margin > 0 ? roundTo(t.pnl / margin * 100, 2) : 0;
    t.leverage = pos.leverage;
    t.entryTime = pos.entryTime;
    t.closeTime = when;
    t.source = pos.source;
    t.strategyName = pos.strategyName;
    t.openReason = pos.openReason;
    t.closeReason = reason;
    a.trades.push_back(t);
    return t;
}

// ---------------------------------------------------------------------------
// Operations

Reply TradingBackend::handle(const QString& op, const SignedPayload& p)
{
    static const QStringList kNeedApiKey{
        QStringLiteral("/v1/positions"),   QStringLiteral("/v1/close_position"), QStringLiteral("/v1/open_long"),
        QStringLiteral("/v1/open_short"),  QStringLiteral("/v1/stats"),          QStringLiteral("/v1/history"),
        QStringLiteral("/v1/config/get"),  QStringLiteral("/v1/config/save"),
    };
    static const QStringList kOther{
        QStringLiteral("/v1/tickers"),  QStringLiteral("/v1/favorites/add"), QStringLiteral("/v1/favorites/remove"),
        QStringLiteral("/v1/symbol/detail"), QStringLiteral("/v1/settings"), QStringLiteral("/v1/settings/save"),
    };
    if (!kNeedApiKey.contains(op) && !kOther.contains(op))
        return jsonReply(QJsonObject{{kCode, 404}, {kMsg, QStringLiteral("unknown operation")}}, 404);

    if (kNeedApiKey.contains(op)) {
        const QJsonValue given = p.data.value(QStringLiteral("apiKey"));
        if (p.apiKey.isEmpty() || !given.isString() || given.toString() != p.apiKey)
            return refuse(403, QStringLiteral("apiKey 与签名凭证不符"));
    }
    // Any verified request makes the credential's account known (for the channel's positions).
    if (!p.apiKey.isEmpty())
        account(p);

    if (op == u"/v1/tickers")
        return opTickers(p);
    if (op == u"/v1/favorites/add")
        return opFavorite(p, true);
    if (op == u"/v1/favorites/remove")
        return opFavorite(p, false);
    if (op == u"/v1/symbol/detail")
        return opDetail(p);
    if (op == u"/v1/settings")
        return ok(m_settings);
    if (op == u"/v1/settings/save") {
        m_settings = p.data;
        return ok(m_settings, QStringLiteral("保存成功"));
    }

    Account& a = account(p);
    if (op == u"/v1/positions")
        return ok(positionsJson(a));
    if (op == u"/v1/open_long")
        return opOpen(a, p, QStringLiteral("BUY"));
    if (op == u"/v1/open_short")
        return opOpen(a, p, QStringLiteral("SELL"));
    if (op == u"/v1/close_position")
        return opClose(a, p);
    if (op == u"/v1/history")
        return opHistory(a, p);
    if (op == u"/v1/stats")
        return opStats(a);
    if (op == u"/v1/config/get")
        return ok(a.config);
    return opConfigSave(a, p);
}

Reply TradingBackend::opTickers(const SignedPayload& p)
{
    const QStringList& favs = favorites(p.keyId);
    const int topN = boundedInt(num(m_settings, QStringLiteral("topN"), 30), 0, 500);
    const double minTurnover = num(m_settings, QStringLiteral("minTurnover"), 50000000.0);
    return ok(m_market->tickers(topN, minTurnover, QSet<QString>(favs.begin(), favs.end())));
}

Reply TradingBackend::opFavorite(const SignedPayload& p, bool add)
{
    const QString symbol = p.data.value(QStringLiteral("symbol")).toString();
    if (symbol.isEmpty())
        return refuse(400, QStringLiteral("缺少币种"));
    QStringList& favs = favorites(p.keyId);
    if (add) {
        if (!m_market->hasSymbol(symbol))
            return refuse(400, QStringLiteral("未知币种: %1").arg(symbol.left(40)));
        if (favs.contains(symbol))
            return refuse(409, QStringLiteral("%1 已在关注列表中").arg(symbol));
        favs.append(symbol);
        return ok(QJsonArray::fromStringList(favs), QStringLiteral("已加入关注"));
    }
    if (!favs.removeOne(symbol))
        return refuse(404, QStringLiteral("%1 不在关注列表中").arg(symbol.left(40)));
    return ok(QJsonArray::fromStringList(favs), QStringLiteral("已取消关注"));
}

Reply TradingBackend::opOpen(Account& a, const SignedPayload& p, const QString& side)
{
    const QString symbol = p.data.value(QStringLiteral("symbol")).toString();
    if (!m_market->hasSymbol(symbol))
        return refuse(400, QStringLiteral("未知币种: %1").arg(symbol.left(40)));
    const double amount = num(a.config, QStringLiteral("orderAmount"), 100);
    // Out of range stays out of range (refused below), without overflowing an int.
    const int leverage = boundedInt(num(a.config, QStringLiteral("leverage"), 20), 0, 126);
    if (!(amount > 0) || amount > 1e7)
        return refuse(400, QStringLiteral("开仓金额无效"));
    if (leverage < 1 || leverage > 125)
        return refuse(400, QStringLiteral("杠杆倍数无效"));
    const double price = m_market->lastPrice(symbol);
    Position pos = makePosition(symbol, side, amount, leverage, QStringLiteral("manual"), QStringLiteral("manual"),
                                QStringLiteral("manual_click"), price, nowMs());
    if (pos.qty <= 0)
        return refuse(400, QStringLiteral("下单数量过小"));
    pos.id = newOrderId();
    a.positions.push_back(pos);
    return ok(positionJson(pos), QStringLiteral("开仓成功"));
}

Reply TradingBackend::opClose(Account& a, const SignedPayload& p)
{
    const QString orderId = text(p.data.value(QStringLiteral("orderId")));
    const QString symbol = p.data.value(QStringLiteral("symbol")).toString();
    if (orderId.isEmpty())
        return refuse(400, QStringLiteral("缺少订单号"));
    for (size_t i = 0; i < a.positions.size(); ++i) {
        if (a.positions[i].id != orderId)
            continue;
        if (a.positions[i].symbol != symbol)
            return refuse(400, QStringLiteral("订单与币种不符"));
        const Trade t = closeInto(a, i, m_market->lastPrice(symbol), QStringLiteral("manual_close"), nowMs());
        return ok(tradeJson(t), QStringLiteral("平仓成功"));
    }
    return refuse(404, QStringLiteral("未找到该持仓"));
}

Reply TradingBackend::opDetail(const SignedPayload& p)
{
    const QString symbol = p.data.value(QStringLiteral("symbol")).toString();
    if (!m_market->hasSymbol(symbol))
        return refuse(404, QStringLiteral("未知币种: %1").arg(symbol.left(40)));
    return ok(detailFor(p.keyId, p.apiKey, symbol));
}

QJsonObject TradingBackend::detailFor(const QString& keyId, const QString& apiKey, const QString& symbol)
{
    QJsonObject record = m_market->detail(symbol, favorites(keyId).contains(symbol));
    const Account* a = accountByApiKey(apiKey);
    if (!a || record.isEmpty())
        return record;
    // The cards show the thresholds of the requesting credential's own strategy settings.
    const QJsonObject fadeCfg = a->config.value(QStringLiteral("liqFade")).toObject();
    const QJsonObject pulseCfg = a->config.value(QStringLiteral("liqPulse")).toObject();
    QJsonObject fade = record.value(QStringLiteral("liqFadeData")).toObject();
    auto copy = [](QJsonObject& to, const QString& toKey, const QJsonObject& from, const QString& fromKey, double scale) {
        const QJsonValue v = from.value(fromKey);
        if (v.isDouble() && std::isfinite(v.toDouble()))
            to.insert(toKey, v.toDouble() * scale);
    };
    copy(fade, QStringLiteral("spikeMultiplier"), fadeCfg, QStringLiteral("spikeMultiplier"), 1);
    // The configuration holds a ratio; the card a percentage.
    copy(fade, QStringLiteral("minLiqRatio"), fadeCfg, QStringLiteral("minLiqRatio"), 100);
    copy(fade, QStringLiteral("maxArmedBars"), fadeCfg, QStringLiteral("maxArmedBars"), 1);
    if (fade.value(QStringLiteral("maxArmedBars")).isDouble())
        fade.insert(QStringLiteral("maxArmedBars"), qint64(fade.value(QStringLiteral("maxArmedBars")).toDouble()));
    QJsonObject pulse = record.value(QStringLiteral("liqPulseData")).toObject();
    copy(pulse, QStringLiteral("fiveMinLiqPctCfg"), pulseCfg, QStringLiteral("fiveMinLiqPct"), 1);
    copy(pulse, QStringLiteral("oneMinLiqPctCfg"), pulseCfg, QStringLiteral("oneMinLiqPct"), 1);
    copy(pulse, QStringLiteral("oneMinPumpPctCfg"), pulseCfg, QStringLiteral("oneMinPumpPct"), 1);
    record.insert(QStringLiteral("liqFadeData"), fade);
    record.insert(QStringLiteral("liqPulseData"), pulse);
    return record;
}

Reply TradingBackend::opHistory(const Account& a, const SignedPayload& p)
{
    int limit = 20;
    const QJsonValue lv = p.data.value(QStringLiteral("limit"));
    if (lv.isDouble())
        limit = std::clamp(lv.toInt(20), 1, 100);
    const QString cursorText = text(p.data.value(QStringLiteral("cursor"))).trimmed();
    qint64 before = std::numeric_limits<qint64>::max();
    if (!cursorText.isEmpty()) {
        bool okCursor = false;
        before = cursorText.toLongLong(&okCursor);
        if (!okCursor)
            return refuse(400, QStringLiteral("无效的分页游标"));
    }
    QJsonArray page;
    qint64 last = 0;
    bool more = false;
    for (auto it = a.trades.rbegin(); it != a.trades.rend(); ++it) {
        if (it->seq >= before)
            continue;
        if (page.size() == limit) {
            more = true;
            break;
        }
        page.append(tradeJson(*it));
        last = it->seq;
    }
    QJsonObject reply{{kCode, 200}, {kMsg, QStringLiteral("success")}, {kData, page}};
    if (more) {
        reply.insert(QStringLiteral("nextCursor"),
                     m_numericHistoryCursor ? QJsonValue(last) : QJsonValue(QString::number(last)));
    }
    return jsonReply(reply);
}

QJsonObject TradingBackend::configOf(const QString& apiKey) const
{
    const auto it = m_accounts.constFind(apiKey);
    return it == m_accounts.constEnd() ? QJsonObject{} : it->config;
}

QJsonArray TradingBackend::tradesOf(const QString& apiKey) const
{
    QJsonArray out;
    const auto it = m_accounts.constFind(apiKey);
    if (it != m_accounts.constEnd())
        for (auto t = it->trades.rbegin(); t != it->trades.rend(); ++t)
            out.append(tradeJson(*t));
    return out;
}

Reply TradingBackend::opStats(const Account& a)
{
    double total = 0;
    int wins = 0;
    for (const Trade& t : a.trades) {
        total += t.pnl;
        if (t.pnl > 0)
            ++wins;
    }
    const int n = int(a.trades.size());
    return ok(QJsonObject{
        {QStringLiteral("totalPnl"), roundTo(total, 2)},
        {QStringLiteral("totalTrades"), n},
        {QStringLiteral("winTrades"), wins},
        {QStringLiteral("lossTrades"), n - wins},
        {QStringLiteral("winRate"), n > 0 ? roundTo(100.0 * wins / n, 2) : 0.0},
        {QStringLiteral("openPositions"), int(a.positions.size())},
    });
}

Reply TradingBackend::opConfigSave(Account& a, const SignedPayload& p)
{
    const QJsonValue cfg = p.data.value(QStringLiteral("config"));
    if (!cfg.isObject())
        return refuse(400, QStringLiteral("配置格式错误"));
    a.config = cfg.toObject();
    return ok(a.config, QStringLiteral("保存成功"));
}

// ---------------------------------------------------------------------------
// Positions follow the market

void TradingBackend::onMarketTicked()
{
    const qint64 now = nowMs();
    for (Account& a : m_accounts) {
        for (size_t i = 0; i < a.positions.size();) {
            Position& pos = a.positions[i];
            const double mark = m_market->lastPrice(pos.symbol);
            const double dir = pos.side == u"BUY" ? 1 : -1;
            const double pnlPct = mark > 0 && pos.entryPrice > 0 ? dir * (mark / pos.entryPrice - 1) * pos.leverage * 100 : 0;
            pos.peakPnlPct = std::max(pos.peakPnlPct, pnlPct);

            const bool manual = pos.source != u"strategy";
            const QJsonObject rules = manual ? a.config
                : a.config.value(pos.strategyName == u"LiqPulse" ? QStringLiteral("liqPulse") : QStringLiteral("liqFade"))
                      .toObject();
            const double stop = num(rules, manual ? QStringLiteral("stopLoss") : QStringLiteral("stopLossPct"), 20);
            const double fixedTp = num(rules, QStringLiteral("takeProfitPct"), 0);
            const double trigger = num(rules, QStringLiteral("takeProfitTrigger"), 0);
            const double callback = num(rules, QStringLiteral("trailingCallback"), 10);

            QString reason;
            if (stop > 0 && pnlPct <= -stop)
                reason = QStringLiteral("stop_loss");
            else if (fixedTp > 0 && pnlPct >= fixedTp)
                reason = QStringLiteral("fixed_take_profit");
            else if (trigger > 0 && pos.peakPnlPct >= trigger && pnlPct <= pos.peakPnlPct - callback)
                reason = QStringLiteral("trailing_take_profit");
            if (reason.isEmpty()) {
                ++i;
                continue;
            }
            closeInto(a, i, mark, reason, now);
        }
    }
}

void TradingBackend::onStrategyTriggered(const QString& strategy, const QString& symbol, double price)
{
    const QString key = strategy == u"LiqPulse" ? QStringLiteral("liqPulse") : QStringLiteral("liqFade");
    const QString reason = strategy == u"LiqPulse" ? QStringLiteral("liqpulse_trigger") : QStringLiteral("liqfade_trigger");
    const double vol = m_market->turnover24h(symbol);
    for (Account& a : m_accounts) {
        const QJsonObject cfg = a.config.value(key).toObject();
        if (cfg.value(QStringLiteral("enabled")) != QJsonValue(true))
            continue;
        if (vol < num(cfg, QStringLiteral("min24hVolume"), 1e8))
            continue;
        int running = 0;
        bool already = false;
        for (const Position& pos : a.positions) {
            if (pos.source == u"strategy")
                ++running;
            if (pos.symbol == symbol && pos.strategyName == strategy)
                already = true;
        }
        if (already || running >= 6)
            continue;
        const double amount = num(cfg, QStringLiteral("orderAmount"), 100);
        const int leverage = boundedInt(num(cfg, QStringLiteral("leverage"), 20), 1, 125);
        if (!(amount > 0))
            continue;
        Position pos = makePosition(symbol, QStringLiteral("SELL"), amount, leverage, QStringLiteral("strategy"),
                                    strategy, reason, roundPrice(price), nowMs());
        if (pos.qty <= 0)
            continue;
        pos.id = newOrderId();
        a.positions.push_back(pos);
    }
}

// ---------------------------------------------------------------------------
// Push channel

void TradingBackend::acceptSocket(QWebSocket* ws, QTcpSocket* tcp)
{
    if (!ws)
        return;
    channel_sockets::accept(
        m_channels, ws, tcp, this, kMaxIncomingMessageBytes, m_silent,
        [this, ws](const QString& text) { onChannelText(ws, text); },
        [this, ws] {
            if (Channel* c = channelOf(ws))
                sendError(*c, QStringLiteral("binary frames are not supported"));
        },
        [this, ws] { onChannelClosed(ws); });
    Q_EMIT channelsChanged();
}

TradingBackend::Channel* TradingBackend::channelOf(QWebSocket* ws)
{
    return channel_sockets::find(m_channels, ws);
}

void TradingBackend::onChannelClosed(QWebSocket* ws)
{
    if (channel_sockets::forget(m_channels, ws))
        Q_EMIT channelsChanged();
}

void TradingBackend::send(Channel& ch, const QJsonObject& msg)
{
    channel_sockets::sendJson(ch.ws, msg, m_silent);
}

void TradingBackend::sendError(Channel& ch, const QString& text)
{
    send(ch, QJsonObject{{QStringLiteral("type"), QStringLiteral("error")}, {kMsg, text}});
}

void TradingBackend::onChannelText(QWebSocket* ws, const QString& text)
{
    Channel* ch = channelOf(ws);
    if (!ch || m_silent)
        return;
    if (text.size() > kMaxIncomingMessageBytes) {
        ws->close(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("message too large"));
        return;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        sendError(*ch, QStringLiteral("invalid message"));
        return;
    }
    const QJsonObject msg = doc.object();
    Q_EMIT channelMessage(msg);
    ch = channelOf(ws);  // a listener may have dropped the socket
    if (!ch)
        return;

    const QString type = msg.value(QStringLiteral("type")).toString();
    if (type == u"auth") {
        handleAuth(*ch, msg, text);
    } else if (type == u"subscribe" || type == u"unsubscribe") {
        if (!ch->authenticated)
            sendError(*ch, QStringLiteral("not authenticated"));
        else
            handleSubscribe(*ch, msg, type == u"subscribe");
    } else {
        sendError(*ch, QStringLiteral("unknown message type"));
    }
}

void TradingBackend::handleAuth(Channel& ch, const QJsonObject& msg, const QString& text)
{
    ++m_authMessages;
    auto fail = [&](const QString& why) {
        ch.authenticated = false;
        send(ch, QJsonObject{{QStringLiteral("type"), QStringLiteral("auth_result")},
                             {QStringLiteral("ok"), false},
                             {kMsg, why}});
        Q_EMIT channelsChanged();
    };
    if (m_refuseAuth)
        return fail(QStringLiteral("auth refused"));
    const std::optional<SignedPayload> p = m_verifier ? m_verifier(msg.value(QStringLiteral("signed")), text.toUtf8()) : std::nullopt;
    if (!p)
        return fail(QStringLiteral("invalid signature"));
    // The signed payload must be the channel's own {"keyId": id}, not some other signed request.
    if (p->data.value(QStringLiteral("keyId")).toString() != p->keyId || p->keyId.isEmpty())
        return fail(QStringLiteral("keyId mismatch"));

    ch.authenticated = true;
    ch.keyId = p->keyId;
    ch.userId = p->userId;
    ch.apiKey = p->apiKey;
    if (!p->apiKey.isEmpty())
        account(*p);
    QJsonObject result{{QStringLiteral("type"), QStringLiteral("auth_result")}, {QStringLiteral("ok"), true}};
    if (!m_authResultWithoutKeyId)
        result.insert(QStringLiteral("keyId"), p->keyId);
    send(ch, result);
    Q_EMIT channelsChanged();
    if (m_dropAfterAuth) {
        // After this handler returns: the channel record must outlive it.
        QWebSocket* ws = ch.ws;
        QTimer::singleShot(0, ws, [this, ws] {
            ws->flush();
            ws->abort();
            onChannelClosed(ws);
        });
        return;
    }
    pushTickers(ch);
}

void TradingBackend::handleSubscribe(Channel& ch, const QJsonObject& msg, bool subscribe)
{
    const QString channel = msg.value(QStringLiteral("channel")).toString();
    if (channel == u"positions") {
        if (!subscribe) {
            ch.positionsApiKey.clear();
            Q_EMIT channelsChanged();
            return;
        }
        const QJsonValue key = msg.value(QStringLiteral("apiKey"));
        if (!key.isString() || key.toString().isEmpty())
            return sendError(ch, QStringLiteral("missing apiKey"));
        const Account* a = accountByApiKey(key.toString());
        // Another credential of the same user may be followed; someone else's may not.
        if (a && a->userId != ch.userId)
            return sendError(ch, QStringLiteral("apiKey not permitted"));
        ch.positionsApiKey = key.toString();
        Q_EMIT channelsChanged();
        pushPositions(ch);
        return;
    }
    if (channel == u"detail") {
        const QJsonValue sym = msg.value(QStringLiteral("symbol"));
        const QString symbol = sym.toString();
        if (!subscribe) {
            ch.detailSymbols.removeAll(symbol);
            Q_EMIT channelsChanged();
            return;
        }
        if (!sym.isString() || !m_market->hasSymbol(symbol))
            return sendError(ch, QStringLiteral("unknown symbol"));
        if (!ch.detailSymbols.contains(symbol)) {
            if (ch.detailSymbols.size() >= kMaxDetailSubscriptions)
                return sendError(ch, QStringLiteral("too many subscriptions"));
            ch.detailSymbols.append(symbol);
            Q_EMIT channelsChanged();
        }
        pushDetail(ch, symbol);
        return;
    }
    sendError(ch, QStringLiteral("unknown channel"));
}

TradingBackend::Account* TradingBackend::positionsAccountFor(const Channel& ch)
{
    if (!ch.authenticated || ch.positionsApiKey.isEmpty())
        return nullptr;
    Account* a = accountByApiKey(ch.positionsApiKey);
    // A key not seen yet stays pending until a signed request of that credential arrives.
    return a && a->userId == ch.userId ? a : nullptr;
}

void TradingBackend::pushTickers(Channel& ch)
{
    const QStringList& favs = favorites(ch.keyId);
    const int topN = boundedInt(num(m_settings, QStringLiteral("topN"), 30), 0, 500);
    const double minTurnover = num(m_settings, QStringLiteral("minTurnover"), 50000000.0);
    send(ch, QJsonObject{{QStringLiteral("type"), QStringLiteral("push")},
                         {QStringLiteral("channel"), QStringLiteral("tickers")},
                         {kData, m_market->tickers(topN, minTurnover, QSet<QString>(favs.begin(), favs.end()))}});
}

void TradingBackend::pushPositions(Channel& ch)
{
    if (const Account* a = positionsAccountFor(ch))
        send(ch, QJsonObject{{QStringLiteral("type"), QStringLiteral("push")},
                             {QStringLiteral("channel"), QStringLiteral("positions")},
                             {kData, positionsJson(*a)}});
}

void TradingBackend::pushDetail(Channel& ch, const QString& symbol)
{
    send(ch, QJsonObject{{QStringLiteral("type"), QStringLiteral("push")},
                         {QStringLiteral("channel"), QStringLiteral("detail")},
                         {QStringLiteral("symbol"), symbol},
                         {kData, detailFor(ch.keyId, ch.apiKey, symbol)}});
}

void TradingBackend::setPushIntervalMs(int ms)
{
    m_pushTimer.setInterval(std::max(20, ms));
}

void TradingBackend::pushNow()
{
    if (m_silent)
        return;
    // Copy the pointers: a send can fail and close a socket underneath us.
    std::vector<QPointer<QWebSocket>> sockets;
    for (const auto& ch : m_channels)
        if (ch->authenticated)
            sockets.push_back(ch->ws);
    for (const auto& ws : sockets) {
        Channel* ch = ws ? channelOf(ws) : nullptr;
        if (!ch)
            continue;
        pushTickers(*ch);
        pushPositions(*ch);
        const QStringList symbols = ch->detailSymbols;
        for (const QString& s : symbols)
            pushDetail(*ch, s);
    }
}

// ---------------------------------------------------------------------------
// Faults and observation

void TradingBackend::setSilent(bool on)
{
    m_silent = on;
    channel_sockets::setSilent(m_channels, on);
}

void TradingBackend::broadcastText(const QString& text)
{
    channel_sockets::broadcastText(m_channels, text);
}

void TradingBackend::sendNonJsonFrame()
{
    broadcastText(QStringLiteral("{\"type\": \"push\", \"channel\": tickers <<not json"));
}

void TradingBackend::sendWrongTypedFrames()
{
    const QStringList frames{
        QStringLiteral(R"({"type":"push","channel":"tickers","data":42})"),
        QStringLiteral(R"({"type":"push","channel":"tickers","data":[{"symbol":"BTCUSDT"},7]})"),
        QStringLiteral(R"({"type":"push","channel":"positions","data":[1,"x",null]})"),
        QStringLiteral(R"({"type":"push","channel":"positions","data":{"symbol":"BTCUSDT"}})"),
        QStringLiteral(R"({"type":"push","channel":"detail","symbol":12,"data":"oops"})"),
        QStringLiteral(R"({"type":"push","channel":"detail","symbol":"BTCUSDT","data":[1,2]})"),
        QStringLiteral(R"({"type":"push","channel":7,"data":[]})"),
        QStringLiteral(R"({"type":123})"),
        QStringLiteral(R"([1,2,3])"),
        QStringLiteral(R"("just text")"),
    };
    for (const QString& f : frames)
        broadcastText(f);
}

void TradingBackend::sendOversizedFrame(qint64 bytes)
{
    broadcastText(channel_sockets::padded(
        QStringLiteral(R"({"type":"push","channel":"tickers","data":[{"symbol":"BTCUSDT","pad":")"),
        QStringLiteral(R"("}]})"), bytes));
}

void TradingBackend::sendRawFrame(const QString& text)
{
    broadcastText(text);
}

void TradingBackend::sendBinaryFrame(const QByteArray& data)
{
    for (const auto& ch : m_channels)
        if (ch->ws && ch->ws->state() == QAbstractSocket::ConnectedState)
            ch->ws->sendBinaryMessage(data);
}

void TradingBackend::dropAllSockets()
{
    const std::vector<QPointer<QWebSocket>> sockets = channel_sockets::sockets(m_channels);
    for (const auto& ws : sockets)
        if (ws)
            ws->abort();
    // abort() may not report synchronously; forget them now so counts are exact.
    for (const auto& ws : sockets)
        if (ws)
            onChannelClosed(ws);
}

void TradingBackend::clearFaults()
{
    m_refuseAuth = false;
    m_authResultWithoutKeyId = false;
    m_numericHistoryCursor = false;
    m_dropAfterAuth = false;
    setSilent(false);
}

int TradingBackend::connectedCount() const
{
    return int(m_channels.size());
}

int TradingBackend::authenticatedCount() const
{
    return int(std::count_if(m_channels.begin(), m_channels.end(),
                             [](const std::unique_ptr<Channel>& c) { return c->authenticated; }));
}

QStringList TradingBackend::detailSubscriptions() const
{
    QStringList out;
    for (const auto& ch : m_channels)
        for (const QString& s : ch->detailSymbols)
            if (!out.contains(s))
                out << s;
    out.sort();
    return out;
}

QStringList TradingBackend::positionSubscriptions() const
{
    QStringList out;
    for (const auto& ch : m_channels)
        if (!ch->positionsApiKey.isEmpty())
            out << ch->positionsApiKey;
    return out;
}

} // namespace sandbox
