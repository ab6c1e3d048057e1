; Setup program of Tessarin: installs the capture program and the driver
; updaters, a Start menu entry and an entry under installed programs;
; upgrades and repairs in place, all or nothing.
;
; makensis -DVERSION=a.b.c.d -DSTAGE=<folder with the files>
;          -DUNINSTALLER=<out/uninstall.exe, from installer/uninstall.cpp>
;          -DOUTFILE=<setup.exe> tessarin.nsi
; (scripts/dist.sh does this). Setup and uninstaller are 64-bit programs,
; like Tessarin itself.
;
; No plug-ins: nothing is unpacked into a temporary folder a user can
; write, and no script or command line is made from a path.
Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin

!ifndef VERSION | STAGE | UNINSTALLER | OUTFILE
  !error "VERSION, STAGE, UNINSTALLER and OUTFILE must be defined"
!endif

!include "LogicLib.nsh"

!define PUBLISHER "Kovra"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessarin"
; The folder setup proposes; setup installs nowhere outside the system's
; program folders, whose permissions let only administrators write.
!define VENDOR_DIR "$PROGRAMFILES64\Kovra"

; Exit codes besides 0 (done), 3010 (done, a restart finishes it),
; 1 (cancelled by the user) and 2 (ended by an error of NSIS itself). Each
; refusal leaves everything as it was.
!define EXIT_IN_USE 3
!define EXIT_NEWER_INSTALLED 4
!define EXIT_WRITE_FAILED 5
!define EXIT_FOLDER_REFUSED 6
!define EXIT_RESTART_NEEDED 3010

; Setup writes the new files into STAGING_DIR first and moves the files it
; replaces into BACKUP_DIR, both inside the program folder (a move there
; cannot run out of room and keeps the folder's permissions).
!define STAGING_DIR ".setup-new"
!define BACKUP_DIR ".setup-old"

; Every file the package may own in its folder, with a number for the
; setup's bookkeeping (the uninstaller, installer/uninstall.cpp, removes the
; same list). `Tessarin.ini.new` and `OEM.ini.new` hold new
; defaults beside a settings file an administrator edited.
!macro PACKAGE_FILES DO
  !insertmacro ${DO} 1 "Tessarin.exe"
  !insertmacro ${DO} 2 "Tessarin.ini"
  !insertmacro ${DO} 3 "Tessarin.ini.new"
  !insertmacro ${DO} 4 "OEM.ini"
  !insertmacro ${DO} 5 "OEM.ini.new"
  !insertmacro ${DO} 6 "Driver\Ostreva.exe"
  !insertmacro ${DO} 7 "Driver\Ostrevax64.exe"
  !insertmacro ${DO} 8 "uninstall.exe"
!macroend

!macro VERSION_RESOURCE DESCRIPTION ORIGINAL_NAME
  VIProductVersion "${VERSION}"
  VIFileVersion "${VERSION}"
  VIAddVersionKey /LANG=1033 "ProductName" "Tessarin"
  VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
  VIAddVersionKey /LANG=1033 "FileDescription" "${DESCRIPTION}"
  VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
  VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
  VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}"
  VIAddVersionKey /LANG=1033 "OriginalFilename" "${ORIGINAL_NAME}"
!macroend

; A file is in use when it cannot be opened for writing: a running program
; (in any session: the file system refuses, not a window of this desktop),
; or a process that holds it open without sharing. Only files that exist
; are tried, and opening one to append changes nothing in it.
!macro PROBE_IN_USE ID REL
  ${If} $InUse == ""
  ${AndIf} ${FileExists} "$INSTDIR\${REL}"
  ${AndIfNot} ${FileExists} "$INSTDIR\${REL}\*.*"
    ClearErrors
    FileOpen $0 "$INSTDIR\${REL}" a
    ${If} ${Errors}
      StrCpy $InUse "${REL}"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

Var InUse

