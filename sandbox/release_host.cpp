/*
 * Serves one release directory over the HTTP server: each GET below the prefix reaches handle,
 * which answers one path segment with a JSON manifest, a plain version line, an installer script
 * or a signed text statement about that installer. An Ed25519 key pair made in the constructor
 * signs every statement, and publicKeyPem exports its public half for verifiers. The options pick
 * which variant of each answer goes out: an older release under its own or the published name, a
 * redirect, paced or cut downloads, or served bytes that differ from the signed ones.
 */
#include "sandbox/release_host.h"

#include "sandbox/http_server.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace sandbox {

// Holds the OpenSSL key behind the forward-declared Key; the destructor frees it, and
// EVP_PKEY_free does nothing when generation failed and the pointer is null.
struct ReleaseHost::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ReleaseHost::ReleaseHost(ReleaseOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_key(std::make_unique<Key>())
{
    // A new pair is made on each construction, so a statement only verifies against the public key
    // exported by the same host object.
    m_key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!m_key->pkey)
        qWarning("release host: could not generate the signing key");
}

// Defaulted here, where Key is a complete type, so the unique_ptr can delete it.
ReleaseHost::~ReleaseHost() = default;

void ReleaseHost::install(HttpServer& server, const QString& prefix)
{
    // The route captures this, so the host must outlive the server's use of the route.
    server.route("GET", prefix, [this](const Request& r) { return handle(r.tail); });
}

namespace {
// For example, "1.9.18" with build 89 gives "1.9.18+89", while build 0 or any negative build gives
// just "1.9.18".
QString releaseIdOf(const QString& version, qint64 buildNumber)
{
    if (buildNumber < 1)
        return version;
    return version + QLatin1Char('+') + QString::number(buildNumber);
}
} // namespace

QString ReleaseHost::releaseId() const
{
    return releaseIdOf(m_options.version, m_options.buildNumber);
}

QString ReleaseHost::installerName() const
{
    return installerName(m_options.version);
}

QString ReleaseHost::installerName(const QString& version)
{
    return QStringLiteral("Velmar-windows-") + version + QStringLiteral(".exe");
}

QByteArray ReleaseHost::installer() const
{
    return installer(m_options.version, m_options.buildNumber);
}

QByteArray ReleaseHost::statement(const QString& fileName, const QByteArray& installer, const QString& version,
                                  qint64 buildNumber) const
{
    // The signature covers exactly these bytes, and its line is appended after them. A negative
    // build is written as 0.
    const QByteArray body = "velmar-release 1\n"
                            "file " + fileName.toUtf8() + "\n"
                            "sha256 " + QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex() + "\n"
                            "version " + version.toUtf8() + "\n"
                            "build " + QByteArray::number(std::max<qint64>(buildNumber, 0)) + "\n";
    // If signing fails, the signature is empty and the last line is "signature " with nothing
    // after it.
    return body + "signature " + signature(body).toBase64() + "\n";
}

QByteArray ReleaseHost::installer(const QString& version, qint64 buildNumber) const
{
    // A harmless stand-in for the Windows installer: it only leaves a marker
    // next to itself and says what it is.
    const QByteArray id = releaseIdOf(version, buildNumber).toUtf8();
    // The script writes the release id to the marker file in its own directory. The literal "exit
    // 0\n" is the text that the tampered option replaces in handle.
    QByteArray script = "#!/bin/sh\n"
                        "# Velmar demo installer " + id + ", published by velmar-sandbox\n"
                        "dir=$(cd \"$(dirname \"$0\")\" && pwd)\n"
                        "echo \"" + id + "\" > \"$dir/" + markerFileName().toUtf8() + "\"\n"
                        "echo \"Velmar demo installer " + id + ": nothing to install\"\n"
                        "exit 0\n";
    if (m_options.paddingBytes > 0) {
        // Each padding line is 80 bytes. Whole lines are added until at least paddingBytes are
        // reached: 262144 gives 3277 lines, which is 262160 bytes.
        const QByteArray line = "# " + QByteArray(77, '.') + '\n';
        for (qint64 n = 0; n < m_options.paddingBytes; n += line.size())
            script += line;
    }
    return script;
}

QByteArray ReleaseHost::signature(const QByteArray& data) const
{
    if (!m_key->pkey)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes. len goes in as the buffer size and comes back as the
    // written size, so the resize below trims to what was produced.
    QByteArray sig(64, '\0');
    size_t len = size_t(sig.size());
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key->pkey) == 1
        && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return {};
    sig.resize(qsizetype(len));
    return sig;
}

QByteArray ReleaseHost::publicKeyPem() const
{
    if (!m_key->pkey)
        return {};
    BIO* bio = BIO_new(BIO_s_mem());
    QByteArray pem;
    // data points into the BIO's own buffer, so it is copied into pem before BIO_free releases it.
    if (bio && PEM_write_bio_PUBKEY(bio, m_key->pkey) == 1) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        pem = QByteArray(data, len);
    }
    BIO_free(bio);
    return pem;
}

