#pragma once

#include "app/config.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QLockFile;
class QNetworkAccessManager;
class QNetworkReply;
class QSettings;

namespace velmar {

class InstallerCheck;
class PublisherKey;

// A version as the client compares it.
struct AppVersionInfo {
    QString version;        // dotted, no leading "v"
    qint64 buildNumber = 0; // 0 when missing

    QString releaseId() const;
};

// A published release that is newer than the running one.
struct AppUpdateInfo {
    AppVersionInfo current;
    QString version;
    qint64 buildNumber = 0;
    QString downloadUrl;    // absolute address of the installer
    bool force = false;     // no way to postpone it

    QString releaseId() const;
};

// A failed update step. Its text form carries the "Exception: " prefix the
// flow strips before showing the message.
struct UpdateError {
    QString message;
    bool cancelled = false;  // the user stopped it; nothing to report
    QString toString() const { return QStringLiteral("Exception: ") + message; }
};

// The value of an update step, or the failure that prevented it.
template <typename T>
struct UpdateResult {
    T value{};
    std::optional<UpdateError> error;

    bool ok() const { return !error.has_value(); }
    static UpdateResult success(T v) { return UpdateResult{std::move(v), std::nullopt}; }
    static UpdateResult failure(QString message) { return UpdateResult{T{}, UpdateError{std::move(message)}}; }
    static UpdateResult failure(UpdateError e) { return UpdateResult{T{}, std::move(e)}; }
};

// Reads the release manifest from the update host, downloads and verifies the
// installer and starts it; remembers one postponed release. One per running
// client, owned by AppContext.
class AppUpdateService : public QObject {
    Q_OBJECT
public:
    using ProgressCallback = std::function<void(qint64 received, qint64 total)>;

    explicit AppUpdateService(AppConfig config, QObject* parent = nullptr);
    ~AppUpdateService() override;

    // Absent value when the published release is not newer.
    QCoro::Task<UpdateResult<std::optional<AppUpdateInfo>>> checkForUpdate();
    AppVersionInfo getCurrentVersionInfo() const;
    QCoro::Task<UpdateResult<AppVersionInfo>> getLatestVersionInfo();
    // The path of the downloaded installer; its release statement is saved
    // next to it (statementPath). Takes the download folder's lock first and
    // fails at once when another client holds it (or this one is downloading
    // already); earlier downloads are then deleted. The lock is kept until
    // installDownloaded has run, or given up when the download fails.
    QCoro::Task<UpdateResult<QString>> downloadUpdate(AppUpdateInfo info, ProgressCallback onProgress);
    // Stops the installer download under way; it then fails as cancelled and
    // leaves no file behind.
    void cancelDownload();
    // Verifies the signed release statement (publisher key, file name, the
    // offered release, newer than the running one, digest) and what the
    // platform checks on the installer, then starts it, all under the download
    // folder's lock, which it gives up at the end. A refused installer is
    // deleted at once. Nullopt on success.
    QCoro::Task<std::optional<UpdateError>> installDownloaded(QString path, AppUpdateInfo offered);
    static QString statementPath(const QString& installerPath);

    void rememberDismissedRelease(const QString& releaseId);
    bool isReleaseDismissed(const QString& releaseId) const;
    void clearDismissedRelease();

    QUrl baseUri() const { return m_baseUri; }
    QString downloadDirectory() const;

    // The update flow's "a check is under way" flag: one per running client.
    bool checkUnderWay() const { return m_checkUnderWay; }
    void setCheckUnderWay(bool on) { m_checkUnderWay = on; }

    // Ends the application once the installer runs; tests replace it.
    void setExitAction(std::function<void(int)> action) { m_exitAction = std::move(action); }
    void exitApplication(int code);

    // Test hooks: shorter time-outs and deadlines.
    void setTimeouts(int connectMs, int receiveMs);
    void setDeadlines(int manifestMs, int downloadFloorMs, qint64 downloadMinBytesPerSecond);
    // The whole-download deadline for an installer of `declaredBytes` (-1: not declared).
    qint64 downloadDeadlineMs(qint64 declaredBytes) const;

