/*
 * Builds a setup executable in a folder of its own, runs it as a debuggee and reads back what the
 * probe library recorded. A test makes a case first, since that empties the folder, then writes
 * the executable, runs it and reads the record. The case carries the paths that tie these steps
 * together: the executable, the temporary folder and the record file, whose path reaches the child
 * through its environment. Failures on the way are reported as test failures, and the run still
 * returns a result.
 */
#include "driver.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

std::wstring TestBinaryPath(const char *unixPath)
{
    // Wine maps the Unix root to drive Z:.
    std::wstring path = L"Z:";
    // Each char is widened on its own, so the path must be ASCII; a multi-byte character would
    // fall apart into several wrong ones. "/a/b" becomes "Z:\a\b".
    for (const char *c = unixPath; *c; ++c)
        path.push_back(*c == '/' ? L'\\' : static_cast<WCHAR>(*c));
    return path;
}

std::wstring LoaderPath(void)
{
    return TestBinaryPath(QEL_LOADER_PATH);
}

// Works depth first, because RemoveDirectoryW removes only empty folders. Errors are ignored, so a
// folder that does not exist is fine.
static void RemoveTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                // DeleteFileW refuses a read-only file, so the attributes are reset first.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &data));
        // The search handle has to be closed before the folder is removed, as an open one can keep
        // the folder alive.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

// The name alone decides the folder, so a second case of the same name wipes the files of the
// first. Cases in use at the same time need different names.
SetupCase MakeCase(const std::wstring &name)
{
    WCHAR base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    SetupCase setupCase;
    setupCase.Folder = std::wstring(base) + L"qel-loader-" + name;
    RemoveTree(setupCase.Folder);
    CreateDirectoryW(setupCase.Folder.c_str(), nullptr);
    // The trailing backslash is part of the value: TempFolderFiles appends its "*" directly, and
    // BuildEnvironment cuts the last character off for TMP.
    setupCase.TempFolder = setupCase.Folder + L"\\tmp\\";
    CreateDirectoryW(setupCase.TempFolder.c_str(), nullptr);
    setupCase.ExePath = setupCase.Folder + L"\\setup.exe";
    setupCase.RecordPath = setupCase.Folder + L"\\record.txt";
    return setupCase;
}

