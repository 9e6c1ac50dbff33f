// The setup command line as the setup library receives it: program token, the version value
// "Arguments", the tail argument block, the user's arguments, then the /d: path.
#include "driver.h"
#include "same_bytes.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

namespace {

std::wstring ProbePath(void)
{
    return TestBinaryPath(QEL_PROBE_PATH);
}

// A payload that lifts the setup executable above the 64 KiB a tail block needs: random bytes,
// so that the archive stays as large as the file. Written once, same bytes every time.
std::wstring PayloadPath(void)
{
    WCHAR base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    std::wstring path = std::wstring(base) + L"qel-loader-payload.bin";
    ByteVector bytes(100000);
    UINT32 state = 12345;
    for (BYTE &b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<BYTE>(state >> 24);
    }
    WriteWholeFile(path, bytes);
    return path;
}

SetupImageInput LargeInput(void)
{
    static const std::wstring payload = PayloadPath();
    SetupImageInput input = ProbeInput(ProbePath());
    input.Payload.push_back({1, payload});
    return input;
}

std::wstring HandOver(const SetupCase &setupCase)
{
    return L" /d:\"" + setupCase.ExePath + L"\"";
}

// Runs the case's executable with the command line and returns what QelMainW received.
std::wstring Received(const SetupCase &setupCase, const std::wstring &commandLine)
{
    RunOptions options;
    options.CommandLine = commandLine;
    RunResult result = RunSetup(setupCase, options);
    EXPECT_EQ(result.ExitCode, 0u);
    ProbeRecord record;
    EXPECT_TRUE(ReadProbeRecord(setupCase, &record)) << "the probe recorded nothing";
    DeleteFileW(setupCase.RecordPath.c_str());
    return record.CommandLine;
}

TEST(SetupCommandLine, SplitsTheProgramTokenFromTheUserArguments)
{
    // The stored "/v" lands between the token and the user's arguments and so shows the split.
    struct Case {
        const wchar_t *Line;
        const wchar_t *Expected;
    };
    const Case cases[] = {
        {L"'C:\\dir one\\setup.exe'  /a  b", L"'C:\\dir one\\setup.exe' /v /a  b"},
        {L"\"C:\\dir one\\setup.exe\"\t /a", L"\"C:\\dir one\\setup.exe\" /v /a"},
        {L"\"C:\\it's\\setup.exe\" /q", L"\"C:\\it's\\setup.exe\" /v /q"},
        {L"'C:\\say \"hi\"\\setup.exe' /q", L"'C:\\say \"hi\"\\setup.exe' /v /q"},
        {L"'C:\\a b'x.exe /q", L"'C:\\a b'x.exe /v /q"},
        {L"'a''b c' d", L"'a''b /v c' d"},
        {L"'a''' b", L"'a''' /v b"},
        {L"\"a\"\"b c\" d", L"\"a\"\"b /v c\" d"},
        {L"'C:\\dir\\setup.exe /a b", L"'C:\\dir\\setup.exe /a b /v"},
        {L" /a", L" /v /a"},
        {L"setup.exe", L"setup.exe /v"},
        {L"setup.exe \t ", L"setup.exe /v"},
        {L"x\"y z\" w", L"x\"y /v z\" w"},
    };
    SetupCase setupCase = MakeCase(L"token");
    SetupImageInput input = ProbeInput(ProbePath());
    input.HasArguments = true;
    input.Arguments = L"/v";
    WriteSetup(setupCase, input);
    for (const Case &c : cases) {
        EXPECT_EQ(Received(setupCase, c.Line), c.Expected + HandOver(setupCase))
            << "command line " << Narrow(c.Line);
    }
}

TEST(SetupCommandLine, JoinsTheSourcesInOrderAndSkipsEmptyOnes)
{
    struct Case {
        const char *Name;
        bool HasArguments;
        const wchar_t *Arguments;
        bool HasTail;
        const wchar_t *Tail;
        const wchar_t *Line;
        const wchar_t *Expected;
    };
    const Case cases[] = {
        {"all three", true, L"/x", true, L"/y z", L"setup.exe /q", L"setup.exe /x /y z /q"},
        {"empty value, empty block, no user arguments", true, L"", true, L"", L"setup.exe", L"setup.exe"},
        {"no stored arguments", false, L"", false, L"", L"setup.exe /q", L"setup.exe /q"},
        {"tail only", false, L"", true, L"/t u", L"setup.exe", L"setup.exe /t u"},
        {"texts are not quoted", true, L"\"a b\" 'c", true, L"  two  blanks  ", L"s",
         L"s \"a b\" 'c   two  blanks  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetupCase setupCase = MakeCase(L"sources");
        SetupImageInput input = LargeInput();
        input.HasArguments = c.HasArguments;
        input.Arguments = c.Arguments;
        input.HasTail = c.HasTail;
        input.Tail = c.Tail;
        WriteSetup(setupCase, input);
        EXPECT_EQ(Received(setupCase, c.Line), c.Expected + HandOver(setupCase));
    }
}

TEST(SetupCommandLine, TakesTheVersionValueUpToItsReportedLength)
{
    // Resource compilers count the terminator in the value's length, other tools do not; the
    // whole value arrives either way, and the copy never reaches past what the length reports.
    struct Case {
        WORD ValueLength;
        const wchar_t *Expected;
    };
    const Case cases[] = {
        {5, L"/abc"},  // as written: four characters and the terminator
        {4, L"/abc"},  // the terminator not counted
        {3, L"/ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "reported length " << c.ValueLength);
        SetupCase setupCase = MakeCase(L"version-length");
        SetupImageInput input = ProbeInput(ProbePath());
        input.HasArguments = true;
        input.Arguments = L"/abc";
        WriteSetup(setupCase, input, nullptr, [&c](ByteVector *image) {
            static const BYTE key[] = {'A', 0, 'r', 0, 'g', 0, 'u', 0, 'm', 0, 'e', 0, 'n', 0,
                                       't', 0, 's', 0, 0, 0};
            // The key of a text node (type 1); Loader's own query path ends with the same word.
            auto found = image->begin();
            for (;; ++found) {
                found = std::search(found, image->end(), key, key + sizeof(key));
                ASSERT_NE(found, image->end()) << "no Arguments value in the image";
                if (found - image->begin() >= 6 && found[-2] == 1 && found[-1] == 0)
                    break;
            }
            size_t header = static_cast<size_t>(found - image->begin()) - 6;
            WORD valueLength = 0;
            memcpy(&valueLength, image->data() + header + 2, 2);
            ASSERT_EQ(valueLength, 5u) << "four characters and the terminator";
            memcpy(image->data() + header + 2, &c.ValueLength, 2);
        });
        EXPECT_EQ(Received(setupCase, L"setup.exe /q"),
                  std::wstring(L"setup.exe ") + c.Expected + L" /q" + HandOver(setupCase));
    }
}

TEST(SetupCommandLine, ReadsEachFormOfTheTailBlock)
{
    struct Case {
        TailForm Form;
        std::wstring Text;
    };
    std::vector<Case> cases = {
        {TAIL_FORM_UTF8, L"/utf8 \u03a9\u2713 \u00e9"},
        {TAIL_FORM_WIDE, L"/wide \u03a9 \U0001D11E |> <"},
        {TAIL_FORM_ANSI, L"/ansi |x> <"},
    };
    // A character of the ANSI code page beyond ASCII, when it has one.
    BOOL usedDefault = FALSE;
    char narrow[4];
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u00e9", 1, narrow, 4, nullptr, &usedDefault) == 1 &&
        !usedDefault)
        cases[2].Text += L" caf\u00e9";

    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.Text));
        SetupCase setupCase = MakeCase(L"tail-form");
        SetupImageInput input = LargeInput();
        input.HasTail = true;
        input.Tail = c.Text;
        input.TailBlockForm = c.Form;
        WriteSetup(setupCase, input);
        EXPECT_EQ(Received(setupCase, L"setup.exe /q"), L"setup.exe " + c.Text + L" /q" + HandOver(setupCase));
    }
}

