// The checks both packages make before they change anything, in one DLL:
// the MSI runs KelvaroInstallChecks as a custom action (packaging/windows/
// kelvaro.wxs, after CostFinalize and before InstallValidate), the NSIS
// installer and its uninstaller call the rest as a plugin
// (install_checks::running and so on in packaging/windows/kelvaro.nsi). The same code decides for both:
// - Kelvaro, or anything else, has a file of the installation folder open,
//   in any session, as any user: the Restart Manager names the process.
//   It needs no write access, so the answer is the same with an elevated
//   token, a filtered one (an administrator double-clicking the MSI:
//   immediate custom actions run with the user's own token) or SYSTEM.
//   No named mark is asked: anyone could hold its name, and a Kelvaro from
//   another folder uses none of these files.
//   The files are also opened for writing: a sharing violation is in use.
//   A refusal to open them (ERROR_ACCESS_DENIED, as a filtered token gets in
//   Program Files) is never "not in use": it leaves the answer to the
//   Restart Manager, and where that cannot answer either, it is "cannot
//   tell", which refuses as "running" does.
// - Windows older than 10 (the version ntdll reports, which no compatibility
//   shim lowers).
// - For the MSI only: a newer Kelvaro installed (a downgrade), or Kelvaro
//   installed by the NSIS installer. Here and not as launch conditions,
//   whose texts wixl cannot store in Chinese.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <restartmanager.h>
#include <wchar.h>

#include "product.h"

enum { path_capacity = 32768, what_capacity = 1024 };


enum running_state { not_running, in_use, cannot_tell };

// The files under a folder, each a separate allocation.
struct file_list {
    wchar_t **paths;
    UINT count;
    UINT capacity;
};

static BOOL add_file(struct file_list *files, const wchar_t *path)
{
    if (files->count == files->capacity) {
        UINT capacity = files->capacity ? files->capacity * 2 : 64;
        void *grown = files->paths ? HeapReAlloc(GetProcessHeap(), 0, files->paths, capacity * sizeof(wchar_t *))
                                   : HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t *));
        if (grown == NULL) {
            return FALSE;
        }
        files->paths = grown;
        files->capacity = capacity;
    }
    size_t size = (wcslen(path) + 1) * sizeof(wchar_t);
    wchar_t *copy = HeapAlloc(GetProcessHeap(), 0, size);
    if (copy == NULL) {
        return FALSE;
    }
    memcpy(copy, path, size);
    files->paths[files->count++] = copy;
    return TRUE;
}

static void free_files(struct file_list *files)
{
    for (UINT i = 0; i < files->count; ++i) {
        HeapFree(GetProcessHeap(), 0, files->paths[i]);
    }
    if (files->paths) {
        HeapFree(GetProcessHeap(), 0, files->paths);
    }
}

// Adds every file under folder (a path of length characters in a buffer of
// path_capacity), its subfolders' too; FALSE when memory ran out.
static BOOL collect_files(wchar_t *folder, size_t length, struct file_list *files)
{
    if (length + 3 >= path_capacity) {
        return TRUE;
    }
    wcscpy(folder + length, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(folder, &found);
    folder[length] = L'\0';
    if (search == INVALID_HANDLE_VALUE) {
        return TRUE;
    }
    BOOL complete = TRUE;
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
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                complete = collect_files(folder, length + 1 + name_length, files);
            }
        } else {
            complete = add_file(files, folder);
        }
        folder[length] = L'\0';
    } while (complete && FindNextFileW(search, &found));
    FindClose(search);
    return complete;
}

// Asks the Restart Manager which processes have any of the files open; names
// the first in what. This process (an uninstaller run in place) does not count.
static enum running_state restart_manager_says(const struct file_list *files, wchar_t *what)
{
    DWORD session;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {0};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) {
        return cannot_tell;
    }
    enum running_state state = cannot_tell;
    if (RmRegisterResources(session, files->count, (LPCWSTR *)files->paths, 0, NULL, 0, NULL) == ERROR_SUCCESS) {
        RM_PROCESS_INFO processes[16];
        UINT needed = 0, given = sizeof processes / sizeof processes[0];
        DWORD reasons = 0;
        DWORD result = RmGetList(session, &needed, &given, processes, &reasons);
        if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
            state = result == ERROR_MORE_DATA ? in_use : not_running;
            for (UINT i = 0; state == not_running && i < given; ++i) {
                if (processes[i].Process.dwProcessId != GetCurrentProcessId()) {
                    state = in_use;
                    lstrcpynW(what, processes[i].strAppName, what_capacity);
                }
            }
        }
    }
    RmEndSession(session);
    return state;
}

