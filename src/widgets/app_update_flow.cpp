#include "widgets/app_update_flow.h"

#include "app/app_context.h"
#include "services/api_client.h"
#include "services/app_update_service.h"
#include "theme/app_theme.h"
#include "widgets/message_bar.h"
#include "widgets/paint_cache.h"
#include "widgets/overlay_dialog.h"

#include <QCoroSignal>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace velmar {

namespace {

constexpr int kUpdateNowResult = 1;
constexpr int kLaterResult = 2;

// The "update" glyph of the dialog's title: a circular arrow.
class UpdateIcon : public QWidget {
public:
    explicit UpdateIcon(QWidget* parent) : QWidget(parent) { setFixedSize(24, 24); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Drawn once; every expose copies the image.
        m_look.paint(this, [](QPainter& p) {
            p.setRenderHint(QPainter::Antialiasing);
            const QColor accent = theme::color(theme::kAccent);
            QPen pen(accent, 2.2);
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
            const QRectF ring(4, 4, 16, 16);
            p.drawArc(ring, 60 * 16, 280 * 16);
            // Arrow head at the open end of the ring.
            QPainterPath head;
            head.moveTo(19.5, 3.0);
            head.lineTo(20.5, 9.5);
            head.lineTo(14.0, 8.5);
            head.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(accent);
            p.drawPath(head);
            // Down arrow inside: "install".
            p.setPen(pen);
            p.drawLine(QPointF(12, 8.5), QPointF(12, 15));
            p.drawLine(QPointF(9.5, 12.8), QPointF(12, 15.3));
            p.drawLine(QPointF(14.5, 12.8), QPointF(12, 15.3));
        });
    }

private:
    PaintCache m_look;
};

QLabel* label(const QString& text, QWidget* parent, qreal size, int weight, QRgb colour)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(theme::font(size, weight));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::css(colour)));
    return l;
}

// `_UpdateValueRow`: a grey label in a fixed column, the value in semibold.
// The column is as wide as the longest label ("服务器版本") plus a gap, never
// narrower than 64 units, so every value starts at the same place.
QWidget* updateValueRow(const QString& name, const QString& value, QWidget* parent, int labelWidth)
{
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    auto* l = label(name, row, 12, QFont::Normal, theme::kSecondaryText);
    l->setFixedWidth(labelWidth);
    auto* v = label(value, row, 13, QFont::DemiBold, theme::kText);
    v->setObjectName(QStringLiteral("value"));
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    h->addWidget(l);
    h->addWidget(v, 1);
    return row;
}

QWidget* titleRow(const QString& text, QWidget* parent, bool withIcon)
{
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 4);
    h->setSpacing(10);
    if (withIcon)
        h->addWidget(new UpdateIcon(row));
    h->addWidget(label(text, row, 18, QFont::Bold, theme::kText), 1);
    return row;
}

QPushButton* textButton(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(theme::font(14, QFont::Medium));
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 10px 14px; }"
                                    "QPushButton:hover { background: %2; border-radius: 8px; }")
                         .arg(theme::css(theme::kAccent), theme::css(theme::withOpacity(theme::kAccent, 0.08))));
    return b;
}

QPushButton* filledButton(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(theme::font(14, QFont::DemiBold));
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px;"
                                    " padding: 10px 18px; min-height: 20px; }")
                         .arg(theme::css(theme::kBlack), theme::css(theme::kAccent)));
    return b;
}

OverlayDialog* buildUpdateDialog(QWidget* host, const AppUpdateInfo& info)
{
    auto* dialog = new OverlayDialog(host, !info.force, true);
    dialog->setObjectName(QLatin1String(AppUpdateFlow::kUpdateDialog));
    QWidget* card = dialog->card();
    auto* col = dialog->content();
    col->addWidget(titleRow(QStringLiteral("发现新版本"), card, true));
    auto* body = label(QStringLiteral("检测到可用更新，确认后将下载并安装。"), card, 13, QFont::Normal, theme::kSecondaryText);
    body->setWordWrap(true);
    col->addWidget(body);
    col->addSpacing(2);
    const QStringList names{QStringLiteral("当前版本"), QStringLiteral("服务器版本")};
    const QFontMetrics metrics(theme::font(12, QFont::Normal));
    int labelWidth = 64;
    for (const QString& n : names)
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(n) + 12);
    col->addWidget(updateValueRow(names[0], info.current.releaseId(), card, labelWidth));
    col->addWidget(updateValueRow(names[1], info.releaseId(), card, labelWidth));
    col->addSpacing(8);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    if (!info.force) {
        auto* later = textButton(QStringLiteral("稍后"), card);
        later->setObjectName(QLatin1String(AppUpdateFlow::kLaterButton));
        QObject::connect(later, &QPushButton::clicked, dialog, [dialog] { dialog->done(kLaterResult); });
        actions->addWidget(later);
    }
    auto* now = filledButton(QStringLiteral("立即更新"), card);
    now->setObjectName(QLatin1String(AppUpdateFlow::kUpdateNowButton));
    // Not the default, and not focused first: the dialog may come up while
    // the user types elsewhere, and a stray Enter must not install and quit.
    now->setAutoDefault(false);
    QObject::connect(now, &QPushButton::clicked, dialog, [dialog] { dialog->done(kUpdateNowResult); });
    actions->addWidget(now);
    col->addLayout(actions);
    return dialog;
}

