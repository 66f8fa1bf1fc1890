#pragma once

#include <QNetworkCookieJar>
#include <QString>

namespace velmar {

// Cookie jar that persists every cookie, session cookies included, one file per
// host in a directory only the user can read. Files are replaced atomically.
class PersistentCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    explicit PersistentCookieJar(QString directory, QObject* parent = nullptr);

    // Creates the directory (0700) and loads what is stored; false when the
    // directory cannot be created.
    bool load(QString* error = nullptr);
    // Deletes every cookie in memory and on disk.
    void clearAll();
    QString directory() const { return m_dir; }

    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool updateCookie(const QNetworkCookie& cookie) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

private:
    void save();
    QString fileForHost(const QString& host) const;

    QString m_dir;
};

} // namespace velmar
