#include "app/config.h"

#include <QCommandLineParser>
#include <QProcessEnvironment>

namespace velmar {

AppConfig AppConfig::defaults()
{
    AppConfig c;
    c.serviceUrl = QUrl(QStringLiteral(VELMAR_SERVICE_URL));
    c.updateUrl = QUrl(QStringLiteral(VELMAR_UPDATE_URL));
    c.version = QStringLiteral(VELMAR_VERSION);
    c.buildNumber = VELMAR_BUILD_NUMBER;
    c.publisherKeyPem = QStringLiteral(VELMAR_PUBLISHER_KEY);
    return c;
}

static QUrl withTrailingSlash(QUrl url)
{
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        url.setPath(path + QLatin1Char('/'));
    return url;
}

AppConfig AppConfig::fromArguments(const QStringList& args)
{
    AppConfig c = defaults();
    const auto env = QProcessEnvironment::systemEnvironment();
    if (env.contains(QStringLiteral("VELMAR_SERVICE_URL")))
        c.serviceUrl = QUrl(env.value(QStringLiteral("VELMAR_SERVICE_URL")));
    if (env.contains(QStringLiteral("VELMAR_UPDATE_URL")))
        c.updateUrl = QUrl(env.value(QStringLiteral("VELMAR_UPDATE_URL")));
    if (env.contains(QStringLiteral("VELMAR_PUBLISHER_KEY_FILE")))
        c.publisherKeyFile = env.value(QStringLiteral("VELMAR_PUBLISHER_KEY_FILE"));

    QCommandLineParser p;
    p.addHelpOption();
    QCommandLineOption service(QStringLiteral("service-url"), QStringLiteral("Service base address."), QStringLiteral("URL"));
    QCommandLineOption update(QStringLiteral("update-url"), QStringLiteral("Update base address."), QStringLiteral("URL"));
    QCommandLineOption ca(QStringLiteral("extra-ca"), QStringLiteral("Also trust this CA certificate (PEM)."), QStringLiteral("FILE"));
    QCommandLineOption data(QStringLiteral("data-dir"), QStringLiteral("Use this directory for local state."), QStringLiteral("DIR"));
    QCommandLineOption key(QStringLiteral("publisher-key"), QStringLiteral("Installer publisher public key file (PEM)."), QStringLiteral("FILE"));
    p.addOptions({service, update, ca, data, key});
    p.process(args);
    if (p.isSet(service)) c.serviceUrl = QUrl(p.value(service));
    if (p.isSet(update)) c.updateUrl = QUrl(p.value(update));
    if (p.isSet(data)) {
        c.dataDir = p.value(data);
        c.supportDir = p.value(data) + QStringLiteral("/support");
    }
    if (p.isSet(key)) c.publisherKeyFile = p.value(key);
    c.extraCaFiles = p.values(ca);
    c.updateUrl = withTrailingSlash(c.updateUrl);
    return c;
}

} // namespace velmar
