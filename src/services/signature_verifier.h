#pragma once

#include "app/config.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace velmar {

// What the publisher vouches for about one installer: its file name, the
// SHA-256 of its bytes, and the release it is. Signing this (instead of the
// installer's bytes alone) binds the version, so an older installer signed
// with the real key cannot be offered as a newer release.
//
// Wire form (UTF-8, "\n" line ends, the lines in this order, nothing else):
//   velmar-release 1
//   file <installer file name>
//   sha256 <64 lower-case hex digits>
//   version <dotted version>
//   build <decimal build number, 0 when none>
//   signature <base64 of the Ed25519 signature over every byte before this line>
struct ReleaseStatement {
    QString fileName;
    QByteArray sha256;      // 32 raw bytes
    QString version;
    qint64 buildNumber = 0;

    QString releaseId() const;

    // Splits a published statement into its signed part and its signature;
    // nullopt when the layout is wrong.
    struct Signed {
        QByteArray body;        // the signed bytes (up to and including the last "\n" before "signature")
        QByteArray signature;   // decoded
    };
    static std::optional<Signed> split(const QByteArray& published);
    // Reads the signed part; nullopt (and a reason) when it is not a statement.
    static std::optional<ReleaseStatement> parse(const QByteArray& body, QString* reason = nullptr);

    static constexpr qint64 kMaxBytes = 4096;
};

// The pinned Ed25519 key of the publisher.
class PublisherKey {
public:
    // A PEM public key; a bare base64 body without the PEM armour is accepted.
    explicit PublisherKey(QByteArray publicKeyPem);

    bool isEmpty() const { return m_publicKeyPem.isEmpty(); }
    // Checks `signature` (64 raw bytes) over `data`; empty on success, the reason otherwise.
    QString verifyData(const QByteArray& data, const QByteArray& signature) const;
    // Verifies a published statement and reads it; the reason in `reason` when it fails.
    std::optional<ReleaseStatement> verifyStatement(const QByteArray& published, QString* reason) const;

private:
    QByteArray m_publicKeyPem;
};

// What only the platform can check on the installer itself, after its bytes
// matched the signed statement: on Windows its Authenticode signer and its
// version resource. Other platforms have none.
class InstallerCheck {
public:
    virtual ~InstallerCheck();
    // Empty when the file at `path` may be started as `signedRelease`; otherwise the reason.
    virtual QString verify(const QString& path, const ReleaseStatement& signedRelease) const = 0;
};

// The publisher key from the configuration: the PEM file when one is named,
// else the compiled-in key. Empty when neither is set.
QByteArray configuredPublisherKey(const AppConfig& config);

// The platform's installer check, or null where there is none.
std::unique_ptr<InstallerCheck> makePlatformInstallerCheck(const AppConfig& config);

// The SHA-256 of a file, read in pieces; empty (and a reason) when it cannot be read.
QByteArray fileSha256(const QString& path, QString* reason);

} // namespace velmar
