/*
 * Provides an in-window modal dialog. OverlayDialog is a QDialog turned into a plain child of the
 * context's window and kept the window's size. It paints a dim layer over the page and a rounded
 * card, and placeCard sets the card's bounds as the dialog's contents margins. confirm builds a
 * title, text and two-button card and presents it. ask and answer wrap any dialog in a coroutine
 * that resumes with the dialog's result, or with 0 if the dialog is destroyed first. Finished
 * dialogs delete themselves, done takes only the first result, and Tab stays inside the card while
 * it is shown.
 */
#include "widgets/overlay_dialog.h"

#include "theme/app_theme.h"

#include <QApplication>
#include <QCoroSignal>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace velmar {

namespace {

// The least gap between the card and the window's edges.
constexpr int kOuterMargin = 24;
constexpr int kMinCardWidth = 300;
constexpr int kMaxCardWidth = 460;
// The narrowest a card may become when its wrapped text is balanced, below the usual minimum.
constexpr int kMinBalancedWidth = 220;
constexpr qreal kCardRadius = 16;

// The widest single line of a wrapping label's text.
int naturalWidth(const QLabel* label)
{
    const QFontMetrics fm(label->font());
    int widest = 0;
    // Only explicit newlines split the text; each piece is measured as if on one line.
    for (const QString& line : label->text().split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    const QMargins m = label->contentsMargins();
    // The 2 px of slack keeps rounding from wrapping the widest line.
    return widest + m.left() + m.right() + 2 * label->margin() + 2;
}

} // namespace

OverlayDialog::OverlayDialog(QWidget* context, bool barrierDismissible, bool backDismissible)
    : QDialog(context->window()), m_host(context->window()), m_barrierDismissible(barrierDismissible),
      m_backDismissible(backDismissible)
{
    // Qt::Widget makes the dialog a child drawn inside its window rather than a separate top-level
    // window.
    setWindowFlags(Qt::Widget);
    // The theme's dialog background would hide the dimmed page beneath.
    setStyleSheet(QStringLiteral("QDialog { background: transparent; }"));
    // Deletion comes from the finished connection below rather than from close.
    setAttribute(Qt::WA_DeleteOnClose, false);
    move(0, 0); // keeps QDialog from centring us as if we were a window
    // Covering the whole window puts the dim layer and the click barrier over all of it.
    resize(m_host->size());
    m_host->installEventFilter(this);
    // Answered dialogs go away; the code that waits has its answer by then.
    connect(this, &QDialog::finished, this, &QObject::deleteLater);
    // When the window itself asked, no hook is needed: as a child, the dialog goes when the window
    // goes.
    if (context != m_host) {
        // The screen that asked is gone: nobody is left to act on an answer.
        connect(context, &QObject::destroyed, this, [this] {
            hide();
            deleteLater();
        });
    }
}

OverlayDialog* OverlayDialog::make(QWidget* context, const QString& title)
{
    auto* dialog = new OverlayDialog(context);
    dialog->setWindowTitle(title);
    return dialog;
}

OverlayDialog::~OverlayDialog()
{
    // Unhook from the window before the window hears of our removal.
    m_host->removeEventFilter(this);
}

QVBoxLayout* OverlayDialog::content()
{
    // The layout is created on first use and installed on the dialog; later calls return the same
    // one.
    if (!m_content) {
        // Its margins lie inside the card, because placeCard turns the dialog's own contents
        // margins into the card's bounds.
        m_content = new QVBoxLayout(this);
        m_content->setContentsMargins(24, 24, 24, 16);
        m_content->setSpacing(12);
    }
    return m_content;
}

void OverlayDialog::present()
{
    // open() shows the dialog window-modal and returns at once; the result arrives through
    // finished.
    open();
    raise();
    // Focus moves to the dialog only when nothing inside it already has focus.
    if (!focusWidget() || !isAncestorOf(focusWidget()))
        setFocus(Qt::OtherFocusReason);
}

QCoro::Task<int> OverlayDialog::answer(QPointer<QDialog> dialog)
{
    // A dialog that is already gone answers 0, which is QDialog::Rejected.
    if (!dialog)
        co_return 0;
    // DialogAnswer lives in the coroutine frame until the answer arrives, then goes with it.
    DialogAnswer answered(dialog);
    co_return co_await qCoro(&answered, &DialogAnswer::answered);
}

bool OverlayDialog::isOpenIn(const QWidget* window)
{
    if (!window)
        return false;
    // Direct children are enough, since every dialog is parented to its window.
    const auto dialogs = window->findChildren<OverlayDialog*>(Qt::FindDirectChildrenOnly);
    return std::any_of(dialogs.begin(), dialogs.end(), [](const OverlayDialog* d) { return d->isVisible(); });
}

QPushButton* OverlayDialog::textButton(const QString& text, QRgb colour, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(theme::font(14, QFont::Medium));
    // Hover and focus show the text colour at 10% opacity behind the text.
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 10px 16px;"
                                    " min-height: 0; border-radius: 8px; }"
                                    "QPushButton:hover, QPushButton:focus { background: %2; }")
                         .arg(theme::css(colour), theme::css(theme::withOpacity(colour, 0.10))));
    return b;
}

