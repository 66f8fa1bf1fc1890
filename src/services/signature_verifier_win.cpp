// Authenticode and version-resource check of the installer; compiled into the
// Windows build only.
#include <QtGlobal>

#ifdef Q_OS_WIN

#include "services/app_update_service.h"
#include "services/signature_verifier.h"

#include <QDir>
#include <QVarLengthArray>

#include <array>
#include <optional>

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <winver.h>

#ifdef _MSC_VER
#pragma comment(lib, "wintrust")
#pragma comment(lib, "crypt32")
#pragma comment(lib, "version")
#endif

#ifndef VELMAR_PUBLISHER_NAME
#define VELMAR_PUBLISHER_NAME "Velmar"
#endif

namespace velmar {

namespace {

// The fixed file version of an executable as four numbers, or nothing.
std::optional<std::array<quint32, 4>> fileVersion(const std::wstring& file)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    QVarLengthArray<char, 4096> data(static_cast<qsizetype>(size));
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data()))
        return std::nullopt;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info
        || len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
        return std::nullopt;
    return std::array<quint32, 4>{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                                  HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

class AuthenticodeCheck : public InstallerCheck {
public:
    explicit AuthenticodeCheck(QString publisher) : m_publisher(std::move(publisher)) {}

    QString verify(const QString& path, const ReleaseStatement& signedRelease) const override
    {
        const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
        QString reason = verifyTrust(file);
        if (reason.isEmpty())
            reason = checkVersion(file, signedRelease);
        return reason;
    }

private:
    QString verifyTrust(const std::wstring& file) const
    {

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

    // The installer carries its release as file version: the dotted version's
    // first three parts, then the build number (1.9.20 build 90 is 1.9.20.90).
    static QString checkVersion(const std::wstring& file, const ReleaseStatement& signedRelease)
    {
        const auto v = fileVersion(file);
        if (!v)
            return QStringLiteral("the installer has no version resource");
        const QString resource = QStringLiteral("%1.%2.%3.%4").arg((*v)[0]).arg((*v)[1]).arg((*v)[2]).arg((*v)[3]);
        const QStringList parts = signedRelease.version.split(QLatin1Char('.'));
        const QString first3 = QStringLiteral("%1.%2.%3").arg((*v)[0]).arg((*v)[1]).arg((*v)[2]);
        const bool same = parts.size() <= 3 && AppUpdateService::compareVersionStrings(first3, signedRelease.version) == 0
            && qint64((*v)[3]) == signedRelease.buildNumber;
        if (!same) {
            return QStringLiteral("the installer's version %1 is not the signed release %2")
                .arg(resource, signedRelease.releaseId());
        }
        return {};
    }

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

std::unique_ptr<InstallerCheck> makePlatformInstallerCheck(const AppConfig&)
{
    return std::make_unique<AuthenticodeCheck>(QStringLiteral(VELMAR_PUBLISHER_NAME));
}

} // namespace velmar

#endif // Q_OS_WIN
