/*
 * Shows a short-lived message bar near the bottom of a window. showColoredMessage finds the
 * visible top-level window of the context widget, deletes any bar already in it (found by object
 * name), and creates a MessageBar child that deletes itself after kDisplayMs. The bar filters
 * events from the window and from every widget flagged by setMessageFloor. On each resize, move,
 * show or hide it places itself again, centred above the highest visible floor. Floors are
 * collected only when a bar is built, so a widget flagged later counts from the next message on.
 * shownMessage finds the bar by the same object name and reads its label.
 */
#include "widgets/message_bar.h"

#include "theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace velmar {

namespace {

// The object name is how a new message and shownMessage find bars among the window's direct
// children.
constexpr auto kBarName = "velmarMessageBar";
// A dynamic property: set by setMessageFloor, read once per bar when it is built.
constexpr auto kFloorProperty = "velmarMessageFloor";
constexpr int kDisplayMs = 4000;
// The gap between the bar and the window's sides, and between the bar and the floor.
constexpr int kInset = 16;
// Wide windows get a bar of a readable width, centred.
constexpr int kMaxWidth = 600;

// Keeps the floating bar at the bottom of its window, above any tab bar, as
// the window and the tab bar move.
class MessageBar : public QWidget {
public:
    MessageBar(QWidget* host, const QString& text, const QColor& background, const QColor& foreground)
        : QWidget(host)
    {
        setObjectName(QLatin1String(kBarName));
        setAttribute(Qt::WA_StyledBackground, true);
        // A message has no action: clicks go to whatever lies beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        setFocusPolicy(Qt::NoFocus);
        // The selector is scoped by object name, so the rounded background does not spread to the
        // label.
        setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border-radius: 6px; }")
                          .arg(QLatin1String(kBarName), theme::css(background)));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 14, 16, 14);
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("messageText"));
        label->setWordWrap(true);
        label->setFont(theme::font(14));
        label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(foreground)));
        layout->addWidget(label);
        // Watching the window lets the bar move and resize with it.
        host->installEventFilter(this);
        // findChildren searches the whole tree, so a flagged tab bar nested at any depth is found.
        for (QWidget* w : host->findChildren<QWidget*>()) {
            if (w->property(kFloorProperty).toBool()) {
                m_floors << w;
                w->installEventFilter(this);
            }
        }
        place();
        // The timer is bound to the bar, so if a newer message deletes the bar first, the callback
        // is dropped with it.
        QTimer::singleShot(kDisplayMs, this, [this] { deleteLater(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
            if (watched == parentWidget()
                || std::any_of(m_floors.cbegin(), m_floors.cend(), [watched](const auto& w) { return w == watched; }))
                place();
            break;
        default:
            break;
        }
        // Returning false leaves every event to its widget; the bar only observes.
        return false;
    }

private:
    // The top of the highest visible floor, or the window's bottom.
    int floorY() const
    {
        QWidget* host = parentWidget();
        int y = host->height();
        for (const QPointer<QWidget>& w : m_floors) {
            // QPointer skips a floor that was destroyed while the bar is shown.
            if (w && w->isVisible())
                y = std::min(y, w->mapTo(host, QPoint(0, 0)).y());
        }
        return y;
    }

    void place()
    {
        QWidget* host = parentWidget();
        // Example: a window 400 wide gives 368; one 1200 wide gives 600, centred at x 300. Below
        // 120 the bar stays 120 wide even if that is wider than the window.
        const int width = std::min(host->width() - 2 * kInset, kMaxWidth);
        setFixedWidth(qMax(120, width));
        // The width must be fixed first: adjustSize then takes the height of the label wrapped at
        // that width, and move uses that height.
        adjustSize();
        // Example: a floor at 744 and a bar 48 high put the bar's top at 744 - 48 - 16 = 680.
        move((host->width() - this->width()) / 2, floorY() - height() - kInset);
        raise();
    }

    QList<QPointer<QWidget>> m_floors;
};

// Messages for a window that is not visible are dropped: callers get nullptr and show nothing.
QWidget* hostFor(QWidget* context)
{
    if (!context)
        return nullptr;
    QWidget* window = context->window();
    if (!window || !window->isVisible())
        return nullptr;
    return window;
}

} // namespace

// Declared ahead because the two-colour overload is absent from the header and the shorter
// overload below calls it.
void showColoredMessage(QWidget* context, const QString& text, const QColor& background, const QColor& foreground);

void showColoredMessage(QWidget* context, const QString& text, const QColor& background)
{
    showColoredMessage(context, text, background, theme::color(theme::kWhite));
}

void showColoredMessage(QWidget* context, const QString& text, const QColor& background, const QColor& foreground)
{
    QWidget* host = hostFor(context);
    if (!host)
        return;
    // A new message replaces the current one instead of queueing behind it.
    const auto existing = host->findChildren<QWidget*>(QLatin1String(kBarName), Qt::FindDirectChildrenOnly);
    for (QWidget* w : existing) {
        // deleteLater waits for the event loop, so hiding makes the old bar vanish now and keeps
        // shownMessage from reading it.
        w->hide();
        w->deleteLater();
    }
    auto* bar = new MessageBar(host, text, background, foreground);
    // A child created after its window is shown stays hidden until shown explicitly.
    bar->show();
}

QString shownMessage(QWidget* context)
{
    QWidget* host = hostFor(context);
    if (!host)
        return {};
    // Only visible bars count, so a bar still waiting for deletion is skipped.
    for (QWidget* bar : host->findChildren<QWidget*>(QLatin1String(kBarName), Qt::FindDirectChildrenOnly)) {
        if (bar->isVisible())
            if (auto* label = bar->findChild<QLabel*>(QStringLiteral("messageText")))
                return label->text();
    }
    return {};
}

void setMessageFloor(QWidget* bar)
{
    if (bar)
        bar->setProperty(kFloorProperty, true);
}

void showSuccessMessage(QWidget* context, const QString& text)
{
    showColoredMessage(context, text, theme::color(theme::kSuccessMessage));
}

void showErrorMessage(QWidget* context, const QString& text)
{
    showColoredMessage(context, text, theme::color(theme::kLoss));
}

void showPlainMessage(QWidget* context, const QString& text)
{
    // The toolkit's default look: a near-black bar with light text.
    showColoredMessage(context, text, theme::color(theme::kPlainMessage), theme::color(theme::kPlainMessageText));
}

} // namespace velmar
