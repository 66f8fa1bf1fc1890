/*
 * Builds the strategy-configuration page: a header with a credential selector, then a stacked body
 * that shows a spinner while the state loads and otherwise a scrolling form of section cards
 * holding line edits, toggle switches and a save button. Typing and switch clicks go straight into
 * ConfigPageState, and every state or key-provider change re-runs render, which copies values,
 * field marks, switch texts and the save button's status back from the state. Saving risky
 * changes, switching credential and leaving with unsaved edits all go through ask, which shows at
 * most one in-window confirmation at a time and answers through a callback.
 */
#include "pages/config_page.h"

#include "widgets/overlay_dialog.h"
#include "widgets/paint_cache.h"

#include "app/app_context.h"
#include "pages/me_page.h"
#include "providers/key_provider.h"
#include "theme/app_theme.h"
#include "widgets/credential_selector.h"
#include "widgets/message_bar.h"
#include "widgets/spinner.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace velmar {

namespace {

using S = ConfigPageState::Section;

// Horizontal margin shared by the header and the form column, so their left and right edges line
// up.
constexpr int kMargin = 16;

// Labels are plain text so no string is read as rich text; the colour comes from a style sheet
// with a transparent background so the card behind shows through.
QLabel* label(const QString& text, const QFont& font, QRgb colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
    return l;
}

// One glyph per section card: Gear for global, Settings for manual, Warning for LiqFade, Bolt for
// LiqPulse.
enum class Glyph { Gear, Settings, Warning, Bolt };

// The section title's icon, drawn in the section's colour.
class SectionIcon : public QWidget {
public:
    SectionIcon(Glyph glyph, QRgb colour, QWidget* parent) : QWidget(parent), m_glyph(glyph), m_colour(colour)
    {
        // The glyph is drawn on a 24-unit grid scaled to this size: 20/24 ≈ 0.83, so the gear's
        // outer tick ends at radius 10 land about 8.3 px from the centre, inside the 10 px
        // half-width.
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Drawn once; every expose copies the image.
        m_look.paint(this, [this](QPainter& p) {
            // The origin is moved to the centre, so every glyph coordinate below runs from about
            // -10 to 10.
            p.setRenderHint(QPainter::Antialiasing);
            p.translate(width() / 2.0, height() / 2.0);
            p.scale(width() / 24.0, height() / 24.0);
            const QColor c = theme::color(m_colour);
            p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            switch (m_glyph) {
            case Glyph::Gear:
                // Eight teeth, one every 45°, each a short stroke from the ring at radius 7 out to
                // radius 10.
                for (int i = 0; i < 8; ++i) {
                    p.save();
                    p.rotate(i * 45);
                    p.drawLine(QPointF(0, -7), QPointF(0, -10));
                    p.restore();
                }
                p.drawEllipse(QPointF(0, 0), 7, 7);
                p.drawEllipse(QPointF(0, 0), 2.8, 2.8);
                break;
            case Glyph::Settings:
                // Three slider lines at y = -6, 0 and 6, each with a filled knob at x = row * 4.5
                // (-4.5, 0, 4.5), so the knobs step across; the brush is set only for the knob.
                for (int row = -1; row <= 1; ++row) {
                    p.drawLine(QPointF(-9, row * 6), QPointF(9, row * 6));
                    p.setBrush(c);
                    p.drawEllipse(QPointF(row * 4.5, row * 6), 2.2, 2.2);
                    p.setBrush(Qt::NoBrush);
                }
                break;
            case Glyph::Warning: {
                // Outlined triangle with a stem from -3 to 2.5 and a dot at 5.5 below it, forming
                // an exclamation mark.
                QPainterPath tri;
                tri.moveTo(0, -9.5);
                tri.lineTo(10, 8.5);
                tri.lineTo(-10, 8.5);
                tri.closeSubpath();
                p.drawPath(tri);
                p.drawLine(QPointF(0, -3), QPointF(0, 2.5));
                p.drawPoint(QPointF(0, 5.5));
                break;
            }
            case Glyph::Bolt: {
                // The only glyph filled with the section colour; the others are outlines.
                QPainterPath bolt;
                bolt.moveTo(2, -10);
                bolt.lineTo(-7, 2);
                bolt.lineTo(0, 2);
                bolt.lineTo(-2, 10);
                bolt.lineTo(7, -2);
                bolt.lineTo(0, -2);
                bolt.closeSubpath();
                p.setBrush(c);
                p.drawPath(bolt);
                break;
            }
            }
        });
    }

private:
    // Glyph, colour and size are all fixed at construction.
    PaintCache m_look;
    Glyph m_glyph;
    QRgb m_colour;
};

// An on/off switch: a rounded track with a knob.
class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(QWidget* parent) : QAbstractButton(parent)
    {
        // Checkable, so a click flips isChecked and emits toggled, which switchRow forwards to the
        // state.
        setCheckable(true);
        setFixedSize(40, 22);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isChecked();
        p.setPen(Qt::NoPen);
        p.setBrush(on ? theme::withOpacity(theme::kProfit, 0.5) : theme::color(theme::kHint));
        // In the 40×22 widget the track is 38×16 with radius 8, a pill; the knob below has
        // diameter 18 and sits at x = 2 when off or 40 - 18 - 2 = 20 when on, leaving 2 px at
        // either end.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 3, -1, -3), 8, 8);
        p.setBrush(on ? theme::color(theme::kProfit) : theme::color(theme::kText));
        const qreal d = height() - 4;
        p.drawEllipse(QRectF(on ? width() - d - 2 : 2, 2, d, d));
    }
};