OverlayDialog* buildProgressDialog(QWidget* host)
{
    auto* dialog = new OverlayDialog(host, false, false);
    dialog->setObjectName(QLatin1String(AppUpdateFlow::kProgressDialog));
    QWidget* card = dialog->card();
    auto* col = dialog->content();
    col->setContentsMargins(24, 24, 24, 24);
    col->addWidget(titleRow(QStringLiteral("正在下载更新"), card, false));
    auto* body = label(QStringLiteral("下载完成后会自动启动安装程序。"), card, 13, QFont::Normal, theme::kSecondaryText);
    body->setWordWrap(true);
    col->addWidget(body);
    col->addSpacing(4);
    auto* bar = new QProgressBar(card);
    bar->setObjectName(QLatin1String(AppUpdateFlow::kProgressBar));
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                           .arg(theme::css(theme::kInputFill), theme::css(theme::kAccent)));
    col->addWidget(bar);
    auto* status = label(QString(), card, 12, QFont::Normal, theme::kSecondaryText);
    status->setObjectName(QLatin1String(AppUpdateFlow::kProgressStatus));
    // The one way out of a download that will not finish.
    auto* cancel = textButton(QStringLiteral("取消"), card);
    cancel->setObjectName(QLatin1String(AppUpdateFlow::kCancelButton));
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(status, 1);
    bottom->addWidget(cancel);
    col->addLayout(bottom);
    return dialog;
}

// Shows the download fraction p: a value and a percentage once something is
// known, a running bar and "准备下载..." before.
void showFraction(QDialog* dialog, double p)
{
    auto* bar = dialog->findChild<QProgressBar*>(QLatin1String(AppUpdateFlow::kProgressBar));
    auto* status = dialog->findChild<QLabel*>(QLatin1String(AppUpdateFlow::kProgressStatus));
    if (!bar || !status)
        return;
    p = std::clamp(std::isfinite(p) ? p : 0.0, 0.0, 1.0);
    if (p > 0) {
        bar->setRange(0, 1000);
        bar->setValue(int(std::lround(p * 1000)));
        status->setText(QString::number(std::lround(p * 100)) + QLatin1Char('%'));
    } else {
        bar->setRange(0, 0);
        status->setText(QStringLiteral("准备下载..."));
    }
}

void closeDialog(QPointer<QDialog> dialog)
{
    if (!dialog)
        return;
    dialog->done(0);
    dialog->deleteLater();
}

// Clears the flow's "check under way" flag however the check ends, even when
// its coroutine is destroyed while suspended.
struct CheckGuard {
    QPointer<AppUpdateService> service;
    ~CheckGuard()
    {
        if (service)
            service->setCheckUnderWay(false);
    }
};

} // namespace

QString AppUpdateFlow::errorText(const QString& error)
{
    QString text = error;
    const QString prefix = QStringLiteral("Exception: ");
    const qsizetype at = text.indexOf(prefix);
    if (at >= 0)
        text.remove(at, prefix.size());
    text = text.trimmed();
    return text.isEmpty() ? QStringLiteral("更新失败") : text;
}

QCoro::Task<> AppUpdateFlow::check(AppContext& app, QWidget* context, bool manual)
{
    // Not a coroutine itself: nothing here outlives the call but pointers.
    return run(QPointer<AppUpdateService>(app.updates()), QPointer<ApiClient>(app.api()), QPointer<QWidget>(context),
               manual);
}

