#pragma once

#include "app/config.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <memory>

namespace velmar {

// Checks that a downloaded installer was signed by the configured publisher.
// The platform decides how: Authenticode on Windows, a detached Ed25519
// signature elsewhere. Nothing else of the update code depends on which.
class SignatureVerifier {
public:
    virtual ~SignatureVerifier();

    // Where the detached signature of an installer is published, or an empty
    // address when the signature travels inside the installer itself.
    virtual QUrl detachedSignatureUrl(const QUrl& installerUrl) const = 0;

    // Empty when `path` carries a valid signature of the publisher; otherwise
    // the reason it must not be run.
    virtual QString verify(const QString& path) const = 0;

    // The local file that holds the detached signature of `path`.
    static QString detachedSignaturePath(const QString& path);
};

// Ed25519 over the whole file; the signature (64 raw bytes, or their base64
// text) lies next to the file under detachedSignaturePath().
class Ed25519SignatureVerifier : public SignatureVerifier {
public:
    // A PEM public key; a bare base64 body without the PEM armour is accepted.
    explicit Ed25519SignatureVerifier(QByteArray publicKeyPem);

    QUrl detachedSignatureUrl(const QUrl& installerUrl) const override;
    QString verify(const QString& path) const override;

    // Checks `signature` over `data`; empty on success, the reason otherwise.
    QString verifyData(const QByteArray& data, const QByteArray& signature) const;

private:
    QByteArray m_publicKeyPem;
};

// The publisher key from the configuration: the PEM file when one is named,
// else the compiled-in key. Empty when neither is set.
QByteArray configuredPublisherKey(const AppConfig& config);

// The verifier of the platform we run on.
std::unique_ptr<SignatureVerifier> makePlatformSignatureVerifier(const AppConfig& config);

} // namespace velmar