QString fieldStyle()
{
    // Applied to the whole form; the dynamic "mark" property picks the border: amber for a changed
    // value, the loss colour for an invalid one, the accent while focused.
    return QStringLiteral(
               "QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
               " padding: 0 10px; min-height: 34px; max-height: 34px; }"
               "QLineEdit:focus { border: 1px solid %4; }"
               "QLineEdit[mark=\"changed\"] { border: 1px solid %5; }"
               "QLineEdit[mark=\"invalid\"] { border: 1px solid %6; }")
        .arg(theme::css(theme::kInputFill), theme::css(theme::kText), theme::css(theme::kHairline),
             theme::css(theme::kAccent), theme::css(theme::kAmber), theme::css(theme::kLoss));
}

void setMark(QWidget* w, const char* mark)
{
    // Skips the unpolish/polish when the mark is unchanged, since render calls this for every
    // field on each state change.
    if (w->property("mark").toString() == QLatin1String(mark))
        return;
    w->setProperty("mark", QLatin1String(mark));
    // Re-polishing makes the style sheet re-evaluate the [mark=...] selectors; Qt does not restyle
    // a widget when a dynamic property changes.
    w->style()->unpolish(w);
    w->style()->polish(w);
}

} // namespace

// The state is created with the page as its Qt parent, so it lives exactly as long as the page.
ConfigPage::ConfigPage(AppContext& ctx, QWidget* parent)
    : QWidget(parent), m_state(new ConfigPageState(ctx, this)), m_keys(ctx.keys())
{
    setObjectName(QStringLiteral("configPage"));
    // Without WA_StyledBackground a plain QWidget would not paint the #configPage background rule.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#configPage { background: %1; }").arg(theme::css(theme::kBackground)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* hl = new QVBoxLayout(header);
    hl->setContentsMargins(kMargin, 10, kMargin, 8);
    hl->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->addWidget(label(QStringLiteral("策略配置"), theme::font(20, QFont::Bold), theme::kText, header));
    top->addStretch(1);
    m_selector = new CredentialSelector(ctx.keys(), header);
    top->addWidget(m_selector);
    hl->addLayout(top);
    hl->addWidget(label(QStringLiteral("全局采集与各API独立做空策略配置"), theme::font(12), theme::kSecondaryText, header));
    layout->addWidget(header);

    // Page 0 is the spinner and page 1 the scrolling form; render and showingForm rely on this
    // order of addWidget.
    m_body = new QStackedWidget(this);
    auto* loadingPage = new QWidget(m_body);
    auto* ll = new QVBoxLayout(loadingPage);
    auto* spinner = new Spinner(36, 4, loadingPage);
    spinner->setColor(theme::color(theme::kAccent));
    ll->addWidget(spinner, 0, Qt::AlignCenter);
    m_body->addWidget(loadingPage);

    auto* scroll = new QScrollArea(m_body);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent; setWidget below hands it to the scroll area.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("configContent"));
    content->setStyleSheet(fieldStyle());
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(kMargin, 8, kMargin, 24);
    col->setSpacing(14);

    // One edit per entry of the state's field table, using the state's index; they are made before
    // the cards so fieldRow can place them by index.
    const auto& table = ConfigPageState::fields();
    for (int i = 0; i < ConfigPageState::kFieldCount; ++i) {
        auto* edit = new QLineEdit(content);
        edit->setObjectName(QStringLiteral("field_%1").arg(i));
        edit->setFont(theme::font(13));
        edit->setPlaceholderText(QString::fromUtf8(table[i].hint));
        edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        // textEdited fires only for user typing, not for setText, so render writing a loaded value
        // does not echo back into the state.
        connect(edit, &QLineEdit::textEdited, this, [this, i](const QString& text) { m_state->setText(i, text); });
        m_fields[i] = edit;
    }

    // Returns the card's inner layout for rows to be appended; cards join the column in call
    // order, which fixes the section order.
    auto sectionCard = [content, col](const QString& title, Glyph glyph, QRgb colour) {
        auto* card = new QWidget(content);
        card->setObjectName(QStringLiteral("sectionCard"));
        card->setAttribute(Qt::WA_StyledBackground, true);
        card->setStyleSheet(QStringLiteral("QWidget#sectionCard { background: %1; border: 1px solid %2;"
                                           " border-radius: 12px; }")
                                .arg(theme::css(theme::kCard), theme::css(theme::kHairline)));
        auto* cl = new QVBoxLayout(card);
        cl->setContentsMargins(14, 14, 14, 14);
        cl->setSpacing(10);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(8);
        titleRow->addWidget(new SectionIcon(glyph, colour, card));
        titleRow->addWidget(label(title, theme::font(15, QFont::DemiBold), theme::kText, card));
        titleRow->addStretch(1);
        cl->addLayout(titleRow);
        col->addWidget(card);
        return cl;
    };
    // One row of one or two fields (label over input); -1 leaves the half empty.
    auto fieldRow = [this, content](QVBoxLayout* into, int left, int right) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        // Both halves always get a cell with stretch 1, so a row with -1 (such as min24hVolume
        // alone) keeps its field at half width instead of spanning the row.
        for (int i : {left, right}) {
            auto* cell = new QVBoxLayout;
            cell->setSpacing(4);
            if (i >= 0) {
                cell->addWidget(label(QString::fromUtf8(ConfigPageState::fields()[i].label), theme::font(11),
                                      theme::kSecondaryText, content));
                cell->addWidget(m_fields[i]);
            }
            row->addLayout(cell, 1);
        }
        into->addLayout(row);
    };
    // Fields are found by section and key, so the same key such as "orderAmount" gives a different
    // edit in Manual, LiqFade and LiqPulse.
    auto idx = [](S s, const char* key) { return ConfigPageState::fieldIndex(s, key); };
    auto switchRow = [this, content](QVBoxLayout* into, int which) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* sw = new ToggleSwitch(content);
        sw->setObjectName(QStringLiteral("switch_%1").arg(which));
        m_switches[which] = sw;
        // The label starts empty; render fills its text and colour from the switch state.
        m_switchLabels[which] = label(QString(), theme::font(13), theme::kSecondaryText, content);
        row->addWidget(sw);
        row->addWidget(m_switchLabels[which], 1);
        into->addLayout(row);
        // render blocks this switch's signals while setting it, so this reaches the state only
        // from user clicks.
        connect(sw, &QAbstractButton::toggled, this, [this, which](bool on) { m_state->setSwitch(which, on); });
    };

    QVBoxLayout* global = sectionCard(QStringLiteral("全局采集配置"), Glyph::Gear, theme::kAccent);
    fieldRow(global, idx(S::Global, "topN"), idx(S::Global, "minTurnover"));

    QVBoxLayout* manual = sectionCard(QStringLiteral("手动开仓参数"), Glyph::Settings, theme::kProfit);
    fieldRow(manual, idx(S::Manual, "leverage"), idx(S::Manual, "orderAmount"));
    fieldRow(manual, idx(S::Manual, "stopLoss"), idx(S::Manual, "takeProfitPct"));
    fieldRow(manual, idx(S::Manual, "takeProfitTrigger"), idx(S::Manual, "trailingCallback"));

    QVBoxLayout* fade = sectionCard(QStringLiteral("LiqFade 自动做空配置"), Glyph::Warning, theme::kOchre);
    switchRow(fade, ConfigPageState::FadeEnabled);
    switchRow(fade, ConfigPageState::FadeNotify);
    fieldRow(fade, idx(S::LiqFade, "orderAmount"), idx(S::LiqFade, "leverage"));
    fieldRow(fade, idx(S::LiqFade, "stopLossPct"), idx(S::LiqFade, "takeProfitPct"));
    fieldRow(fade, idx(S::LiqFade, "takeProfitTrigger"), idx(S::LiqFade, "trailingCallback"));
    fieldRow(fade, idx(S::LiqFade, "min24hVolume"), -1);
    fieldRow(fade, idx(S::LiqFade, "spikeMultiplier"), idx(S::LiqFade, "fadeMultiplier"));
    fieldRow(fade, idx(S::LiqFade, "lookbackWindows"), idx(S::LiqFade, "minConsecNetShort"));
    fieldRow(fade, idx(S::LiqFade, "maxArmedBars"), idx(S::LiqFade, "minLiqRatio"));

    QVBoxLayout* pulse = sectionCard(QStringLiteral("LiqPulse 爆仓脉冲做空配置"), Glyph::Bolt, theme::kViolet);
    switchRow(pulse, ConfigPageState::PulseEnabled);
    switchRow(pulse, ConfigPageState::PulseNotify);
    fieldRow(pulse, idx(S::LiqPulse, "orderAmount"), idx(S::LiqPulse, "leverage"));
    fieldRow(pulse, idx(S::LiqPulse, "stopLossPct"), idx(S::LiqPulse, "takeProfitPct"));
    fieldRow(pulse, idx(S::LiqPulse, "takeProfitTrigger"), idx(S::LiqPulse, "trailingCallback"));
    fieldRow(pulse, idx(S::LiqPulse, "fiveMinLiqPct"), idx(S::LiqPulse, "oneMinLiqPct"));
    fieldRow(pulse, idx(S::LiqPulse, "oneMinPumpPct"), idx(S::LiqPulse, "cooldownMinutes"));
    fieldRow(pulse, idx(S::LiqPulse, "min24hVolume"), -1);

    m_save = new QPushButton(QStringLiteral("保存策略配置"), content);
    m_save->setObjectName(QStringLiteral("configSave"));
    m_save->setFont(theme::font(15, QFont::DemiBold));
    m_save->setCursor(Qt::PointingHandCursor);
    m_save->setStyleSheet(QStringLiteral("QPushButton#configSave { background: %1; color: black; border: none;"
                                         " border-radius: 8px; min-height: 48px; max-height: 48px; padding: 0; }"
                                         "QPushButton#configSave:disabled { background: %2; color: %3; }")
                              .arg(theme::css(theme::kAccent), theme::css(theme::withOpacity(theme::kAccent, 0.35)),
                                   theme::css(theme::kBlack)));
    // A child of the button, shown centred in place of the text while a save runs.
    m_saveSpinner = new Spinner(18, 2.5, m_save);
    m_saveSpinner->setColor(theme::color(theme::kBlack));
    m_saveSpinner->hide();
    col->addWidget(m_save);
    m_blocked = label(QString(), theme::font(12), theme::kSecondaryText, content);
    m_blocked->setAlignment(Qt::AlignCenter);
    m_blocked->setWordWrap(true);
    col->addWidget(m_blocked);
    col->addStretch(1);
    scroll->setWidget(content);
    m_body->addWidget(scroll);
    layout->addWidget(m_body, 1);

    // Each of these four sources re-runs the whole render, which reads everything from the state,
    // so any order of signals ends in the same view.
    connect(m_state, &ConfigPageState::formChanged, this, &ConfigPage::render);
    connect(m_state, &ConfigPageState::loadingChanged, this, &ConfigPage::render);
    connect(m_state, &ConfigPageState::savingChanged, this, &ConfigPage::render);
    connect(m_keys, &KeyProvider::changed, this, &ConfigPage::render);
    // The save result is shown in the profit colour on success, the loss colour on failure.
    connect(m_state, &ConfigPageState::saveFinished, this, [this](bool ok, const QString& text) {
        showColoredMessage(this, text, theme::color(ok ? theme::kProfit : theme::kLoss));
    });
    connect(m_save, &QPushButton::clicked, this, &ConfigPage::onSaveClicked);
    // The selector asks onPick before switching; a false answer keeps the current credential.
    m_selector->setPickGuard([this](const ApiKey& key) { return onPick(key); });
    // Initial render so the spinner or the form matches the state as it already is.
    render();
}

