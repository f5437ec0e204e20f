; The Windows setup program: both programs for every user of the machine, the USB driver package
; for the device's bootloader (with its signed catalog and an opt-in component that installs it,
; when the build is given one), Start-menu entries for the window, the driver steps and a
; console for velkora-flash, an uninstaller and an entry in "Apps & features". It does not
; replace programs that are running, and a silent run that cannot replace a file fails.
; makensis -DVERSION=... -DFILES=<staged files> -DPICTURES=<bitmaps> [-DDRIVER_CATALOG=1]
;          -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "Velkora Firmware Upgrade"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velkora Firmware Upgrade"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be written is never skipped: the old program would stay in place.
AllowSkipFiles off

; With -DSIGN=<script>, the uninstaller and the setup program are signed as they are written.
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelkoraFirmwareUpgrade"
!define MENU "$SMPROGRAMS\Velkora Firmware Upgrade"
; Both programs hold the machine's lock, a named mutex, while they run.
!define RUNNING_MUTEX "Global\velkora-flash-machine-lock"
; The exit status of a setup or uninstaller that left the programs as they were.
!define NOT_REPLACED 3

!define MUI_ICON "${FILES}\velkora-upgrade.ico"
!define MUI_UNICON "${FILES}\velkora-upgrade.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURES}\welcome.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${PICTURES}\welcome.bmp"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_BITMAP "${PICTURES}\header.bmp"
!define MUI_HEADERIMAGE_UNBITMAP "${PICTURES}\header.bmp"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\driver-step.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the USB driver steps"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_FINISHPAGE_RUN "$INSTDIR\velkora-upgrade.exe"
!define MUI_FINISHPAGE_RUN_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!ifdef DRIVER_CATALOG
!insertmacro MUI_PAGE_COMPONENTS
!endif
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until no copy of either program runs: asks to close it (Retry or Cancel); a silent run
; ends at once with NOT_REPLACED.
!macro WAIT_FOR_CLOSED_PROGRAMS prefix
Function ${prefix}WaitForClosedPrograms
  retry:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    StrCmp $0 0 closed
    System::Call 'kernel32::CloseHandle(p r0)'
    IfSilent quit
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Velkora Firmware Upgrade (the window or velkora-flash) is running on this PC.$\n$\nClose it, then click Retry." \
      IDRETRY retry
  quit:
    SetErrorLevel ${NOT_REPLACED}
    Quit
  closed:
FunctionEnd
!macroend
!insertmacro WAIT_FOR_CLOSED_PROGRAMS ""
!insertmacro WAIT_FOR_CLOSED_PROGRAMS "un."

; A program in use (started since, or by another user) cannot be replaced: a silent run fails
; with NOT_REPLACED, an interactive one asks to close it.
Function CheckReplaceable
  Exch $1
  retry:
    IfFileExists "$1" 0 done
    ClearErrors
    FileOpen $2 "$1" a
    IfErrors 0 writable
    IfSilent quit
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "$1 is in use and cannot be replaced.$\n$\nClose Velkora Firmware Upgrade and velkora-flash, then click Retry." \
      IDRETRY retry
  quit:
    SetErrorLevel ${NOT_REPLACED}
    Quit
  writable:
    FileClose $2
  done:
    Pop $1
FunctionEnd
!macro CHECK_REPLACEABLE path
  Push "${path}"
  Call CheckReplaceable
!macroend

Function .onInit
  Call WaitForClosedPrograms
FunctionEnd

Function un.onInit
  Call un.WaitForClosedPrograms
FunctionEnd

