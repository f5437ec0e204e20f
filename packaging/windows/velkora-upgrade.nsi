; The Windows setup program: both programs for every user of the machine, a Start-menu entry
; with the icon, an uninstaller and an entry in "Apps & features"; its last page opens the
; driver step. makensis -DVERSION=... -DFILES=<staged files> -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "x64.nsh"

Name "Velkora Firmware Upgrade"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velkora Firmware Upgrade"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

; With -DSIGN=<script>, the uninstaller and the setup program are signed as they are written.
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelkoraFirmwareUpgrade"
!define MUI_ICON "${FILES}\velkora-upgrade.ico"
!define MUI_UNICON "${FILES}\velkora-upgrade.ico"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\driver-step.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the USB driver step"
!define MUI_FINISHPAGE_RUN "$INSTDIR\velkora-upgrade.exe"
!define MUI_FINISHPAGE_RUN_NOTCHECKED

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${FILES}\velkora-upgrade.exe"
  File "${FILES}\velkora-flash.exe"
  ; The programs run it in place: never a copy in the temporary directory.
  File "${FILES}\dfu-util.exe"
  ; Simulator mode's script and images, run with Git for Windows' bash.exe.
  SetOutPath "$INSTDIR\simulator"
  File /r "${FILES}\simulator\*"
  SetOutPath "$INSTDIR"
  File "${FILES}\velkora-upgrade.ico"
  File "${FILES}\driver-step.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Velkora Firmware Upgrade.lnk" "$INSTDIR\velkora-upgrade.exe" "" "$INSTDIR\velkora-upgrade.ico"
  SetRegView 64
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velkora Firmware Upgrade"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velkora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velkora-upgrade.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Velkora Firmware Upgrade.lnk"
  Delete "$INSTDIR\velkora-upgrade.exe"
  Delete "$INSTDIR\velkora-flash.exe"
  Delete "$INSTDIR\dfu-util.exe"
  RMDir /r "$INSTDIR\simulator"
  Delete "$INSTDIR\velkora-upgrade.ico"
  Delete "$INSTDIR\driver-step.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