ConfigPage::~ConfigPage()
{
    // An open confirmation is left to the event loop to delete rather than deleted inside the
    // destructor.
    if (m_dialog)
        m_dialog->deleteLater();
}

bool ConfigPage::showingForm() const
{
    // False while the state is loading and the spinner page is up.
    return m_body->currentIndex() == 1;
}

void ConfigPage::render()
{
    // The spinner page is shown for the whole load; the form returns as soon as loading ends.
    m_body->setCurrentIndex(m_state->loading() ? 0 : 1);
    for (int i = 0; i < ConfigPageState::kFieldCount; ++i) {
        QLineEdit* edit = m_fields[i];
        // Only values that came from elsewhere (a load) are written; the user's typing stays untouched.
        if (edit->text() != m_state->text(i))
            edit->setText(m_state->text(i));
        // Invalid outranks changed: a field that is both changed and unreadable gets the red
        // border.
        const char* mark = m_state->invalidFields().contains(i) ? "invalid" : m_state->fieldChanged(i) ? "changed" : "";
        setMark(edit, mark);
    }
    for (int s = 0; s < ConfigPageState::kSwitchCount; ++s) {
        // Blocks toggled while setChecked runs, otherwise render would call setSwitch back into
        // the state.
        const QSignalBlocker blocker(m_switches[s]);
        m_switches[s]->setChecked(m_state->switchOn(s));
        const bool on = m_state->switchOn(s);
        QString text;
        QRgb colour = theme::kText;
        // Only the two enable switches say on or off and turn the profit colour when on; the
        // notify switches keep one fixed text.
        if (s == ConfigPageState::FadeEnabled) {
            text = on ? QStringLiteral("已启用自动做空") : QStringLiteral("已停用自动做空");
            colour = on ? theme::kProfit : theme::kSecondaryText;
        } else if (s == ConfigPageState::PulseEnabled) {
            text = on ? QStringLiteral("已启用爆仓脉冲") : QStringLiteral("已停用爆仓脉冲");
            colour = on ? theme::kProfit : theme::kSecondaryText;
        } else {
            text = QStringLiteral("📧 触发开仓/平仓时邮件通知");
        }
        // The trailing dot marks a switch the state reports as changed.
        if (m_state->switchChanged(s))
            text += QStringLiteral("  •");
        m_switchLabels[s]->setText(text);
        m_switchLabels[s]->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
    }

    const int changes = m_state->changeCount();
    const QString blocked = m_state->saveBlockedReason();
    const bool saving = m_state->saving();
    // Saving is refused while a save runs or while the state gives any reason to block it.
    m_save->setEnabled(!saving && blocked.isEmpty());
    m_save->setText(saving ? QString() : QStringLiteral("保存策略配置"));
    m_saveSpinner->setVisible(saving);
    // Re-centred on every render because the button's size follows the layout; a 300×48 button and
    // an 18×18 spinner would put it at (141, 15).
    m_saveSpinner->move((m_save->width() - m_saveSpinner->width()) / 2, (m_save->height() - m_saveSpinner->height()) / 2);
    // Below the button: why it cannot save, else how many changes wait to be saved.
    const QString hint = !blocked.isEmpty() ? blocked
                         : changes > 0 && !saving ? QStringLiteral("%1 项更改未保存").arg(changes)
                                                  : QString();
    m_blocked->setText(hint);
    // Hidden during a load even if a text is set; with 3 changes and no save running it reads "3
    // 项更改未保存".
    m_blocked->setVisible(!hint.isEmpty() && !m_state->loading());
}