Section "Velkora Firmware Upgrade (required)" SecPrograms
  SectionIn RO
  SetShellVarContext all
  !insertmacro CHECK_REPLACEABLE "$INSTDIR\velkora-upgrade.exe"
  !insertmacro CHECK_REPLACEABLE "$INSTDIR\velkora-flash.exe"
  ; A write still running from an ended program holds it.
  !insertmacro CHECK_REPLACEABLE "$INSTDIR\dfu-util.exe"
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
  SetOutPath "$INSTDIR\driver"
  File "${FILES}\driver\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The entries start in the installation folder: the console finds velkora-flash there.
  SetOutPath "$INSTDIR"
  Delete "$SMPROGRAMS\Velkora Firmware Upgrade.lnk"
  CreateDirectory "${MENU}"
  CreateShortcut "${MENU}\Velkora Firmware Upgrade.lnk" "$INSTDIR\velkora-upgrade.exe" "" \
    "$INSTDIR\velkora-upgrade.ico"
  CreateShortcut "${MENU}\USB driver steps.lnk" "$INSTDIR\driver-step.txt"
  CreateShortcut "${MENU}\velkora-flash console.lnk" "$SYSDIR\cmd.exe" \
    '/k velkora-flash.exe --help' "$SYSDIR\cmd.exe"

  SetRegView 64
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velkora Firmware Upgrade"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velkora"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velkora-upgrade.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

!ifdef DRIVER_CATALOG
; pnputil's answers as the window tells them: 0 installed, 259 no device took it, 3010 restart.
Section /o "USB driver for the device's bootloader" SecDriver
  DetailPrint "Installing the USB driver for the device's bootloader (USB\VID_0483&PID_DF11)"
  nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\driver\velkora-dfu.inf" /install'
  Pop $0
  ${If} $0 == 0
    DetailPrint "The USB driver is installed."
  ${ElseIf} $0 == 259
    DetailPrint "The USB driver is in Windows' driver store; no device took it now (none is connected, or its driver ranks higher: see the USB driver steps in the Start menu)."
  ${ElseIf} $0 == 3010
    DetailPrint "The USB driver is installed; Windows needs a restart before it uses it."
    SetRebootFlag true
  ${Else}
    DetailPrint "The USB driver was not installed (pnputil ended with $0): see the USB driver steps in the Start menu."
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPrograms} "The window, velkora-flash and the USB driver steps."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDriver} "Installs Windows' WinUSB driver for the device's bootloader (STM32 BOOTLOADER); Windows asks nothing more."
!insertmacro MUI_FUNCTION_DESCRIPTION_END
!endif

Section "Uninstall"
  SetShellVarContext all
  Delete "${MENU}\Velkora Firmware Upgrade.lnk"
  Delete "${MENU}\USB driver steps.lnk"
  Delete "${MENU}\velkora-flash console.lnk"
  RMDir "${MENU}"
  Delete "$SMPROGRAMS\Velkora Firmware Upgrade.lnk"
  Delete "$INSTDIR\velkora-upgrade.exe"
  Delete "$INSTDIR\velkora-flash.exe"
  Delete "$INSTDIR\dfu-util.exe"
  RMDir /r "$INSTDIR\simulator"
  Delete "$INSTDIR\velkora-upgrade.ico"
  Delete "$INSTDIR\driver-step.txt"
  Delete "$INSTDIR\driver\velkora-dfu.inf"
  Delete "$INSTDIR\driver\velkora-dfu.cat"
  RMDir "$INSTDIR\driver"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The logs are the user's: removed only when asked (a silent run keeps them). The records of
  ; velkora-flash are never touched.
  SetShellVarContext current
  StrCpy $0 "$LOCALAPPDATA\velkora-upgrade\logs"
  StrCpy $1 "$LOCALAPPDATA\velkora-flash\logs"
  ${If} ${FileExists} "$0\*.*"
  ${OrIf} ${FileExists} "$1\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Remove the logs of Velkora Firmware Upgrade too?$\n$\n$0$\n$1" /SD IDNO IDNO keep_logs
    RMDir /r "$0"
    RMDir /r "$1"
    RMDir "$LOCALAPPDATA\velkora-upgrade"
    RMDir "$LOCALAPPDATA\velkora-flash"
  keep_logs:
  ${EndIf}
SectionEnd
