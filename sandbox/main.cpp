// velmar-sandbox: the local stand-in for the hosted service.

#include "sandbox/sandbox.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmar-sandbox"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Velmar hosted service."));
    parser.addHelpOption();
    const QCommandLineOption hostOpt(QStringLiteral("host"), QStringLiteral("Address to listen on."),
                                     QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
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
    parser.addOptions({hostOpt, portOpt, userOpt, captchaOpt, certOpt, keyOpt, speedOpt, wrappedOpt});
    parser.process(app);

    QTextStream err(stderr);
    sandbox::Sandbox::Options options;
    if (!options.host.setAddress(parser.value(hostOpt))) {
        err << "velmar-sandbox: invalid --host " << parser.value(hostOpt) << Qt::endl;
        return 2;
    }
    bool ok = false;
    const uint port = parser.value(portOpt).toUInt(&ok);
    if (!ok || port > 65535) {
        err << "velmar-sandbox: invalid --port " << parser.value(portOpt) << Qt::endl;
        return 2;
    }
    options.port = quint16(port);
    for (const QString& spec : parser.values(userOpt)) {
        const qsizetype colon = spec.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == spec.size() - 1) {
            err << "velmar-sandbox: --user expects NAME:PASSWORD" << Qt::endl;
            return 2;
        }
        options.users.append({spec.left(colon), spec.mid(colon + 1)});
    }
    if (options.users.isEmpty()) {
        err << "velmar-sandbox: at least one --user NAME:PASSWORD is required" << Qt::endl;
        return 2;
    }
    options.fixedCaptcha = parser.value(captchaOpt);
    options.tlsCertFile = parser.value(certOpt);
    options.tlsKeyFile = parser.value(keyOpt);
    const double speed = parser.value(speedOpt).toDouble(&ok);
    if (!ok || speed <= 0) {
        err << "velmar-sandbox: invalid --speed " << parser.value(speedOpt) << Qt::endl;
        return 2;
    }
    options.speed = speed;
    options.keysWrapped = parser.isSet(wrappedOpt);

    sandbox::Sandbox sandbox(options);
    QString error;
    if (!sandbox.start(&error)) {
        err << "velmar-sandbox: " << error << Qt::endl;
        return 1;
    }

    // Tests start this program and read the first line for the address.
    QTextStream out(stdout);
    out << "velmar-sandbox listening on " << sandbox.baseUrl().toString() << Qt::endl;
    for (const auto& user : options.users)
        out << "user: " << user.first << Qt::endl;
    return app.exec();
}
