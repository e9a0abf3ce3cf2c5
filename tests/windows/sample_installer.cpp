// The sample release's installer: a small Windows program that says it ran. When
// FERRYMARK_INSTALLER_MARK names a file, it also writes there its own path and the number of
// arguments it was given, one a line in UTF-16 as Windows keeps its text, so that a test sees
// that it really ran and how.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Written beside the mark, then renamed onto it, so that the mark appears whole.
bool leaveMark(const std::wstring& mark, const std::wstring& text) {
    const std::wstring part = mark + L".part";
    HANDLE file =
        CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    DWORD written = 0;
    const bool complete = WriteFile(file, text.data(), size, &written, nullptr) && written == size;
    CloseHandle(file);
    return complete && MoveFileExW(part.c_str(), mark.c_str(), MOVEFILE_REPLACE_EXISTING);
}

} // namespace

int wmain(int argc, wchar_t**) {
    const std::wstring self = ownPath();
    std::printf("The sample installer ran: %ls\n", self.c_str());
    std::fflush(stdout);

    wchar_t mark[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"FERRYMARK_INSTALLER_MARK", mark, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;
    return leaveMark(mark, self + L"\n" + std::to_wstring(argc - 1) + L"\n") ? 0 : 1;
}
