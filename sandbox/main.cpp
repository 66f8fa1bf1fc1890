// velmar-sandbox: the local stand-in for the hosted service.

#include "sandbox/sandbox.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    // QCoreApplication has to exist before parser.process(app) runs and before the sandbox objects
    // are built, because both rely on it, and app.exec() at the end drives the event loop.
    // Argument errors return 2 and startup failures return 1.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmar-sandbox"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Velmar hosted service."));
    parser.addHelpOption();
    const QCommandLineOption hostOpt(QStringLiteral("host"), QStringLiteral("Address to listen on."),
                                     QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    // The default is 18080. A value of 0 asks the system for any free port.
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port to listen on (0 = any free port)."),
                                     QStringLiteral("PORT"), QStringLiteral("18080"));
    const QCommandLineOption userOpt(QStringLiteral("user"), QStringLiteral("A user, as NAME:PASSWORD (repeatable)."),
                                     QStringLiteral("NAME:PASSWORD"));
    const QCommandLineOption captchaOpt(QStringLiteral("fixed-captcha"),
                                        QStringLiteral("Serve this captcha code every time."), QStringLiteral("CODE"));
    const QCommandLineOption certOpt(QStringLiteral("tls-cert"), QStringLiteral("PEM certificate (enables HTTPS/WSS)."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption keyOpt(QStringLiteral("tls-key"), QStringLiteral("PEM private key."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption speedOpt(QStringLiteral("speed"), QStringLiteral("Simulated time per real time."),
                                      QStringLiteral("FACTOR"), QStringLiteral("1"));
    const QCommandLineOption wrappedOpt(QStringLiteral("keys-wrapped"),
                                        QStringLiteral("Answer the credential list as {\"data\": [...]}."));
    const QCommandLineOption warmupOpt(QStringLiteral("research-warmup"),
                                       QStringLiteral("The research backend answers \"not_ready\" for this long."),
                                       QStringLiteral("SECONDS"));
    parser.addOptions({hostOpt, portOpt, userOpt, captchaOpt, certOpt, keyOpt, speedOpt, wrappedOpt, warmupOpt});

    // --- release file host ---
    const QCommandLineOption relVersionOpt(QStringLiteral("release-version"),
                                           QStringLiteral("Published release version."), QStringLiteral("VERSION"));
    const QCommandLineOption relBuildOpt(QStringLiteral("release-build"),
                                         QStringLiteral("Published build number (0 = none)."), QStringLiteral("N"));
    const QCommandLineOption relForceOpt(QStringLiteral("release-force"), QStringLiteral("Mark the release as forced."));
    const QCommandLineOption relNoManifestOpt(QStringLiteral("release-no-manifest"),
                                              QStringLiteral("Answer update.json with 404 (version.txt only)."));
    const QCommandLineOption relTamperedOpt(QStringLiteral("release-tampered"),
                                            QStringLiteral("Serve an installer that does not match its signature."));
    const QCommandLineOption relUnsignedOpt(QStringLiteral("release-unsigned"), QStringLiteral("Publish no signature."));
    const QCommandLineOption relNoLengthOpt(QStringLiteral("release-no-length"),
                                            QStringLiteral("Send the installer without Content-Length."));
    const QCommandLineOption relSlowOpt(QStringLiteral("release-slow"),
                                        QStringLiteral("Pause between 16 KiB pieces of the installer."), QStringLiteral("MS"));
    const QCommandLineOption keyOutOpt(QStringLiteral("publisher-key-out"),
                                       QStringLiteral("Write the installer signing public key (PEM) to this file."),
                                       QStringLiteral("FILE"));
    parser.addOptions({relVersionOpt, relBuildOpt, relForceOpt, relNoManifestOpt, relTamperedOpt, relUnsignedOpt,
                       relNoLengthOpt, relSlowOpt, keyOutOpt});
    // process() handles --help itself and ends the program on unknown or malformed options, so the
    // checks below only see options that parsed.
    parser.process(app);

    QTextStream err(stderr);
    sandbox::Sandbox::Options options;
    // setAddress accepts only a literal IPv4 or IPv6 address, so a host name such as "localhost"
    // is rejected here rather than resolved.
    if (!options.host.setAddress(parser.value(hostOpt))) {
        err << "velmar-sandbox: invalid --host " << parser.value(hostOpt) << Qt::endl;
        return 2;
    }
    bool ok = false;
    // toUInt already rejects negative and non-numeric text. The extra bound catches numbers that
    // fit a uint but not a port, for example 70000.
    const uint port = parser.value(portOpt).toUInt(&ok);
    if (!ok || port > 65535) {
        err << "velmar-sandbox: invalid --port " << parser.value(portOpt) << Qt::endl;
        return 2;
    }
    options.port = quint16(port);
    for (const QString& entry : parser.values(userOpt)) {
        // The split happens at the first colon, so the password may itself contain colons:
        // "ann:a:b" gives name "ann" and password "a:b". A colon index of -1 (no colon) or 0
        // (empty name) fails, and so does a colon in the last position (empty password).
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == entry.size() - 1) {
            err << "velmar-sandbox: --user expects NAME:PASSWORD" << Qt::endl;
            return 2;
        }
        options.users.append({entry.left(colon), entry.mid(colon + 1)});
    }
    if (options.users.isEmpty()) {
        err << "velmar-sandbox: at least one --user NAME:PASSWORD is required" << Qt::endl;
        return 2;
    }
    options.fixedCaptcha = parser.value(captchaOpt);
    options.tlsCertFile = parser.value(certOpt);
    options.tlsKeyFile = parser.value(keyOpt);
    // A speed of 0 or below, or non-numeric text, is refused because simulated time has to
    // advance.
    const double speed = parser.value(speedOpt).toDouble(&ok);
    if (!ok || speed <= 0) {
        err << "velmar-sandbox: invalid --speed " << parser.value(speedOpt) << Qt::endl;
        return 2;
    }
    options.speed = speed;
    options.keysWrapped = parser.isSet(wrappedOpt);
    if (parser.isSet(warmupOpt)) {
        // Accepted range is 0 to 86400 seconds. The value is converted to milliseconds with
        // truncation, so 1.5 becomes 1500.
        const double seconds = parser.value(warmupOpt).toDouble(&ok);
        if (!ok || seconds < 0 || seconds > 86400) {
            err << "velmar-sandbox: invalid --research-warmup " << parser.value(warmupOpt) << Qt::endl;
            return 2;
        }
        options.researchWarmUpMs = qint64(seconds * 1000);
    }
    // Version and build number are only assigned when given; otherwise the Options defaults stay.
    if (parser.isSet(relVersionOpt))
        options.release.version = parser.value(relVersionOpt);
    if (parser.isSet(relBuildOpt)) {
        options.release.buildNumber = parser.value(relBuildOpt).toLongLong(&ok);
        if (!ok) {
            err << "velmar-sandbox: invalid --release-build " << parser.value(relBuildOpt) << Qt::endl;
            return 2;
        }
    }
    options.release.force = parser.isSet(relForceOpt);
    // The manifest is served unless the flag says otherwise.
    options.release.manifest = !parser.isSet(relNoManifestOpt);
    options.release.tampered = parser.isSet(relTamperedOpt);
    options.release.unsigned_ = parser.isSet(relUnsignedOpt);
    options.release.omitLength = parser.isSet(relNoLengthOpt);
    // Non-numeric text turns into 0 through toInt, and negative values are clamped to 0 by qMax,
    // so both mean no pause.
    if (parser.isSet(relSlowOpt))
        options.release.chunkDelayMs = qMax(0, parser.value(relSlowOpt).toInt());

    // The sandbox lives on main's stack, so it stays alive for the whole of app.exec().
    sandbox::Sandbox sandbox(options);
    QString error;
    if (!sandbox.start(&error)) {
        err << "velmar-sandbox: " << error << Qt::endl;
        return 1;
    }

    // The key file is only written after start() succeeded, so a failed start leaves no file
    // behind.
    if (parser.isSet(keyOutOpt) && !sandbox.releases().writePublicKey(parser.value(keyOutOpt), &error)) {
        err << "velmar-sandbox: cannot write the publisher key: " << error << Qt::endl;
        return 1;
    }

    // Tests start this program and read the first line for the address.
    QTextStream out(stdout);
    // Qt::endl also flushes, so a process reading this pipe sees the line at once instead of when
    // a buffer fills.
    out << "velmar-sandbox listening on " << sandbox.baseUrl().toString() << Qt::endl;
    // Only the user names are echoed; the passwords are not printed.
    for (const auto& user : options.users)
        out << "user: " << user.first << Qt::endl;
    return app.exec();
}
