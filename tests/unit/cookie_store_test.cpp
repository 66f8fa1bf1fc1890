// The persistent cookie store: what it writes, how it reads back, and who may read it.

#include "services/cookie_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <QTest>

using velmar::PersistentCookieJar;

class CookieStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sessionCookiesSurviveARestartAndExpiredOnesAreNotSent()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral(".cookies/"));
        const QUrl url(QStringLiteral("http://127.0.0.1:9/azelapi/me"));
        {
            PersistentCookieJar jar(dir);
            QVERIFY(jar.load());
            QNetworkCookie session("sid", "s3cr3t");
            session.setHttpOnly(true);
            QNetworkCookie old("old", "x");
            old.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(-60));
            QNetworkCookie later("pref", "1");
            later.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(3));
            jar.setCookiesFromUrl({session, later}, url);
            jar.setCookiesFromUrl({old}, url);
        }
        PersistentCookieJar again(dir);
        QVERIFY(again.load());
        const auto sent = again.cookiesForUrl(url);
        QStringList names;
        for (const auto& c : sent)
            names << QString::fromLatin1(c.name());
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("pref"), QStringLiteral("sid")}));
    }

    void filesAreOwnerOnly()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral(".cookies"));
        PersistentCookieJar jar(dir);
        QVERIFY(jar.load());
        jar.setCookiesFromUrl({QNetworkCookie("sid", "v")}, QUrl(QStringLiteral("http://example.test/")));
        const auto perms = QFile::permissions(dir);
        QVERIFY(!(perms & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther)));
        const auto files = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden);
        QCOMPARE(files.size(), 1);
        const auto fp = QFile::permissions(files.first().absoluteFilePath());
        QCOMPARE(fp & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner), QFile::Permissions());
    }

    void unreadableHostFileIsDeleted()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral(".cookies"));
        {
            PersistentCookieJar jar(dir);
            QVERIFY(jar.load());
            jar.setCookiesFromUrl({QNetworkCookie("sid", "good")}, QUrl(QStringLiteral("http://good.test/")));
            jar.setCookiesFromUrl({QNetworkCookie("sid", "bad")}, QUrl(QStringLiteral("http://bad.test/")));
        }
        const auto files = QDir(dir).entryList(QDir::Files);
        QCOMPARE(files.size(), 2);
        const QString badFile = QDir(dir).filePath(files.filter(QStringLiteral("bad")).first());
        QFile f(badFile);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("\x01\x02 not a cookie ;;;\n");
        f.close();

        PersistentCookieJar jar(dir);
        QVERIFY(jar.load());
        QVERIFY(!QFile::exists(badFile));
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://good.test/"))).size(), 1);
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://bad.test/"))).size(), 0);
    }

    void clearAllEmptiesMemoryAndDisk()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral(".cookies"));
        PersistentCookieJar jar(dir);
        QVERIFY(jar.load());
        jar.setCookiesFromUrl({QNetworkCookie("sid", "v")}, QUrl(QStringLiteral("http://a.test/")));
        jar.setCookiesFromUrl({QNetworkCookie("sid", "w")}, QUrl(QStringLiteral("http://b.test/")));
        jar.clearAll();
        QVERIFY(jar.cookiesForUrl(QUrl(QStringLiteral("http://a.test/"))).isEmpty());
        QVERIFY(QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
        PersistentCookieJar reloaded(dir);
        QVERIFY(reloaded.load());
        QVERIFY(reloaded.cookiesForUrl(QUrl(QStringLiteral("http://b.test/"))).isEmpty());
    }

    void hostNamesCannotEscapeTheDirectory()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral("store/.cookies"));
        PersistentCookieJar jar(dir);
        QVERIFY(jar.load());
        QNetworkCookie c("sid", "v");
        c.setDomain(QStringLiteral("../../evil"));
        QVERIFY(jar.insertCookie(c));
        QStringList outside = QDir(tmp.path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
        QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u',')));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // Replacing the session cookie never leaves the disk without one: Qt
    // deletes the old cookie before inserting the new one, and a crash in
    // between must not sign the user out.
    void replacingACookieKeepsOneOnDisk_data()
    {
        QTest::addColumn<bool>("otherCookie");
        QTest::newRow("only cookie of the host") << false;
        QTest::newRow("host has other cookies") << true;
    }
    void replacingACookieKeepsOneOnDisk()
    {
        QFETCH(bool, otherCookie);
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral("cookies"));
        const QUrl url(QStringLiteral("http://127.0.0.1:9/azelapi/login"));

        // What a restart would find on disk each time Qt deletes a cookie.
        class WatchedJar : public PersistentCookieJar {
        public:
            using PersistentCookieJar::PersistentCookieJar;
            QList<QByteArray> onDisk;  // the stored session value, empty for none
            bool deleteCookie(const QNetworkCookie& cookie) override
            {
                const bool r = PersistentCookieJar::deleteCookie(cookie);
                onDisk << sessionOnDisk(directory());
                return r;
            }
            static QByteArray sessionOnDisk(const QString& dir)
            {
                PersistentCookieJar restarted(dir);
                restarted.load();
                for (const QNetworkCookie& c : restarted.storedCookies())
                    if (c.name() == "azel_session")
                        return c.value();
                return {};
            }
        };

        WatchedJar jar(dir);
        QVERIFY(jar.load());
        QList<QNetworkCookie> first{QNetworkCookie("azel_session", "OLD")};
        if (otherCookie)
            first << QNetworkCookie("pref", "1");
        for (QNetworkCookie& c : first)
            c.setPath(QStringLiteral("/"));
        QVERIFY(jar.setCookiesFromUrl(first, url));
        QCOMPARE(WatchedJar::sessionOnDisk(dir), QByteArray("OLD"));

        jar.onDisk.clear();  // the first insert deleted nothing worth watching
        QNetworkCookie replacement("azel_session", "NEW");
        replacement.setPath(QStringLiteral("/"));
        QVERIFY(jar.setCookiesFromUrl({replacement}, url));
        QVERIFY(!jar.onDisk.isEmpty());
        for (const QByteArray& v : std::as_const(jar.onDisk))
            QVERIFY2(v == "OLD" || v == "NEW", v.isEmpty() ? "no session cookie on disk" : v.constData());
        QCOMPARE(WatchedJar::sessionOnDisk(dir), QByteArray("NEW"));
    }

    // A cookie deleted by the server (Qt reports no change then) is gone from
    // disk as well.
    void expiredCookieFromTheServerLeavesTheDisk()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral("cookies"));
        const QUrl url(QStringLiteral("http://127.0.0.1:9/azelapi/logout"));
        PersistentCookieJar jar(dir);
        QVERIFY(jar.load());
        QNetworkCookie session("azel_session", "v");
        session.setPath(QStringLiteral("/"));
        jar.setCookiesFromUrl({session, QNetworkCookie("pref", "1")}, url);
        const auto expired = QNetworkCookie::parseCookies("azel_session=; Path=/; Max-Age=0");
        QCOMPARE(expired.size(), 1);
        jar.setCookiesFromUrl(expired, url);
        PersistentCookieJar restarted(dir);
        QVERIFY(restarted.load());
        QCOMPARE(restarted.storedCookies().size(), 1);
        QCOMPARE(restarted.storedCookies().first().name(), QByteArray("pref"));
    }

    // Whatever host the service has, its cookie comes back after a restart
    // as it was held (a host-only cookie stays host-only).
    void cookiesOfEveryKindOfHostSurviveARestart_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QByteArray>("setCookie");
        QTest::newRow("IPv4") << QUrl(QStringLiteral("http://127.0.0.1:18080/azelapi/login"))
                              << QByteArray("azel_session=a1; Path=/; HttpOnly");
        QTest::newRow("IPv6") << QUrl(QStringLiteral("http://[::1]:18080/azelapi/login"))
                              << QByteArray("azel_session=a2; Path=/; HttpOnly");
        QTest::newRow("host name") << QUrl(QStringLiteral("http://svc.example.test/azelapi/login"))
                                   << QByteArray("azel_session=a4; Path=/");
        QTest::newRow("Domain=.name") << QUrl(QStringLiteral("http://svc.example.test/azelapi/login"))
                                      << QByteArray("azel_session=a5; Path=/; Domain=.example.test; Expires=Fri, 01 Jan 2100 00:00:00 GMT");
    }
    void cookiesOfEveryKindOfHostSurviveARestart()
    {
        QFETCH(QUrl, url);
        QFETCH(QByteArray, setCookie);
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral("cookies"));
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(setCookie);
        QCOMPARE(cookies.size(), 1);
        QNetworkCookie held;
        {
            PersistentCookieJar jar(dir);
            QVERIFY(jar.load());
            QVERIFY(jar.setCookiesFromUrl(cookies, url));
            QCOMPARE(jar.storedCookies().size(), 1);
            held = jar.storedCookies().first();
        }
        PersistentCookieJar restarted(dir);
        QVERIFY(restarted.load());
        const QList<QNetworkCookie> sent = restarted.cookiesForUrl(url);
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent.first().hasSameIdentifier(held));
        QCOMPARE(sent.first().value(), cookies.first().value());
        QCOMPARE(sent.first().isSecure(), held.isSecure());
        QCOMPARE(sent.first().isHttpOnly(), held.isHttpOnly());
        QCOMPARE(sent.first().expirationDate(), held.expirationDate());
    }

    // Stores written by earlier versions (one Set-Cookie line per cookie)
    // still load: nobody is signed out by the update.
    void storesOfEarlierVersionsStillLoad()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath(QStringLiteral("cookies"));
        QVERIFY(QDir().mkpath(dir));
        QFile f(QDir(dir).filePath(QStringLiteral("127.0.0.1.cookies")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("azel_session=s3ss10n; HttpOnly; domain=127.0.0.1; path=/\n"
                "pref=1; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=127.0.0.1; path=/\n");
        f.close();
        PersistentCookieJar jar(dir);
        QVERIFY(jar.load());
        QStringList sent;
        for (const QNetworkCookie& c : jar.cookiesForUrl(QUrl(QStringLiteral("http://127.0.0.1:18080/azelapi/me"))))
            sent << QString::fromLatin1(c.name() + '=' + c.value());
        sent.sort();
        QCOMPARE(sent, (QStringList{QStringLiteral("azel_session=s3ss10n"), QStringLiteral("pref=1")}));
        QVERIFY(QFile::exists(f.fileName()));
    }
};

QTEST_GUILESS_MAIN(CookieStoreTest)
#include "cookie_store_test.moc"