void AppendBytes(ByteVector *image, const void *bytes, size_t count)
{
    const BYTE *from = static_cast<const BYTE *>(bytes);
    image->insert(image->end(), from, from + count);
}

// Pads the image so that the block ends it exactly on a 64 KiB boundary: the window is then
// exactly 64 KiB and starts blockSize - the window's size bytes before the block's first byte.
void AppendAtWindowEdge(ByteVector *image, const ByteVector &block)
{
    size_t end = (image->size() + block.size() + 65535) / 65536 * 65536;
    image->resize(end - block.size(), 0);
    image->insert(image->end(), block.begin(), block.end());
}

// Pads the image so that the block ends 64 KiB - 1 bytes past a 64 KiB boundary: the window is
// then as long as it gets, 128 KiB - 1 bytes.
void AppendWithLongestWindow(ByteVector *image, const ByteVector &block)
{
    size_t end = (image->size() + block.size() + 65536) / 65536 * 65536 + 65535;
    image->resize(end - block.size(), 0);
    image->insert(image->end(), block.begin(), block.end());
}

ByteVector NarrowBlock(size_t textBytes)
{
    ByteVector block(2 + textBytes + 2, 'a');
    block[0] = '<';
    block[1] = '|';
    block[block.size() - 2] = '|';
    block[block.size() - 1] = '>';
    return block;
}

