// qelpack's entry: the command table, usage, and the translation of a result into the exit.
#include "qelpack.h"

#include "qel_version.h"

// The README shows the same synopsis; keep the two alike.
static const char USAGE[] =
    "usage: qelpack create OUT --entry ID=FILE ... [--props HEX] [--dict BYTES]\n"
    "             [--level L] [--quiet]\n"
    "       qelpack list ARCHIVE [--offset N | --section NAME]\n"
    "       qelpack extract ARCHIVE --id ID --out FILE [--offset N | --section NAME]\n"
    "       qelpack verify ARCHIVE [--offset N | --section NAME]\n"
    "       qelpack setup --loader Loader.exe --library setup.dll [--payload ID=FILE ...]\n"
    "             [--arguments TEXT] [--tail TEXT] [--tail-form ansi|utf8|wide]\n"
    "             [--package-code GUID] [--level L] [--quiet] -o setup.exe\n"
    "       qelpack --help | --version\n"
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
    "An output is written under a temporary name beside it and replaces the old file only\n"
    "when complete. On failure: \"error N: <file or option>: <what is wrong>\" on standard\n"
    "error; the exit status is N (the Windows error code) on Windows, 1 on Linux. A usage error\n"
    "exits with 87 on Windows, 2 on Linux.\n";

// Each row gives the name, the accepted options, the required ones among them, the number of file
// names and the function to run. ParseToolOptions checks the command line against the row, so an
// option that is required must also be in the accepted mask, or it could never be given. setup
// takes no file name because its output comes from -o.
static const ToolCommand COMMANDS[] = {
    {L"create", OPTION_ENTRY | OPTION_PROPS | OPTION_DICT | OPTION_LEVEL | OPTION_QUIET,
     OPTION_ENTRY, 1, RunCreate},
    {L"list", OPTION_OFFSET | OPTION_SECTION, 0, 1, RunList},
    {L"extract", OPTION_OFFSET | OPTION_SECTION | OPTION_ID | OPTION_OUT, OPTION_ID | OPTION_OUT, 1,
     RunExtract},
    {L"verify", OPTION_OFFSET | OPTION_SECTION, 0, 1, RunVerify},
    {L"setup",
     OPTION_LOADER | OPTION_LIBRARY | OPTION_PAYLOAD | OPTION_ARGUMENTS | OPTION_TAIL |
         OPTION_TAIL_FORM | OPTION_PACKAGE_CODE | OPTION_LEVEL | OPTION_QUIET | OPTION_OUTPUT,
     OPTION_LOADER | OPTION_LIBRARY | OPTION_OUTPUT, 0, RunSetup},
};

// The Windows texts of the reader's own codes, for systems whose message table lacks them.
struct FallbackText {
    DWORD Code;
    const char *Text;
};

// Consulted by SystemText only when the system has no text for the code; a code absent here as
// well ends as "unknown error".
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

// Returns one line without a trailing line break and never an empty string, so ReportError always
// has something to print after the subject.
static std::string SystemText(DWORD error)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the function stores the address of its own buffer in text, hence the
    // cast of a pointer to a pointer. IGNORE_INSERTS is needed because no insert arguments are
    // passed; it leaves "%1" in the text for ReportError to replace.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0,
                                  nullptr);
    std::string message = length ? Narrow(std::wstring(text, length)) : "";
    // The buffer was allocated by FormatMessageW and has to go back through LocalFree; it is
    // already copied into message here.
    if (text)
        LocalFree(text);
    // System messages normally end in a line break, which would split the report, as ReportError
    // adds its own "\n".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' '))
        message.pop_back();
    for (const FallbackText &fallback : FALLBACK_TEXTS) {
        // The test for an empty message lets the system's own, possibly localized, text win over
        // the English one here.
        if (message.empty() && fallback.Code == error)
            message = fallback.Text;
    }
    return message.empty() ? "unknown error" : message;
}

// "error N: <subject>: <text>"; the system's text stands in for a text of our own, with an
// insert such as "%1" (which the system would fill with a name) replaced by "the file".
static void ReportError(DWORD error, const ToolFailure &failure)
{
    std::string text = failure.Text;
    // A command that set failure.Text has the last word; the system is asked only when it left the
    // text empty.
    if (text.empty()) {
        text = SystemText(error);
        // The replacement holds no "%1" itself, so the loop ends. For error 193 "%1 is not a valid
        // Win32 application." becomes "the file is not a valid Win32 application."
        for (size_t at; (at = text.find("%1")) != std::string::npos;)
            text.replace(at, 2, "the file");
    }
    // Without a subject the colon goes too: "error 5: Access is denied." rather than an empty
    // field between two colons.
    std::string subject = failure.Subject.empty() ? "" : failure.Subject + ": ";
    WriteError("error " + std::to_string(error) + ": " + subject + text + "\n");
}

static bool IsHelp(const wchar_t *argument)
{
    return wcscmp(argument, L"--help") == 0 || wcscmp(argument, L"-h") == 0 ||
           wcscmp(argument, L"/?") == 0;
}

// Control runs from the lone --help or --version, through the lookup in COMMANDS and
// ParseToolOptions, to the command's Run. Run returns 0 or a system code and describes a failure
// in ToolFailure; ReportError prints it and ToolExitStatus turns the code into the exit status.
int wmain(int argc, wchar_t **argv)
{
    PrepareStandardStreams();
    // Help only in the command's place: further on, "/?" may well be a value (--arguments /?).
    ToolFailure failure;
    DWORD error = 0;
    if (argc == 2 && (IsHelp(argv[1]) || wcscmp(argv[1], L"--version") == 0)) {
        error = WriteOut(IsHelp(argv[1]) ? USAGE : QEL_VERSION_STRING "\n");
        // Set before the check, so that a failed write of the help, for example to a full disk, is
        // reported against standard output and gives a failing exit.
        failure.Subject = "standard output";
        if (error)
            ReportError(error, failure);
        return ToolExitStatus(error, false);
    }
    const ToolCommand *command = nullptr;
    // With no argument at all the command stays null without a message, and only the usage text is
    // printed.
    if (argc >= 2) {
        for (const ToolCommand &candidate : COMMANDS) {
            if (wcscmp(argv[1], candidate.Name) == 0)
                command = &candidate;
        }
        // Reached when --help or --version has company; calling it an unknown command would
        // mislead.
        if (!command && (IsHelp(argv[1]) || wcscmp(argv[1], L"--version") == 0))
            WriteError("qelpack: " + Narrow(argv[1]) + " takes no further arguments\n");
        else if (!command)
            WriteError("qelpack: unknown command \"" + Narrow(argv[1]) + "\"\n");
    }
    ToolOptions options;
    // The null test must come first, since ParseToolOptions reads the command at once. Parsing
    // starts at 2, behind the program and command names, and has already printed its own complaint
    // when it returns false.
    if (!command || !ParseToolOptions(argc, argv, 2, command, &options)) {
        WriteError(USAGE);
        // The second argument marks a usage error, which keeps it apart from a command that itself
        // failed with a system code.
        return ToolExitStatus(ERROR_INVALID_PARAMETER, true);
    }
    error = command->Run(&options, &failure);
    if (error)
        ReportError(error, failure);
    return ToolExitStatus(error, false);
}