// Windows refuses to open a loaded program or DLL for writing with a sharing
// violation. This process's own program (an uninstaller run in place) does
// not count.
static enum running_state writing_refused(const struct file_list *files, wchar_t *what)
{
    static wchar_t own[path_capacity];
    DWORD own_length = GetModuleFileNameW(NULL, own, path_capacity);
    if (own_length == 0 || own_length >= path_capacity) {
        own[0] = L'\0';
    }
    enum running_state state = not_running;
    for (UINT i = 0; i < files->count && state != in_use; ++i) {
        if (lstrcmpiW(files->paths[i], own) == 0) {
            continue;
        }
        HANDLE file = CreateFileW(files->paths[i], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            continue;
        }
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            state = in_use;
            lstrcpynW(what, files->paths[i], what_capacity);
        } else if (error == ERROR_ACCESS_DENIED) {
            state = cannot_tell;
            lstrcpynW(what, files->paths[i], what_capacity);
        }
    }
    return state;
}

// Whether anything, the installed Kelvaro above all, has a file of folder
// (NUL-terminated, without a trailing backslash) open; what says which.
// Kelvaro's named mark does not count on its own: any program of any user
// may hold that name, and a Kelvaro from another folder, which holds it
// too, keeps none of these files from being replaced.
static enum running_state kelvaro_running(const wchar_t *folder, wchar_t *what)
{
    lstrcpynW(what, L"Kelvaro", what_capacity);
    static wchar_t path[path_capacity];
    size_t length = wcslen(folder);
    if (length == 0 || length >= path_capacity) {
        return not_running;
    }
    wcscpy(path, folder);
    struct file_list files = {NULL, 0, 0};
    enum running_state state;
    if (!collect_files(path, length, &files)) {
        state = cannot_tell;
    } else if (files.count == 0) {
        state = not_running;
    } else {
        // A sharing violation is in use whatever the Restart Manager said; a
        // refusal to open counts only where the Restart Manager could not
        // answer.
        enum running_state asked = restart_manager_says(&files, what);
        state = asked == in_use ? in_use : writing_refused(&files, what);
        if (state == cannot_tell && asked == not_running) {
            state = not_running;
        }
    }
    free_files(&files);
    return state;
}

static BOOL windows_10_or_later(void)
{
    typedef LONG(WINAPI * rtl_get_version)(OSVERSIONINFOW *);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    rtl_get_version get_version = ntdll ? (rtl_get_version)(void *)GetProcAddress(ntdll, "RtlGetVersion") : NULL;
    OSVERSIONINFOW version;
    ZeroMemory(&version, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version == NULL || get_version(&version) != 0) {
        return FALSE;
    }
    return version.dwMajorVersion >= 10;
}

// ---- The MSI's custom action

// Shows text (or, silently, only logs it) and logs log, both with [1] as
// argument; returns the answer, 0 where nobody can be asked.
static int say(MSIHANDLE install, INSTALLMESSAGE kind, const wchar_t *text, const wchar_t *log, const wchar_t *argument)
{
    MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 1, argument ? argument : L"");
    MsiRecordSetStringW(record, 0, text);
    int answer = MsiProcessMessage(install, kind, record);
    MsiRecordSetStringW(record, 0, log);
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
    return answer;
}