; Waits until no file of the package in $INSTDIR is in use, asking the user
; to close what holds it; silently, or when the user gives up, ends the
; program with EXIT_IN_USE before anything changed.
Function RefuseWhileInUse
  ${Do}
    StrCpy $InUse ""
    !insertmacro PACKAGE_FILES PROBE_IN_USE
    ${If} $InUse == ""
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${EXIT_IN_USE}
      Quit
    ${EndIf}
    ${If} $InUse == "Tessarin.exe"
      StrCpy $1 "Tessarin is running. Please close it, then choose Retry."
    ${Else}
      StrCpy $1 "$INSTDIR\$InUse is in use. Please close the program that uses it, then choose Retry."
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$1" IDRETRY in_use_retry
    SetErrorLevel ${EXIT_IN_USE}
    Quit
    in_use_retry:
  ${Loop}
FunctionEnd

!include "FileFunc.nsh"
!include "WordFunc.nsh"

SetCompressor /SOLID lzma
Name "Tessarin ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "${VENDOR_DIR}\Tessarin"
ShowInstDetails show
; A file that cannot be written ends the install (and rolls it back)
; instead of being skipped.
AllowSkipFiles off
!insertmacro VERSION_RESOURCE "Tessarin Setup" "Tessarin-${VERSION}-setup.exe"

Page directory SkipFolderOfInstalledCopy "" CheckChosenFolder
Page instfiles

Var OldDir
Var OldVersion
; Set once this setup starts writing: only then is there anything to roll
; back.
Var Writing
; The swap failed somewhere; everything it did goes back.
Var SwapFailed
Var ShortcutMade
Var EntryWritten
Var IniChecksum
Var OemChecksum
Var OldIniChecksum
Var OldOemChecksum

; One flag per package file: its new copy was moved into place.
!macro DECLARE_PLACED ID REL
  Var Placed${ID}
!macroend
!insertmacro PACKAGE_FILES DECLARE_PLACED

; $R9 = 1 when $R0 holds a plain path inside a program folder: no relative
; step (. or ..), no forward slash, no stream or device suffix, and below
; (not at) the program folder itself.
Function IsInsideProgramFolder
  StrCpy $R9 ""
  StrCpy $R1 "$R0\"
  StrLen $R2 $R1
  StrCpy $R3 0
  ${Do}
    ${If} $R3 >= $R2
      ${Break}
    ${EndIf}
    StrCpy $R4 $R1 1 $R3
    ${If} $R4 == "/"
    ${OrIf} $R4 == "*"
    ${OrIf} $R4 == "?"
    ${OrIf} $R4 == '"'
    ${OrIf} $R4 == "<"
    ${OrIf} $R4 == ">"
    ${OrIf} $R4 == "|"
      Return
    ${EndIf}
    ${If} $R4 == ":"
    ${AndIf} $R3 != 1
      Return
    ${EndIf}
    StrCpy $R4 $R1 3 $R3
    StrCpy $R5 $R1 4 $R3
    ${If} $R4 == "\.\"
    ${OrIf} $R5 == "\..\"
    ${OrIf} $R4 == "\\"
      Return
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  ${ForEach} $R6 0 1 + 1
    ${If} $R6 == 0
      StrCpy $R7 "$PROGRAMFILES64\"
    ${Else}
      StrCpy $R7 "$PROGRAMFILES32\"
    ${EndIf}
    StrLen $R3 $R7
    StrCpy $R4 $R0 $R3
    StrLen $R5 $R0
    ${If} $R4 == $R7
    ${AndIf} $R5 > $R3
      StrCpy $R9 1
      Return
    ${EndIf}
  ${Next}
FunctionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all

  ; An installed copy decides the folder; a newer one is never replaced by
  ; an older package, the same version is repaired (installed again).
  ReadRegStr $OldDir HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $OldVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $OldDir != ""
    StrCpy $INSTDIR $OldDir
  ${EndIf}
  ${If} $OldVersion != ""
    ${VersionCompare} "$OldVersion" "${VERSION}" $2
    ${If} $2 == 1
      ${IfNot} ${Silent}
        MessageBox MB_OK|MB_ICONSTOP "Tessarin $OldVersion is installed, which is newer than ${VERSION}. Uninstall it first to go back to this version."
      ${EndIf}
      SetErrorLevel ${EXIT_NEWER_INSTALLED}
      Quit
    ${EndIf}
  ${EndIf}

  ; Anywhere else a user could replace the programs that setup and the
  ; uninstaller later run as administrator.
  ${If} ${Silent}
  ${OrIf} $OldDir != ""
    StrCpy $R0 $INSTDIR
    Call IsInsideProgramFolder
    ${If} $R9 != 1
      ${IfNot} ${Silent}
        MessageBox MB_OK|MB_ICONSTOP "Tessarin is installed in $INSTDIR, outside the program folder. Uninstall it first, then install it again."
      ${EndIf}
      SetErrorLevel ${EXIT_FOLDER_REFUSED}
      Quit
    ${EndIf}
  ${EndIf}

  Call RefuseWhileInUse
FunctionEnd

Function SkipFolderOfInstalledCopy
  ${If} $OldDir != ""
    Abort
  ${EndIf}
FunctionEnd

Function CheckChosenFolder
  StrCpy $R0 $INSTDIR
  Call IsInsideProgramFolder
  ${If} $R9 != 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "Please choose a folder inside $PROGRAMFILES64. Only there can no user but an administrator change the programs."
    Abort
  ${EndIf}
FunctionEnd

; $R2 = 1 when the files $R0 and $R1 differ (or one cannot be read).
Function FilesDiffer
  StrCpy $R2 1
  ClearErrors
  FileOpen $R3 $R0 r
  ${If} ${Errors}
    Return
  ${EndIf}
  FileOpen $R4 $R1 r
  ${If} ${Errors}
    FileClose $R3
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileReadByte $R3 $R5
    StrCpy $R7 0
    ${If} ${Errors}
      StrCpy $R7 1
    ${EndIf}
    ClearErrors
    FileReadByte $R4 $R6
    StrCpy $R8 0
    ${If} ${Errors}
      StrCpy $R8 1
    ${EndIf}
    ${If} $R7 != $R8
      ${Break}
    ${EndIf}
    ${If} $R7 == 1
      StrCpy $R2 ""
      ${Break}
    ${EndIf}
    ${If} $R5 != $R6
      ${Break}
    ${EndIf}
  ${Loop}
  FileClose $R3
  FileClose $R4
FunctionEnd

; $R2 = a checksum of the file $R0 (FNV-1a over its bytes), "" when it
; cannot be read.
Function FileChecksum
  StrCpy $R2 ""
  ClearErrors
  FileOpen $R3 $R0 r
  ${If} ${Errors}
    Return
  ${EndIf}
  StrCpy $R2 0x811C9DC5
  ${Do}
    ClearErrors
    FileReadByte $R3 $R5
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 ^ $R5
    IntOp $R2 $R2 * 16777619
    IntOp $R2 $R2 & 0xFFFFFFFF
  ${Loop}
  FileClose $R3
FunctionEnd

