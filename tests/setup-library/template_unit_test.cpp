// The template's own rules, called directly: its command line, the bar's scale and the sizes
// it shows (entries above 4 GiB included).
#include "setup_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One line mixes the accepted forms: quotes around a value or a whole argument, a slash or a dash,
// either letter case, and /d given twice, where the later one wins.
TEST(TemplateOptions, ReadsTheSwitchesAndTakesTheLastD)
{
    WCHAR line[] = L"\"C:\\x\\setup.exe\" /product:\"My Product\" /file:1F=docs\\read.txt "
                   L"/FILE:0xFFFFFFFFFFFF0001=app.bin /d:\"C:\\user\\own.exe\" -Q "
                   L"\"/target:C:\\Program Files\\Mine\" /d:\"C:\\x\\setup.exe\"";
    SetupOptions options = {};
    ASSERT_EQ(0u, ParseSetupOptions(line, &options));
    EXPECT_STREQ(L"My Product", options.Product);
    EXPECT_STREQ(L"C:\\Program Files\\Mine", options.Target);
    EXPECT_STREQ(L"C:\\x\\setup.exe", options.Executable);
    EXPECT_TRUE(options.Quiet);
    ASSERT_EQ(2u, options.FileCount);
    // Ids are hexadecimal with or without 0x, so 1F is 31, and the sixteen-digit id below must
    // keep all its 64 bits.
    EXPECT_EQ(0x1Full, options.Files[0].Id);
    EXPECT_STREQ(L"docs\\read.txt", options.Files[0].Path);
    EXPECT_EQ(0xFFFFFFFFFFFF0001ull, options.Files[1].Id);
    EXPECT_STREQ(L"app.bin", options.Files[1].Path);
    FreeSetupOptions(&options);
}

// INSTALLDIR= without a slash sets the same Target as /target:, and the /s: switch beside it must
// not make the line invalid.
TEST(TemplateOptions, TakesTheTargetAsMorvathPassesIt)
{
    WCHAR line[] = L"setup.exe /q /s:\"C:\\media\" INSTALLDIR=\"C:\\Program Files\\P\" /d:\"C:\\s.exe\"";
    SetupOptions options = {};
    ASSERT_EQ(0u, ParseSetupOptions(line, &options));
    EXPECT_STREQ(L"C:\\Program Files\\P", options.Target);
    EXPECT_TRUE(options.Quiet);
    FreeSetupOptions(&options);
}

TEST(TemplateOptions, DefaultsWithoutSwitches)
{
    WCHAR line[] = L"setup.exe /d:\"C:\\s.exe\"";
    SetupOptions options = {};
    ASSERT_EQ(0u, ParseSetupOptions(line, &options));
    EXPECT_STREQ(L"Setup", options.Product);
    // An absent target is a null pointer, so a caller can tell it from a given path.
    EXPECT_EQ(nullptr, options.Target);
    EXPECT_FALSE(options.Quiet);
    EXPECT_EQ(0u, options.FileCount);
    FreeSetupOptions(&options);
}

// Each case breaks one rule: a path climbing out of the target, rooted, on a drive or empty, an id
// that is missing, not hexadecimal or longer than sixteen digits, no equals sign, or an empty path
// segment.
TEST(TemplateOptions, RefusesFileArgumentsThatLeaveTheTarget)
{
    const WCHAR *cases[] = {
        L"/file:1=..\\up.txt", L"/file:1=a\\..\\..\\up.txt", L"/file:1=\\root.txt",
        L"/file:1=C:\\abs.txt", L"/file:1=C:rel.txt", L"/file:1=", L"/file:=a.txt",
        L"/file:1a", L"/file:12345678901234567=a.txt", L"/file:1g=a.txt", L"/file:1=a\\\\b.txt",
    };
    for (const WCHAR *argument : cases) {
        // /q comes before the refused argument, so the check on Quiet shows that switches already
        // read survive the refusal.
        std::wstring line = std::wstring(L"setup.exe /q ") + argument + L" /d:\"C:\\s.exe\"";
        SetupOptions options = {};
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ParseSetupOptions(line.c_str(), &options))
            << "argument " << std::string(argument, argument + lstrlenW(argument));
        EXPECT_TRUE(options.Quiet) << "a refused line keeps its quiet switch";
        EXPECT_EQ(nullptr, options.Files);
    }
}

TEST(TemplateProgress, BarFollowsWholeEntriesAndTheCurrentOne)
{
    // The scale is 0 to 1000 and each entry has an equal share of it: one of two entries done and
    // half of the next gives 750. No entries gives 0. With 1 of 5 GiB done, the low 32 bits alone
    // would read as a full bar, and in the 2^60 case multiplying the bytes done by 1000 would
    // overflow 64 bits.
    const UINT64 GiB = 1ull << 30;
    struct Case {
        SetupProgress Progress;
        int Want;
    } cases[] = {
        {{0, 0, 0, 0, false}, 0},
        {{1, 0, 100, 0, true}, 0},
        {{1, 0, 100, 50, true}, 500},
        {{1, 1, 0, 0, false}, 1000},
        {{2, 1, 100, 50, true}, 750},
        {{4, 1, 0, 0, false}, 250},
        // Passing over an entry moves nothing.
        {{2, 1, 100, 50, false}, 500},
        // Above 4 GiB the bar still follows the whole size, not its low 32 bits.
        {{1, 0, 6 * GiB, 3 * GiB, true}, 500},
        {{1, 0, 5 * GiB, 1 * GiB, true}, 200},
        {{1, 0, 1ull << 60, 1ull << 59, true}, 500},
        // Never past the end, whatever the messages add up to.
        {{1, 0, 100, 250, true}, 1000},
        {{1, 3, 0, 0, false}, 1000},
    };
    for (const Case &item : cases) {
        const SetupProgress &p = item.Progress;
        EXPECT_EQ(item.Want, BarPosition(&p))
            << "entries " << p.EntriesDone << "/" << p.EntryCount << ", " << p.CurrentDone << " of "
            << p.CurrentSize << (p.Extracting ? " extracting" : " passing over");
    }
}

TEST(TemplateProgress, SizesAreShownWhole)
{
    struct Case {
        UINT64 Value;
        const WCHAR *Want;
    } cases[] = {
        {0, L"0"},
        {999, L"999"},
        {1000, L"1,000"},
        {65536, L"65,536"},
        {4294967295ull, L"4,294,967,295"},
        {4294967296ull, L"4,294,967,296"},
        {5368709120ull, L"5,368,709,120"},
        {18446744073709551615ull, L"18,446,744,073,709,551,615"},
    };
    for (const Case &item : cases) {
        // The largest value takes 20 digits and six commas, so 26 characters and the terminator
        // fit.
        WCHAR text[32];
        FormatByteCount(item.Value, text);
        EXPECT_STREQ(item.Want, text) << "value " << item.Value;
    }
}

}  // namespace
