#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QString>
#include <optional>

namespace velmar {

// Cookie jar that persists every cookie, session cookies included, one file per
// host in a directory only the user can read. Files are replaced atomically;
// on Windows their content is protected with the user's DPAPI key.
class PersistentCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    explicit PersistentCookieJar(QString directory, QObject* parent = nullptr);

    // Creates the directory (0700) and loads what is stored; false when the
    // directory cannot be created.
    bool load(QString* error = nullptr);
    // Moves a store kept in another directory (the former location) into this
    // one, once: its cookies join the loaded ones, its files are deleted.
    void migrateFrom(const QString& oldDirectory);
    // Deletes every cookie in memory and on disk.
    void clearAll();

    // One host file's content (after unprotecting) -> its cookies; nullopt
    // when any line is not exactly one cookie with a domain. Reads the
    // current format and the former one (Set-Cookie lines only).
    static std::optional<QList<QNetworkCookie>> parseHostFile(const QByteArray& data);
    static QByteArray serializeHostFile(const QList<QNetworkCookie>& cookies);
    QString directory() const { return m_dir; }
    // Every cookie held, of every host.
    QList<QNetworkCookie> storedCookies() const { return allCookies(); }

    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool updateCookie(const QNetworkCookie& cookie) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

private:
    // plainAccepted: files that are not sealed are read as they are (the
    // old location's, which earlier versions wrote unsealed on every platform).
    QList<QNetworkCookie> readDirectory(const QString& directory, bool deleteUnreadable,
                                        bool plainAccepted = false) const;
    void save();
    QString fileForHost(const QString& host) const;
    template <typename Change>
    bool batched(Change&& change);

    QString m_dir;
    // Qt replaces a cookie by deleting it first: the changes of one call are
    // written once, when the outermost of our overrides returns.
    int m_batchDepth = 0;
    bool m_dirty = false;
};

} // namespace velmar
