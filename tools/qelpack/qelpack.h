// qelpack: the console tool that creates, lists, extracts and verifies packed archives.
//
// main.cpp holds the command table; each command is one function over the parsed options and
// returns a Windows error code, which main reports as "error N: <system text>" and exits with.
#pragma once

#include "archive.h"

#include <string>
#include <vector>

// Which options a command accepts (ToolCommand.Options).
enum ToolOptionBits : unsigned {
    OPTION_OFFSET = 1 << 0,   // --offset N
    OPTION_ID = 1 << 1,       // --id ID
    OPTION_OUT = 1 << 2,      // --out FILE
    OPTION_ENTRY = 1 << 3,    // --entry ID=FILE, repeatable
    OPTION_PROPS = 1 << 4,    // --props HEX
    OPTION_DICT = 1 << 5,     // --dict BYTES
    OPTION_SECTION = 1 << 6,  // --section NAME
    OPTION_LEVEL = 1 << 7,    // --level 0-9[e]
    OPTION_QUIET = 1 << 8,    // --quiet, takes no value
};

struct EntryArgument {
    UINT64 Id;
    std::wstring Path;
};

struct ToolOptions {
    std::wstring Target;      // the one positional argument: ARCHIVE, or OUT for create
    bool HasOffset;
    LONG Offset;              // --offset, 0 when not given
    bool HasId;
    UINT64 Id;                // --id
    std::wstring Out;         // --out
    std::vector<EntryArgument> Entries;   // --entry, in the order given
    bool HasProps;
    BYTE Props;               // --props
    bool HasDict;
    UINT32 Dict;              // --dict
    std::string Section;      // --section: the archive is in this section of an executable
    bool HasLevel;
    UINT32 Level;             // --level as a writer preset (ArchiveOptions.Preset)
    bool Quiet;               // --quiet: no progress line
};

// A command: its name, the options it accepts, which of them it requires, and its body.
struct ToolCommand {
    const wchar_t *Name;
    unsigned Options;
    unsigned Required;
    DWORD (*Run)(const ToolOptions *options);
};

// Parses argv[first..] into *options. Returns false (with a message on stderr) for an unknown
// or unaccepted option, a missing or malformed value, or a wrong number of positional arguments.
bool ParseToolOptions(int argc, wchar_t **argv, int first, const ToolCommand *command,
                      ToolOptions *options);

// Parsers for option values: hexadecimal ids (as list prints them, "0x" optional) and numbers
// (decimal, or hexadecimal with "0x"). False for empty text, stray characters or overflow.
bool ParseEntryId(const wchar_t *text, UINT64 *id);
bool ParseNumber(const wchar_t *text, UINT64 limit, UINT64 *value);
// A packing level: one digit 0-9, optionally followed by "e" (liblzma's extreme variant), as
// the writer's preset.
bool ParseLevel(const wchar_t *text, UINT32 *preset);

// Creates a reader and opens the archive the command names: in the file options->Target, at
// --offset or at the raw data of the section named by --section (not both:
// ERROR_INVALID_PARAMETER). The console progress line is attached when standard error is a
// console. Returns the reader's code (or that of finding the section); on failure *reader is
// null.
DWORD OpenToolArchive(const ToolOptions *options, ArchiveReader **reader);
// Destroys the reader and its progress window; ignores null and resets *reader.
void CloseToolArchive(ArchiveReader **reader);

// One line describing an entry: id, size, last-write time, attributes, versions.
std::string DescribeEntry(const EntryHeader *header);

// Writes UTF-8 text to standard output or standard error.
void WriteOut(const std::string &text);
void WriteError(const std::string &text);
std::string Narrow(const std::wstring &text);

DWORD RunCreate(const ToolOptions *options);
DWORD RunList(const ToolOptions *options);
DWORD RunExtract(const ToolOptions *options);
DWORD RunVerify(const ToolOptions *options);