// The byte-order mark, "<|", then "\xC3\xA9" (one character in UTF-8, two in most ANSI code
// pages) and `fill` more bytes, then "|>".
ByteVector MarkedBlock(size_t fill)
{
    static const BYTE start[] = {0xEF, 0xBB, 0xBF, '<', '|', 0xC3, 0xA9};
    ByteVector block(sizeof(start) + fill + 2, 'a');
    memcpy(block.data(), start, sizeof(start));
    block[block.size() - 2] = '|';
    block[block.size() - 1] = '>';
    return block;
}

std::wstring AsAnsi(const ByteVector &bytes)
{
    std::wstring wide(bytes.size(), 0);
    int produced = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(bytes.data()),
                                       static_cast<int>(bytes.size()), &wide[0], static_cast<int>(wide.size()));
    wide.resize(produced > 0 ? produced : 0);
    return wide;
}

ByteVector WideBlock(size_t textUnits)
{
    ByteVector block = {'<', 0, '|', 0};
    for (size_t index = 0; index < textUnits; ++index) {
        block.push_back('a');
        block.push_back(0);
    }
    AppendBytes(&block, "|\0>\0", 4);
    return block;
}

TEST(SetupCommandLine, FindsOnlyAWellFormedBlockAtTheVeryEnd)
{
    const BYTE bomInText[] = {'<', '|', 0xEF, 0xBB, 0xBF, 'a', 'b', 'c', '|', '>'};
    const BYTE bomApart[] = {0xEF, 0xBB, 0xBF, ' ', '<', '|', 'a', 'b', 'c', '|', '>'};
    WCHAR bomAsAnsi[16] = {};
    MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(bomInText + 2), 6, bomAsAnsi, 16);

    ByteVector markAtFirstByte(2 + 65527, 'a');
    markAtFirstByte[0] = 0xC3;
    markAtFirstByte[1] = 0xA9;
    const std::wstring markAtFirstByteText = AsAnsi(markAtFirstByte);

    struct Case {
        const char *Name;
        std::function<void(ByteVector *)> Append;
        std::wstring Text;  // empty: no block found
    };
    const Case cases[] = {
        {"a mark inside the text is converted like other bytes",
         [&](ByteVector *image) { AppendBytes(image, bomInText, sizeof(bomInText)); }, bomAsAnsi},
        {"a mark not directly in front of the opening marker decides nothing",
         [&](ByteVector *image) { AppendBytes(image, bomApart, sizeof(bomApart)); }, L"abc"},
        // Zeros in front, so that no "<|" of the random payload lies in the window, which may
        // reach back up to 128 KiB.
        {"closing marker without an opening one",
         [](ByteVector *image) {
             image->resize(image->size() + 131072, 0);
             AppendBytes(image, "abc|>", 5);
         },
         L""},
        {"block followed by one more byte",
         [](ByteVector *image) { AppendBytes(image, "<|/x|>\n", 7); }, L""},
        {"wide block followed by one more unit",
         [](ByteVector *image) { AppendBytes(image, "<\0|\0/\0x\0|\0>\0 \0", 14); }, L""},
        {"narrow text of 65,531 bytes in a 64 KiB window",
         [](ByteVector *image) { AppendAtWindowEdge(image, NarrowBlock(65531)); },
         std::wstring(65531, L'a')},
        {"narrow opening marker at the window's first byte",
         [](ByteVector *image) { AppendAtWindowEdge(image, NarrowBlock(65532)); }, L""},
        {"wide text of 32,763 units in a 64 KiB window",
         [](ByteVector *image) { AppendAtWindowEdge(image, WideBlock(32763)); },
         std::wstring(32763, L'a')},
        {"wide opening marker at the window's first unit",
         [](ByteVector *image) { AppendAtWindowEdge(image, WideBlock(32764)); }, L""},
        {"narrow text of 100,000 bytes in the longest window",
         [](ByteVector *image) { AppendWithLongestWindow(image, NarrowBlock(100000)); },
         std::wstring(100000, L'a')},
        // 65,536 bytes: the mark takes the window's first three bytes, and only a mark after the
        // window's first byte counts.
        {"a mark at the window's first byte decides nothing",
         [](ByteVector *image) { AppendAtWindowEdge(image, MarkedBlock(65527)); },
         markAtFirstByteText},
        {"a mark from the window's second byte on makes the text UTF-8",
         [](ByteVector *image) { AppendAtWindowEdge(image, MarkedBlock(65526)); },
         L"\u00e9" + std::wstring(65526, L'a')},
        {"wide block in a file of odd length",
         [](ByteVector *image) {
             if (image->size() % 2 == 0)
                 image->push_back(0);
             AppendBytes(image, "<\0|\0o\0d\0d\0|\0>\0", 14);
         },
         L"odd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetupCase setupCase = MakeCase(L"tail-edge");
        WriteSetup(setupCase, LargeInput(), nullptr, c.Append);
        std::wstring expected = c.Text.empty() ? L"setup.exe" : L"setup.exe " + c.Text;
        EXPECT_EQ(Received(setupCase, L"setup.exe"), expected + HandOver(setupCase));
    }
}

TEST(SetupCommandLine, IgnoresATailBlockInAFileBelow64KiB)
{
    SetupCase setupCase = MakeCase(L"tail-small");
    SetupImageInput input = ProbeInput(ProbePath());
    // With 512-byte file alignment this setup executable stays below 64 KiB.
    input.LoaderPath = TestBinaryPath(QEL_PACKED_LOADER_PATH);
    // Appended by hand: qelpack refuses a tail block that Loader would not find.
    WriteSetup(setupCase, input, nullptr, [](ByteVector *image) {
        const char block[] = "<|/t|>";
        image->insert(image->end(), block, block + 6);
    });
    ByteVector image;
    ASSERT_EQ(ReadWholeFile(setupCase.ExePath, &image), 0u);
    ASSERT_LT(image.size(), 65536u) << "the fixture must stay below 64 KiB";
    const BYTE block[] = {'<', '|', '/', 't', '|', '>'};
    ASSERT_TRUE(SameBytes(block, sizeof(block), image.data() + image.size() - 6, 6))
        << "the block is there";
    EXPECT_EQ(Received(setupCase, L"setup.exe /q"), L"setup.exe /q" + HandOver(setupCase));
}

}  // namespace
