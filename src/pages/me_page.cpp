/*
 * Builds the account tab: a profile card, the saved API credentials, a form to add one, a
 * strategy-configuration entry, a slot for the update panel, a desktop-notification switch and a
 * sign-out button. MePageState holds the data. Its changed signal drives render(), its formReset
 * signal drives syncFormFromState(), and each input pushes edits straight back through the state's
 * setters. Credential rows are rebuilt only when the list or the loading flag differs from what is
 * shown; otherwise only their selection is updated. The configuration screen opens as a PushedPage
 * covering the window, and that page asks its body before it closes.
 */
#include "pages/me_page.h"

#include "app/app_context.h"
#include "states/me_page_state.h"
#include "theme/app_theme.h"
#include "widgets/paint_cache.h"
#include "widgets/charts/chart_canvas.h"
#include "widgets/settings_tile.h"
#include "widgets/spinner.h"
#include "services/json_util.h"
#include "widgets/message_bar.h"
#include "widgets/overlay_dialog.h"
#include "widgets/position_notifier.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QShortcut>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>

namespace velmar {

namespace {

// Draws one icon at a fixed square size. Mouse events pass through it to the widget beneath, so it
// never takes a click meant for its row.
class IconView : public QWidget {
public:
    IconView(Icon icon, int size, QRgb colour, QWidget* parent)
        : QWidget(parent), m_icon(icon), m_colour(theme::color(colour))
    {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Repaints at once, because paintEvent reads m_icon each time.
    void setIcon(Icon icon)
    {
        m_icon = icon;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        drawIcon(p, m_icon, QRectF(rect()), m_colour);
    }

private:
    Icon m_icon;
    QColor m_colour;
};

// The round avatar: a diagonal accent-to-violet gradient with a white person.
class Avatar : public QWidget {
public:
    explicit Avatar(QWidget* parent) : QWidget(parent) { setFixedSize(48, 48); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Drawn once; every expose copies the image.
        m_look.paint(this, [this](QPainter& p) {
            p.setRenderHint(QPainter::Antialiasing);
            QLinearGradient g(QPointF(0, 0), QPointF(width(), height()));
            g.setColorAt(0, theme::color(theme::kAccent));
            g.setColorAt(1, theme::color(theme::kViolet));
            p.setPen(Qt::NoPen);
            p.setBrush(g);
            p.drawEllipse(QRectF(rect()));
            // The person glyph takes the middle 24 × 24 of the 48-point circle, a 12-point margin
            // on each side.
            drawIcon(p, Icon::Person, QRectF(12, 12, 24, 24), Qt::white);
        });
    }

private:
    PaintCache m_look;
};

// A flat icon button; the icon is its whole face.
class IconButton : public QAbstractButton {
public:
    IconButton(Icon icon, int size, QRgb colour, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon), m_colour(theme::color(colour))
    {
        // The hit area is 12 larger than the icon, 6 on each side, so small icons remain easy to
        // click.
        setFixedSize(size + 12, size + 12);
        m_size = size;
        setCursor(Qt::PointingHandCursor);
        // Tab reaches it but a mouse click does not give it focus, so clicking leaves the text
        // inputs' focus alone.
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // Centres the m_size square within the larger button. Example: size 20 in a 32 × 32 button
        // gives a box at (6, 6).
        const QRectF box(QPointF((width() - m_size) / 2.0, (height() - m_size) / 2.0), QSizeF(m_size, m_size));
        drawIcon(p, m_icon, box, m_colour);
    }

private:
    Icon m_icon;
    QColor m_colour;
    int m_size;
};

// "添加新凭证" with its add / close icon.
class AddToggle : public QAbstractButton {
public:
    explicit AddToggle(QWidget* parent) : QAbstractButton(parent)
    {
        setText(QStringLiteral("添加新凭证"));
        setFixedHeight(44);
        setCursor(Qt::PointingHandCursor);
        // Laid out once; painting only draws it.
        static const QFont font = theme::font(14, QFont::Medium);
        m_label = charts::ChartText(text(), font, theme::color(theme::kAccent));
    }
    void setOpen(bool open)
    {
        m_open = open;
        update();
    }

protected:
    // The label starts at x 44: the icon's 16 inset, plus its 20 width, plus an 8 gap.
    void resizeEvent(QResizeEvent*) override { charts::placeOnLine(m_label, 16 + 20 + 8, 0, height()); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The same slot shows Close while the form is open and Add while it is shut.
        drawIcon(p, m_open ? Icon::Close : Icon::Add, QRectF(16, (height() - 20) / 2.0, 20, 20),
                 theme::color(theme::kAccent));
        m_label.draw(p);
    }

private:
    bool m_open = false;
    charts::ChartText m_label;
};

// A pushed page over the whole window: a 44-high bar with a back control above
// the body. Closing it deletes it.
class PushedPage : public QWidget {
public:
    // The page is a child of the window, not of the tab, so it covers everything and outlives a
    // layout change beneath it. body is re-parented into it.
    PushedPage(QWidget* body, QWidget* window) : QWidget(window)
    {
        setObjectName(QStringLiteral("pushedPage"));
        setAttribute(Qt::WA_StyledBackground, true);
        setStyleSheet(QStringLiteral("QWidget#pushedPage { background: %1; }").arg(theme::css(theme::kBackground)));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* bar = new QWidget(this);
        bar->setObjectName(QStringLiteral("topBar"));
        bar->setAttribute(Qt::WA_StyledBackground, true);
        bar->setFixedHeight(44);
        auto* barLayout = new QHBoxLayout(bar);
        barLayout->setContentsMargins(4, 0, 4, 0);
        auto* back = new IconButton(Icon::Back, 18, theme::kSecondaryText, bar);
        back->setObjectName(QStringLiteral("backButton"));
        barLayout->addWidget(back);
        barLayout->addStretch(1);
        layout->addWidget(bar);
        body->setParent(this);
        layout->addWidget(body, 1);
        // Back (button or Esc) closes through closeEvent, so the body may refuse to be left.
        setAttribute(Qt::WA_DeleteOnClose);
        connect(back, &QAbstractButton::clicked, this, &QWidget::close);
        auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        esc->setContext(Qt::WidgetWithChildrenShortcut);
        connect(esc, &QShortcut::activated, this, &QWidget::close);
        m_body = body;
        // The window's events are watched so the page can follow resizes and take part in closing
        // the window.
        window->installEventFilter(this);
        setGeometry(window->rect());
        raise();
        show();
        // Take the keyboard from the page beneath, so that Esc reaches us at once.
        setFocusPolicy(Qt::StrongFocus);
        // Focus has to move here explicitly; otherwise Esc would reach the page beneath first.
        setFocus(Qt::OtherFocusReason);
    }

protected:
    // The page covers the window: Tab must not reach the controls beneath it.
    bool focusNextPrevChild(bool next) override
    {
        // Returning true tells Qt the move was handled, so focus never leaves this page.
        cycleFocusWithin(this, next);
        return true;
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter is installed only on the window; anything else passes untouched.
        if (watched != parentWidget())
            return false;
        if (event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // Closing the window leaves this page too: the body may refuse
        // (unsaved edits), and then closes the window itself once the user
        // agrees.
        if (event->type() == QEvent::Close && !bodyAgrees(true)) {
            event->ignore();
            return true;
        }
        return false;
    }

    // With WA_DeleteOnClose, an accepted close also deletes the page; a refused one leaves it
    // open.
    void closeEvent(QCloseEvent* event) override { event->setAccepted(bodyAgrees(false)); }

private:
    // Asks the body whether it may go; `closingWindow` tells it what is closing.
    bool bodyAgrees(bool closingWindow)
    {
        // A body that has already gone cannot object.
        if (!m_body)
            return true;
        // A fresh QCloseEvent starts accepted, so a body that ignores close events always agrees.
        QCloseEvent ask;
        if (closingWindow)
            m_body->setProperty(kClosingWindowProperty, true);
        QCoreApplication::sendEvent(m_body, &ask);
        // m_body is checked again because the body may have deleted itself while handling the
        // event.
        if (closingWindow && m_body)
            m_body->setProperty(kClosingWindowProperty, QVariant());
        return ask.isAccepted();
    }

    QPointer<QWidget> m_body;
};

QLabel* makeLabel(const QString& text, const QFont& font, QRgb colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
    return l;
}

// A name on one line, cut to the room it is given and then shown whole on
// hover: a long name must not push the row's controls out of sight.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, const QFont& font, QRgb colour, QWidget* parent)
        : QLabel(parent), m_full(text)
    {
        setTextFormat(Qt::PlainText);
        setFont(font);
        setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
        setAccessibleName(text);
        setText(text);
    }
    QSize sizeHint() const override
    {
        // Asks for the full text width, plus 2 of slack, so layouts give it room when they can.
        return {fontMetrics().horizontalAdvance(m_full) + 2, QLabel::sizeHint().height()};
    }
    // Lets layouts squeeze it down to 24 wide; elision then handles the rest.
    QSize minimumSizeHint() const override { return {24, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Recomputed on each resize from the stored full text, so widening the label brings back
        // characters that were cut.
        const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, width());
        if (shown != text())
            setText(shown);
        // The tooltip appears only when text was actually cut. convertFromPlainText keeps
        // characters in the name from being read as markup.
        setToolTip(shown == m_full ? QString() : Qt::convertFromPlainText(m_full, Qt::WhiteSpaceNormal));
    }

private:
    QString m_full;
};

QString inputStyle()
{
    // A single stylesheet for line edits and combo boxes, with the height pinned at 36 and an
    // accent border on focus.
    return QStringLiteral(
               "QLineEdit, QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
               " padding: 0 12px; font-size: 13px; min-height: 36px; max-height: 36px; }"
               "QLineEdit:focus, QComboBox:focus { border: 1px solid %4; }")
        .arg(theme::css(theme::kInputFill), theme::css(theme::kText), theme::css(theme::kHairline),
             theme::css(theme::kAccent));
}

// Label, 6-point gap, 38-high single-line input.
QLineEdit* addTextField(QVBoxLayout* column, const QString& label, const QString& hint, bool hidden,
                        QWidget* parent)
{
    column->addWidget(makeLabel(label, theme::font(12), theme::kSecondaryText, parent));
    column->addSpacing(6);
    auto* input = new QLineEdit(parent);
    input->setFixedHeight(38);
    input->setFont(theme::font(13));
    input->setPlaceholderText(hint);
    input->setStyleSheet(inputStyle());
    // hidden masks the typing, as used for the secret key.
    if (hidden)
        input->setEchoMode(QLineEdit::Password);
    column->addWidget(input);
    return input;
}

// A widget with outer margins around `inner`.
QWidget* padded(QWidget* inner, int h, int v, QWidget* parent)
{
    auto* w = new QWidget(parent);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(h, v, h, v);
    l->setSpacing(0);
    // inner moves into the wrapper. Callers that later remove inner do so through its
    // parentWidget(), the wrapper.
    inner->setParent(w);
    l->addWidget(inner);
    return w;
}

} // namespace

// --- CredentialRow ---

CredentialRow::CredentialRow(const QJsonObject& keyMap, bool selected, QWidget* parent)
    : QWidget(parent), m_keyId(json::text(keyMap.value(QLatin1String("id")))), m_selected(selected)
{
    setObjectName(QStringLiteral("credentialRow"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 12, 8, 12);
    layout->setSpacing(8);

    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    // Long names are elided so the badge and delete button stay visible.
    m_name = new ElidedLabel(MePageState::displayName(keyMap), theme::font(14, QFont::DemiBold), theme::kText, this);
    title->addWidget(m_name);
    // Portfolio-margin keys get an amber badge; all others use the accent colour.
    const QRgb badgeColour = MePageState::isPortfolio(keyMap) ? theme::kAmber : theme::kAccent;
    m_badge = new QLabel(MePageState::badgeText(keyMap), this);
    m_badge->setTextFormat(Qt::PlainText);
    m_badge->setFont(theme::font(10));
    m_badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 4px;"
                                          " padding: 1px 6px;")
                               .arg(theme::css(badgeColour), theme::css(theme::withOpacity(badgeColour, 0.15)),
                                    theme::css(theme::withOpacity(badgeColour, 0.30))));
    title->addWidget(m_badge);
    title->addStretch(1);
    text->addLayout(title);
    m_masked = new QLabel(MePageState::maskedKey(keyMap), this);
    m_masked->setTextFormat(Qt::PlainText);
    m_masked->setFont(theme::monoFont(12));
    m_masked->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(theme::kHint)));
    text->addWidget(m_masked);
    layout->addLayout(text, 1);

    m_delete = new IconButton(Icon::Delete, 20, theme::kLoss, this);
    m_delete->setObjectName(QStringLiteral("deleteButton"));
    layout->addWidget(m_delete, 0, Qt::AlignVCenter);
    // Only the id is emitted; the page asks for confirmation before anything is deleted.
    connect(m_delete, &QAbstractButton::clicked, this, [this] { Q_EMIT deleteRequested(m_keyId); });
}

