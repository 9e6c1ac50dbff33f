// A sample "installer" for the Morvath demo: it reports what it was started with (its own
// path, the command line, the arguments as a program would parse them) to the file named by
// MORVATH_SAMPLE_REPORT, and exits with 0.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const wchar_t *text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    return out;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    wchar_t reportPath[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"MORVATH_SAMPLE_REPORT", reportPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string report = "program:      " + Utf8(self) + "\n";
    report += "command line: " + Utf8(GetCommandLineW()) + "\n";
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; arguments && i < count; ++i) {
        report += "argument " + std::to_string(i) + ":   " + Utf8(arguments[i]) + "\n";
        if (lstrcmpiW(arguments[i], L"/q") == 0)
            report += "              (quiet mode asked for)\n";
    }
    if (count <= 1)
        report += "arguments:    none\n";
    LocalFree(arguments);

    HANDLE file = CreateFileW(reportPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
        CloseHandle(file);
    }
    return 0;
}
