#include "services/cookie_store.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QSaveFile>
#include <QUrl>
#include <utility>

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

// First line of a host file whose lines carry the domain beside the cookie:
// Qt writes an IPv6 domain as "domain=[::1]" and cannot parse that back.
// Files without it hold bare Set-Cookie lines, each with a '=', so the two
// cannot be confused.
constexpr QByteArrayView kFormatLine = "velmar-cookies 2";

QList<QFileInfo> storeFiles(const QString& directory)
{
    return QDir(directory).entryInfoList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files);
}
} // namespace

std::optional<QList<QNetworkCookie>> PersistentCookieJar::parseHostFile(const QByteArray& data)
{
    QList<QNetworkCookie> cookies;
    QList<QByteArray> lines = data.split('\n');
    const bool domainField = lines.first() == kFormatLine;
    if (domainField)
        lines.removeFirst();
    for (const QByteArray& line : std::as_const(lines)) {
        if (line.trimmed().isEmpty())
            continue;
        QByteArray raw = line;
        QString domain;
        if (domainField) {
            const qsizetype space = line.indexOf(' ');
            if (space <= 0)
                return std::nullopt;
            domain = QUrl::fromPercentEncoding(line.left(space));
            raw = line.mid(space + 1);
        }
        const auto parsed = QNetworkCookie::parseCookies(raw);
        if (parsed.size() != 1)
            return std::nullopt;
        QNetworkCookie cookie = parsed.first();
        if (domainField)
            cookie.setDomain(domain);
        if (cookie.domain().isEmpty())
            return std::nullopt;
        cookies << cookie;
    }
    return cookies;
}

QByteArray PersistentCookieJar::serializeHostFile(const QList<QNetworkCookie>& cookies)
{
    QByteArray data = kFormatLine.toByteArray() + '\n';
    for (QNetworkCookie c : cookies) {
        const QByteArray domain = QUrl::toPercentEncoding(c.domain(), ":");
        c.setDomain(QString());
        data += domain + ' ' + c.toRawForm(QNetworkCookie::Full) + '\n';
    }
    return data;
}

QList<QNetworkCookie> PersistentCookieJar::readDirectory(const QString& directory, bool deleteUnreadable,
                                                        bool plainAccepted) const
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
            // The old location's files were written unsealed.
            if (!hostCookies && plainAccepted)
                hostCookies = parseHostFile(raw);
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
    const QList<QNetworkCookie> old = readDirectory(oldDirectory, false, true);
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

template <typename Change>
bool PersistentCookieJar::batched(Change&& change)
{
    ++m_batchDepth;
    const bool changed = change();
    m_dirty = m_dirty || changed;
    if (--m_batchDepth == 0 && std::exchange(m_dirty, false))
        save();
    return changed;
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
    // An expired cookie only deletes, and Qt then reports no change: the
    // deletion marks the batch dirty and is written all the same.
    return batched([&] { return QNetworkCookieJar::setCookiesFromUrl(cookies, url); });
}

bool PersistentCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    return batched([&] { return QNetworkCookieJar::insertCookie(cookie); });
}

bool PersistentCookieJar::updateCookie(const QNetworkCookie& cookie)
{
    return batched([&] { return QNetworkCookieJar::updateCookie(cookie); });
}

bool PersistentCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    return batched([&] { return QNetworkCookieJar::deleteCookie(cookie); });
}

void PersistentCookieJar::clearAll()
{
    setAllCookies({});
    for (const QFileInfo& fi : storeFiles(m_dir))
        QFile::remove(fi.absoluteFilePath());
}

} // namespace velmar
