// The MSI's checks before anything is changed (packaging/windows/kelvaro.wxs
// runs them right before InstallValidate), as a DLL custom action:
// - A newer Kelvaro is installed: a downgrade is refused. (Here and not as a
//   launch condition, whose text wixl cannot store in Chinese.)
// - Kelvaro is running, when installing, upgrading and removing alike: Windows
//   refuses to open a loaded program or DLL for writing, so any file in the
//   installation folder that cannot be opened so is in use. Interactively the
//   operator is asked to close Kelvaro and retry, or to cancel; silently
//   (msiexec /qn) nobody can be asked, so the installation fails (1603) and
//   nothing has changed.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <wchar.h>

enum { path_capacity = 32768 };

static BOOL in_use(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return FALSE;
    }
    DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Looks through folder (a path of length characters in a buffer of
// path_capacity) and its subfolders; leaves the first file in use there in
// folder and returns TRUE.
static BOOL find_in_use(wchar_t *folder, size_t length)
{
    if (length + 3 >= path_capacity) {
        return FALSE;
    }
    wcscpy(folder + length, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(folder, &found);
    folder[length] = L'\0';
    if (search == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL busy = FALSE;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) {
            continue;
        }
        size_t name_length = wcslen(found.cFileName);
        if (length + 1 + name_length >= path_capacity) {
            continue;
        }
        folder[length] = L'\\';
        wcscpy(folder + length + 1, found.cFileName);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            busy = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
                && find_in_use(folder, length + 1 + name_length);
        } else {
            busy = in_use(folder);
        }
        if (!busy) {
            folder[length] = L'\0';
        }
    } while (!busy && FindNextFileW(search, &found));
    FindClose(search);
    return busy;
}

// Asks, or says in the log when nobody can be asked; returns the answer (0
// without a user interface).
static int ask_to_close(MSIHANDLE install, const wchar_t *path)
{
    MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0,
                        L"Kelvaro 正在运行，无法更改其文件（[1] 正在使用中）。\n"
                        L"请关闭 Kelvaro 后点击“重试”，或点击“取消”退出安装。");
    MsiRecordSetStringW(record, 1, path);
    int answer = MsiProcessMessage(
        install, (INSTALLMESSAGE)(INSTALLMESSAGE_USER | MB_RETRYCANCEL | MB_ICONWARNING), record);
    MsiRecordSetStringW(record, 0, L"Kelvaro is running: [1] is in use");
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
    return answer;
}

static BOOL property_set(MSIHANDLE install, const wchar_t *name)
{
    wchar_t value[64];
    DWORD length = sizeof value / sizeof value[0];
    UINT result = MsiGetPropertyW(install, name, value, &length);
    return result == ERROR_MORE_DATA || (result == ERROR_SUCCESS && length > 0);
}

static void refuse_downgrade(MSIHANDLE install)
{
    MSIHANDLE record = MsiCreateRecord(0);
    MsiRecordSetStringW(record, 0, L"已安装更新版本的 Kelvaro，无法安装较旧的版本。");
    MsiProcessMessage(install, (INSTALLMESSAGE)(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
    MsiRecordSetStringW(record, 0, L"A newer Kelvaro is installed: not downgrading");
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

__declspec(dllexport) UINT __stdcall KelvaroInstallChecks(MSIHANDLE install)
{
    // FindRelatedProducts sets it (MajorUpgrade in kelvaro.wxs).
    if (property_set(install, L"WIX_DOWNGRADE_DETECTED")) {
        refuse_downgrade(install);
        return ERROR_INSTALL_FAILURE;
    }
    static wchar_t folder[path_capacity];
    for (;;) {
        DWORD length = path_capacity;
        if (MsiGetPropertyW(install, L"INSTALLDIR", folder, &length) != ERROR_SUCCESS || length == 0) {
            return ERROR_SUCCESS;
        }
        while (length > 0 && folder[length - 1] == L'\\') {
            folder[--length] = L'\0';
        }
        if (!find_in_use(folder, length)) {
            return ERROR_SUCCESS;
        }
        int answer = ask_to_close(install, folder);
        if (answer == 0) {
            return ERROR_INSTALL_FAILURE;
        }
        if (answer != IDRETRY) {
            return ERROR_INSTALL_USEREXIT;
        }
    }
}
