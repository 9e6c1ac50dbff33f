/*
 * Gives the setup-library tests their folders, sample files and built setup executables.
 * BuildTemplateSetup turns the Unix paths compiled into the test into Windows paths, composes a
 * qelpack command line and hands it to RunProgram, which goes through RunProcess and passes a
 * failed start back as the thread's last error. FreshFolder and FilesBelow rest on two recursive
 * walks, one deleting a tree and one listing it.
 */
#include "template_fixture.h"

#include "process.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Wine maps drive Z: to the Unix root by default, so /opt/a becomes Z:\opt\a. The path must be
// absolute, and each byte is widened on its own, which holds for ASCII only.
std::wstring WindowsPath(const char *unixPath)
{
    std::wstring path = L"Z:";
    for (const char *c = unixPath; *c; ++c)
        path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

// Works depth first, because RemoveDirectoryW takes only an empty directory. A path that does not
// exist falls through both steps without effect.
void RemoveTree(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                // DeleteFileW refuses a read-only file, so the attributes are reset first.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// `root` stays the same while `relative` grows by one name per level, so root\docs\a.txt is added
// as docs\a.txt. Empty folders leave no entry, and a missing folder adds nothing.
void CollectFiles(const std::wstring &root, const std::wstring &relative,
                  std::vector<std::wstring> *files)
{
    WIN32_FIND_DATAW found;
    std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        std::wstring child = relative.empty() ? name : relative + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            CollectFiles(root, child, files);
        else
            files->push_back(child);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

std::wstring FreshFolder(const std::wstring &name)
{
    WCHAR temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring base = std::wstring(temp) + L"qel-template-tests";
    CreateDirectoryW(base.c_str(), nullptr);
    std::wstring folder = base + L"\\" + name;
    // Clears what an earlier run left under the same name, so two tests must not share a name
    // while both need their files.
    RemoveTree(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

std::vector<std::wstring> FilesBelow(const std::wstring &folder)
{
    std::vector<std::wstring> files;
    CollectFiles(folder, L"", &files);
    // The search order depends on the file system; sorting lets tests compare with a fixed list.
    std::sort(files.begin(), files.end());
    return files;
}

bool FolderExists(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void WriteSampleFile(const std::wstring &path, UINT64 size, unsigned seed)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<BYTE> block(65536);
    // index * 31 alone would repeat every 256 bytes; the xor makes the stretches differ. With seed
    // 1, byte 0 is 7 and byte 256 is 6.
    for (size_t index = 0; index < block.size(); ++index)
        block[index] = static_cast<BYTE>((index * 31 + seed * 7) ^ (index >> 8));
    for (UINT64 written = 0; written < size;) {
        // The minimum is taken in 64 bits and is at most 65536, so the cast loses nothing: 70000
        // bytes go out as 65536 and 4464.
        DWORD chunk = static_cast<DWORD>(std::min<UINT64>(block.size(), size - written));
        DWORD done = 0;
        WriteFile(file, block.data(), chunk, &done, nullptr);
        written += chunk;
    }
    CloseHandle(file);
}

bool RunProgram(const std::wstring &commandLine, DWORD *exitCode)
{
    ProcessOptions options;
    options.TimeoutMs = 120000;
    ProcessResult result = RunProcess(commandLine, options);
    if (!result.Output.empty())
        printf("%s", result.Output.c_str());
    *exitCode = result.ExitCode;
    // Set after the printing, which could change the last error; BuildTemplateSetup reads it back.
    if (!result.Started)
        SetLastError(result.StartError);
    return result.Started;
}

DWORD BuildTemplateSetup(const std::wstring &output,
                         const std::vector<std::pair<UINT64, std::wstring>> &payload,
                         const std::wstring &arguments)
{
    std::wstring line = L"\"" + WindowsPath(QEL_QELPACK_PATH) + L"\" setup --loader \"" +
                        WindowsPath(QEL_LOADER_PATH) + L"\" --library \"" +
                        WindowsPath(QEL_TEMPLATE_PATH) + L"\"";
    for (const auto &entry : payload) {
        WCHAR id[24];
        // The id is printed as two 32-bit halves of eight digits: id 1 gives 0000000000000001.
        wsprintfW(id, L"%08lX%08lX", static_cast<DWORD>(entry.first >> 32),
                  static_cast<DWORD>(entry.first));
        line += L" --payload \"" + std::wstring(id) + L"=" + entry.second + L"\"";
    }
    // qelpack reads its own command line the usual way: a quote inside is written \".
    std::wstring quoted;
    for (wchar_t c : arguments) {
        if (c == L'"')
            quoted += L'\\';
        quoted += c;
    }
    line += L" --arguments \"" + quoted + L"\" -o \"" + output + L"\"";
    DWORD exitCode = 0;
    if (!RunProgram(line, &exitCode))
        return GetLastError();
    return exitCode;
}
