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
        jar.insertCookie(c);
        QStringList outside = QDir(tmp.path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
        QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u',')));
    }
};

QTEST_GUILESS_MAIN(CookieStoreTest)
#include "cookie_store_test.moc"