QPushButton* OverlayDialog::filledButton(const QString& text, QRgb background, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(theme::font(14, QFont::DemiBold));
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px;"
                                    " padding: 10px 18px; min-height: 20px; }")
                         .arg(theme::css(theme::kBlack), theme::css(background)));
    return b;
}

OverlayDialog* OverlayDialog::confirm(QWidget* context, const Confirmation& what)
{
    auto* dialog = make(context, what.title);
    QVBoxLayout* col = dialog->content();
    // These margins replace the ones content() set.
    col->setContentsMargins(24, 22, 20, 14);
    col->setSpacing(10);
    auto* title = new QLabel(what.title, dialog);
    title->setTextFormat(Qt::PlainText);
    title->setFont(theme::font(18, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(theme::kText)));
    col->addWidget(title);
    auto* text = new QLabel(what.text, dialog);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("dialogText"));
    text->setWordWrap(true);
    text->setFont(theme::font(14));
    text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(theme::kSecondaryText)));
    col->addWidget(text);
    col->addSpacing(6);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    buttons->addStretch(1);
    // Cancel always uses the accent colour; only the confirm button takes the caller's colour.
    QPushButton* cancel = textButton(what.cancelText, theme::kAccent, dialog);
    cancel->setObjectName(QLatin1String(kCancelButton));
    QPushButton* ok = textButton(what.confirmText, what.confirmColour, dialog);
    ok->setObjectName(QLatin1String(kConfirmButton));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    col->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    // No is the safe answer: a stray Enter must not confirm.
    cancel->setDefault(true);
    dialog->present();
    // Focus is set after present, which may have put focus on the dialog itself.
    cancel->setFocus(Qt::OtherFocusReason);
    return dialog;
}

QCoro::Task<bool> OverlayDialog::ask(QWidget* context, Confirmation what)
{
    // QPointer because the dialog deletes itself once answered: answer then sees null rather than
    // a dangling pointer.
    QPointer<QDialog> dialog = confirm(context, what);
    // Only Accepted gives true; cancel, a click outside, back and destruction all give false.
    co_return co_await answer(dialog) == QDialog::Accepted;
}

bool OverlayDialog::event(QEvent* event)
{
    // The base class runs first so the layout is current; the card is then fitted again on layout
    // changes and resizes.
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
        placeCard();
    return handled;
}

bool OverlayDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        resize(m_host->size());
    return QDialog::eventFilter(watched, event);
}

// Sizes the card to its content: as wide as its longest text line within the
// window's bounds, and when a text must wrap, narrow enough that its lines come
// out even instead of leaving a word or two on the last one.
void OverlayDialog::placeCard()
{
    // setContentsMargins below triggers another LayoutRequest, which would re-enter placeCard
    // through event(); the flag stops that.
    if (m_placing)
        return;
    m_placing = true;
    const QRect avail = rect().adjusted(kOuterMargin, kOuterMargin, -kOuterMargin, -kOuterMargin);
    // Example: a window 400 wide leaves 352, so maxW is 352 and minW is 300.
    const int maxW = std::max(1, std::min(avail.width(), kMaxCardWidth));
    const int minW = std::min(maxW, kMinCardWidth);
    QLayout* l = layout();
    int w = minW;
    int h = 120;
    if (l) {
        const QMargins lm = l->contentsMargins();
        const int side = lm.left() + lm.right();
        // The layout's minimum width already covers the button row and the labels that do not
        // wrap.
        const int base = l->minimumSize().width();
        int natural = 0;
        for (const QLabel* label : findChildren<QLabel*>()) {
            if (label->wordWrap() && !label->isHidden())
                natural = std::max(natural, naturalWidth(label) + side);
        }
        w = std::clamp(std::max(base, natural), minW, maxW);
        // Example with side 44, natural 600 and avgChar 7: w = 460, textW = 556, lines = ceil(556
        // / 416) = 2, even = 278 + 14 + 44 = 336. The card is then 336 wide if base is smaller.
        if (natural > w && w > side) {
            const int textW = natural - side;
            const int lines = int(std::ceil(double(textW) / double(w - side)));
            const int even = int(std::ceil(double(textW) / lines)) + fontMetrics().averageCharWidth() * 2 + side;
            // Balanced lines may make the card narrower than usual, within reason.
            w = std::clamp(std::max(base, even), std::min(minW, kMinBalancedWidth), maxW);
        }
        // The height comes from the chosen width, so wrapped lines are counted.
        h = l->hasHeightForWidth() ? l->heightForWidth(w) : l->sizeHint().height();
        h = std::clamp(std::max(h, l->minimumSize().height()), 1, std::max(1, avail.height()));
    }
    const QRect card(QPoint(rect().center().x() - w / 2 + 1, rect().center().y() - h / 2 + 1), QSize(w, h));
    // QRect::right() is left + width - 1, hence the -1. The layout then places the content inside
    // the card's area.
    setContentsMargins(card.left(), card.top(), width() - card.right() - 1, height() - card.bottom() - 1);
    update();
    m_placing = false;
}

