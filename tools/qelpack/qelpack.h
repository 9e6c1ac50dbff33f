// qelpack: the console tool that creates, lists, extracts and verifies packed archives and
// writes setup executables.
//
// main.cpp holds the command table and the usage text; options.cpp the one option table that
// every command's arguments are parsed against. Each command is one function over the parsed
// options; it checks every input before it touches an output, writes a file through a
// temporary one beside it (output_file.cpp), and returns a Windows error code together with
// what the failure concerns, which main reports as "error N: <subject>: <text>".
#pragma once

#include "archive.h"
#include "setup_image.h"

#include <string>
#include <vector>

// The options of every command (ToolCommand.Options). Only OPTION_ENTRY and OPTION_PAYLOAD may
// be given more than once.
enum ToolOptionBits : unsigned {
    OPTION_OFFSET = 1 << 0,        // --offset N
    OPTION_ID = 1 << 1,            // --id ID
    OPTION_OUT = 1 << 2,           // --out FILE
    OPTION_ENTRY = 1 << 3,         // --entry ID=FILE, repeatable
    OPTION_PROPS = 1 << 4,         // --props HEX
    OPTION_DICT = 1 << 5,          // --dict BYTES
    OPTION_SECTION = 1 << 6,       // --section NAME
    OPTION_LOADER = 1 << 7,        // --loader FILE
    OPTION_LIBRARY = 1 << 8,       // --library FILE
    OPTION_PAYLOAD = 1 << 9,       // --payload ID=FILE, repeatable
    OPTION_ARGUMENTS = 1 << 10,    // --arguments TEXT
    OPTION_TAIL = 1 << 11,         // --tail TEXT
    OPTION_TAIL_FORM = 1 << 12,    // --tail-form ansi|utf8|wide
    OPTION_PACKAGE_CODE = 1 << 13, // --package-code GUID
    OPTION_LEVEL = 1 << 14,        // --level 0-9[e]
    OPTION_OUTPUT = 1 << 15,       // -o FILE
    OPTION_QUIET = 1 << 16,        // --quiet, takes no value
};

struct EntryArgument {
    UINT64 Id;
    std::wstring Path;
};

struct ToolOptions {
    std::wstring Target;      // the positional argument: ARCHIVE, or OUT for create
    unsigned Given;           // ToolOptionBits of the options on the line
    LONG Offset;              // --offset, 0 when not given
    UINT64 Id;                // --id
    std::wstring Out;         // --out
    std::vector<EntryArgument> Entries;   // --entry, in the order given
    BYTE Props;               // --props
    UINT32 Dict;              // --dict
    std::string Section;      // --section: the archive is in this section of an executable
    std::wstring Loader;      // --loader
    std::wstring Library;     // --library
    std::vector<EntryArgument> Payload;   // --payload, in the order given
    std::wstring Arguments;   // --arguments
    std::wstring Tail;        // --tail
    TailForm TailBlockForm;   // --tail-form, TAIL_FORM_ANSI when not given
    GUID PackageCode;         // --package-code
    UINT32 Level;             // --level as the writer's preset, 6 when not given
    bool Quiet;               // --quiet: no progress line
    std::wstring Output;      // -o
};

// What a failure concerns, for the one error line: the file or option (Subject) and, where the
// system's text for the code would not say what is wrong, a text of qelpack's own.
struct ToolFailure {
    std::string Subject;
    std::string Text;
};

// A command: its name, the options it accepts, which of them it requires, how many positional
// arguments it takes (0 or 1), and its body.
struct ToolCommand {
    const wchar_t *Name;
    unsigned Options;
    unsigned Required;
    int Positional;
    DWORD (*Run)(const ToolOptions *options, ToolFailure *failure);
};

// Parses argv[first..] into *options. Returns false (with a message on stderr that names the
// option) for an unknown or unaccepted option, a repeated single-valued option, a repeated
// entry id, a missing or malformed value, options that exclude each other, or a wrong number
// of positional arguments.
bool ParseToolOptions(int argc, wchar_t **argv, int first, const ToolCommand *command,
                      ToolOptions *options);

// Parsers for option values: hexadecimal ids (as list prints them, "0x" optional) and numbers
// (decimal, or hexadecimal with "0x"). False for empty text, anything but ASCII digits (and
// letters A-F) where they belong, or overflow. GUIDs: ParseGuid (setup_image.h).
bool ParseEntryId(const wchar_t *text, UINT64 *id);
bool ParseNumber(const wchar_t *text, UINT64 limit, UINT64 *value);
// A packing level: one digit 0-9, optionally followed by "e" (liblzma's extreme variant), as
// the writer's preset.
bool ParseLevel(const wchar_t *text, UINT32 *preset);

// Creates a reader and opens the archive the command names: in the file options->Target, at
// --offset or at the raw data of the section named by --section. The console progress line is
// attached when standard error is a console. Returns the reader's code (or that of finding the
// section), with *failure naming the archive; on failure *reader is null.
DWORD OpenToolArchive(const ToolOptions *options, ArchiveReader **reader, ToolFailure *failure);
// Destroys the reader and its progress window; ignores null and resets *reader.
void CloseToolArchive(ArchiveReader **reader);

// One line describing an entry: id, size, last-write time, attributes, versions.
std::string DescribeEntry(const EntryHeader *header);

// Writes UTF-8 text to standard output or standard error. WriteOut returns 0 or the code of a
// write that failed (ERROR_WRITE_FAULT when the C runtime gives none).
DWORD WriteOut(const std::string &text);
void WriteError(const std::string &text);
std::string Narrow(const std::wstring &text);

// The platform's part (platform_windows.cpp, posix/platform_posix.cpp): standard streams that
// write line feeds as they are, and the exit status for a result (the Windows code on Windows;
// 0, 1 for a failure and 2 for a usage error on Linux).
// LastStreamError: the code of the C runtime's last failed write to a standard stream
// (ERROR_WRITE_FAULT when it left none).
void PrepareStandardStreams(void);
int ToolExitStatus(DWORD error, bool usageError);
DWORD LastStreamError(void);

DWORD RunCreate(const ToolOptions *options, ToolFailure *failure);
DWORD RunList(const ToolOptions *options, ToolFailure *failure);
DWORD RunExtract(const ToolOptions *options, ToolFailure *failure);
DWORD RunVerify(const ToolOptions *options, ToolFailure *failure);
DWORD RunSetup(const ToolOptions *options, ToolFailure *failure);
