#include "services/signature_verifier.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velmar {

namespace {

constexpr qint64 kMaxSignatureBytes = 4096;
constexpr size_t kEd25519SignatureBytes = 64;

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

QByteArray armoured(QByteArray pem)
{
    pem = pem.trimmed();
    if (pem.isEmpty() || pem.contains("-----BEGIN"))
        return pem;
    return "-----BEGIN PUBLIC KEY-----\n" + pem + "\n-----END PUBLIC KEY-----\n";
}

// Raw 64 bytes, or the base64 text of them (a trailing newline is common).
QByteArray decodeSignature(const QByteArray& raw)
{
    if (raw.size() == qsizetype(kEd25519SignatureBytes))
        return raw;
    const auto decoded = QByteArray::fromBase64Encoding(raw.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && decoded.decoded.size() == qsizetype(kEd25519SignatureBytes))
        return decoded.decoded;
    return {};
}

} // namespace

SignatureVerifier::~SignatureVerifier() = default;

QString SignatureVerifier::detachedSignaturePath(const QString& path)
{
    return path + QStringLiteral(".sig");
}

Ed25519SignatureVerifier::Ed25519SignatureVerifier(QByteArray publicKeyPem)
    : m_publicKeyPem(armoured(std::move(publicKeyPem)))
{
}

QUrl Ed25519SignatureVerifier::detachedSignatureUrl(const QUrl& installerUrl) const
{
    QUrl url = installerUrl;
    url.setPath(installerUrl.path() + QStringLiteral(".sig"));
    return url;
}

QString Ed25519SignatureVerifier::verify(const QString& path) const
{
    QFile sigFile(detachedSignaturePath(path));
    if (!sigFile.exists())
        return QStringLiteral("no signature was published for the installer");
    if (!sigFile.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the installer signature: ") + sigFile.errorString();
    const QByteArray sig = sigFile.read(kMaxSignatureBytes);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the installer: ") + file.errorString();
    // Ed25519 signs the message in one pass, so the whole file is needed.
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("cannot read the installer: ") + file.errorString();
    return verifyData(data, sig);
}

QString Ed25519SignatureVerifier::verifyData(const QByteArray& data, const QByteArray& signature) const
{
    if (m_publicKeyPem.isEmpty())
        return QStringLiteral("no publisher key is configured");
    const QByteArray sig = decodeSignature(signature);
    if (sig.isEmpty())
        return QStringLiteral("the installer signature is malformed");

    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(m_publicKeyPem.constData(), int(m_publicKeyPem.size())));
    if (!bio)
        return QStringLiteral("out of memory");
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return QStringLiteral("the publisher key is not a valid Ed25519 public key");

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return QStringLiteral("the signature check could not be prepared");
    const int rc = EVP_DigestVerify(ctx.get(),
                                    reinterpret_cast<const unsigned char*>(sig.constData()), size_t(sig.size()),
                                    reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
    if (rc != 1)
        return QStringLiteral("the installer is not signed by the publisher");
    return {};
}

QByteArray configuredPublisherKey(const AppConfig& config)
{
    if (!config.publisherKeyFile.isEmpty()) {
        QFile f(config.publisherKeyFile);
        if (f.open(QIODevice::ReadOnly))
            return f.read(64 * 1024);
        return {};
    }
    return config.publisherKeyPem.toUtf8();
}

#ifndef Q_OS_WIN
std::unique_ptr<SignatureVerifier> makePlatformSignatureVerifier(const AppConfig& config)
{
    return std::make_unique<Ed25519SignatureVerifier>(configuredPublisherKey(config));
}
#endif

} // namespace velmar
