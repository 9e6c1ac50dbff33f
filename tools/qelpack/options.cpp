// Command-line options of qelpack.
#include "qelpack.h"
#include "writer.h"

static int DigitValue(wchar_t c, unsigned base)
{
    unsigned value;
    if (c >= L'0' && c <= L'9')
        value = c - L'0';
    else if (c >= L'a' && c <= L'f')
        value = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
        value = c - L'A' + 10;
    else
        return -1;
    return value < base ? static_cast<int>(value) : -1;
}

static bool ParseDigits(const wchar_t *text, unsigned base, UINT64 limit, UINT64 *value)
{
    UINT64 result = 0;
    if (!*text)
        return false;
    for (; *text; ++text) {
        int digit = DigitValue(*text, base);
        if (digit < 0 || result > (limit - digit) / base)
            return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

static bool HasHexPrefix(const wchar_t *text)
{
    return text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
}

bool ParseEntryId(const wchar_t *text, UINT64 *id)
{
    return ParseDigits(HasHexPrefix(text) ? text + 2 : text, 16, ~0ull, id);
}

bool ParseNumber(const wchar_t *text, UINT64 limit, UINT64 *value)
{
    if (HasHexPrefix(text))
        return ParseDigits(text + 2, 16, limit, value);
    return ParseDigits(text, 10, limit, value);
}

bool ParseLevel(const wchar_t *text, UINT32 *preset)
{
    if (text[0] < L'0' || text[0] > L'9' || (text[1] && (text[1] != L'e' || text[2])))
        return false;
    *preset = static_cast<UINT32>(text[0] - L'0') | (text[1] ? ARCHIVE_PRESET_EXTREME : 0);
    return true;
}

struct OptionName {
    const wchar_t *Name;
    unsigned Bit;
};

static const OptionName OPTION_NAMES[] = {
    {L"--offset", OPTION_OFFSET}, {L"--id", OPTION_ID},     {L"--out", OPTION_OUT},
    {L"--entry", OPTION_ENTRY},   {L"--props", OPTION_PROPS}, {L"--dict", OPTION_DICT},
    {L"--section", OPTION_SECTION}, {L"--level", OPTION_LEVEL}, {L"--quiet", OPTION_QUIET},
};

static bool Refuse(const std::string &message)
{
    WriteError("qelpack: " + message + "\n");
    return false;
}

// Stores one option's value; false for a malformed one.
static bool TakeValue(unsigned bit, const wchar_t *name, const wchar_t *value, ToolOptions *options)
{
    UINT64 number = 0;
    std::string bad = "bad value for " + Narrow(name) + ": \"" + Narrow(value) + "\"";
    switch (bit) {
    case OPTION_OFFSET:
        if (!ParseNumber(value, 0x7FFFFFFF, &number))
            return Refuse(bad);
        options->Offset = static_cast<LONG>(number);
        options->HasOffset = true;
        return true;
    case OPTION_ID:
        if (!ParseEntryId(value, &options->Id))
            return Refuse(bad);
        options->HasId = true;
        return true;
    case OPTION_OUT:
        if (!*value)
            return Refuse(bad);
        options->Out = value;
        return true;
    case OPTION_ENTRY: {
        const wchar_t *equals = wcschr(value, L'=');
        EntryArgument entry;
        if (!equals || !equals[1] || !ParseEntryId(std::wstring(value, equals).c_str(), &entry.Id))
            return Refuse(bad + " (want ID=FILE)");
        for (const EntryArgument &earlier : options->Entries) {
            if (earlier.Id == entry.Id)
                return Refuse("entry id given twice: \"" + Narrow(value) + "\"");
        }
        entry.Path = equals + 1;
        options->Entries.push_back(entry);
        return true;
    }
    case OPTION_PROPS:
        if (!ParseDigits(HasHexPrefix(value) ? value + 2 : value, 16, 0xFF, &number))
            return Refuse(bad);
        options->Props = static_cast<BYTE>(number);
        options->HasProps = true;
        return true;
    case OPTION_SECTION:
        // Section names are at most 8 characters of ASCII.
        if (!*value || wcslen(value) > 8)
            return Refuse(bad);
        for (const wchar_t *c = value; *c; ++c) {
            if (*c < 0x21 || *c > 0x7E)
                return Refuse(bad);
            options->Section.push_back(static_cast<char>(*c));
        }
        return true;
    case OPTION_LEVEL:
        if (!ParseLevel(value, &options->Level))
            return Refuse(bad + " (want 0-9, optionally followed by e)");
        options->HasLevel = true;
        return true;
    case OPTION_DICT:
        if (!ParseNumber(value, 0xFFFFFFFF, &number))
            return Refuse(bad);
        options->Dict = static_cast<UINT32>(number);
        options->HasDict = true;
        return true;
    }
    return false;
}

bool ParseToolOptions(int argc, wchar_t **argv, int first, const ToolCommand *command,
                      ToolOptions *options)
{
    unsigned seen = 0;
    int positional = 0;
    *options = ToolOptions();
    for (int i = first; i < argc; ++i) {
        const wchar_t *argument = argv[i];
        if (argument[0] != L'-' || argument[1] != L'-') {
            if (positional++ == 0)
                options->Target = argument;
            continue;
        }
        unsigned bit = 0;
        for (const OptionName &option : OPTION_NAMES) {
            if (wcscmp(argument, option.Name) == 0)
                bit = option.Bit;
        }
        if (!bit || !(command->Options & bit))
            return Refuse("unknown option for " + Narrow(command->Name) + ": " + Narrow(argument));
        if ((seen & bit) && bit != OPTION_ENTRY)
            return Refuse(Narrow(argument) + " given twice");
        if (bit == OPTION_QUIET) {
            options->Quiet = true;
            seen |= bit;
            continue;
        }
        if (i + 1 >= argc)
            return Refuse(Narrow(argument) + " needs a value");
        if (!TakeValue(bit, argument, argv[++i], options))
            return false;
        seen |= bit;
    }
    if (positional != 1)
        return Refuse(Narrow(command->Name) + " takes exactly one file name");
    if ((seen & command->Required) != command->Required)
        return Refuse("missing options for " + Narrow(command->Name));
    return true;
}
