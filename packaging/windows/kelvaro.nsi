; The Windows installer. scripts/windows-package runs, in the folder that holds
; the deployed one and install_checks.dll,
;   makensis -NOCD -INPUTCHARSET UTF8 -DVERSION=x.y.z -DPRODUCT=product.nsh -DFILES=installed-files.nsh
;            -DICON=kelvaro.ico -DOUTFILE=setup.exe [-DSIGN_UNINSTALLER] kelvaro.nsi
; where PRODUCT, configured by CMake from product.json, defines the product's
; name, its publisher and the exit codes, and FILES, written from the deployed
; folder, defines install_files (puts
; its files down) and for_each_installed MACRO (inserts MACRO file PATH for
; each of its files, then MACRO folder PATH\ for each of its folders, deepest
; first; paths relative to the install folder).
; "setup.exe /S" installs without asking; the QuietUninstallString (cmd.exe
; running uninstall.exe in place with /S _?=FOLDER, waiting for it, then
; removing it) uninstalls so, so that its exit code is the uninstall's own.
; Neither changes anything while the installed Kelvaro runs
; (install_checks.dll decides, as it does for the MSI), nor on Windows older
; than 10, nor does the installer while Kelvaro's MSI or a newer version is
; installed. An installation over an older one, or over a rebuild of the
; same version, first removes every file the older one recorded; one in
; another folder (/D=) is uninstalled first through its entry in the
; installed apps.
; A 64-bit installer for a 64-bit program; it also runs on a Wine without 32-bit
; support. 32-bit Windows does not start it, and says so itself.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "TextFunc.nsh"
!include "WordFunc.nsh"
!include "${PRODUCT}"
!include "${FILES}"

; install_checks.dll, the MSI's checks, as a plugin: scripts/windows-package
; builds it into the folder makensis runs in; and NSIS's own plugins, copied
; into nsis-plugins there so that they are signed as every other file. A
; plugin found in a folder added here is packed instead of NSIS's own copy.
!addplugindir /amd64-unicode "."
!addplugindir /amd64-unicode "nsis-plugins"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_NAME}"
; What was installed, one path a line relative to the install folder (UTF-16LE):
; the next version's installer removes exactly these.
!define RECORD "installed-files.txt"

!ifdef SIGN_UNINSTALLER
; packaging/windows/sign, named by scripts/windows-package in the environment.
!uninstfinalize `sh -c 'exec "$KELVARO_SIGN_SCRIPT" "$1"' sign "%1"` = 0
!endif

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT_NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
BrandingText "${PRODUCT_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT_NAME} ${VERSION} setup"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Copyright (c) 2026 ${PUBLISHER}, MIT License"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
; The wizard's own Cancel ends it with EXIT_CANCELLED, as every other cancel does (NSIS's is 1).
!define MUI_CUSTOMFUNCTION_ABORT cancelled
!define MUI_CUSTOMFUNCTION_UNABORT un.cancelled
; No "run Kelvaro" box: the installer runs elevated, and Kelvaro started from
; it would run as the administrator, not as the operator who logged on.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

!macro refuse_old_windows
    install_checks::windows_supported
    Pop $R0
    ${If} $R0 != 1
        MessageBox MB_OK|MB_ICONSTOP "Kelvaro 需要 64 位 Windows 10 或更新版本，无法在此版本的 Windows 上安装。" /SD IDOK
        SetErrorLevel ${EXIT_OLD_WINDOWS}
        Quit
    ${EndIf}
!macroend

Function .onInit
    SetShellVarContext all
    !insertmacro refuse_old_windows
    install_checks::msi_installed
    Pop $R0
    ${If} $R0 == 1
        MessageBox MB_OK|MB_ICONSTOP "此电脑上的 Kelvaro 是用 MSI 安装的。$\r$\n请先在“设置 > 应用 > 已安装的应用”中卸载它，再运行此安装程序。" /SD IDOK
        SetErrorLevel ${EXIT_OTHER_PACKAGE}
        Quit
    ${EndIf}
    ; As the MSI does: an older version is never put over a newer one.
    ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ${If} $R1 != ""
        ${VersionCompare} "$R1" "${VERSION}" $R0
        ${If} $R0 == 1
            MessageBox MB_OK|MB_ICONSTOP "已安装更新版本的 Kelvaro（$R1），无法安装较旧的版本（${VERSION}）。" /SD IDOK
            SetErrorLevel ${EXIT_NEWER_VERSION}
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

Function un.onInit
    SetShellVarContext all
FunctionEnd

!macro cancelled UN
    Function ${UN}cancelled
        SetErrorLevel ${EXIT_CANCELLED}
    FunctionEnd
!macroend
!insertmacro cancelled ""
!insertmacro cancelled "un."

