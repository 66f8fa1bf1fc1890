#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <optional>

class QWidget;

namespace velmar {

class AppContext;
class ApiClient;
class AppUpdateService;
struct AppUpdateInfo;

// The user-facing side of self-update: offers a newer release, downloads it
// behind a progress dialog, starts the installer and ends the application.
// Only one check runs at a time per running client.
class AppUpdateFlow {
public:
    AppUpdateFlow() = delete;

    // Never fails. `context` is the screen that asked: every step that shows
    // something first checks that it still exists. An automatic check is
    // silent when there is nothing to offer and respects a postponed release.
    static QCoro::Task<> check(AppContext& app, QWidget* context, bool manual = false);

    // The failure text without its first "Exception: "; "更新失败" when nothing is left.
    static QString errorText(const QString& error);

    // Object names of the dialogs and their buttons.
    static constexpr auto kUpdateDialog = "appUpdateDialog";
    static constexpr auto kProgressDialog = "appUpdateProgressDialog";
    static constexpr auto kLaterButton = "updateLaterButton";
    static constexpr auto kUpdateNowButton = "updateNowButton";
    static constexpr auto kCard = "dialogCard";
    static constexpr auto kProgressBar = "updateProgressBar";
    static constexpr auto kProgressStatus = "updateProgressStatus";
    static constexpr auto kCancelButton = "updateCancelButton";

private:
    enum class AppUpdateAction { updateNow, later };

    static QCoro::Task<> run(QPointer<AppUpdateService> service, QPointer<ApiClient> api, QPointer<QWidget> context,
                             bool manual);
    static QCoro::Task<std::optional<AppUpdateAction>> showUpdateDialog(QPointer<QWidget> context, AppUpdateInfo info);
    static QCoro::Task<> downloadAndInstall(QPointer<AppUpdateService> service, QPointer<ApiClient> api,
                                            QPointer<QWidget> context, AppUpdateInfo info);
};

} // namespace velmar
