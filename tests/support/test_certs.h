#pragma once

// A throw-away CA and a server certificate for 127.0.0.1 / localhost, made
// with the openssl command, for tests that need HTTPS on loopback.

#include <QString>

namespace velmar::test {

struct TestCertificates {
    QString caFile;     // ca.pem: add it to the client's trusted CAs
    QString certFile;   // server.pem
    QString keyFile;    // server.key
};

// Writes the files into `dir`; false (with a warning) when openssl is missing or fails.
bool makeTestCertificates(const QString& dir, TestCertificates* out);

} // namespace velmar::test
