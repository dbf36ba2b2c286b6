// What the Windows process sets up before Qt starts.
#include "application_setup.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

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
    keep_to_own_plugins();
}