bool ReleaseHost::writePublicKey(const QString& file, QString* error) const
{
    const QByteArray pem = publicKeyPem();
    QSaveFile out(file);
    // QSaveFile replaces the target only on commit, so a failed write leaves an existing file
    // untouched. A missing key is reported as "no signing key" rather than a file error.
    if (pem.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(pem) != pem.size() || !out.commit()) {
        if (error)
            *error = pem.isEmpty() ? QStringLiteral("no signing key") : out.errorString();
        return false;
    }
    return true;
}

Reply ReleaseHost::handle(const QStringList& segments) const
{
    const auto notFound = [] {
        return Reply::json({{QStringLiteral("error"), QStringLiteral("not found")}}, 404);
    };
    // Only a single file name is answered; deeper paths get 404.
    if (segments.size() != 1)
        return notFound();
    const QString& name = segments.first();

    if (name == QLatin1String("update.json")) {
        if (!m_options.manifest)
            return notFound();
        QJsonObject manifest{
            {QStringLiteral("version"), m_options.version},
            {QStringLiteral("windowsUrl"), m_options.windowsUrl.isEmpty() ? installerName() : m_options.windowsUrl},
            {QStringLiteral("force"), m_options.force},
            {QStringLiteral("notes"), QStringLiteral("Published by velmar-sandbox")},
        };
        if (m_options.buildNumber >= 1)
            manifest.insert(QStringLiteral("buildNumber"), m_options.buildNumber);
        return Reply::json(manifest);
    }
    if (name == QLatin1String("version.txt")) {
        Reply r;
        r.body = "v" + m_options.version.toUtf8() + "\n";
        r.contentType = "text/plain; charset=utf-8";
        return r;
    }

    // Which release's files answer under this name: "<installer>" or "<installer>.release".
    const QString release = QStringLiteral(".release");
    // Maps the requested name to an empty suffix for the installer itself, to ".release" for its
    // statement, or to nullopt for anything else.
    const auto fileOf = [&](const QString& installerFile) -> std::optional<QString> {
        if (name == installerFile)
            return QString();
        if (name == installerFile + release)
            return release;
        return std::nullopt;
    };
    const bool hasOlder = !m_options.olderVersion.isEmpty();
    std::optional<QString> suffix = fileOf(installerName());
    // With olderUnderPublishedName, the published names serve the older release. Otherwise the
    // older release answers only under its own name, such as the installer name built from
    // olderVersion.
    bool older = hasOlder && suffix && m_options.olderUnderPublishedName;
    if (!suffix && hasOlder) {
        suffix = fileOf(installerName(m_options.olderVersion));
        older = suffix.has_value();
    }
    if (!suffix)
        return notFound();
    // The version, the build and the file name all come from the chosen release, so a statement
    // served under the published name still names the older file.
    const QString version = older ? m_options.olderVersion : m_options.version;
    const qint64 build = older ? m_options.olderBuildNumber : m_options.buildNumber;
    const QString fileName = installerName(version);

    if (suffix->isEmpty()) {
        // A redirect wins over serving, tampering and pacing. It answers 302 with an empty body
        // and the Location header.
        if (!m_options.redirectInstallerTo.isEmpty()) {
            Reply r;
            r.status = 302;
            r.body.clear();
            r.contentType = "text/plain";
            r.withHeader("Location", m_options.redirectInstallerTo.toUtf8());
            if (!m_options.redirectCookie.isEmpty())
                r.withHeader("Set-Cookie", m_options.redirectCookie);
            return r;
        }
        Reply r;
        r.contentType = "application/octet-stream";
        r.body = installer(version, build);
        // The edit is made after installer() and is never signed. The statement's sha256 therefore
        // no longer matches the served bytes.
        if (m_options.tampered)
            r.body.replace("exit 0\n", "echo tampered > \"$dir/tampered.txt\"\nexit 0\n");
        // Pacing is attached only when one of the three options is set; otherwise the body goes
        // out as a plain reply.
        if (m_options.omitLength || m_options.chunkDelayMs > 0 || m_options.dropAfterBytes >= 0) {
            Reply::Pacing pacing;
            pacing.omitLength = m_options.omitLength;
            pacing.chunkDelayMs = m_options.chunkDelayMs;
            pacing.dropAfterBytes = m_options.dropAfterBytes;
            r.pacing = pacing;
        }
        return r;
    }
    if (*suffix == release) {
        // With unsigned_, the statement answers 404 while the installer is still served.
        if (m_options.unsigned_)
            return notFound();
        Reply r;
        r.contentType = "text/plain; charset=utf-8";
        r.body = statement(fileName, installer(version, build), version, build);
        return r;
    }
    return notFound();
}

} // namespace sandbox