void CredentialRow::setSelected(bool selected)
{
    // An unchanged selection is ignored, so re-rendering every row for a selection update causes
    // no repaints.
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

QString CredentialRow::maskedText() const
{
    return m_masked->text();
}

QString CredentialRow::badgeText() const
{
    return m_badge->text();
}

void CredentialRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (m_selected)
        paintCard(p, QRectF(rect()), 10, theme::withOpacity(theme::kAccent, 0.05), theme::color(theme::kAccent), 1.5);
    else
        paintCard(p, QRectF(rect()), 10, theme::color(theme::kCard), theme::color(theme::kHairline), 1);
}

// --- MePage ---

MePage::MePage(AppContext& ctx, QWidget* parent) : QWidget(parent), m_state(new MePageState(ctx, this))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("meHeader"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setStyleSheet(QStringLiteral("QWidget#meHeader { background: %1; border-bottom: 1px solid %2; }")
                              .arg(theme::css(theme::kBar), theme::css(theme::kHairline)));
    header->setFixedHeight(48);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 0, 16, 0);
    headerLayout->addWidget(makeLabel(QStringLiteral("我的"), theme::font(16, QFont::DemiBold), theme::kText, header));
    headerLayout->addStretch(1);
    outer->addWidget(header);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With horizontal scrolling off and the widget resizable, the body always takes the viewport's
    // width, so elided names shrink instead of scrolling.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll, 1);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("meBody"));
    body->setAttribute(Qt::WA_StyledBackground, true);
    body->setStyleSheet(QStringLiteral("QWidget#meBody { background: %1; }").arg(theme::css(theme::kBackground)));
    scroll->setWidget(body);
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 16, 0, 16);
    col->setSpacing(0);

    // Profile card.
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("profileCard"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setStyleSheet(QStringLiteral("QWidget#profileCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(theme::css(theme::kCard), theme::css(theme::kHairline)));
    auto* cardLayout = new QHBoxLayout(card);
    cardLayout->setContentsMargins(16, 16, 16, 16);
    cardLayout->setSpacing(14);
    cardLayout->addWidget(new Avatar(card));
    auto* who = new QVBoxLayout;
    who->setSpacing(2);
    who->addStretch(1);
    m_userName = makeLabel(QString(), theme::font(16, QFont::DemiBold), theme::kText, card);
    m_userName->setObjectName(QStringLiteral("userName"));
    who->addWidget(m_userName);
    m_uid = makeLabel(QString(), theme::font(12), theme::kHint, card);
    m_uid->setObjectName(QStringLiteral("uid"));
    who->addWidget(m_uid);
    who->addStretch(1);
    cardLayout->addLayout(who, 1);
    col->addWidget(padded(card, 16, 8, body));

    // Section title.
    col->addSpacing(16);
    auto* section = new QHBoxLayout;
    section->setContentsMargins(16, 0, 16, 8);
    section->setSpacing(8);
    section->addWidget(new IconView(Icon::Key, 18, theme::kAccent, body));
    section->addWidget(makeLabel(QStringLiteral("已保存的 API 凭证"), theme::font(15, QFont::DemiBold), theme::kText, body));
    section->addStretch(1);
    col->addLayout(section);

    // Credential area.
    m_credentialArea = new QWidget(body);
    m_credentialLayout = new QVBoxLayout(m_credentialArea);
    m_credentialLayout->setContentsMargins(0, 0, 0, 0);
    m_credentialLayout->setSpacing(0);
    // One label holds both the loading text and the empty-list text; renderCredentials picks which
    // to show.
    m_placeholder = makeLabel(QString(), theme::font(14), theme::kSecondaryText, m_credentialArea);
    m_placeholder->setObjectName(QStringLiteral("credentialPlaceholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 24px;")
                                     .arg(theme::css(theme::kSecondaryText)));
    m_credentialLayout->addWidget(m_placeholder);
    col->addWidget(m_credentialArea);

    // Add toggle and form.
    auto* toggle = new AddToggle(body);
    toggle->setObjectName(QStringLiteral("addToggle"));
    m_addToggle = toggle;
    col->addWidget(m_addToggle);

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("addFormCard"));
    form->setAttribute(Qt::WA_StyledBackground, true);
    form->setStyleSheet(QStringLiteral("QWidget#addFormCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(theme::css(theme::kCard), theme::css(theme::kHairline)));
    auto* fields = new QVBoxLayout(form);
    fields->setContentsMargins(16, 16, 16, 16);
    fields->setSpacing(0);
    m_nameInput = addTextField(fields, QStringLiteral("凭证名称"), QStringLiteral("如: Binance_Main"), false, form);
    m_nameInput->setObjectName(QStringLiteral("nameInput"));
    fields->addSpacing(12);
    m_apiKeyInput = addTextField(fields, QStringLiteral("API Key"), QString(), false, form);
    m_apiKeyInput->setObjectName(QStringLiteral("apiKeyInput"));
    fields->addSpacing(12);
    m_secretInput = addTextField(fields, QStringLiteral("Secret Key"), QString(), true, form);
    m_secretInput->setObjectName(QStringLiteral("secretKeyInput"));
    fields->addSpacing(12);
    fields->addWidget(makeLabel(QStringLiteral("账户类型"), theme::font(12), theme::kSecondaryText, form));
    fields->addSpacing(6);
    m_accountType = new QComboBox(form);
    m_accountType->setObjectName(QStringLiteral("accountTypeBox"));
    m_accountType->setFixedHeight(38);
    m_accountType->setFont(theme::font(13));
    m_accountType->setStyleSheet(inputStyle());
    m_accountType->addItem(QStringLiteral("标准合约账户"), QStringLiteral("standard"));
    m_accountType->addItem(QStringLiteral("统一账户 (Portfolio Margin)"), QStringLiteral("portfolio"));
    fields->addWidget(m_accountType);
    fields->addSpacing(16);
    m_save = new QPushButton(QStringLiteral("保存凭证"), form);
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_save->setFixedHeight(40);
    m_save->setFont(theme::font(14, QFont::DemiBold));
    m_save->setCursor(Qt::PointingHandCursor);
    m_save->setStyleSheet(QStringLiteral("QPushButton#saveButton { background: %1; color: black; border: none;"
                                         " border-radius: 8px; min-height: 40px; max-height: 40px; padding: 0; }")
                              .arg(theme::css(theme::kAccent)));
    fields->addWidget(m_save);
    m_addForm = padded(form, 16, 4, body);
    col->addWidget(m_addForm);

    // Divider.
    col->addSpacing(24);
    auto* divider = new QWidget(body);
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground, true);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::css(theme::kHairline)));
    col->addWidget(divider);
    col->addSpacing(24);

    auto* configTile = new SettingsTile(Icon::Tune, QStringLiteral("策略配置"), false, body);
    configTile->setSubtitle(QStringLiteral("LiqFade / LiqPulse 自动做空参数"));
    configTile->setObjectName(QStringLiteral("configTile"));
    m_configTile = configTile;
    col->addWidget(padded(configTile, 16, 4, body));
    col->addSpacing(8);

    // The version panel and "检查更新" are inserted here by the update work.
    m_updateSlot = new QVBoxLayout;
    // An empty layout that holds a place between the config tile and the notification switch.
    // setUpdateSection fills or replaces its one widget.
    m_updateSlot->setContentsMargins(0, 0, 0, 0);
    m_updateSlot->setSpacing(0);
    col->addLayout(m_updateSlot);

    // Desktop notifications for opened and closed positions; remembered.
    auto* notifyTile = new SettingsTile(Icon::Bell, QStringLiteral("桌面通知"), true, body);
    notifyTile->setSubtitle(QStringLiteral("窗口不在前台时，持仓开仓和平仓时提醒"));
    notifyTile->setObjectName(QStringLiteral("notificationTile"));
    notifyTile->setCheckable(true);
    // The switch starts from the setting stored under the support directory.
    notifyTile->setChecked(PositionNotifier::enabledIn(ctx.config().supportDir));
    m_notificationTile = notifyTile;
    col->addWidget(padded(notifyTile, 16, 4, body));
    connect(notifyTile, &QAbstractButton::toggled, this,
            [dir = ctx.config().supportDir](bool on) { PositionNotifier::setEnabledIn(dir, on); });

    col->addSpacing(24);
    m_logout = new QPushButton(QStringLiteral("退出登录"), body);
    m_logout->setObjectName(QStringLiteral("logoutButton"));
    m_logout->setFont(theme::font(15));
    m_logout->setCursor(Qt::PointingHandCursor);
    m_logout->setStyleSheet(QStringLiteral("QPushButton#logoutButton { background: transparent; color: %1;"
                                           " border: 1px solid %1; border-radius: 10px; padding: 14px 0;"
                                           " min-height: 20px; font-weight: normal; }"
                                           "QPushButton#logoutButton:disabled { color: %2; border-color: %2; }")
                                .arg(theme::css(theme::kLoss), theme::css(theme::withOpacity(theme::kLoss, 0.6))));
    // A child of the button, hidden until a sign-out runs; showLogoutBusy places it beside the
    // text.
    auto* logoutSpinner = new Spinner(16, 2, m_logout);
    logoutSpinner->setColor(theme::withOpacity(theme::kLoss, 0.8));
    logoutSpinner->hide();
    m_logoutSpinner = logoutSpinner;
    auto* logoutRow = new QHBoxLayout;
    logoutRow->setContentsMargins(16, 0, 16, 0);
    logoutRow->addWidget(m_logout);
    col->addLayout(logoutRow);
    col->addStretch(1);

    connect(m_state, &MePageState::changed, this, &MePage::render);
    connect(m_state, &MePageState::formReset, this, &MePage::syncFormFromState);
    connect(m_state, &MePageState::errorMessage, this, [this](const QString& text) { showErrorMessage(this, text); });
    connect(m_addToggle, &QAbstractButton::clicked, m_state, &MePageState::toggleAddForm);
    connect(m_nameInput, &QLineEdit::textChanged, m_state, &MePageState::setName);
    connect(m_apiKeyInput, &QLineEdit::textChanged, m_state, &MePageState::setApiKey);
    connect(m_secretInput, &QLineEdit::textChanged, m_state, &MePageState::setSecretKey);
    // activated fires only on the user's own choice, so render() setting the index
    // programmatically does not echo back into the state.
    connect(m_accountType, &QComboBox::activated, this,
            [this](int index) { m_state->setAccountType(m_accountType->itemData(index).toString()); });
    connect(m_save, &QPushButton::clicked, m_state, [this] { m_state->addKey(); });
    connect(m_configTile, &QAbstractButton::clicked, this, &MePage::openConfigPage);
    connect(m_logout, &QPushButton::clicked, this, &MePage::logout);

    // The inputs take the state's current values before the first render, so the form never starts
    // out of step with the state.
    syncFormFromState();
    render();
}

