; Inno Setup script for the Velmar Windows installer.
; Built by make-release.ps1, which passes AppVersion, BuildNumber, DeployDir
; and OutputDir with /D on the iscc command line.

#ifndef AppVersion
  #error Pass /DAppVersion=1.9.20
#endif
#ifndef BuildNumber
  #error Pass /DBuildNumber=90
#endif

[Setup]
AppId={{6F0C2B1E-6A35-4C8E-9B59-3E3A1D7C5A10}
AppName=Velmar
AppVersion={#AppVersion}+{#BuildNumber}
AppPublisher=Velmar
DefaultDirName={autopf}\Velmar
DefaultGroupName=Velmar
DisableProgramGroupPage=yes
; The client checks this against the signed release statement before it
; starts an update: the version's three parts, then the build number.
VersionInfoVersion={#AppVersion}.{#BuildNumber}
VersionInfoProductVersion={#AppVersion}.{#BuildNumber}
VersionInfoProductTextVersion={#AppVersion}+{#BuildNumber}
OutputDir={#OutputDir}
OutputBaseFilename=Velmar-windows-{#AppVersion}
SetupIconFile=velmar.ico
UninstallDisplayIcon={app}\velmar.exe
Compression=lzma2/max
SolidCompression=yes
ArchitecturesAllowed=x64
ArchitecturesInstallIn64BitMode=x64
; The running client exits one second after it starts us; close it if it lingers.
CloseApplications=yes
RestartApplications=no

[Languages]
Name: "chinesesimplified"; MessagesFile: "compiler:Languages\ChineseSimplified.isl"
Name: "english"; MessagesFile: "compiler:Default.isl"

[Files]
Source: "{#DeployDir}\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs createallsubdirs

[Icons]
Name: "{group}\Velmar"; Filename: "{app}\velmar.exe"
Name: "{autodesktop}\Velmar"; Filename: "{app}\velmar.exe"; Tasks: desktopicon

[Tasks]
Name: "desktopicon"; Description: "{cm:CreateDesktopIcon}"; GroupDescription: "{cm:AdditionalIcons}"

[Run]
; The C++ runtime the client is built against (a no-op where it is installed).
Filename: "{app}\vc_redist.x64.exe"; Parameters: "/install /quiet /norestart"; StatusMsg: "Installing the Visual C++ runtime..."; Flags: waituntilterminated
Filename: "{app}\velmar.exe"; Description: "{cm:LaunchProgram,Velmar}"; Flags: nowait postinstall skipifsilent