void ConfigPage::onSaveClicked()
{
    // Each risky change becomes one line of the confirmation text.
    const QStringList risky = m_state->riskyChanges();
    // Refusals (nothing loaded, unreadable text) come straight from the save; only a
    // form that would really be sent asks to confirm its risky changes.
    if (risky.isEmpty() || !m_state->saveBlockedReason().isEmpty() || !m_state->validate()) {
        m_state->saveSettings();
        return;
    }
    // Only an explicit confirm saves; cancelling leaves the form and its changes as they are.
    ask(QStringLiteral("确认保存"), risky, QStringLiteral("保存"), [this](bool ok) {
        if (ok)
            m_state->saveSettings();
    });
}

bool ConfigPage::onPick(const ApiKey& key)
{
    const int changes = m_state->changeCount();
    // Re-picking the credential already in the form, or picking with nothing changed, switches at
    // once.
    if (key.id == m_state->formKeyId() || changes == 0)
        return true;
    // The id is copied because the ApiKey reference may not live until the asynchronous answer.
    const QString id = key.id;
    ask(QStringLiteral("放弃未保存的修改？"),
        {QStringLiteral("当前凭证有 %1 项修改尚未保存，切换凭证将丢弃这些修改。").arg(changes)},
        QStringLiteral("放弃并切换"), [this, id](bool ok) {
            if (!ok)
                return;
            // The key is looked up again by id; if it is gone by then, nothing is switched.
            if (const auto k = m_keys->findKey(id))
                m_keys->setBnKey(*k);
        });
    // The switch is always refused here and, if confirmed, done by the callback above via
    // setBnKey.
    return false;
}