; Nothing, as any user, has a file of FOLDER open (a Kelvaro run from it
; above all; the Restart Manager names whoever has); returns only then.
; Interactively it asks to close it (retry, or cancel: EXIT_CANCELLED);
; silently it quits at once with EXIT_RUNNING, which deployment tools retry later.
!macro running_check UN TASK
    Function ${UN}ensure_not_running
        Exch $R3
        retry:
        install_checks::running $R3
        Pop $R0
        Pop $R1
        ${If} $R0 != 0
            ${If} $R0 == 1
                DetailPrint "Kelvaro is running: $R1"
                StrCpy $R2 "Kelvaro 正在运行（$R1），无法${TASK}。"
            ${Else}
                DetailPrint "Cannot tell whether Kelvaro is running: $R1 cannot be checked"
                StrCpy $R2 "无法确认 Kelvaro 是否正在运行（无法检查 $R1），无法${TASK}。"
            ${EndIf}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R2$\r$\n$\r$\n请关闭 Kelvaro 后点击“重试”，或点击“取消”退出。" \
                /SD IDCANCEL IDRETRY retry
            ${If} ${Silent}
                SetErrorLevel ${EXIT_RUNNING}
            ${Else}
                SetErrorLevel ${EXIT_CANCELLED}
            ${EndIf}
            Quit
        ${EndIf}
        Pop $R3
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

Var previous_folder

; The folder of the installation in the installed apps, without a trailing
; backslash, in previous_folder; empty when there is none or it is $INSTDIR.
Function find_previous_folder
    ReadRegStr $previous_folder HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $previous_folder != ""
        StrCpy $R0 $previous_folder 1 -1
        ${If} $R0 == "\"
            StrCpy $previous_folder $previous_folder -1
        ${EndIf}
        StrCpy $R0 $INSTDIR 1 -1
        StrCpy $R1 $INSTDIR
        ${If} $R0 == "\"
            StrCpy $R1 $INSTDIR -1
        ${EndIf}
        ; NSIS compares case-insensitively, as Windows names files.
        ${If} $previous_folder == $R1
            StrCpy $previous_folder ""
        ${EndIf}
    ${EndIf}
FunctionEnd

; Takes the previous version away, so that only the new version's files are
; left. In $INSTDIR: by its record, or, for an installation from before the
; record, by its own uninstaller. In another folder (/D=): by the uninstaller
; its entry names, run in place and waited for; if that fails, nothing is
; installed (no second copy, no orphaned folder).
Function remove_previous
    ${If} $previous_folder != ""
        ${If} ${FileExists} "$previous_folder\uninstall.exe"
            DetailPrint "Uninstalling Kelvaro from $previous_folder"
            ExecWait '"$previous_folder\uninstall.exe" /S _?=$previous_folder' $R0
            ${If} $R0 != 0
                ${If} $R0 != ${EXIT_RUNNING}
                    StrCpy $R0 ${EXIT_PREVIOUS_NOT_REMOVED}
                ${EndIf}
                MessageBox MB_OK|MB_ICONSTOP "无法卸载位于 $previous_folder 的 Kelvaro（代码 $R0），未安装新版本。$\r$\n请先在“已安装的应用”中卸载它。" /SD IDOK
                SetErrorLevel $R0
                Quit
            ${EndIf}
            ; Run in place, it leaves itself.
            Delete "$previous_folder\uninstall.exe"
            RMDir "$previous_folder"
        ${EndIf}
    ${EndIf}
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
            SetErrorLevel ${EXIT_PREVIOUS_NOT_REMOVED}
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

!macro record_entry KIND PATH
    FileWriteUTF16LE $R9 "${PATH}$\r$\n"
!macroend

Section
    Call find_previous_folder
    Push $INSTDIR
    Call ensure_not_running
    ${If} $previous_folder != ""
        Push $previous_folder
        Call ensure_not_running
    ${EndIf}
    Call remove_previous
    SetOutPath "$INSTDIR"
    !insertmacro install_files
    FileOpen $R9 "$INSTDIR\${RECORD}" w
    !insertmacro for_each_installed record_entry
    FileClose $R9
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\kelvaro.exe"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kelvaro.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    ; An uninstaller started as "uninstall.exe" hands over to a copy of
    ; itself in %TEMP% and exits with 0 at once, so that the copy can delete
    ; it. The quiet one, for deployment tools, runs nothing from %TEMP%
    ; (C:\Windows\Temp for SYSTEM, where any user can create a file first):
    ; cmd.exe from the system folder runs uninstall.exe in place (_?=, last
    ; and unquoted; the folder only administrators can write) and waits for
    ; it, then, if it succeeded, deletes it and the folder, which it could
    ; not itself; and exits with its code. No rename is left for a restart.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" \
        '"$SYSDIR\cmd.exe" /d /v:on /c ""$INSTDIR\uninstall.exe" /S _?=$INSTDIR& set code=!errorlevel!& (if !code! equ 0 (del /f /q "$INSTDIR\uninstall.exe"& rmdir "$INSTDIR"))& exit !code!"'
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
    Push $INSTDIR
    Call un.ensure_not_running
    Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
    ; Only what the installer put there, in case the folder was shared.
    !insertmacro for_each_installed remove_entry
    Delete "$INSTDIR\${RECORD}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; Run from NSIS's own copy (uninstall.exe started without _?=), that copy
    ; goes at the next restart; run in place (_?=), this file stays, and
    ; whoever ran it removes it (QuietUninstallString's cmd.exe, and the
    ; installer for /D=).
    ${If} $EXEDIR != $INSTDIR
        System::Call 'kernel32::MoveFileExW(w "$EXEPATH", p 0, i 4)'
    ${EndIf}
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd
