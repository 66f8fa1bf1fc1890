#include "states/history_page_state.h"

#include "app/app_context.h"
#include "providers/key_provider.h"
#include "services/json_util.h"
#include "services/signed_envelope.h"
#include "utils/formatters.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimer>

namespace velmar {

namespace {

const QString kPageKind = QStringLiteral("history");
const QString kMoreKind = QStringLiteral("history-more");
const QString kStatsKind = QStringLiteral("stats");

QString textOf(const QJsonObject& o, const char* key)
{
    return json::text(o.value(QLatin1String(key)));
}

double numberOf(const QJsonObject& o, const char* key)
{
    return json::finiteNumber(o.value(QLatin1String(key))).value_or(0.0);
}

// The moment a time value names, or an invalid QDateTime when it names none
// (outside years 1 to 9999 included, so the card's "-" and the empty CSV cell agree).
QDateTime momentOf(const QJsonValue& value)
{
    if (value.isDouble()) {
        // Whole milliseconds only: a fraction or an out-of-range number names no time.
        const std::optional<qint64> ms = json::integer(value);
        if (!ms || *ms == 0 || !fmt::isShowableTime(*ms))
            return {};
        return QDateTime::fromMSecsSinceEpoch(*ms);
    }
    if (!value.isString())
        return {};
    const QString s = value.toString().trimmed();
    if (s.isEmpty())
        return {};
    // Without a zone the text is local time; with one it is converted.
    const QDateTime t = QDateTime::fromString(s, Qt::ISODateWithMs);
    return t.isValid() && fmt::isShowableTime(t.toMSecsSinceEpoch()) ? t : QDateTime();
}

QString csvField(QString s)
{
    // Spreadsheet programs run a cell that starts like a formula, quoted or not:
    // text from the service (a symbol, a strategy's name) is kept as text.
    // Numbers keep their sign.
    static const QString kFormulaStart = QStringLiteral("=+-@\t\r");
    QStringView figure(s);
    if (figure.endsWith(QLatin1Char('%')))
        figure.chop(1);
    bool parsed = false;
    const double figureValue = figure.toDouble(&parsed);
    // "-inf" parses as a number too; only a finite one is a figure.
    const bool isNumber = parsed && std::isfinite(figureValue);
    if (!s.isEmpty() && !isNumber && kFormulaStart.contains(s.front()))
        s.prepend(QLatin1Char('\''));
    if (!s.contains(QLatin1Char(',')) && !s.contains(QLatin1Char('"')) && !s.contains(QLatin1Char('\n'))
        && !s.contains(QLatin1Char('\r')))
        return s;
    QString q = s;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString isoOf(const QJsonValue& value)
{
    const QDateTime t = momentOf(value);
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

} // namespace

HistoryPageState::HistoryPageState(AppContext& context, QObject* parent)
    : QObject(parent), m_api(context.api()), m_keys(context.keys())
{
    loadHistory(true);
    // After the first frame, as the screen would: the page is on display by then.
    QTimer::singleShot(0, this, &HistoryPageState::attachKeys);
}

HistoryPageState::~HistoryPageState() = default;

void HistoryPageState::attachKeys()
{
    m_attached = true;
    connect(m_keys, &KeyProvider::changed, this, &HistoryPageState::onKeyChanged);
}

QString HistoryPageState::selectedId() const
{
    const std::optional<ApiKey>& key = m_keys->bnKey();
    return key ? key->id : QString();
}

void HistoryPageState::onKeyChanged()
{
    // Every notification reloads; a different credential first drops what the
    // previous one showed, statistics included.
    showCredential(selectedId());
    loadHistory(true);
}

void HistoryPageState::showCredential(const QString& keyId)
{
    if (keyId == m_shownKeyId)
        return;
    m_shownKeyId = keyId;
    m_latest.invalidateAll();
    m_resetGeneration = 0;
    m_moreGeneration = 0;
    setLoadingMore(false);
    m_nextCursor.clear();
    m_firstPageFailed = false;
    setRecords({}, false);
    if (m_stats) {
        m_stats.reset();
        Q_EMIT statsChanged();
    }
}

void HistoryPageState::setLoading(bool on)
{
    if (m_loading == on)
        return;
    m_loading = on;
    Q_EMIT loadingChanged();
}

void HistoryPageState::setLoadingMore(bool on)
{
    if (m_loadingMore == on)
        return;
    m_loadingMore = on;
    Q_EMIT loadingChanged();
}

void HistoryPageState::setRecords(QList<QJsonObject> records, bool append)
{
    if (!append) {
        m_records.clear();
        m_cards.clear();
    }
    m_records.reserve(m_records.size() + records.size());
    m_cards.reserve(m_cards.size() + records.size());
    for (QJsonObject& r : records) {
        m_cards.append(cardTexts(r));
        m_records.append(std::move(r));
    }
    Q_EMIT recordsChanged();
}

QCoro::Task<> HistoryPageState::loadHistory(bool reset)
{
    const std::optional<ApiKey> key = m_keys->bnKey();
    if (!key) {
        showCredential(QString());
        setLoading(false);
        co_return;
    }
    showCredential(key->id);
    QPointer<HistoryPageState> self(this);

    LoadTicket ticket;
    QString cursor;
    if (reset) {
        // A next page of the list being replaced must not land on the new one.
        m_latest.invalidate(kMoreKind);
        m_moreGeneration = 0;
        setLoadingMore(false);
        ticket = m_latest.begin(kPageKind, key->id);
        m_resetGeneration = ticket.generation;
        setLoading(true);
        m_nextCursor.clear();
        m_firstPageFailed = false;
        setRecords({}, false);
    } else {
        // One next page at a time, and only when the service offered one (a
        // first page still out has cleared the cursor; its statistics may
        // still be out, which holds nothing up).
        if (m_loadingMore || m_nextCursor.isEmpty())
            co_return;
        ticket = m_latest.begin(kMoreKind, key->id);
        m_moreGeneration = ticket.generation;
        setLoadingMore(true);
        cursor = m_nextCursor;
    }

    const QJsonObject reply = co_await m_api.getHistory(key->id, key->apiKey, cursor);
    if (!self)
        co_return;
    const bool current = m_latest.isCurrent(ticket, selectedId());
    if (current) {
        const QJsonValue data = reply.value(QLatin1String("data"));
        if (isBackendSuccess(reply) && data.isArray()) {
            QList<QJsonObject> rows;
            for (const QJsonValue& v : data.toArray()) {
                if (v.isObject())
                    rows.append(v.toObject());
            }
            // The cursor goes back exactly as it came, numbers as their exact text.
            m_nextCursor = json::text(reply.value(QLatin1String("nextCursor")));
            setRecords(std::move(rows), !reset);
        } else if (reset) {
            m_firstPageFailed = true;
            Q_EMIT recordsChanged();
        }
    }

    if (reset && current) {
        const LoadTicket statsTicket = m_latest.begin(kStatsKind, key->id);
        const QJsonObject statsReply = co_await m_api.getStats(key->id, key->apiKey);
        if (!self)
            co_return;
        const QJsonValue data = statsReply.value(QLatin1String("data"));
        if (m_latest.isCurrent(statsTicket, selectedId()) && isBackendSuccess(statsReply) && data.isObject()) {
            m_stats = data.toObject();
            Q_EMIT statsChanged();
        }
    }

    // Each load clears only its own flag, and only while it is the newest of its kind.
    if (reset) {
        if (ticket.generation == m_resetGeneration)
            setLoading(false);
    } else if (ticket.generation == m_moreGeneration) {
        setLoadingMore(false);
    }
}

QString HistoryPageState::formatDate(const QJsonValue& value)
{
    const QDateTime t = momentOf(value);
    if (!t.isValid())
        return QStringLiteral("-");
    return fmt::formatMonthDayTime(t.toMSecsSinceEpoch());
}

QString HistoryPageState::reasonLabel(const QString& code, const QString& fallback)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("manual_click"), QStringLiteral("手动开仓")},
        {QStringLiteral("manual_close"), QStringLiteral("手动平仓")},
        {QStringLiteral("liqfade_trigger"), QStringLiteral("LiqFade触发")},
        {QStringLiteral("liqpulse_trigger"), QStringLiteral("LiqPulse触发")},
        {QStringLiteral("stop_loss"), QStringLiteral("止损触发")},
        {QStringLiteral("trailing_take_profit"), QStringLiteral("移动止盈")},
        {QStringLiteral("fixed_take_profit"), QStringLiteral("固定止盈")},
        {QStringLiteral("condition_order"), QStringLiteral("条件单触发")},
    };
    return labels.value(code, fallback);
}

