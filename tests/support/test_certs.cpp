#include "support/test_certs.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace velmar::test {

namespace {
// Runs one openssl command in dir and waits up to 30 seconds. A timeout or a non-zero exit logs
// the arguments and stderr, and returns false.
bool openssl(const QStringList& args, const QString& dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(args.join(u' ')), p.readAllStandardError().constData());
        return false;
    }
    return true;
}
} // namespace

bool makeTestCertificates(const QString& dir, TestCertificates* out)
{
    // Checks PATH first, so a missing tool gives one clear warning instead of a failed process
    // start.
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        qWarning("openssl command not available");
        return false;
    }
    QFile ext(dir + QStringLiteral("/san.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    const QString days = QStringLiteral("2");
    // The && chain stops at the first failing step: make the self-signed CA, make the server key
    // and CSR, then sign the CSR with the CA; -CAcreateserial also leaves a serial file in dir.
    const bool ok = openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                             QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                             QStringLiteral("ca.pem"), QStringLiteral("-days"), days, QStringLiteral("-subj"),
                             QStringLiteral("/CN=Velmar Test CA")}, dir)
        && openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                    QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"), QStringLiteral("server.csr"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}, dir)
        && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                    QStringLiteral("-days"), days, QStringLiteral("-extfile"), QStringLiteral("san.ext")}, dir);
    if (!ok)
        return false;
    // Paths are built from dir as given, so the files are absolute only if dir is.
    out->caFile = dir + QStringLiteral("/ca.pem");
    out->certFile = dir + QStringLiteral("/server.pem");
    out->keyFile = dir + QStringLiteral("/server.key");
    return true;
}

} // namespace velmar::test
