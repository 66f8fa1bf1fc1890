// Authenticode check of the installer; compiled into the Windows build only.
#include <QtGlobal>

#ifdef Q_OS_WIN

#include "services/signature_verifier.h"

#include <QDir>

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#ifdef _MSC_VER
#pragma comment(lib, "wintrust")
#pragma comment(lib, "crypt32")
#endif

#ifndef VELMAR_PUBLISHER_NAME
#define VELMAR_PUBLISHER_NAME "Velmar"
#endif

namespace velmar {

namespace {

class AuthenticodeVerifier : public SignatureVerifier {
public:
    explicit AuthenticodeVerifier(QString publisher) : m_publisher(std::move(publisher)) {}

    QUrl detachedSignatureUrl(const QUrl&) const override { return {}; }

    QString verify(const QString& path) const override
    {
        const std::wstring file = QDir::toNativeSeparators(path).toStdWString();

        WINTRUST_FILE_INFO fileInfo{};
        fileInfo.cbStruct = sizeof(fileInfo);
        fileInfo.pcwszFilePath = file.c_str();

        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        WINTRUST_DATA data{};
        data.cbStruct = sizeof(data);
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &fileInfo;
        data.dwStateAction = WTD_STATEACTION_VERIFY;

        const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        QString reason;
        if (status != ERROR_SUCCESS) {
            reason = QStringLiteral("the installer signature is not valid (0x%1)")
                         .arg(quint32(status), 8, 16, QLatin1Char('0'));
        } else {
            reason = checkSigner(data.hWVTStateData);
        }
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        return reason;
    }

private:
    QString checkSigner(HANDLE state) const
    {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (!cert || !cert->pCert)
            return QStringLiteral("the installer has no signer certificate");
        wchar_t name[512] = {};
        CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, DWORD(std::size(name)));
        const QString subject = QString::fromWCharArray(name);
        if (subject != m_publisher)
            return QStringLiteral("the installer is signed by \"%1\", not by the publisher").arg(subject);
        return {};
    }

    QString m_publisher;
};

} // namespace

std::unique_ptr<SignatureVerifier> makePlatformSignatureVerifier(const AppConfig&)
{
    return std::make_unique<AuthenticodeVerifier>(QStringLiteral(VELMAR_PUBLISHER_NAME));
}

} // namespace velmar

#endif // Q_OS_WIN