QString HistoryPageState::sourceLabel(const QString& source, const QString& strategyName)
{
    if (source == u"strategy")
        return strategyName.isEmpty() ? QStringLiteral("策略") : strategyName;
    return QStringLiteral("手动");
}

TradeCardTexts HistoryPageState::cardTexts(const QJsonObject& r)
{
    TradeCardTexts c;
    c.isLong = textOf(r, "side").toUpper() == u"BUY";
    c.badge = c.isLong ? QStringLiteral("做多") : QStringLiteral("做空");
    c.symbol = textOf(r, "symbol");
    const double pnl = numberOf(r, "pnlUSDT");
    const double pct = numberOf(r, "pnlPct");
    c.pnl = fmt::formatSigned2(pnl) + QStringLiteral(" USDT");
    c.pnlColor = fmt::signColor(pnl);
    c.pnlPct = fmt::formatPercent(pct);
    c.pnlPctColor = fmt::signColor(pct);  // each figure by its own sign
    const QString source = json::hasValue(r, QLatin1StringView("source")) ? textOf(r, "source") : QStringLiteral("manual");
    const QString opener = sourceLabel(source, textOf(r, "strategyName"));
    c.entryLabel = reasonLabel(textOf(r, "openReason"), opener) + QStringLiteral("/开仓价");
    c.closeLabel = reasonLabel(textOf(r, "closeReason"), QStringLiteral("未知")) + QStringLiteral("/平仓价");
    c.entryPrice = fmt::fmtPrice(numberOf(r, "entryPrice"));
    c.closePrice = fmt::fmtPrice(numberOf(r, "closePrice"));
    c.qty = fmt::fmtPrice(numberOf(r, "qty"));
    c.span = formatDate(r.value(QLatin1String("entryTime"))) + QStringLiteral(" 至 ")
        + formatDate(r.value(QLatin1String("closeTime")));
    return c;
}

