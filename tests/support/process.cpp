/*
 * Runs a child process with its output going to temporary files. RunProcess opens them as
 * inheritable handles, starts the child, waits for it or ends it, closes its own handles and only
 * then lets TakeText read and delete the files.
 */
#include "process.h"

#include "whole_file.h"

static std::wstring TemporaryFile(void)
{
    WCHAR folder[MAX_PATH + 1];
    WCHAR path[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    // With 0 as the number the call also creates the file, which reserves the name; OpenForChild
    // then opens the existing file.
    GetTempFileNameW(folder, L"qpr", 0, path);
    return path;
}

static HANDLE OpenForChild(const std::wstring &path, DWORD access = GENERIC_WRITE)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ, &inherit, OPEN_ALWAYS, 0, nullptr);
}

static std::string TakeText(const std::wstring &path)
{
    ByteVector bytes;
    ReadWholeFile(path, &bytes);
    DeleteFileW(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

ProcessResult RunProcess(const std::wstring &commandLine, const ProcessOptions &options)
{
    ProcessResult result;
    std::wstring outPath = TemporaryFile();
    std::wstring errPath = options.SeparateErrors ? TemporaryFile() : std::wstring();
    HANDLE out = OpenForChild(outPath, options.UnwritableOutput ? GENERIC_READ : GENERIC_WRITE);
    // Sharing one handle means sharing one file position, so errors and output land in the order
    // written.
    HANDLE err = options.SeparateErrors ? OpenForChild(errPath) : out;

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring line = commandLine;
    PROCESS_INFORMATION process = {};
    result.Started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                    options.Folder.empty() ? nullptr : options.Folder.c_str(),
                                    &startup, &process) != FALSE;
    if (!result.Started) {
        result.StartError = GetLastError();
    } else {
        result.Ended = WaitForSingleObject(process.hProcess, options.TimeoutMs) == WAIT_OBJECT_0;
        if (!result.Ended) {
            TerminateProcess(process.hProcess, 0xFFFFFFFF);
            // TerminateProcess does not wait for the end. ExitCode keeps its initial 0xFFFFFFFF on
            // this path.
            WaitForSingleObject(process.hProcess, 10000);
        } else {
            GetExitCodeProcess(process.hProcess, &result.ExitCode);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (err != out)
        CloseHandle(err);
    // Closed before TakeText, since this handle does not share deletion and DeleteFileW would fail
    // while it is open.
    CloseHandle(out);
    result.Output = TakeText(outPath);
    if (options.SeparateErrors)
        result.Errors = TakeText(errPath);
    return result;
}
