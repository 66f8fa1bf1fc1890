#include "services/cookie_store.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QNetworkCookie>
#include <QSaveFile>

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
} // namespace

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

    QList<QNetworkCookie> all;
    const auto files = dir.entryInfoList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files);
    for (const QFileInfo& fi : files) {
        QFile f(fi.absoluteFilePath());
        bool ok = f.open(QIODevice::ReadOnly);
        QList<QNetworkCookie> hostCookies;
        if (ok) {
            const QByteArray data = f.readAll();
            f.close();
            const QList<QByteArray> lines = data.split('\n');
            for (const QByteArray& line : lines) {
                if (line.trimmed().isEmpty())
                    continue;
                const auto parsed = QNetworkCookie::parseCookies(line);
                if (parsed.size() != 1 || parsed.first().domain().isEmpty()) {
                    ok = false;
                    break;
                }
                hostCookies << parsed.first();
            }
        }
        if (!ok) {
            // A host file we cannot read back is worse than no cookies for that host.
            QFile::remove(fi.absoluteFilePath());
            continue;
        }
        all << hostCookies;
    }
    setAllCookies(all);
    return true;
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
    const auto files = dir.entryInfoList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files);
    QSet<QString> keep;
    for (auto it = byHost.cbegin(); it != byHost.cend(); ++it)
        keep.insert(QFileInfo(fileForHost(it.key())).fileName());
    for (const QFileInfo& fi : files)
        if (!keep.contains(fi.fileName()))
            QFile::remove(fi.absoluteFilePath());

    for (auto it = byHost.cbegin(); it != byHost.cend(); ++it) {
        QByteArray data;
        for (const QNetworkCookie& c : it.value())
            data += c.toRawForm(QNetworkCookie::Full) + '\n';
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
    const bool changed = QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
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
    QDir dir(m_dir);
    const auto files = dir.entryInfoList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files);
    for (const QFileInfo& fi : files)
        QFile::remove(fi.absoluteFilePath());
}

} // namespace velmar