QCoro::Task<> AppUpdateFlow::run(QPointer<AppUpdateService> service, QPointer<ApiClient> api, QPointer<QWidget> context,
                                 bool manual)
{
    if (!service)
        co_return;
    if (service->checkUnderWay()) {
        if (manual && context)
            showErrorMessage(context, QStringLiteral("正在检查更新，请稍候"));
        co_return;
    }
    service->setCheckUnderWay(true);
    CheckGuard guard{service};

    const auto result = co_await service->checkForUpdate();
    if (!service)
        co_return;
    if (!result.ok()) {
        if (context)
            showErrorMessage(context, errorText(result.error->toString()));
        co_return;
    }
    if (!context)
        co_return;
    if (!result.value) {
        service->clearDismissedRelease();
        if (manual)
            showSuccessMessage(context, QStringLiteral("当前已是最新版本"));
        co_return;
    }
    const AppUpdateInfo info = *result.value;
    // The postponement is looked at before the force flag: an id stored while
    // the release was optional stays quiet for automatic checks.
    if (!manual && service->isReleaseDismissed(info.releaseId()))
        co_return;

    const auto action = co_await showUpdateDialog(context, info);
    // The screen that asked is gone (a sign-out): the dialog went with it, and
    // that is no answer, so nothing is postponed either.
    if (!service || !context)
        co_return;
    if (action != AppUpdateAction::updateNow) {
        if (!info.force)
            service->rememberDismissedRelease(info.releaseId());
        co_return;
    }
    co_await downloadAndInstall(service, api, context, info);
}

QCoro::Task<std::optional<AppUpdateFlow::AppUpdateAction>> AppUpdateFlow::showUpdateDialog(QPointer<QWidget> context,
                                                                                           AppUpdateInfo info)
{
    if (!context)
        co_return std::nullopt;
    QPointer<QDialog> dialog = buildUpdateDialog(context->window(), info);
    // It is the asking screen's question: it closes when that screen goes.
    QObject::connect(context, &QObject::destroyed, dialog, &QDialog::reject);
    DialogAnswer answer(dialog);
    static_cast<OverlayDialog*>(dialog.data())->present();
    const int result = co_await qCoro(&answer, &DialogAnswer::answered);
    if (dialog)
        dialog->deleteLater();
    if (result == kUpdateNowResult)
        co_return AppUpdateAction::updateNow;
    if (result == kLaterResult)
        co_return AppUpdateAction::later;
    co_return std::nullopt;
}

QCoro::Task<> AppUpdateFlow::downloadAndInstall(QPointer<AppUpdateService> service, QPointer<ApiClient> api,
                                                QPointer<QWidget> context, AppUpdateInfo info)
{
    if (!service || !context)
        co_return;
    QPointer<QDialog> progress = buildProgressDialog(context->window());
    showFraction(progress, 0);
    if (auto* cancel = progress->findChild<QPushButton*>(QLatin1String(kCancelButton))) {
        QObject::connect(cancel, &QPushButton::clicked, service.data(), [service] {
            if (service)
                service->cancelDownload();
        });
    }
    static_cast<OverlayDialog*>(progress.data())->present();

    // Named, not a temporary inside co_await: GCC 12 may destroy such a
    // temporary twice, and this one holds a QPointer.
    const AppUpdateService::ProgressCallback onProgress = [progress](qint64 received, qint64 total) {
        // Reports without a total leave the fraction as it was.
        if (progress && total > 0)
            showFraction(progress, double(received) / double(total));
    };
    const auto file = co_await service->downloadUpdate(info, onProgress);
    // Our own dialog is closed however the download ended, so it can never be
    // left covering the window.
    closeDialog(progress);
    if (!service)
        co_return;
    if (!file.ok()) {
        // A download the user stopped needs no message.
        if (context && !file.error->cancelled)
            showErrorMessage(context, errorText(file.error->toString()));
        co_return;
    }

    const auto failure = co_await service->installDownloaded(file.value, info);
    if (!service)
        co_return;
    if (failure) {
        if (context)
            showErrorMessage(context, errorText(failure->toString()));
        co_return;
    }
    if (context)
        showSuccessMessage(context, QStringLiteral("安装程序已启动，请跟随提示完成安装"));
    // The installer is running now: make way for it even if the screen has
    // gone, but let an order, a favourite, a credential change or a
    // configuration save that is out end first (it may be signed, not yet sent).
    QTimer::singleShot(1000, service.data(), [service, api] {
        if (!service)
            return;
        if (api && api->writesOut() > 0) {
            QObject::connect(
                api, &ApiClient::writesSettled, service.data(),
                [service] {
                    if (service)
                        service->exitApplication(0);
                },
                Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
            return;
        }
        service->exitApplication(0);
    });
}

} // namespace velmar

