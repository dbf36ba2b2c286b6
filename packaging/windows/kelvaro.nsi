; The Windows installer. scripts/windows-package runs, in the folder that holds
; the deployed one,
;   makensis -NOCD -INPUTCHARSET UTF8 -DVERSION=x.y.z -DFILES=installed-files.nsh -DICON=kelvaro.ico
;            -DOUTFILE=setup.exe [-DSIGN_UNINSTALLER] kelvaro.nsi
; where FILES, written from the deployed folder, defines install_files (puts
; its files down) and for_each_installed MACRO (inserts MACRO file PATH for
; each of its files, then MACRO folder PATH\ for each of its folders, deepest
; first; paths relative to the install folder).
; "setup.exe /S" installs without asking; so does "uninstall.exe /S".
; Neither changes anything while Kelvaro runs from the install folder:
; interactively they ask to close it (retry or cancel), silently they exit
; with code 2. An installation over an older one first removes every file the
; older one recorded, so only the new version's files are left.
; A 64-bit installer for a 64-bit program; it also runs on a Wine without 32-bit support.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "TextFunc.nsh"
!include "${FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvaro"
; What was installed, one path a line relative to the install folder (UTF-16LE):
; the next version's installer removes exactly these.
!define RECORD "installed-files.txt"

!ifdef SIGN_UNINSTALLER
; packaging/windows/sign, named by scripts/windows-package in the environment.
!uninstfinalize `sh -c 'exec "$KELVARO_SIGN_SCRIPT" "$1"' sign "%1"` = 0
!endif

Name "Kelvaro"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kelvaro"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
BrandingText "Kelvaro ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "Kelvaro"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "Kelvaro ${VERSION} setup"
VIAddVersionKey /LANG=2052 "CompanyName" "The Kelvaro developers"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Copyright (c) 2026 The Kelvaro developers, MIT License"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\kelvaro.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Function .onInit
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetShellVarContext all
FunctionEnd

Var in_use

; For each file of for_each_installed: sets in_use to $INSTDIR\PATH when it
; cannot be opened for writing, which Windows refuses for a program or DLL
; that is loaded.
!macro find_in_use KIND PATH
    !if ${KIND} == file
        StrCpy $R0 "${PATH}"
        Call ${KELVARO_UN}find_in_use
    !endif
!macroend

!macro running_check UN TASK
    Function ${UN}find_in_use
        StrCpy $R1 $R0 "" -1
        ${If} $in_use == ""
        ${AndIf} $R1 != "\"
        ${AndIf} ${FileExists} "$INSTDIR\$R0"
            ClearErrors
            FileOpen $R1 "$INSTDIR\$R0" a
            ${If} ${Errors}
                StrCpy $in_use "$INSTDIR\$R0"
            ${Else}
                FileClose $R1
            ${EndIf}
        ${EndIf}
    FunctionEnd

    ; Returns only once no file of Kelvaro's is in use; quits otherwise, with
    ; exit code 2 (at once when silent).
    Function ${UN}ensure_not_running
        retry:
        StrCpy $in_use ""
        !define /redef KELVARO_UN "${UN}"
        !insertmacro for_each_installed find_in_use
        !if "${UN}" == ""
            ; The previous version's files too, in case it had others in use.
            GetFunctionAddress $R2 find_in_use
            Call for_each_recorded
        !endif
        ${If} $in_use != ""
            DetailPrint "Kelvaro is running: $in_use is in use"
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
                "Kelvaro 正在运行，无法${TASK}（$in_use 正在使用中）。$\r$\n$\r$\n请关闭 Kelvaro 后点击“重试”，或点击“取消”退出。" \
                /SD IDCANCEL IDRETRY retry
            SetErrorLevel 2
            Quit
        ${EndIf}
    FunctionEnd
!macroend
!insertmacro running_check "" "安装"
!insertmacro running_check "un." "卸载"

; Calls the function whose address is in $R2 with $R0 set to each path that
; the previous installation recorded.
Function for_each_recorded
    ClearErrors
    FileOpen $R9 "$INSTDIR\${RECORD}" r
    ${IfNot} ${Errors}
        ${Do}
            ClearErrors
            FileReadUTF16LE $R9 $R0
            ${If} ${Errors}
                ${Break}
            ${EndIf}
            ${TrimNewLines} $R0 $R0
            ${If} $R0 != ""
                Call $R2
            ${EndIf}
        ${Loop}
        FileClose $R9
    ${EndIf}
FunctionEnd

Function remove_recorded
    StrCpy $R1 $R0 "" -1
    ${If} $R1 == "\"
        RMDir "$INSTDIR\$R0"
    ${Else}
        Delete "$INSTDIR\$R0"
    ${EndIf}
FunctionEnd

; Takes the previous version away, so that only the new version's files are
; left: by its record, or, for an installation from before the record, by its
; own uninstaller.
Function remove_previous
    ${If} ${FileExists} "$INSTDIR\${RECORD}"
        GetFunctionAddress $R2 remove_recorded
        Call for_each_recorded
        Delete "$INSTDIR\${RECORD}"
    ${ElseIf} ${FileExists} "$INSTDIR\uninstall.exe"
        InitPluginsDir
        CopyFiles /SILENT "$INSTDIR\uninstall.exe" "$PLUGINSDIR\previous-uninstall.exe"
        ExecWait '"$PLUGINSDIR\previous-uninstall.exe" /S _?=$INSTDIR' $R0
        ${If} $R0 != 0
            MessageBox MB_OK|MB_ICONSTOP "无法卸载旧版本的 Kelvaro（代码 $R0）。" /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

!macro record_entry KIND PATH
    FileWriteUTF16LE $R9 "${PATH}$\r$\n"
!macroend

Section
    Call ensure_not_running
    Call remove_previous
    SetOutPath "$INSTDIR"
    !insertmacro install_files
    FileOpen $R9 "$INSTDIR\${RECORD}" w
    !insertmacro for_each_installed record_entry
    FileClose $R9
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Kelvaro.lnk" "$INSTDIR\kelvaro.exe"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kelvaro"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Kelvaro developers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kelvaro.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

!macro remove_entry KIND PATH
    !if ${KIND} == folder
        RMDir "$INSTDIR\${PATH}"
    !else
        Delete "$INSTDIR\${PATH}"
    !endif
!macroend

Section "Uninstall"
    Call un.ensure_not_running
    Delete "$SMPROGRAMS\Kelvaro.lnk"
    ; Only what the installer put there, in case the folder was shared.
    !insertmacro for_each_installed remove_entry
    Delete "$INSTDIR\${RECORD}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
