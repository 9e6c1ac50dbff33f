// Command-line options of qelpack: one table for every command.
#include "qelpack.h"

#include "writer.h"

// Turns the arguments behind the command name into a ToolOptions, checked against the command's
// row. ParseToolOptions walks them, looks each option up in OPTION_NAMES and hands its value to
// TakeValue, which converts and stores it with the number, id and level parsers. The Given mask
// collects the options seen and serves the checks for repeats, missing options and conflicts. The
// first thing wrong is printed through Refuse and ends the parse with false, so the options are of
// use only after true.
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
    // The base decides which letters count: "a" is 10, a digit in base 16 but refused in base 10.
    return value < base ? static_cast<int>(value) : -1;
}

// Accepts digits only, up to the end of the text: no sign, no spaces and not an empty text, so a
// bare "0x" fails once its prefix is skipped. *value is written only on success. The limit must be
// at least base - 1, or limit - digit below would wrap.
static bool ParseDigits(const wchar_t *text, unsigned base, UINT64 limit, UINT64 *value)
{
    UINT64 result = 0;
    if (!*text)
        return false;
    for (; *text; ++text) {
        int digit = DigitValue(*text, base);
        // Tests before multiplying, so the result cannot overflow even with a limit of ~0. With
        // limit 2147483647 and 214748364 read so far, a digit 7 passes, as (2147483647 - 7) / 10
        // is 214748364; a digit 8 gives 214748363 and is refused.
        if (digit < 0 || result > (limit - digit) / base)
            return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

static bool HasHexPrefix(const wchar_t *text)
{
    // The second character is read only after a '0', so an empty text is not read past its end.
    return text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
}

// Hexadecimal with or without the prefix, so "10" is id 16; the whole 64-bit range is allowed.
bool ParseEntryId(const wchar_t *text, UINT64 *id)
{
    return ParseDigits(HasHexPrefix(text) ? text + 2 : text, 16, ~0ull, id);
}

// Decimal unless prefixed: "10" is ten and "0x10" sixteen. A leading zero does not mean octal, so
// "010" is ten too.
bool ParseNumber(const wchar_t *text, UINT64 limit, UINT64 *value)
{
    if (HasHexPrefix(text))
        return ParseDigits(text + 2, 16, limit, value);
    return ParseDigits(text, 10, limit, value);
}

bool ParseLevel(const wchar_t *text, UINT32 *preset)
{
    // One digit, then nothing or a single "e": "9e" passes, "10", "e" and "6ex" do not. An empty
    // text fails the first comparison, so text[1] is not read for it.
    if (text[0] < L'0' || text[0] > L'9' || (text[1] && (text[1] != L'e' || text[2])))
        return false;
    *preset = static_cast<UINT32>(text[0] - L'0') | (text[1] ? ARCHIVE_PRESET_EXTREME : 0);
    return true;
}

// Every option of every command. ToolCommand.Options says which a command accepts.
struct OptionName {
    const wchar_t *Name;
    // The same bit as in the masks of ToolCommand and in ToolOptions.Given.
    unsigned Bit;
    // ParseToolOptions refuses a second use of an option without this flag.
    bool Repeatable;
};

static const OptionName OPTION_NAMES[] = {
    {L"--offset", OPTION_OFFSET, false},
    {L"--id", OPTION_ID, false},
    {L"--out", OPTION_OUT, false},
    {L"--entry", OPTION_ENTRY, true},
    {L"--props", OPTION_PROPS, false},
    {L"--dict", OPTION_DICT, false},
    {L"--section", OPTION_SECTION, false},
    {L"--loader", OPTION_LOADER, false},
    {L"--library", OPTION_LIBRARY, false},
    {L"--payload", OPTION_PAYLOAD, true},
    {L"--arguments", OPTION_ARGUMENTS, false},
    {L"--tail", OPTION_TAIL, false},
    {L"--tail-form", OPTION_TAIL_FORM, false},
    {L"--package-code", OPTION_PACKAGE_CODE, false},
    {L"--level", OPTION_LEVEL, false},
    {L"-o", OPTION_OUTPUT, false},
    {L"--quiet", OPTION_QUIET, false},
};

// The whole argument must match, case included, so a form such as "--out=FILE" is not found. The
// result points into the static table.
static const OptionName *FindOption(const wchar_t *argument)
{
    for (const OptionName &option : OPTION_NAMES) {
        if (wcscmp(argument, option.Name) == 0)
            return &option;
    }
    return nullptr;
}

static std::string NameOf(unsigned bit)
{
    for (const OptionName &option : OPTION_NAMES) {
        if (option.Bit == bit)
            return Narrow(option.Name);
    }
    return "?";
}

// Always false, so that a caller can print and fail in one return statement.
static bool Refuse(const std::string &message)
{
    WriteError("qelpack: " + message + "\n");
    return false;
}

// ID=FILE of --entry and --payload; the id may appear once per archive, in any spelling.
static bool TakeEntry(const wchar_t *name, const wchar_t *value,
                      std::vector<EntryArgument> *entries)
{
    // The first "=" splits, so the file name may contain more of them: "1F=a=b.bin" is id 1F and
    // file "a=b.bin".
    const wchar_t *equals = wcschr(value, L'=');
    EntryArgument entry;
    if (!equals || !equals[1] || !ParseEntryId(std::wstring(value, equals).c_str(), &entry.Id))
        return Refuse("bad value for " + Narrow(name) + ": \"" + Narrow(value) +
                      "\" (want ID=FILE)");
    for (const EntryArgument &earlier : *entries) {
        // Compares the parsed numbers: "1f" and "0x001F" are the same id.
        if (earlier.Id == entry.Id)
            return Refuse(Narrow(name) + ": entry id " + Narrow(std::wstring(value, equals)) +
                          " given twice");
    }
    entry.Path = equals + 1;
    entries->push_back(entry);
    return true;
}

// Stores one option's value; false for a malformed one.
static bool TakeValue(unsigned bit, const wchar_t *name, const wchar_t *value, ToolOptions *options)
{
    UINT64 number = 0;
    std::string bad = "bad value for " + Narrow(name) + ": \"" + Narrow(value) + "\"";
    switch (bit) {
    case OPTION_OFFSET:
        // The limit is the largest value that the signed 32-bit Offset can hold.
        if (!ParseNumber(value, 0x7FFFFFFF, &number))
            return Refuse(bad + " (want 0 to 2147483647)");
        options->Offset = static_cast<LONG>(number);
        return true;
    case OPTION_ID:
        if (!ParseEntryId(value, &options->Id))
            return Refuse(bad + " (want a hexadecimal id)");
        return true;
    case OPTION_ENTRY:
        return TakeEntry(name, value, &options->Entries);
    case OPTION_PAYLOAD:
        return TakeEntry(name, value, &options->Payload);
    case OPTION_PROPS: {
        // The same limits as the writer's: a byte that splits into lc, lp, pb with lc + lp <= 4.
        if (!ParseDigits(HasHexPrefix(value) ? value + 2 : value, 16, 0xFF, &number))
            return Refuse(bad + " (want a hexadecimal byte)");
        // The byte is (pb * 5 + lp) * 9 + lc. For 5D, which is 93: lc = 93 % 9 = 3, and 93 / 9 =
        // 10 gives lp = 10 % 5 = 0 and pb = 10 / 5 = 2.
        unsigned lc = number % 9, lp = number / 9 % 5;
        if (number > ARCHIVE_PROPERTIES_MAX || lc + lp > 4)
            return Refuse(bad + " (want (pb * 5 + lp) * 9 + lc with pb <= 4, lc + lp <= 4)");
        options->Props = static_cast<BYTE>(number);
        return true;
    }
    case OPTION_DICT:
        if (!ParseNumber(value, ARCHIVE_DICTIONARY_MAX, &number))
            return Refuse(bad + " (want 0 to " + std::to_string(ARCHIVE_DICTIONARY_MAX) + ")");
        options->Dict = static_cast<UINT32>(number);
        return true;
    case OPTION_SECTION:
        // Section names are at most 8 characters of ASCII.
        if (!*value || wcslen(value) > 8)
            return Refuse(bad + " (want 1 to 8 characters)");
        for (const wchar_t *c = value; *c; ++c) {
            if (*c < 0x21 || *c > 0x7E)
                return Refuse(bad + " (want printable ASCII)");
            // Appending works because --section is not repeatable, so the name starts out empty;
            // the range check makes the narrowing lossless.
            options->Section.push_back(static_cast<char>(*c));
        }
        return true;
    case OPTION_TAIL_FORM:
        if (wcscmp(value, L"ansi") == 0)
            options->TailBlockForm = TAIL_FORM_ANSI;
        else if (wcscmp(value, L"utf8") == 0)
            options->TailBlockForm = TAIL_FORM_UTF8;
        else if (wcscmp(value, L"wide") == 0)
            options->TailBlockForm = TAIL_FORM_WIDE;
        else
            return Refuse(bad + " (want ansi, utf8 or wide)");
        return true;
    case OPTION_PACKAGE_CODE:
        if (!ParseGuid(value, &options->PackageCode))
            return Refuse(bad + " (want {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
        return true;
    case OPTION_LEVEL:
        if (!ParseLevel(value, &options->Level))
            return Refuse(bad + " (want 0-9, optionally followed by e)");
        return true;
    case OPTION_ARGUMENTS:
        // An empty text is accepted here and for --tail, unlike for file names; the Given bit
        // still tells it from an option left out.
        options->Arguments = value;
        return true;
    case OPTION_TAIL:
        options->Tail = value;
        return true;
    }
    // The file names: --out, --loader, --library, -o.
    if (!*value)
        return Refuse(bad + " (want a file name)");
    // Whatever the switch did not return for lands here, with Output as the last choice. A new
    // option that takes a value therefore needs its own case, or it would overwrite the output
    // name.
    std::wstring *file = bit == OPTION_OUT       ? &options->Out
                         : bit == OPTION_LOADER  ? &options->Loader
                         : bit == OPTION_LIBRARY ? &options->Library
                                                 : &options->Output;
    *file = value;
    return true;
}

bool ParseToolOptions(int argc, wchar_t **argv, int first, const ToolCommand *command,
                      ToolOptions *options)
{
    int positional = 0;
    std::string commandName = Narrow(command->Name);
    *options = ToolOptions();
    options->TailBlockForm = TAIL_FORM_ANSI;
    options->Level = 6;
    for (int i = first; i < argc; ++i) {
        const wchar_t *argument = argv[i];
        // Only "--" makes an unknown name an error; one with a single dash, such as "-x", is
        // counted as a file name.
        const OptionName *option = argument[0] == L'-' ? FindOption(argument) : nullptr;
        if (!option && argument[0] == L'-' && argument[1] == L'-')
            return Refuse("unknown option for " + commandName + ": " + Narrow(argument));
        if (!option) {
            // Further file names are counted but not kept; the count is judged after the loop.
            if (positional++ == 0)
                options->Target = argument;
            continue;
        }
        if (!(command->Options & option->Bit))
            return Refuse("unknown option for " + commandName + ": " + Narrow(argument));
        if ((options->Given & option->Bit) && !option->Repeatable)
            return Refuse(Narrow(argument) + " given twice");
        // Handled before the look at the next argument, because --quiet takes no value and may
        // stand last.
        if (option->Bit == OPTION_QUIET) {
            options->Quiet = true;
            options->Given |= option->Bit;
            continue;
        }
        if (i + 1 >= argc)
            return Refuse(Narrow(argument) + " needs a value");
        // The value is consumed unseen, so it may start with a dash: "--arguments --quiet" passes
        // the text "--quiet" on.
        if (!TakeValue(option->Bit, argument, argv[++i], options))
            return false;
        options->Given |= option->Bit;
    }
    if (positional != command->Positional) {
        return Refuse(command->Positional ? commandName + " takes exactly one file name"
                                          : commandName + " takes no file name (the output is -o FILE)");
    }
    // Required options whose bit was never set. The loop below names them all in one message, in
    // the order of their bits, and stops past the highest missing one.
    unsigned missing = command->Required & ~options->Given;
    if (missing) {
        std::string names;
        for (unsigned bit = 1; bit <= missing; bit <<= 1) {
            if (missing & bit)
                names += (names.empty() ? "" : ", ") + NameOf(bit);
        }
        return Refuse(commandName + " needs " + names);
    }
    // Has to wait for the end of the loop, as the two may come in either order.
    if ((options->Given & OPTION_OFFSET) && (options->Given & OPTION_SECTION))
        return Refuse("--offset and --section name the archive's place twice; give one");
    return true;
}
