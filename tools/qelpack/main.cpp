// qelpack's entry: the command table, usage, and the translation of a result into the exit.
#include "qelpack.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "setup_command.h"

static const char USAGE[] =
    "usage: qelpack create OUT --entry ID=FILE ... [--level L] [--props HEX --dict BYTES]\n"
    "             [--quiet]\n"
    "       qelpack list ARCHIVE [--offset N | --section NAME]\n"
    "       qelpack extract ARCHIVE --id ID --out FILE [--offset N | --section NAME]\n"
    "       qelpack verify ARCHIVE [--offset N | --section NAME]\n"
    "       qelpack setup --loader Loader.exe --library setup.dll [--payload ID=FILE ...]\n"
    "             [--arguments TEXT] [--tail TEXT] [--tail-form ansi|utf8|wide]\n"
    "             [--package-code GUID] [--level L] [--quiet] -o setup.exe\n"
    "       qelpack --help\n"
    "\n"
    "  create   pack the files into the archive OUT, in the order given\n"
    "  list     one line per entry: id, size, last-write time (UTC), attributes,\n"
    "           product version, file version\n"
    "  extract  write the data of entry ID to FILE, with its stored time and attributes\n"
    "  verify   decode every entry and report what was found\n"
    "  setup    write a setup executable: Loader with the library in .qelstub, the\n"
    "           payload in .qelarch, the version values and the tail argument block\n"
    "\n"
    "  ID     entry id, hexadecimal as list prints it (0x optional)\n"
    "  N      byte offset of the archive in its file (decimal, or hex with 0x)\n"
    "  NAME   section of a setup executable that holds the archive (.qelstub, .qelarch)\n"
    "  HEX    LZMA properties byte, hexadecimal (default 5D: lc 3, lp 0, pb 2)\n"
    "  BYTES  dictionary size (default 67108864, 64 MiB)\n"
    "  L      packing level 0-9, e appended for the extreme variant (default 6); the\n"
    "         properties and dictionary stay 5D and 64 MiB unless given\n"
    "\n"
    "While packing, a terminal on standard error shows the progress (--quiet: not).\n"
    "With SOURCE_DATE_EPOCH set, the same inputs give the same bytes.\n"
    "\n"
    "On failure: \"error N: <system text>\" on standard error, exit status N.\n";

static const ToolCommand COMMANDS[] = {
    {L"create", OPTION_ENTRY | OPTION_PROPS | OPTION_DICT | OPTION_LEVEL | OPTION_QUIET,
     OPTION_ENTRY, RunCreate},
    {L"list", OPTION_OFFSET | OPTION_SECTION, 0, RunList},
    {L"extract", OPTION_OFFSET | OPTION_SECTION | OPTION_ID | OPTION_OUT, OPTION_ID | OPTION_OUT,
     RunExtract},
    {L"verify", OPTION_OFFSET | OPTION_SECTION, 0, RunVerify},
};

// The Windows texts of the reader's own codes, for systems whose message table lacks them.
struct FallbackText {
    DWORD Code;
    const char *Text;
};

static const FallbackText FALLBACK_TEXTS[] = {
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_ALREADY_INITIALIZED, "An attempt was made to perform an initialization operation "
                                "when initialization has already been completed."},
    {ERROR_DECRYPTION_FAILED, "The specified file could not be decrypted."},
};

static void ReportError(DWORD error)
{
    wchar_t *text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0,
                                  nullptr);
    std::string message = length ? Narrow(std::wstring(text, length)) : "";
    if (text)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' '))
        message.pop_back();
    for (const FallbackText &fallback : FALLBACK_TEXTS) {
        if (message.empty() && fallback.Code == error)
            message = fallback.Text;
    }
    if (message.empty())
        message = "unknown error";
    WriteError("error " + std::to_string(error) + ": " + message + "\n");
}

int wmain(int argc, wchar_t **argv)
{
    // Lines end in a plain line feed, so that scripts on either system read them alike.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--help") == 0 || wcscmp(argv[i], L"-h") == 0 ||
            wcscmp(argv[i], L"/?") == 0) {
            WriteOut(USAGE);
            return 0;
        }
    }
    // setup has options of its own.
    if (argc >= 2 && wcscmp(argv[1], L"setup") == 0) {
        DWORD error = RunSetupCommand(argc - 2, argv + 2);
        if (error)
            ReportError(error);
        return static_cast<int>(error);
    }
    const ToolCommand *command = nullptr;
    if (argc >= 2) {
        for (const ToolCommand &candidate : COMMANDS) {
            if (wcscmp(argv[1], candidate.Name) == 0)
                command = &candidate;
        }
        if (!command)
            WriteError("qelpack: unknown command \"" + Narrow(argv[1]) + "\"\n");
    }
    ToolOptions options;
    if (!command || !ParseToolOptions(argc, argv, 2, command, &options)) {
        WriteError(USAGE);
        return ERROR_INVALID_PARAMETER;
    }
    DWORD error = command->Run(&options);
    if (error)
        ReportError(error);
    return static_cast<int>(error);
}
