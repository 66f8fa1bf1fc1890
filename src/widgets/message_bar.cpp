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

constexpr auto kBarName = "velmarMessageBar";
constexpr int kDisplayMs = 4000;
constexpr int kInset = 16;

// Keeps the floating bar at the bottom of its window as the window resizes.
class MessageBar : public QWidget {
public:
    MessageBar(QWidget* host, const QString& text, const QColor& background, const QColor& foreground)
        : QWidget(host)
    {
        setObjectName(QLatin1String(kBarName));
        setAttribute(Qt::WA_StyledBackground, true);
        setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border-radius: 6px; }")
                          .arg(QLatin1String(kBarName), theme::css(background)));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 14, 16, 14);
        auto* label = new QLabel(text, this);
        label->setObjectName(QStringLiteral("messageText"));
        label->setWordWrap(true);
        label->setFont(theme::font(14));
        label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(foreground)));
        layout->addWidget(label);
        host->installEventFilter(this);
        place();
        QTimer::singleShot(kDisplayMs, this, [this] { deleteLater(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            place();
        return false;
    }

private:
    void place()
    {
        QWidget* host = parentWidget();
        const int width = host->width() - 2 * kInset;
        setFixedWidth(qMax(120, width));
        adjustSize();
        move(kInset, host->height() - height() - kInset);
        raise();
    }
};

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
        w->hide();
        w->deleteLater();
    }
    auto* bar = new MessageBar(host, text, background, foreground);
    bar->show();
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
