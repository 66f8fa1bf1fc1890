#pragma once

// The static release file host under "/releases/": the manifest "update.json"
// (or, without it, only "version.txt"), the installer and its signed release
// statement "<installer>.release" (file name, SHA-256, version and build, with
// an Ed25519 signature). The signing key pair is made at start; only the
// public half ever leaves the process.

#include "sandbox/sandbox_types.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace sandbox {

class HttpServer;

struct ReleaseOptions {
    QString version = QStringLiteral("1.9.18");  // the published release
    qint64 buildNumber = 89;                     // < 1: left out of the manifest
    bool force = false;
    bool manifest = true;        // false: update.json answers 404, version.txt remains
    bool tampered = false;       // the installer differs from what was signed
    bool unsigned_ = false;      // no release statement is published
    // An older release that also lies on the host, with its own valid statement
    // (empty: none), and whether its files answer under the published
    // release's names (a rollback dressed up as the new release).
    QString olderVersion;
    qint64 olderBuildNumber = 0;
    bool olderUnderPublishedName = false;
    QString windowsUrl;          // the manifest's installer address; empty: the published installer
    QString redirectInstallerTo; // answer the installer with 302 to this address (empty: serve it)
    QByteArray redirectCookie;   // a Set-Cookie sent along with that redirect
    bool omitLength = false;     // installer sent without Content-Length
    int chunkDelayMs = 0;        // pause between 16 KiB pieces of the installer
    qint64 dropAfterBytes = -1;  // cut the installer download after this many bytes
    qint64 paddingBytes = 256 * 1024;  // inert bytes after the script, to make progress visible
};

class ReleaseHost : public QObject {
    Q_OBJECT
public:
    explicit ReleaseHost(ReleaseOptions options, QObject* parent = nullptr);
    ~ReleaseHost() override;

    // Registers GET <prefix>... on the server; prefix ends with "/".
    void install(HttpServer& server, const QString& prefix = QStringLiteral("/releases/"));

    // One file below the release directory, by its path segments.
    Reply handle(const QStringList& segments) const;

    ReleaseOptions& options() { return m_options; }
    const ReleaseOptions& options() const { return m_options; }

    QString releaseId() const;
    QString installerName() const;
    static QString installerName(const QString& version);
    // The demo installer of the published release as signed (before any tampering).
    QByteArray installer() const;
    QByteArray installer(const QString& version, qint64 buildNumber) const;
    // The signed release statement of an installer.
    QByteArray statement(const QString& fileName, const QByteArray& installer, const QString& version,
                         qint64 buildNumber) const;
    QByteArray signature(const QByteArray& data) const;

    QByteArray publicKeyPem() const;
    bool writePublicKey(const QString& file, QString* error = nullptr) const;
    // The name of the file the demo installer leaves next to itself when run.
    static QString markerFileName() { return QStringLiteral("velmar-demo-installed.txt"); }

private:
    struct Key;
    ReleaseOptions m_options;
    std::unique_ptr<Key> m_key;
};

} // namespace sandbox