; A settings file an administrator edited stays as it is, and the package's
; own goes beside it as <name>.new. Edited means: it differs from what the
; package installed (the entry keeps that file's checksum) and from this
; package's. Without a checksum (installed by an older setup), any
; difference from this package's counts as an edit. The checksum of this
; package's file goes to VAR, for the entry.
!macro KEEP_EDITED REL VALUE VAR
  StrCpy $R0 "$INSTDIR\${STAGING_DIR}\${REL}"
  Call FileChecksum
  StrCpy ${VAR} $R2
  ${If} ${FileExists} "$INSTDIR\${REL}"
  ${AndIfNot} ${FileExists} "$INSTDIR\${REL}\*.*"
    StrCpy $R0 "$INSTDIR\${REL}"
    Call FileChecksum
    ReadRegStr $R6 HKLM "${UNINSTALL_KEY}" "${VALUE}"
    ${If} $R6 == ""
    ${OrIf} $R2 != $R6
      StrCpy $R1 "$INSTDIR\${STAGING_DIR}\${REL}"
      Call FilesDiffer
      ${If} $R2 == 1
        DetailPrint "${REL} was changed here: it stays, the new defaults go to ${REL}.new"
        Rename "$INSTDIR\${STAGING_DIR}\${REL}" "$INSTDIR\${STAGING_DIR}\${REL}.new"
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

; Puts one file in place: the installed one moves into the backup folder,
; the staged one takes its place. A `.new` file the staging lacks (no
; longer needed) only moves out; an edited settings file the staging lacks
; (its new defaults went to `.new`) stays. A folder where a file must go is
; never moved.
!macro SWAP_IN ID REL
  StrCpy $Placed${ID} ""
  StrCpy $R0 "${REL}" "" -4
  ${If} ${FileExists} "$INSTDIR\${STAGING_DIR}\${REL}"
  ${OrIf} $R0 == ".new"
    StrCpy $R1 1
  ${Else}
    StrCpy $R1 ""
  ${EndIf}
  ${If} $SwapFailed == ""
  ${AndIf} $R1 == 1
    ${If} ${FileExists} "$INSTDIR\${REL}\*.*"
      DetailPrint "$INSTDIR\${REL} is a folder"
      StrCpy $SwapFailed 1
    ${ElseIf} ${FileExists} "$INSTDIR\${REL}"
      ClearErrors
      Rename "$INSTDIR\${REL}" "$INSTDIR\${BACKUP_DIR}\${REL}"
      ${If} ${Errors}
        DetailPrint "$INSTDIR\${REL} cannot be moved"
        StrCpy $SwapFailed 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $SwapFailed == ""
  ${AndIf} ${FileExists} "$INSTDIR\${STAGING_DIR}\${REL}"
    ClearErrors
    Rename "$INSTDIR\${STAGING_DIR}\${REL}" "$INSTDIR\${REL}"
    ${If} ${Errors}
      DetailPrint "$INSTDIR\${REL} cannot be written"
      StrCpy $SwapFailed 1
    ${Else}
      StrCpy $Placed${ID} 1
    ${EndIf}
  ${EndIf}
!macroend

; Undoes SWAP_IN: the new copy goes, the old one comes back.
!macro SWAP_BACK ID REL
  ${If} $Placed${ID} == 1
    Delete "$INSTDIR\${REL}"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${BACKUP_DIR}\${REL}"
    ClearErrors
    Rename "$INSTDIR\${BACKUP_DIR}\${REL}" "$INSTDIR\${REL}"
    ${If} ${Errors}
      DetailPrint "$INSTDIR\${REL} could not be put back; the old file is in $INSTDIR\${BACKUP_DIR}"
    ${EndIf}
  ${EndIf}
!macroend

; The new version is written beside the installed one and swapped in only
; when all of it is there; the installed version and its entry stay whole
; until then, and come back if the swap fails half way.
Section "Tessarin" SecMain
  SectionIn RO
  SetRegView 64
  SetShellVarContext all
  ; Something may have started while the pages were shown.
  Call RefuseWhileInUse

  StrCpy $Writing 1
  ; From here on a failure means: nothing changed.
  SetErrorLevel ${EXIT_WRITE_FAILED}
  ; Left by a setup that was ended half way.
  RMDir /r "$INSTDIR\${STAGING_DIR}"
  RMDir /r "$INSTDIR\${BACKUP_DIR}"
  ${If} ${FileExists} "$INSTDIR\${STAGING_DIR}"
  ${OrIf} ${FileExists} "$INSTDIR\${BACKUP_DIR}"
    DetailPrint "$INSTDIR\${STAGING_DIR} or $INSTDIR\${BACKUP_DIR} cannot be emptied"
    Abort
  ${EndIf}

  SetOutPath "$INSTDIR\${STAGING_DIR}"
  File "${STAGE}\Tessarin.exe"
  File "${STAGE}\Tessarin.ini"
  File "${STAGE}\OEM.ini"
  File "/oname=uninstall.exe" "${UNINSTALLER}"
  ; The updaters need each other side by side.
  SetOutPath "$INSTDIR\${STAGING_DIR}\Driver"
  File "${STAGE}\Driver\Ostreva.exe"
  File "${STAGE}\Driver\Ostrevax64.exe"
  SetOutPath "$INSTDIR"
  CreateDirectory "$INSTDIR\Driver"
  CreateDirectory "$INSTDIR\${BACKUP_DIR}\Driver"

  ReadRegStr $OldIniChecksum HKLM "${UNINSTALL_KEY}" "TessarinIniChecksum"
  ReadRegStr $OldOemChecksum HKLM "${UNINSTALL_KEY}" "OemIniChecksum"
  !insertmacro KEEP_EDITED "Tessarin.ini" "TessarinIniChecksum" $IniChecksum
  !insertmacro KEEP_EDITED "OEM.ini" "OemIniChecksum" $OemChecksum

  StrCpy $SwapFailed ""
  !insertmacro PACKAGE_FILES SWAP_IN
  ${If} $SwapFailed != ""
    Abort
  ${EndIf}

  ClearErrors
  StrCpy $ShortcutMade 1
  CreateShortCut "$SMPROGRAMS\Tessarin.lnk" "$INSTDIR\Tessarin.exe" "" "$INSTDIR\Tessarin.exe" 0
  StrCpy $EntryWritten 1
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tessarin"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tessarin.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; The uninstaller runs where it is (it is a program of its own, not a
  ; copy that hands the work on), so its exit code is the result.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; What the package's settings files were, to tell an edit next time.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "TessarinIniChecksum" "$IniChecksum"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "OemIniChecksum" "$OemChecksum"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  ${If} ${Errors}
    DetailPrint "The Start menu entry or the uninstall entry cannot be written"
    Abort
  ${EndIf}

  ; Done: the replaced files go. One that cannot go now (a program started
  ; from the backup in the meantime) goes at the next restart.
  RMDir /r /REBOOTOK "$INSTDIR\${BACKUP_DIR}"
  RMDir /r /REBOOTOK "$INSTDIR\${STAGING_DIR}"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${If} ${RebootFlag}
    SetErrorLevel ${EXIT_RESTART_NEEDED}
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONINFORMATION "Tessarin is installed. Some replaced files are removed when Windows restarts."
    ${EndIf}
  ${Else}
    SetErrorLevel 0
  ${EndIf}
