; Setup program of Tessarin: installs the capture program and the driver
; updaters, a Start menu entry and an entry under installed programs;
; upgrades in place and uninstalls cleanly.
;
; makensis -DVERSION=a.b.c.d -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> tessarin.nsi
; (scripts/dist.sh does this). The installer and its uninstaller are 64-bit
; programs, like Tessarin itself.
Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "x64.nsh"

!define PUBLISHER "Kovra"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessarin"
; The main window's class is the integer atom 1000.
!define MAIN_WINDOW_CLASS 1000
; Exit codes besides 0 (done), 1 (cancelled by the user) and 2 (NSIS's own
; abort): a deployment tool can tell these apart.
!define EXIT_RUNNING 3
!define EXIT_NEWER_INSTALLED 4
!define EXIT_UNINSTALL_FAILED 5

Name "Tessarin ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kovra\Tessarin"
ShowInstDetails show
; A file that cannot be written ends the install (and rolls it back) instead
; of being skipped.
AllowSkipFiles off
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "Tessarin"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "Tessarin Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "Tessarin-${VERSION}-setup.exe"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var OldDir
; Set once this setup starts writing: only then is there anything of its
; own to roll back.
Var Writing

; Waits for a running Tessarin to be closed, asking the user; silently, or
; when the user gives up, ends the program with EXIT_RUNNING before anything
; changed.
!macro REFUSE_WHILE_RUNNING
  ${Do}
    System::Call 'user32::FindWindowW(p ${MAIN_WINDOW_CLASS}, p 0) p .r0'
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tessarin is running. Please close it, then choose Retry." IDRETRY tessarin_retry
    SetErrorLevel ${EXIT_RUNNING}
    Quit
    tessarin_retry:
  ${Loop}
!macroend

; Everything setup puts in place but the uninstaller itself and the
; folders; shared by the uninstall and the roll-back of a failed install.
!macro REMOVE_PACKAGE_FILES
  Delete "$SMPROGRAMS\Tessarin.lnk"
  Delete "$INSTDIR\Driver\Ostreva.exe"
  Delete "$INSTDIR\Driver\Ostrevax64.exe"
  RMDir "$INSTDIR\Driver"
  Delete "$INSTDIR\Tessarin.exe"
  Delete "$INSTDIR\Tessarin.ini"
  Delete "$INSTDIR\OEM.ini"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
!macroend

Function .onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro REFUSE_WHILE_RUNNING

  ; An installed copy decides the folder; a newer one is never replaced by
  ; an older package, the same version is repaired (installed again).
  ReadRegStr $OldDir HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $OldDir != ""
    StrCpy $INSTDIR $OldDir
  ${EndIf}
  ${If} $1 != ""
    ${VersionCompare} "$1" "${VERSION}" $2
    ${If} $2 == 1
      ${IfNot} ${Silent}
        MessageBox MB_OK|MB_ICONSTOP "Tessarin $1 is installed, which is newer than ${VERSION}. Uninstall it first to go back to this version."
      ${EndIf}
      SetErrorLevel ${EXIT_NEWER_INSTALLED}
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Tessarin" SecMain
  SectionIn RO
  SetRegView 64
  SetShellVarContext all
  ; Tessarin may have been started while the pages were shown.
  !insertmacro REFUSE_WHILE_RUNNING

  ; An earlier version goes first, through its own uninstaller run in place,
  ; so no file it had and this version lacks stays behind. It never touches
  ; the user's settings, pictures or recordings.
  ${If} $OldDir != ""
  ${AndIf} ${FileExists} "$OldDir\uninstall.exe"
    DetailPrint "Removing the installed version"
    ExecWait '"$OldDir\uninstall.exe" /S /UPGRADE _?=$OldDir' $0
    ${If} $0 != 0
      DetailPrint "The installed version could not be removed (exit code $0)"
      SetErrorLevel ${EXIT_UNINSTALL_FAILED}
      Abort
    ${EndIf}
    Delete "$OldDir\uninstall.exe"
  ${EndIf}

  StrCpy $Writing 1
  SetOutPath "$INSTDIR"
  File "${STAGE}\Tessarin.exe"
  File "${STAGE}\Tessarin.ini"
  File "${STAGE}\OEM.ini"
  ; The updaters need each other side by side.
  SetOutPath "$INSTDIR\Driver"
  File "${STAGE}\Driver\Ostreva.exe"
  File "${STAGE}\Driver\Ostrevax64.exe"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Tessarin.lnk" "$INSTDIR\Tessarin.exe" "" "$INSTDIR\Tessarin.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tessarin"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tessarin.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; Run in place (_?=): started any other way, the uninstaller would hand
  ; the work to a copy of itself and end at once with 0, so neither a
  ; deployment tool nor a person waiting on it could know when or whether
  ; it finished.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; A failed install leaves nothing half done: what it wrote goes again (an
; older version it replaced was removed already, so nothing stays installed).
Function .onInstFailed
  ${If} $Writing != 1
    Return
  ${EndIf}
  !insertmacro REMOVE_PACKAGE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${GetParent} "$INSTDIR" $0
  ${If} $0 == "$PROGRAMFILES64\Kovra"
    RMDir "$0"
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

; Removes exactly what the setup put in place. The user's choices
; (HKCU\Software\KovraTessarin), pictures and recordings are not the
; package's and stay.
Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  !insertmacro REMOVE_PACKAGE_FILES

  ; An upgrade puts the next version's uninstaller in its place.
  ClearErrors
  ${un.GetOptions} $CMDLINE "/UPGRADE" $0
  ${IfNot} ${Errors}
    Return
  ${EndIf}

  ; The uninstaller runs in place, so it cannot delete itself: a small
  ; script does that, and removes the folders (only when empty: anything
  ; the user put there stays), once this program has ended.
  ${un.GetParent} "$INSTDIR" $1
  StrCpy $2 ""
  ${If} $1 == "$PROGRAMFILES64\Kovra"
    StrCpy $2 'rmdir "$1" >nul 2>&1$\r$\n'
  ${EndIf}
  GetTempFileName $0
  Rename "$0" "$0.cmd"
  FileOpen $3 "$0.cmd" w
  FileWrite $3 '@echo off$\r$\ncd /d "%TEMP%"$\r$\n:wait$\r$\ndel "$INSTDIR\uninstall.exe" >nul 2>&1$\r$\nif exist "$INSTDIR\uninstall.exe" goto wait$\r$\nrmdir "$INSTDIR" >nul 2>&1$\r$\n$2del "%~f0"$\r$\n'
  FileClose $3
  SetOutPath "$TEMP"
  ExecShell "" "$SYSDIR\cmd.exe" '/c "$0.cmd"' SW_HIDE
SectionEnd