void OverlayDialog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The dim layer covers the whole window at 54% black.
    p.fillRect(rect(), theme::withOpacity(theme::kBlack, 0.54));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::color(theme::kHairline), 1));
    p.setBrush(theme::color(theme::kCard));
    // The half-pixel inset puts the 1 px border on whole pixels.
    p.drawRoundedRect(QRectF(cardRect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
}

void OverlayDialog::mousePressEvent(QMouseEvent* event)
{
    // A press outside the card dismisses the dialog only when the barrier is dismissible. The
    // press is always accepted, so it never reaches the page beneath.
    if (!cardRect().contains(event->position().toPoint()) && m_barrierDismissible)
        reject();
    event->accept();
}

void OverlayDialog::keyPressEvent(QKeyEvent* event)
{
    // Once the dialog is hidden, keys pass on to its parent.
    if (!isVisible()) {
        event->ignore();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Back:
        // The system back action closes the dialog without a choice.
        if (m_backDismissible)
            reject();
        event->accept();
        return;
    case Qt::Key_Enter:
    case Qt::Key_Return:
        // Enter with any modifier but the keypad one goes to QDialog's own handling.
        if (event->modifiers() & ~Qt::KeypadModifier)
            break;
        for (QPushButton* b : findChildren<QPushButton*>()) {
            if (b->isDefault() && b->isVisible()) {
                // A visible but disabled default button still uses up the Enter.
                if (b->isEnabled())
                    b->click();
                event->accept();
                return;
            }
        }
        // No default button: Enter gives the safe answer.
        if (m_backDismissible)
            reject();
        event->accept();
        return;
    default:
        break;
    }
    QDialog::keyPressEvent(event);
}

void OverlayDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The widget focused before the dialog opened is kept so focus can return to it.
    if (QWidget* before = QApplication::focusWidget(); before && before != this && !isAncestorOf(before))
        m_returnFocus = before;
    // The window may have been resized while the dialog was hidden.
    resize(m_host->size());
    placeCard();
    raise();
}

void OverlayDialog::done(int result)
{
    // The first result wins, so a second click or key cannot emit finished again.
    if (m_answered)
        return;
    m_answered = true;
    QDialog::done(result);
}

bool OverlayDialog::focusNextPrevChild(bool next)
{
    if (!isVisible()) {
        // Hidden as it is answered: focus goes back where it was, never to a
        // hidden button that a key still on its way could press.
        if (m_returnFocus && m_returnFocus->isVisible() && m_returnFocus->isEnabled())
            m_returnFocus->setFocus(Qt::OtherFocusReason);
        else if (m_host)
            m_host->setFocus(Qt::OtherFocusReason);
        return true;
    }
    // Tab cycles through the card only: the dimmed page is out of reach.
    cycleFocusWithin(this, next);
    return true;
}

void cycleFocusWithin(QWidget* root, bool next)
{
    QList<QWidget*> chain;
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (root->isAncestorOf(w) && w->isVisibleTo(root) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            chain << w;
    }
    if (chain.isEmpty())
        return;
    const qsizetype at = chain.indexOf(QApplication::focusWidget());
    const qsizetype n = chain.size();
    // Example with 3 entries: next from 2 gives (2 + 1) % 3 = 0, previous from 0 gives (0 + 2) % 3
    // = 2. With focus outside the chain, next starts at the first entry and previous at the last.
    const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
    chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

DialogAnswer::DialogAnswer(QDialog* dialog)
{
    // The dialog's result is passed on as it finishes.
    connect(dialog, &QDialog::finished, this, &DialogAnswer::deliver);
    // Resume from the event loop, not from inside the dialog's destructor.
    connect(dialog, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, [this] { deliver(0); }); });
}

void DialogAnswer::deliver(int result)
{
    // A finished dialog is then deleted, so destroyed also fires; only the first answer is
    // emitted.
    if (m_done)
        return;
    m_done = true;
    Q_EMIT answered(result);
}

} // namespace velmar