SectionEnd

!macro RESTORE_ENTRY_VALUE NAME OLD
  ${If} ${OLD} == ""
    DeleteRegValue HKLM "${UNINSTALL_KEY}" "${NAME}"
  ${Else}
    WriteRegStr HKLM "${UNINSTALL_KEY}" "${NAME}" "${OLD}"
  ${EndIf}
!macroend

; A failed install, upgrade or repair leaves the machine as it was: the
; installed version's files come back, its entry and shortcut stay; a
; first install leaves nothing.
Function .onInstFailed
  ${If} $Writing != 1
    Return
  ${EndIf}
  !insertmacro PACKAGE_FILES SWAP_BACK
  RMDir /r "$INSTDIR\${STAGING_DIR}"
  ; Only when empty: an old file that could not be put back stays there.
  RMDir "$INSTDIR\${BACKUP_DIR}\Driver"
  RMDir "$INSTDIR\${BACKUP_DIR}"
  ${If} $OldVersion == ""
    ${If} $ShortcutMade == 1
      Delete "$SMPROGRAMS\Tessarin.lnk"
    ${EndIf}
    ${If} $EntryWritten == 1
      DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${EndIf}
    RMDir "$INSTDIR\Driver"
    RMDir "$INSTDIR"
    ${GetParent} "$INSTDIR" $0
    ${If} $0 == "${VENDOR_DIR}"
      RMDir "$0"
    ${EndIf}
  ${ElseIf} $EntryWritten == 1
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "$OldVersion"
    !insertmacro RESTORE_ENTRY_VALUE "TessarinIniChecksum" $OldIniChecksum
    !insertmacro RESTORE_ENTRY_VALUE "OemIniChecksum" $OldOemChecksum
  ${EndIf}
  SetErrorLevel ${EXIT_WRITE_FAILED}
FunctionEnd