MePage::~MePage()
{
    // The pushed page lives on the window, not on us.
    if (m_pushed)
        m_pushed->deleteLater();
}

void MePage::render()
{
    m_userName->setText(m_state->userName());
    m_uid->setText(m_state->uidText());
    renderCredentials();
    // m_addToggle is always the AddToggle built in the constructor, so the cast holds.
    static_cast<AddToggle*>(m_addToggle)->setOpen(m_state->showAddForm());
    m_addForm->setVisible(m_state->showAddForm());
    const int typeIndex = m_accountType->findData(m_state->accountType());
    // The index is set only when it differs, and findData returning -1 for an unknown type leaves
    // the box as it is.
    if (typeIndex >= 0 && m_accountType->currentIndex() != typeIndex)
        m_accountType->setCurrentIndex(typeIndex);
}

void MePage::renderCredentials()
{
    const bool loading = m_state->loading();
    const QList<QJsonObject>& maps = m_state->keyMaps();
    // Rows are compared by their JSON content, not identity. Example: a reload that returns the
    // same keys keeps the existing widgets and only updates selection.
    if (m_rowsBuilt && loading == m_shownLoading && maps == m_shownMaps) {
        // Only the selection can have changed.
        for (CredentialRow* row : std::as_const(m_rows))
            row->setSelected(m_state->isSelectedId(row->keyId()));
        return;
    }
    m_rowsBuilt = true;
    m_shownLoading = loading;
    m_shownMaps = maps;
    // Each row's padded wrapper is what sits in the layout, so the wrapper is removed and deleted,
    // taking the row with it.
    for (CredentialRow* row : std::as_const(m_rows)) {
        m_credentialLayout->removeWidget(row->parentWidget());
        // Hiding first makes the old row vanish at once, even though deletion waits for the event
        // loop.
        row->parentWidget()->hide();
        // Later: the click that led here may still be on the stack.
        row->parentWidget()->deleteLater();
    }
    m_rows.clear();
    // While loading, the placeholder shows even if older keys are known, so stale rows are not
    // shown during a reload.
    if (loading || maps.isEmpty()) {
        m_placeholder->setText(loading ? QStringLiteral("加载中...") : QStringLiteral("暂无 API 凭证，请先添加"));
        m_placeholder->show();
        return;
    }
    m_placeholder->hide();
    for (const QJsonObject& map : maps) {
        // Built without a parent; padded() adopts it into a wrapper in the credential area.
        auto* row = new CredentialRow(map, m_state->isSelected(map));
        connect(row, &CredentialRow::deleteRequested, this, [this](const QString& id) { confirmDelete(id); });
        m_credentialLayout->addWidget(padded(row, 16, 4, m_credentialArea));
        m_rows.append(row);
    }
}

