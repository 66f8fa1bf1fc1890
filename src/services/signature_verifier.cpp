#include "services/signature_verifier.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velmar {

namespace {

constexpr qsizetype kEd25519SignatureBytes = 64;
const QByteArray kMagicLine = "velmar-release 1\n";
const QByteArray kSignaturePrefix = "signature ";

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The build option carries only the key's base64 body; PEM needs its armour.
QByteArray armoured(QByteArray pem)
{
    pem = pem.trimmed();
    if (pem.isEmpty() || pem.contains("-----BEGIN"))
        return pem;
    return "-----BEGIN PUBLIC KEY-----\n" + pem + "\n-----END PUBLIC KEY-----\n";
}

bool isLowerHex(const QByteArray& s)
{
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isDecimal(const QByteArray& s)
{
    if (s.isEmpty() || s.size() > 18)
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

QString ReleaseStatement::releaseId() const
{
    if (buildNumber < 1)
        return version;
    return version + QLatin1Char('+') + QString::number(buildNumber);
}

std::optional<ReleaseStatement::Signed> ReleaseStatement::split(const QByteArray& published)
{
    if (published.size() > kMaxBytes || !published.startsWith(kMagicLine))
        return std::nullopt;
    const qsizetype at = published.lastIndexOf("\n" + kSignaturePrefix);
    if (at < 0)
        return std::nullopt;
    Signed s;
    s.body = published.left(at + 1);
    const QByteArray text = published.mid(at + 1 + kSignaturePrefix.size()).trimmed();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kEd25519SignatureBytes)
        return std::nullopt;
    s.signature = decoded.decoded;
    return s;
}

std::optional<ReleaseStatement> ReleaseStatement::parse(const QByteArray& body, QString* reason)
{
    const auto fail = [reason](const char* why) -> std::optional<ReleaseStatement> {
        if (reason)
            *reason = QString::fromLatin1(why);
        return std::nullopt;
    };
    if (!body.startsWith(kMagicLine) || !body.endsWith('\n'))
        return fail("the release statement is malformed");
    QList<QByteArray> lines = body.chopped(1).split('\n');
    lines.removeFirst();
    static const char* const keys[] = {"file", "sha256", "version", "build"};
    if (lines.size() != qsizetype(std::size(keys)))
        return fail("the release statement is malformed");
    QByteArray values[std::size(keys)];
    for (size_t i = 0; i < std::size(keys); ++i) {
        const QByteArray prefix = QByteArray(keys[i]) + ' ';
        if (!lines[qsizetype(i)].startsWith(prefix))
            return fail("the release statement is malformed");
        values[i] = lines[qsizetype(i)].mid(prefix.size());
    }
    ReleaseStatement st;
    st.fileName = QString::fromUtf8(values[0]);
    if (st.fileName.isEmpty() || st.fileName.contains(QLatin1Char('/')) || st.fileName.contains(QLatin1Char('\\')))
        return fail("the release statement names no valid file");
    if (values[1].size() != 64 || !isLowerHex(values[1]))
        return fail("the release statement has no valid digest");
    st.sha256 = QByteArray::fromHex(values[1]);
    st.version = QString::fromUtf8(values[2]);
    if (st.version.isEmpty() || st.version != st.version.trimmed())
        return fail("the release statement has no valid version");
    if (!isDecimal(values[3]))
        return fail("the release statement has no valid build number");
    st.buildNumber = values[3].toLongLong();
    return st;
}

PublisherKey::PublisherKey(QByteArray publicKeyPem) : m_publicKeyPem(armoured(std::move(publicKeyPem))) {}

QString PublisherKey::verifyData(const QByteArray& data, const QByteArray& signature) const
{
    if (m_publicKeyPem.isEmpty())
        return QStringLiteral("no publisher key is configured");
    if (signature.size() != kEd25519SignatureBytes)
        return QStringLiteral("the signature is malformed");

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
                                    reinterpret_cast<const unsigned char*>(signature.constData()), size_t(signature.size()),
                                    reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
    if (rc != 1)
        return QStringLiteral("the release statement is not signed by the publisher");
    return {};
}

std::optional<ReleaseStatement> PublisherKey::verifyStatement(const QByteArray& published, QString* reason) const
{
    const auto parts = ReleaseStatement::split(published);
    if (!parts) {
        if (reason)
            *reason = QStringLiteral("the release statement is malformed");
        return std::nullopt;
    }
    // Nothing of the statement is read before its signature holds.
    const QString bad = verifyData(parts->body, parts->signature);
    if (!bad.isEmpty()) {
        if (reason)
            *reason = bad;
        return std::nullopt;
    }
    return ReleaseStatement::parse(parts->body, reason);
}

InstallerCheck::~InstallerCheck() = default;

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

QByteArray fileSha256(const QString& path, QString* reason)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file) || file.error() != QFileDevice::NoError) {
        if (reason)
            *reason = QStringLiteral("cannot read the installer: ") + file.errorString();
        return {};
    }
    return hash.result();
}

#ifndef Q_OS_WIN
std::unique_ptr<InstallerCheck> makePlatformInstallerCheck(const AppConfig&)
{
    // The signed digest already covers every byte; there is no code-signing
    // facility to ask besides.
    return nullptr;
}
#endif

} // namespace velmar