// Lists subfolders as well as files, without descending into them. A folder that is gone gives the
// same empty list as an empty one.
std::vector<std::wstring> TempFolderFiles(const SetupCase &setupCase)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((setupCase.TempFolder + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// Layers three sources, later ones winning: the environment of the test process, the values of the
// case, then the options of the run. An option can therefore replace even TMP or the record path.
static std::vector<WCHAR> BuildEnvironment(const SetupCase &setupCase, const RunOptions &options)
{
    // Windows ignores case in variable names, so "Path" and "PATH" must be one key, or an override
    // would leave the old entry beside the new one.
    struct NoCase {
        bool operator()(const std::wstring &a, const std::wstring &b) const
        {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        }
    };
    std::map<std::wstring, std::wstring, NoCase> variables;
    WCHAR *strings = GetEnvironmentStringsW();
    for (const WCHAR *entry = strings; *entry; entry += lstrlenW(entry) + 1) {
        std::wstring text = entry;
        // The search starts at 1 because entries for current folders on drives begin with an
        // equals sign: "=C:=C:\dir" splits into "=C:" and "C:\dir".
        size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(strings);

    variables[L"TMP"] = setupCase.TempFolder.substr(0, setupCase.TempFolder.size() - 1);
    variables[L"TEMP"] = variables[L"TMP"];
    variables[L"QEL_PROBE_RECORD"] = setupCase.RecordPath;
    if (!options.KeepDisplay) {
        variables.erase(L"DISPLAY");
        variables.erase(L"WAYLAND_DISPLAY");
    }
    // An empty value removes the variable instead of setting it to nothing.
    for (const auto &pair : options.Environment) {
        if (pair.second.empty())
            variables.erase(pair.first);
        else
            variables[pair.first] = pair.second;
    }

    std::vector<WCHAR> block;
    for (const auto &pair : variables) {
        std::wstring entry = pair.first + L"=" + pair.second;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(0);
    }
    // Each entry has its own terminator; this extra zero ends the whole block, as CreateProcessW
    // requires.
    block.push_back(0);
    return block;
}

// The text lies in the debuggee's memory, so it has to be copied while the debuggee is stopped at
// the event. The result is cut to the bytes actually read, and terminators at its end are dropped.
static std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO &info)
{
    SIZE_T units = info.nDebugStringLength;
    if (units == 0)
        return std::string();
    if (info.fUnicode) {
        std::wstring wide(units, 0);
        SIZE_T done = 0;
        ReadProcessMemory(process, info.lpDebugStringData, &wide[0], units * 2, &done);
        wide.resize(done / 2);
        while (!wide.empty() && wide.back() == 0)
            wide.pop_back();
        return Narrow(wide);
    }
    std::string text(units, 0);
    SIZE_T done = 0;
    ReadProcessMemory(process, info.lpDebugStringData, &text[0], units, &done);
    text.resize(done);
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

RunResult RunSetup(const SetupCase &setupCase, const RunOptions &options)
{
    RunResult result;
    std::wstring commandLine =
        options.CommandLine.empty() ? L"\"" + setupCase.ExePath + L"\"" : options.CommandLine;
    std::vector<WCHAR> environment = BuildEnvironment(setupCase, options);
    // CreateProcessW may write to the command line buffer, so it gets a writable, terminated copy.
    std::vector<WCHAR> line(commandLine.begin(), commandLine.end());
    line.push_back(0);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    DWORD started = GetTickCount();
    const std::wstring &program = options.Program.empty() ? setupCase.ExePath : options.Program;
    // The program is named separately from the command line, so a test can pass any first token,
    // even one that names no file. Only this process is debugged, not those it starts.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DEBUG_ONLY_THIS_PROCESS | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        options.CurrentFolder.empty() ? setupCase.Folder.c_str()
                                                      : options.CurrentFolder.c_str(),
                        &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return result;
    }
    result.Started = true;

    for (bool running = true; running;) {
        DEBUG_EVENT event;
        // The time-out and OnIdle are handled only when 50 ms pass without an event.
        if (!WaitForDebugEvent(&event, 50)) {
            // Unsigned subtraction stays right when the tick count wraps. TimedOut keeps the
            // failure and the kill to one time, while the loop goes on until the exit event.
            if (!result.TimedOut && GetTickCount() - started > options.TimeoutMs) {
                // Killing a debuggee ends it with an exit event like any other end.
                result.TimedOut = true;
                ADD_FAILURE() << "the run did not end within " << options.TimeoutMs << " ms";
                TerminateProcess(process.hProcess, 1);
            }
            if (options.OnIdle)
                options.OnIdle();
            continue;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            // The debugger owns this file handle; left open, it could stop the next case from
            // deleting or rewriting the executable.
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case OUTPUT_DEBUG_STRING_EVENT: {
            std::string text = ReadDebugString(process.hProcess, event.u.DebugString);
            result.DebugText.push_back(text);
            // The callback runs before ContinueDebugEvent, so the debuggee stands still at the
            // point where it sent the text.
            if (options.OnDebugText)
                options.OnDebugText(text);
            break;
        }
        case EXCEPTION_DEBUG_EVENT:
            // The system raises a breakpoint when a debuggee starts, which is swallowed here.
            // Other exceptions go back to the program, so that its own handlers run as they would
            // without a debugger.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            result.ExitCode = event.u.ExitProcess.dwExitCode;
            running = false;
            break;
        default:
            break;
        }
        // The exit event must be continued too, or the process would not finish and the wait below
        // would run out.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    WaitForSingleObject(process.hProcess, 10000);
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process.hProcess, &exitCode)) {
        EXPECT_EQ(exitCode, result.ExitCode) << "exit code seen by the debugger and the process differ";
    }
    result.ElapsedMs = GetTickCount() - started;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

SetupImageInput ProbeInput(const std::wstring &libraryPath)
{
    SetupImageInput input = {};
    input.LoaderPath = LoaderPath();
    input.LibraryPath = libraryPath;
    input.TailBlockForm = TAIL_FORM_ANSI;
    ParseGuid(L"{6A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B}", &input.PackageCode);
    // Small inputs: the lowest effort compresses them just as well and much faster.
    input.Preset = 0;
    return input;
}

// Preparing is done once per set of paths and composing on each call. The key holds only the
// loader, library and payload paths, so inputs that differ in other fields share the same prepared
// parts.
void WriteSetup(const SetupCase &setupCase, const SetupImageInput &input,
                const std::function<void(SetupImageParts *)> &alterParts,
                const std::function<void(ByteVector *)> &alterImage)
{
    static std::map<std::wstring, SetupImageParts> prepared;
    std::wstring key = input.LoaderPath + L"|" + input.LibraryPath;
    for (const PayloadFile &file : input.Payload)
        key += L"|" + file.Path;
    auto found = prepared.find(key);
    if (found == prepared.end()) {
        SetupImageParts parts;
        DWORD error = PrepareSetupImage(input, &parts);
        ASSERT_EQ(error, 0u) << "preparing the parts for " << Narrow(key);
        found = prepared.emplace(key, parts).first;
    }

    // A copy, so that alterParts cannot change the cached parts for later cases.
    SetupImageParts parts = found->second;
    if (alterParts)
        alterParts(&parts);
    ByteVector image;
    DWORD error = ComposeSetupImage(input, parts, &image);
    ASSERT_EQ(error, 0u) << "composing " << Narrow(setupCase.ExePath);
    if (alterImage)
        alterImage(&image);
    // An ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_EQ(WriteWholeFile(setupCase.ExePath, image), 0u);
}

// False means there is no readable record or it has too few lines; the caller's record is then
// untouched.
bool ReadProbeRecord(const SetupCase &setupCase, ProbeRecord *record)
{
    ByteVector bytes;
    if (ReadWholeFile(setupCase.RecordPath, &bytes) != 0)
        return false;
    std::wstring text(reinterpret_cast<const WCHAR *>(bytes.data()), bytes.size() / 2);
    std::vector<std::wstring> lines;
    size_t start = 0;
    // The index runs one past the last character so that text after the final line feed counts as
    // a line. "a\nb\nc\n7" gives four lines with attributes 7, while "a\nb\nc" gives three and is
    // refused.
    for (size_t index = 0; index <= text.size(); ++index) {
        if (index == text.size() || text[index] == L'\n') {
            lines.push_back(text.substr(start, index - start));
            start = index + 1;
        }
    }
    if (lines.size() < 4)
        return false;
    // The command line itself may hold line feeds only if a test put them there; none does.
    record->CommandLine = lines[0];
    record->Reserved = lines[1];
    record->LibraryPath = lines[2];
    record->Attributes = wcstoul(lines[3].c_str(), nullptr, 10);
    return true;
}

// Characters the ANSI code page lacks are replaced, so the result suits messages but does not
// convert back reliably. The explicit size keeps a terminator out of the count.
std::string Narrow(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    int length = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string narrow(length, 0);
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &narrow[0],
                        length, nullptr, nullptr);
    return narrow;
}