// Each input is written only when it differs, because setText emits textChanged, which calls the
// state's setter again, and it would also move the cursor while the user types.
void MePage::syncFormFromState()
{
    // setText also drops the inputs' undo history, so a cleared secret cannot be brought back.
    if (m_secretInput->text() != m_state->secretKey())
        m_secretInput->setText(m_state->secretKey());
    if (m_apiKeyInput->text() != m_state->apiKey())
        m_apiKeyInput->setText(m_state->apiKey());
    if (m_nameInput->text() != m_state->name())
        m_nameInput->setText(m_state->name());
}

QDialog* MePage::confirmDelete(const QString& id)
{
    // A destructive confirmation, with the confirm action drawn in the loss colour.
    OverlayDialog* dialog = OverlayDialog::confirm(
        this, {QStringLiteral("确认删除"), QStringLiteral("确定要删除此 API Key 吗？相关策略配置也将被影响"),
               QStringLiteral("删除"), theme::kLoss});
    dialog->setObjectName(QStringLiteral("confirmDeleteDialog"));
    // Closing the dialog any other way counts as no.
    connect(dialog, &QDialog::finished, this,
            [this, id](int result) { m_state->deleteKey(id, result == QDialog::Accepted); });
    return dialog;
}

void MePage::refresh()
{
    // F5 and the home screen's refresh call this; it only reloads the key list.
    m_state->loadKeys();
}

