# Builds, signs and lays out one Windows release of Velmar:
#   release\Velmar-windows-<version>.exe          the Authenticode-signed installer
#   release\Velmar-windows-<version>.exe.release  its signed release statement
#   release\update.json, release\version.txt       what the client reads first
# Upload the four files to the update base address (the folder the client's
# VELMAR_UPDATE_URL names). See README.md for the one-time set-up.
param(
    [Parameter(Mandatory = $true)] [string] $Version,        # 1.9.20
    [Parameter(Mandatory = $true)] [int]    $BuildNumber,    # 90
    [Parameter(Mandatory = $true)] [string] $UpdateUrl,      # https://releases.example.com/velmar/
    [Parameter(Mandatory = $true)] [string] $PublisherKeyPub,# the Ed25519 public key file (PEM)
    [Parameter(Mandatory = $true)] [string] $PublisherKey,   # the Ed25519 private key file (PEM)
    [Parameter(Mandatory = $true)] [string] $CertThumbprint, # code-signing certificate in the store
    [string] $PublisherName = "Velmar",                      # the certificate's subject name
    [string] $ServiceUrl = "https://service.example.com",
    [string] $TimestampUrl = "http://timestamp.digicert.com",
    [switch] $Force                                          # a release the user cannot postpone
)
$ErrorActionPreference = "Stop"
# A native tool's failure does not stop the script by itself: every one of
# them goes through this, so nothing unsigned or unbuilt is ever published.
function Invoke-Checked([scriptblock] $Command) {
    & $Command
    if ($LASTEXITCODE -ne 0) { throw "failed (exit $LASTEXITCODE): $Command" }
}
$root = Resolve-Path "$PSScriptRoot\..\.."
$build = Join-Path $root "build-windows"
$deploy = Join-Path $build "deploy"
$out = Join-Path $root "release"
$name = "Velmar-windows-$Version.exe"
if ($Version -notmatch '^\d+\.\d+\.\d+$') { throw "Version must be three numbers, e.g. 1.9.20" }
if ($BuildNumber -lt 1 -or $BuildNumber -gt 65535) { throw "BuildNumber must be 1..65535 (it is the installer's fourth version part)" }

# 1. Build the client with the release settings compiled in. The publisher key
#    is the PEM body only (the lines between BEGIN and END, joined).
$keyBody = ((Get-Content $PublisherKeyPub) | Where-Object { $_ -notmatch '^-----' }) -join ''
Invoke-Checked { cmake -S $root -B $build -G "Ninja" -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF `
    "-DVELMAR_SERVICE_URL=$ServiceUrl" "-DVELMAR_UPDATE_URL=$UpdateUrl" `
    "-DVELMAR_BUILD_NUMBER=$BuildNumber" "-DVELMAR_PUBLISHER_KEY=$keyBody" "-DVELMAR_PUBLISHER_NAME=$PublisherName" }
Invoke-Checked { cmake --build $build --target velmar }
$exe = Join-Path $build "bin\velmar.exe"
$reported = & $exe --version
if ($reported -ne "Velmar $Version (build $BuildNumber)") { throw "velmar.exe reports '$reported'; the project version in CMakeLists.txt must be $Version" }

# 2. The Qt runtime next to the executable, then sign the executable itself.
Remove-Item -Recurse -Force $deploy -ErrorAction SilentlyContinue
New-Item -ItemType Directory $deploy | Out-Null
Copy-Item $exe $deploy
Invoke-Checked { windeployqt --release --no-translations --compiler-runtime (Join-Path $deploy "velmar.exe") }
# For an MSVC build that is the runtime's installer; velmar.iss runs it.
if (-not (Test-Path (Join-Path $deploy "vc_redist.x64.exe"))) { throw "windeployqt did not deploy vc_redist.x64.exe" }
# OpenSSL's libcrypto (the statement check) ships beside the executable too.
Copy-Item (Get-Command libcrypto-3-x64.dll).Source $deploy
Invoke-Checked { signtool sign /sha1 $CertThumbprint /fd SHA256 /tr $TimestampUrl /td SHA256 (Join-Path $deploy "velmar.exe") }

# 3. The installer, signed with the same certificate.
New-Item -ItemType Directory -Force $out | Out-Null
Invoke-Checked { iscc "/DAppVersion=$Version" "/DBuildNumber=$BuildNumber" "/DDeployDir=$deploy" "/DOutputDir=$out" (Join-Path $PSScriptRoot "velmar.iss") }
$installer = Join-Path $out $name
Invoke-Checked { signtool sign /sha1 $CertThumbprint /fd SHA256 /tr $TimestampUrl /td SHA256 $installer }
Invoke-Checked { signtool verify /pa /v $installer | Out-Null }

# 4. The signed release statement. Signed after Authenticode signing: the
#    digest covers the bytes users download.
$sha = (Get-FileHash -Algorithm SHA256 $installer).Hash.ToLowerInvariant()
$body = "velmar-release 1`nfile $name`nsha256 $sha`nversion $Version`nbuild $BuildNumber`n"
$bodyFile = Join-Path $out "statement.body"
[System.IO.File]::WriteAllText($bodyFile, $body, (New-Object System.Text.UTF8Encoding $false))
$sigFile = Join-Path $out "statement.sig"
openssl pkeyutl -sign -rawin -inkey $PublisherKey -in $bodyFile -out $sigFile
if ($LASTEXITCODE -ne 0) { throw "openssl could not sign the statement" }
openssl pkeyutl -verify -rawin -pubin -inkey $PublisherKeyPub -in $bodyFile -sigfile $sigFile
if ($LASTEXITCODE -ne 0) { throw "the statement does not verify with the public key" }
$sig = [Convert]::ToBase64String([System.IO.File]::ReadAllBytes($sigFile))
[System.IO.File]::WriteAllText("$installer.release", "${body}signature $sig`n", (New-Object System.Text.UTF8Encoding $false))
Remove-Item $bodyFile, $sigFile

# 5. The manifest and its one-line fallback.
$manifest = [ordered]@{ version = $Version; buildNumber = $BuildNumber; windowsUrl = $name; force = [bool]$Force }
[System.IO.File]::WriteAllText((Join-Path $out "update.json"), ($manifest | ConvertTo-Json), (New-Object System.Text.UTF8Encoding $false))
[System.IO.File]::WriteAllText((Join-Path $out "version.txt"), "v$Version`n", (New-Object System.Text.UTF8Encoding $false))
Write-Host "Release $Version+$BuildNumber is in $out"
