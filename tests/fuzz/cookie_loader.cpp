// The cookie store loader over arbitrary host files.
// Properties: loading never crashes; a file that cannot be read back is
// deleted; a file that loads yields cookies that survive a save and a second
// load unchanged (name, value, domain, path, expiry, flags).

#include "services/cookie_store.h"

#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

using velmar::PersistentCookieJar;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool same(const QNetworkCookie& a, const QNetworkCookie& b)
{
    return a.hasSameIdentifier(b) && a.value() == b.value() && a.isSecure() == b.isSecure()
        && a.isHttpOnly() == b.isHttpOnly() && a.isSessionCookie() == b.isSessionCookie()
        && (a.isSessionCookie() || a.expirationDate() == b.expirationDate());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));

    // The parser alone, with the round trip through the file format.
    if (const auto parsed = PersistentCookieJar::parseHostFile(input)) {
        const auto again = PersistentCookieJar::parseHostFile(PersistentCookieJar::serializeHostFile(*parsed));
        check(again.has_value() && again->size() == parsed->size());
        for (qsizetype i = 0; i < parsed->size(); ++i)
            check(same(parsed->at(i), again->at(i)));
    }

    // The loader over a directory holding that file.
    const QString path = dir.path() + QStringLiteral("/store");
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    const QString file = path + QStringLiteral("/example.com.cookies");
    {
        QFile f(file);
        check(f.open(QIODevice::WriteOnly));
        f.write(input);
    }
    PersistentCookieJar jar(path);
    check(jar.load());
    const bool readable = PersistentCookieJar::parseHostFile(input).has_value();
    check(QFile::exists(file) == readable);
    return 0;
}