void MePage::logout()
{
    // One sign-out at a time: a slow service must not collect a logout per click.
    if (m_loggingOut)
        return;
    m_loggingOut = true;
    showLogoutBusy(true);
    // The callback runs when the sign-out task finishes; on success it is expected that this page
    // is gone by then.
    QCoro::connect(m_state->logout(), this, [this] {
        // Still here: the sign-out failed (the state reported why) or was not needed.
        m_loggingOut = false;
        showLogoutBusy(false);
    });
}

void MePage::showLogoutBusy(bool busy)
{
    m_logout->setText(busy ? QStringLiteral("正在退出...") : QStringLiteral("退出登录"));
    m_logout->setEnabled(!busy);
    m_logoutSpinner->setVisible(busy);
    if (busy) {
        const int textWidth = m_logout->fontMetrics().horizontalAdvance(m_logout->text());
        // Puts the spinner 8 to the left of the centred text. Example: button 300 wide, text 80
        // wide: the text starts at 110, so a spinner of width w sits at x = 110 − w − 8, centred
        // vertically.
        m_logoutSpinner->move((m_logout->width() - textWidth) / 2 - m_logoutSpinner->width() - 8,
                              (m_logout->height() - m_logoutSpinner->height()) / 2);
    }
}

QList<CredentialRow*> MePage::credentialRows() const
{
    // Only the rows built by the last full rebuild; an empty list while the placeholder is shown.
    return m_rows;
}

void MePage::setUpdateSection(QWidget* section)
{
    // Any previous panel is taken out and deleted later. Passing nullptr just clears the slot.
    if (m_updateSection) {
        m_updateSlot->removeWidget(m_updateSection);
        m_updateSection->deleteLater();
    }
    m_updateSection = section;
    if (section)
        m_updateSlot->addWidget(section);
}

void MePage::setConfigPageFactory(std::function<QWidget*()> factory)
{
    m_configFactory = std::move(factory);
    // Without a factory the tile is shown as not tappable, matching openConfigPage, which does
    // nothing then.
    static_cast<SettingsTile*>(m_configTile)->setTappable(bool(m_configFactory));
}

void MePage::openConfigPage()
{
    // Only one pushed page at a time; further taps while it is open are ignored.
    if (!m_configFactory || m_pushed)
        return;
    QWidget* body = m_configFactory();
    // The factory may decline by returning nullptr, and then nothing opens.
    if (!body)
        return;
    // Parented to the window, not to this page; the destructor therefore schedules its deletion
    // explicitly.
    m_pushed = new PushedPage(body, window());
}

} // namespace velmar
