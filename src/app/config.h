#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace velmar {

// Compiled-in settings with the run-time overrides operators and tests need.
struct AppConfig {
    QUrl serviceUrl;        // base of gateway, trading and research backends
    QUrl updateUrl;         // base of the release file host (ends with '/')
    QString version;        // running version, e.g. "1.9.18"
    int buildNumber = 0;    // running build number
    QString dataDir;        // overrides the documents directory (tests); empty = platform default
    QString privateDir;     // overrides the application's private data directory; empty = dataDir + "/private"
                            // when dataDir is set, else the platform's app data location
    QString supportDir;     // overrides the application-support directory (tests)
    QStringList extraCaFiles;  // additional trusted CA certificates (PEM)
    QString publisherKeyPem;   // compiled-in Ed25519 public key (PEM) of the installer publisher
    QString publisherKeyFile;  // run-time override: a PEM file holding that key
    int connectTimeoutMs = 15000;
    int receiveTimeoutMs = 15000;
    int loginCheckTimeoutMs = 6000;
    int firstLoadsWaitMs = 60;  // the waiting screen stays this long at most for the dashboard's first loads
    int requestDeadlineMs = 30000;              // whole request, however slowly bytes arrive
    qint64 maxReplyBytes = 32ll * 1024 * 1024;  // reply bodies above this are refused

    // Compiled-in defaults.
    static AppConfig defaults();
    // Defaults, then VELMAR_* environment variables, then command-line options.
    static AppConfig fromArguments(const QStringList& args);
};

} // namespace velmar