QString HistoryPageState::statPnl(const QJsonObject& stats)
{
    return fmt::formatSigned2(numberOf(stats, "totalPnl"));
}

QString HistoryPageState::statTrades(const QJsonObject& stats)
{
    const QJsonValue v = stats.value(QLatin1String("totalTrades"));
    // Exactly as sent; a fraction is cut.
    if (const std::optional<qint64> exact = json::integer(v))
        return QString::number(*exact);
    const std::optional<double> n = json::finiteNumber(v);
    return QString::number(n ? json::checkedInt64(*n).value_or(0) : 0);
}

QString HistoryPageState::statWinRate(const QJsonObject& stats)
{
    // Already a percentage: 0.625 reads 0.6%.
    return QString::number(numberOf(stats, "winRate"), 'f', 1) + QLatin1Char('%');
}

QByteArray HistoryPageState::toCsv() const
{
    QStringList lines;
    lines << QStringLiteral("方向,币种,盈亏(USDT),盈亏(%),开仓,开仓价,平仓,平仓价,数量,时间跨度,开仓时间,平仓时间");
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        const QJsonObject& r = m_records[i];
        const TradeCardTexts& c = m_cards[i];
        QString entry = c.entryLabel, close = c.closeLabel;
        entry.chop(4);  // "/开仓价"
        close.chop(4);  // "/平仓价"
        const QStringList cells{
            c.badge, c.symbol, fmt::formatSigned2(numberOf(r, "pnlUSDT")), fmt::formatPercent(numberOf(r, "pnlPct")),
            entry, c.entryPrice, close, c.closePrice, c.qty, c.span,
            isoOf(r.value(QLatin1String("entryTime"))), isoOf(r.value(QLatin1String("closeTime"))),
        };
        QStringList escaped;
        for (const QString& cell : cells)
            escaped << csvField(cell);
        lines << escaped.join(QLatin1Char(','));
    }
    // A byte-order mark so spreadsheet programs read the Chinese headers as UTF-8.
    return QByteArray("\xEF\xBB\xBF") + lines.join(QStringLiteral("\r\n")).toUtf8() + "\r\n";
}

} // namespace velmar