static UINT refuse(MSIHANDLE install, const wchar_t *text, const wchar_t *log)
{
    say(install, (INSTALLMESSAGE)(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text, log, NULL);
    return KELVARO_MSI_EXIT_REFUSED;
}

static BOOL property_is(MSIHANDLE install, const wchar_t *name, const wchar_t *expected)
{
    wchar_t value[64];
    DWORD length = sizeof value / sizeof value[0];
    UINT result = MsiGetPropertyW(install, name, value, &length);
    if (expected == NULL) {
        return result == ERROR_MORE_DATA || (result == ERROR_SUCCESS && length > 0);
    }
    return result == ERROR_SUCCESS && wcscmp(value, expected) == 0;
}

// The NSIS installer's entry in the installed apps; one that cannot be read
// may be there.
static BOOL nsis_installed(void)
{
    HKEY key;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KELVARO_NSIS_UNINSTALL_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (result == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    return result != ERROR_FILE_NOT_FOUND;
}

// Returns ERROR_SUCCESS to go on, KELVARO_MSI_EXIT_REFUSED for a refusal and
// KELVARO_MSI_EXIT_RUNNING while Kelvaro runs: retry later (product.json).
__declspec(dllexport) UINT __stdcall KelvaroInstallChecks(MSIHANDLE install)
{
    // Removing is never refused but while Kelvaro runs.
    if (!property_is(install, L"REMOVE", L"ALL")) {
        if (!windows_10_or_later()) {
            return refuse(install, L"Kelvaro 需要 64 位 Windows 10 或更新版本，无法在此版本的 Windows 上安装。",
                          L"Kelvaro needs 64-bit Windows 10 or later: not installing");
        }
        // FindRelatedProducts sets it (MajorUpgrade in kelvaro.wxs).
        if (property_is(install, L"WIX_DOWNGRADE_DETECTED", NULL)) {
            return refuse(install, L"已安装更新版本的 Kelvaro，无法安装较旧的版本。",
                          L"A newer Kelvaro is installed: not downgrading");
        }
        if (nsis_installed()) {
            return refuse(install,
                          L"此电脑上的 Kelvaro 是用安装程序（setup.exe）安装的。\n"
                          L"请先在“设置 > 应用 > 已安装的应用”中卸载它，再安装 MSI。",
                          L"Kelvaro is installed by its NSIS installer: remove that first");
        }
    }
    static wchar_t folder[path_capacity];
    static wchar_t what[what_capacity];
    for (;;) {
        DWORD length = path_capacity;
        if (MsiGetPropertyW(install, L"INSTALLDIR", folder, &length) != ERROR_SUCCESS) {
            length = 0;
            folder[0] = L'\0';
        }
        while (length > 0 && folder[length - 1] == L'\\') {
            folder[--length] = L'\0';
        }
        enum running_state state = kelvaro_running(folder, what);
        if (state == not_running) {
            return ERROR_SUCCESS;
        }
        const INSTALLMESSAGE ask = (INSTALLMESSAGE)(INSTALLMESSAGE_USER | MB_RETRYCANCEL | MB_ICONWARNING);
        int answer;
        if (state == in_use) {
            answer = say(install, ask,
                         L"Kelvaro 正在运行（[1]），无法更改其文件。\n请关闭 Kelvaro 后点击“重试”，或点击“取消”退出。",
                         L"Kelvaro is running: [1]", what);
        } else {
            answer = say(install, ask,
                         L"无法确认 Kelvaro 是否正在运行（无法检查 [1]）。\n请关闭 Kelvaro 后点击“重试”，或点击“取消”退出。",
                         L"Cannot tell whether Kelvaro is running: [1] cannot be checked", what);
        }
        // Silently (0) as when cancelled: nothing has changed, try again later.
        if (answer != IDRETRY) {
            return KELVARO_MSI_EXIT_RUNNING;
        }
    }
}

// ---- The NSIS plugin (Unicode): arguments and results on NSIS's stack

typedef struct nsis_stack {
    struct nsis_stack *next;
    wchar_t text[1];
} nsis_stack;

static void pop_string(nsis_stack **top, wchar_t *text, size_t capacity)
{
    text[0] = L'\0';
    if (top == NULL || *top == NULL) {
        return;
    }
    nsis_stack *item = *top;
    lstrcpynW(text, item->text, (int)capacity);
    *top = item->next;
    GlobalFree(item);
}

static void push_string(nsis_stack **top, int string_size, const wchar_t *text)
{
    if (top == NULL) {
        return;
    }
    nsis_stack *item = GlobalAlloc(GPTR, sizeof(nsis_stack) + (size_t)string_size * sizeof(wchar_t));
    if (item == NULL) {
        return;
    }
    lstrcpynW(item->text, text, string_size);
    item->next = *top;
    *top = item;
}

// install_checks::running FOLDER: pushes what is running (or cannot be
// checked), then the state: 0 not running, 1 running, 2 cannot tell.
__declspec(dllexport) void running(HWND parent, int string_size, wchar_t *variables, nsis_stack **top, void *extra)
{
    (void)parent, (void)variables, (void)extra;
    static wchar_t folder[path_capacity];
    static wchar_t what[what_capacity];
    pop_string(top, folder, path_capacity);
    size_t length = wcslen(folder);
    while (length > 0 && folder[length - 1] == L'\\') {
        folder[--length] = L'\0';
    }
    enum running_state state = kelvaro_running(folder, what);
    push_string(top, string_size, state == not_running ? L"" : what);
    push_string(top, string_size, state == not_running ? L"0" : state == in_use ? L"1" : L"2");
}

// install_checks::msi_installed: pushes 1 when Kelvaro's MSI is installed.
__declspec(dllexport) void msi_installed(HWND parent, int string_size, wchar_t *variables, nsis_stack **top,
                                         void *extra)
{
    (void)parent, (void)variables, (void)extra;
    wchar_t product[39];
    push_string(top, string_size, MsiEnumRelatedProductsW(KELVARO_UPGRADE_CODE, 0, 0, product) == ERROR_SUCCESS ? L"1" : L"0");
}

// install_checks::windows_supported: pushes 1 on Windows 10 or later.
__declspec(dllexport) void windows_supported(HWND parent, int string_size, wchar_t *variables, nsis_stack **top,
                                             void *extra)
{
    (void)parent, (void)variables, (void)extra;
    push_string(top, string_size, windows_10_or_later() ? L"1" : L"0");
}
