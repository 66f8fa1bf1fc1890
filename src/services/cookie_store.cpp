#include "services/cookie_store.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QSaveFile>
#include <QUrl>

#ifdef Q_OS_WIN
#include <windows.h>
#include <wincrypt.h>
#endif

namespace velmar {

namespace {
constexpr auto kSuffix = ".cookies";
const QFileDevice::Permissions kOwnerRW = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kOwnerRWX = kOwnerRW | QFileDevice::ExeOwner;

QString hostKey(const QNetworkCookie& c)
{
    QString d = c.domain();
    while (d.startsWith(QLatin1Char('.')))
        d.remove(0, 1);
    return d.isEmpty() ? QStringLiteral("_") : d.toLower();
}

#ifdef Q_OS_WIN
// The files are bound to the signed-in Windows user: another account or a
// copied profile cannot read the login cookie.
QByteArray protect(const QByteArray& plain)
{
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.constData()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Velmar cookies", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    QByteArray sealed(reinterpret_cast<const char*>(out.pbData), int(out.cbData));
    LocalFree(out.pbData);
    return sealed;
}

std::optional<QByteArray> unprotect(const QByteArray& sealed)
{
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.constData()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    QByteArray plain(reinterpret_cast<const char*>(out.pbData), int(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}
#else
QByteArray protect(const QByteArray& plain) { return plain; }
std::optional<QByteArray> unprotect(const QByteArray& sealed) { return sealed; }
#endif

QList<QFileInfo> storeFiles(const QString& directory)
{
    return QDir(directory).entryInfoList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files);
}
} // namespace

std::optional<QList<QNetworkCookie>> PersistentCookieJar::parseHostFile(const QByteArray& data)
{
    QList<QNetworkCookie> cookies;
    const QList<QByteArray> lines = data.split('\n');
    for (const QByteArray& line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        const auto parsed = QNetworkCookie::parseCookies(line);
        if (parsed.size() != 1 || parsed.first().domain().isEmpty())
            return std::nullopt;
        cookies << parsed.first();
    }
    return cookies;
}

QByteArray PersistentCookieJar::serializeHostFile(const QList<QNetworkCookie>& cookies)
{
    QByteArray data;
    for (const QNetworkCookie& c : cookies)
        data += c.toRawForm(QNetworkCookie::Full) + '\n';
    return data;
}

QList<QNetworkCookie> PersistentCookieJar::readDirectory(const QString& directory, bool deleteUnreadable) const
{
    QList<QNetworkCookie> all;
    for (const QFileInfo& fi : storeFiles(directory)) {
        QFile f(fi.absoluteFilePath());
        std::optional<QList<QNetworkCookie>> hostCookies;
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray raw = f.readAll();
            f.close();
            if (const auto plain = unprotect(raw))
                hostCookies = parseHostFile(*plain);
        }
        if (!hostCookies) {
            // A host file we cannot read back is worse than no cookies for that host.
            if (deleteUnreadable)
                QFile::remove(fi.absoluteFilePath());
            continue;
        }
        all << *hostCookies;
    }
    return all;
}

PersistentCookieJar::PersistentCookieJar(QString directory, QObject* parent)
    : QNetworkCookieJar(parent), m_dir(std::move(directory))
{
}

QString PersistentCookieJar::fileForHost(const QString& host) const
{
    // Host names come from the network: keep only characters that cannot
    // escape the directory or form special names.
    QString safe;
    for (QChar ch : host) {
        if (ch.isLetterOrNumber() || ch == QLatin1Char('-') || ch == QLatin1Char('_') || ch == QLatin1Char('.'))
            safe += ch;
        else
            safe += QLatin1Char('_');
    }
    if (safe.startsWith(QLatin1Char('.')))
        safe.prepend(QLatin1Char('_'));
    return QDir(m_dir).filePath(safe + QLatin1String(kSuffix));
}

bool PersistentCookieJar::load(QString* error)
{
    QDir dir(m_dir);
    if (!dir.exists() && !QDir().mkpath(m_dir)) {
        if (error)
            *error = QStringLiteral("Cannot create cookie directory %1").arg(m_dir);
        return false;
    }
    QFile::setPermissions(m_dir, kOwnerRWX);
    setAllCookies(readDirectory(m_dir, true));
    return true;
}

void PersistentCookieJar::migrateFrom(const QString& oldDirectory)
{
    if (QDir(oldDirectory).absolutePath() == QDir(m_dir).absolutePath() || !QDir(oldDirectory).exists())
        return;
    const QList<QNetworkCookie> old = readDirectory(oldDirectory, false);
    if (!old.isEmpty()) {
        // What is already here is newer than what is moved in.
        QList<QNetworkCookie> merged = allCookies();
        for (const QNetworkCookie& c : old) {
            bool present = false;
            for (const QNetworkCookie& have : std::as_const(merged))
                present = present || have.hasSameIdentifier(c);
            if (!present)
                merged << c;
        }
        setAllCookies(merged);
        save();
    }
    for (const QFileInfo& fi : storeFiles(oldDirectory))
        QFile::remove(fi.absoluteFilePath());
    QDir().rmdir(oldDirectory);
}

void PersistentCookieJar::save()
{
    QHash<QString, QList<QNetworkCookie>> byHost;
    for (const QNetworkCookie& c : allCookies())
        byHost[hostKey(c)] << c;

    QDir dir(m_dir);
    if (!dir.exists()) {
        QDir().mkpath(m_dir);
        QFile::setPermissions(m_dir, kOwnerRWX);
    }
    // Drop files of hosts that have no cookies left.
    const auto files = storeFiles(m_dir);
    QSet<QString> keep;
    for (auto it = byHost.cbegin(); it != byHost.cend(); ++it)
        keep.insert(QFileInfo(fileForHost(it.key())).fileName());
    for (const QFileInfo& fi : files)
        if (!keep.contains(fi.fileName()))
            QFile::remove(fi.absoluteFilePath());

    for (auto it = byHost.cbegin(); it != byHost.cend(); ++it) {
        const QByteArray data = protect(serializeHostFile(it.value()));
        QSaveFile f(fileForHost(it.key()));
        if (!f.open(QIODevice::WriteOnly))
            continue;
        f.setPermissions(kOwnerRW);
        f.write(data);
        if (f.commit())
            QFile::setPermissions(f.fileName(), kOwnerRW);
    }
}

bool PersistentCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    // An IP address has no parent domain: "Domain=.0.0.1" from 127.0.0.1 must
    // not widen the cookie, so the attribute is ignored (host-only cookie).
    QList<QNetworkCookie> cookies = cookieList;
    if (!QHostAddress(url.host()).isNull()) {
        for (QNetworkCookie& c : cookies)
            c.setDomain(QString());
    }
    const bool changed = QNetworkCookieJar::setCookiesFromUrl(cookies, url);
    if (changed)
        save();
    return changed;
}

bool PersistentCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    const bool r = QNetworkCookieJar::insertCookie(cookie);
    if (r)
        save();
    return r;
}

bool PersistentCookieJar::updateCookie(const QNetworkCookie& cookie)
{
    const bool r = QNetworkCookieJar::updateCookie(cookie);
    if (r)
        save();
    return r;
}

bool PersistentCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    const bool r = QNetworkCookieJar::deleteCookie(cookie);
    if (r)
        save();
    return r;
}

void PersistentCookieJar::clearAll()
{
    setAllCookies({});
    for (const QFileInfo& fi : storeFiles(m_dir))
        QFile::remove(fi.absoluteFilePath());
}

} // namespace velmar
