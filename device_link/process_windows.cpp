// What the Windows process sets up before Qt starts.
#include "serial_line.h"

#include <windows.h>

#include <sddl.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace device_link::platform {

namespace {

// packaging/windows/install_checks.c looks for these names; the GUID is the
// packages' UpgradeCode, so no other program's mark is taken for Kelvaro's.
constexpr const wchar_t *mark_name = L"KelvaroRunning-{DB0C55E2-CB31-475C-978F-87CF5783B26F}";

// Opens (or creates) the mark in `space` and leaves the handle to the end of
// the process: the mutex exists while any Kelvaro holds it, and Windows
// closes it on any exit, a crash included. Global\ is seen from every
// session, SYSTEM's among them; Local\ still serves installers in this
// session should Global\ be refused here. Everyone may open it to wait on it
// (SYNCHRONIZE), no more: a check running as another user, or with a filtered
// token, finds it; none can take it over.
// The marks' handles, let go only by end_process_now().
HANDLE marks[2] = {nullptr, nullptr};

HANDLE hold_mark(const wchar_t *space)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1,
                                                             &descriptor, nullptr))
        attributes.lpSecurityDescriptor = descriptor;
    const std::wstring name = std::wstring(space) + mark_name;
    // A failure leaves only the installers' other checks (the Restart
    // Manager sees the installed files in use); Kelvaro runs either way.
    const HANDLE mark = CreateMutexExW(&attributes, name.c_str(), 0, SYNCHRONIZE);
    LocalFree(descriptor);
    return mark;
}

std::wstring program_folder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Other programs' installers set Qt's variables for the whole system; Qt
// would then look in their folders first, and could load their plugins, built
// for another Qt. The CRT's environment is the one Qt reads.
void keep_to_own_plugins()
{
    const std::wstring folder = program_folder();
    if (!folder.empty())
        _wputenv_s(L"QT_PLUGIN_PATH", folder.c_str());
    else
        _wputenv_s(L"QT_PLUGIN_PATH", L"");
    _wputenv_s(L"QT_QPA_PLATFORM_PLUGIN_PATH", L"");
}

} // namespace

void prepare_process()
{
    marks[0] = hold_mark(L"Global\\");
    marks[1] = hold_mark(L"Local\\");
    keep_to_own_plugins();
}

void end_process_now(int code)
{
    // A thread the driver holds may keep the process from ending for as
    // long as the driver likes: the installers must not see Kelvaro running meanwhile.
    for (HANDLE &mark : marks) {
        if (mark)
            CloseHandle(std::exchange(mark, nullptr));
    }
    std::_Exit(code);
}

} // namespace device_link::platform