void ConfigPage::closeEvent(QCloseEvent* event)
{
    // A save under way finishes after the page has gone: only edits it does
    // not carry would be lost.
    const int changes = m_state->unsentChangeCount();
    // m_leaveConfirmed lets the second close, issued after the user agreed, pass without asking
    // again.
    if (m_leaveConfirmed || changes == 0) {
        event->accept();
        return;
    }
    // The close is refused now because the answer arrives later through the dialog callback.
    event->ignore();
    // When set, confirming closes the whole window and the wording says "退出"; otherwise it closes
    // the parent (or this page) and says "返回".
    const bool closingWindow = property(kClosingWindowProperty).toBool();
    const QString leaving = closingWindow ? QStringLiteral("退出") : QStringLiteral("返回");
    if (closingWindow && window()) {
        // Closed from the task bar while minimised: the question must be seen.
        if (window()->isMinimized())
            window()->showNormal();
        window()->raise();
        window()->activateWindow();
    }
    ask(QStringLiteral("放弃未保存的修改？"),
        {QStringLiteral("有 %1 项修改尚未保存，%2将丢弃这些修改。").arg(changes).arg(leaving)},
        QStringLiteral("放弃并") + leaving,
        [this, closingWindow](bool ok) {
            if (!ok)
                return;
            m_leaveConfirmed = true;
            // Closing what holds us (the pushed page, or the window) asks us
            // again; now we agree.
            if (closingWindow)
                window()->close();
            else if (parentWidget())
                parentWidget()->close();
            else
                close();
        });
}

void ConfigPage::ask(const QString& title, const QStringList& lines, const QString& confirmText,
                     std::function<void(bool)> onAnswer)
{
    // Only one question at a time: a request while a dialog is open is dropped and its callback
    // never runs, e.g. clicking save while the discard question is up does nothing.
    if (m_dialog)
        return;
    // The shared in-window confirmation: "取消" is the default, so a stray Enter changes nothing.
    OverlayDialog* dlg = OverlayDialog::confirm(
        this, {title, lines.join(QLatin1Char('\n')), confirmText, theme::kAccent});
    dlg->setObjectName(QStringLiteral("configQuestion"));
    // Accepted gives true; any other result, including cancel or dismissing, gives false.
    connect(dlg, &QDialog::finished, this, [onAnswer = std::move(onAnswer)](int result) {
        onAnswer(result == QDialog::Accepted);
    });
    // Remembered so the guard above and the destructor can see an open dialog.
    m_dialog = dlg;
}

} // namespace velmar