    // The rules of manifest handling, public so they can be checked alone.
    static QUrl withCacheBuster(const QUrl& url, const std::optional<QString>& token = std::nullopt);
    static QString normalizeVersion(const QString& text);
    static std::optional<qint64> toInt(const QJsonValue& value);
    static bool toBool(const QJsonValue& value);
    static int compareVersionStrings(const QString& a, const QString& b);
    static int compareRelease(const QString& versionA, qint64 buildA, const QString& versionB, qint64 buildB);
    static QString resolveDownloadUrl(const QJsonObject& manifest, const QUrl& baseUri);
    static QString downloadedFileName(const QString& version, qint64 buildNumber);
    // The text form of a manifest value as the rules read it.
    static QString textForm(const QJsonValue& value);

    // What a failed transfer tells about itself.
    struct HttpFailure {
        bool hasReply = false;     // the server answered (with this body)
        QByteArray body;
        QString message;           // the transfer's own description, if any
    };
    static QString httpErrorMessage(const HttpFailure& failure, const QString& fallback);

    static constexpr qint64 kMaxManifestBytes = 1024 * 1024;
    static constexpr qint64 kMaxInstallerBytes = 1024ll * 1024 * 1024;
    static constexpr int kManifestDeadlineMs = 30000;
    static constexpr int kDownloadDeadlineFloorMs = 120000;
    // The slowest mean rate a download may keep up: 32 KiB/s.
    static constexpr qint64 kDownloadMinBytesPerSecond = 32 * 1024;

private:
    struct Transfer;
    struct TransferPlan {
        qint64 maxBytes = kMaxManifestBytes;
        QIODevice* sink = nullptr;      // statuses below sinkBelowStatus are written here
        int sinkBelowStatus = 0;
        bool sizedDeadline = false;     // the deadline grows with the declared length
        bool cancellable = false;       // cancelDownload() stops it
    };
    QCoro::Task<Transfer> get(QUrl url, TransferPlan plan, ProgressCallback onProgress);
    QCoro::Task<UpdateResult<QJsonObject>> loadManifest();
    QCoro::Task<UpdateResult<QJsonObject>> loadVersionFallback();
    static UpdateResult<AppVersionInfo> parseVersionInfo(const QJsonObject& manifest, const QString& message);
    // The installer into path, then its statement next to it.
    QCoro::Task<UpdateResult<QString>> fetchRelease(QUrl url, QString path, ProgressCallback onProgress);
    // Fetches the installer's release statement next to it; the cancel text when
    // the user cancelled meanwhile. Why it is missing, unless simply not
    // published, goes to m_statementFailures.
    QCoro::Task<std::optional<QString>> fetchStatement(QUrl installerUrl, QString path);
    // The text to fail with when the lock cannot be had.
    std::optional<QString> holdUpdatesLock();
    void releaseUpdatesLock();
    std::optional<UpdateError> refuse(const QString& path, const QString& reason) const;
    std::unique_ptr<QSettings> settings() const;

    AppConfig m_config;
    QUrl m_baseUri;
    QNetworkAccessManager* m_http = nullptr;
    std::unique_ptr<PublisherKey> m_publisherKey;
    std::unique_ptr<InstallerCheck> m_installerCheck;
    int m_connectTimeoutMs = 15000;
    int m_receiveTimeoutMs = 120000;
    int m_manifestDeadlineMs = kManifestDeadlineMs;
    int m_downloadFloorMs = kDownloadDeadlineFloorMs;
    qint64 m_downloadMinRate = kDownloadMinBytesPerSecond;
    QPointer<QNetworkReply> m_download;   // the cancellable transfer under way
    bool m_downloadCancelled = false;
    bool m_downloading = false;           // a downloadUpdate is under way
    // The download folder's lock: while one client writes, checks or starts an
    // installer there, no other one writes into it.
    std::unique_ptr<QLockFile> m_updatesLock;
    // Why a downloaded installer has no statement, by installer path.
    QHash<QString, QString> m_statementFailures;
    bool m_closing = false;
    bool m_checkUnderWay = false;
    std::function<void(int)> m_exitAction;
};

} // namespace velmar
