// Text and file-name helpers, table by table. Positions are checked as offsets into the
// caller's buffer, because every routine promises a position in the string it was given.
#include <gtest/gtest.h>

#include <string>

#include "mem_alloc.h"
#include "text.h"

namespace {

// Runs the string and file-name routines over tables of inputs and expected results, one loop per
// table, and labels most failures with the input concerned. Narrow makes that possible: it renders
// a wide string as plain ASCII, null as "(null)" and characters outside 32 to 126 as hex, so a TAB
// reads \x9 both in messages and in expected values. CheckPositions is the shared loop for
// routines that take a string and return a place in it. Copies returned by DuplicateString and
// WideToNarrow belong to the test, which releases them with MemFree.
std::string Narrow(const WCHAR *text)
{
    if (!text)
        return "(null)";
    std::string out;
    for (; *text; ++text) {
        if (*text >= 32 && *text < 127) {
            out += static_cast<char>(*text);
        } else {
            // The longest escape, \xFFFF, takes six characters and a terminator, so twelve cells
            // are enough.
            char hex[12];
            snprintf(hex, sizeof hex, "\\x%X", *text);
            out += hex;
        }
    }
    return out;
}

const WCHAR TEN[] = L"0123456789";

struct CopyCase {
    const WCHAR *source;
    int capacity;  // destination cells; last = buffer + capacity - 1
    const WCHAR *expected;
    int end;       // expected offset of the returned terminator
};

TEST(CopyStringBounded, CopiesCutsAndNeverPassesLast)
{
    const CopyCase cases[] = {
        {L"abc", 32, L"abc", 3},
        {TEN, 4, L"012", 3},        // a longer source keeps last - first characters
        {L"abcd", 4, L"abc", 3},
        {L"abc", 4, L"abc", 3},     // exactly fits
        {L"abc", 1, L"", 0},        // first == last: only the terminator, at last
        {nullptr, 4, L"", 0},
        {L"", 4, L"", 0},
    };
    for (const CopyCase &c : cases) {
        WCHAR buffer[40];
        // The filler makes a stray write visible. The largest capacity in the table is 32, which
        // leaves at least eight guard cells behind it.
        for (WCHAR &cell : buffer)
            cell = L'#';
        // With capacity 4, last is buffer + 3: TEN fills cells 0 to 2 with "012" and the
        // terminator lands in cell 3, the returned position.
        WCHAR *end = CopyStringBounded(c.source, buffer, buffer + c.capacity - 1);
        EXPECT_EQ(end - buffer, c.end) << Narrow(c.source) << " into " << c.capacity;
        EXPECT_EQ(*end, 0);
        EXPECT_STREQ(reinterpret_cast<const wchar_t *>(buffer),
                     reinterpret_cast<const wchar_t *>(c.expected));
        // The check begins at the first cell after last. Cells between the terminator and last are
        // not examined, so the routine is free to change them.
        for (int i = c.capacity; i < 40; ++i)
            ASSERT_EQ(buffer[i], L'#') << "cell " << i << " written for " << Narrow(c.source);
    }
}

TEST(CopyStringBounded, FirstBeyondLastWritesNothing)
{
    WCHAR buffer[4] = {L'#', L'#', L'#', L'#'};
    // With first behind last there is no room even for a terminator, so first comes back
    // unchanged, for a null source too.
    EXPECT_EQ(CopyStringBounded(L"abc", buffer + 2, buffer + 1), buffer + 2);
    EXPECT_EQ(CopyStringBounded(nullptr, buffer + 2, buffer + 1), buffer + 2);
    for (WCHAR cell : buffer)
        EXPECT_EQ(cell, L'#');
}

TEST(CopyStringBounded, ChainsUntilTheBufferIsFull)
{
    WCHAR buffer[8];
    WCHAR *last = buffer + 7;
    // Each returned terminator is where the next copy starts and is overwritten by it. The offsets
    // run 2, 4, then 7: "efgh" finds only cells 4 to 6 free and loses its "h".
    WCHAR *at = CopyStringBounded(L"ab", buffer, last);
    at = CopyStringBounded(L"cd", at, last);
    at = CopyStringBounded(L"efgh", at, last);
    EXPECT_EQ(at, last);
    // A further copy into the full buffer has first == last. It may write only the terminator that
    // is already there, so chained calls need no check for space in between.
    at = CopyStringBounded(L"ij", at, last);
    EXPECT_EQ(at, last);
    EXPECT_EQ(Narrow(buffer), "abcdefg");
}

TEST(DuplicateString, CountsUpToTheMaximum)
{
    struct Case {
        const WCHAR *source;
        // Counts characters without the terminator; the largest SIZE_T means no limit. A maximum
        // beyond the string's length, such as 10 for "abc", still stops at the terminator.
        SIZE_T maximum;
        const char *expected;
    } cases[] = {
        {nullptr, static_cast<SIZE_T>(-1), ""},
        {L"abcdef", 3, "abc"},
        {L"abcdef", static_cast<SIZE_T>(-1), "abcdef"},
        {L"abc", 10, "abc"},
        {L"abc", 0, ""},
    };
    for (const Case &c : cases) {
        WCHAR *copy = DuplicateString(c.source, c.maximum);
        // A null source must also give an allocated, empty string.
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, c.source);
        EXPECT_EQ(Narrow(copy), c.expected) << Narrow(c.source) << " max " << c.maximum;
        MemFree(copy);
    }
}

TEST(WideToNarrow, ConvertsCountedOrToTheTerminator)
{
    const SIZE_T all = static_cast<SIZE_T>(-1);
    // A count of 0 yields null whatever the source, while a null source with any other count
    // listed yields an empty string. The literal with \x4E2D is split in two because a hex escape
    // takes in every hex digit that follows, and "b" is one.
    struct Case {
        UINT codePage;
        const WCHAR *source;
        SIZE_T count;
        const char *expected;  // null: no string expected
    } cases[] = {
        {CP_UTF8, L"abc", 0, nullptr},
        {CP_UTF8, nullptr, 0, nullptr},
        {CP_UTF8, nullptr, all, ""},
        {CP_UTF8, nullptr, 5, ""},
        {CP_UTF8, L"", all, ""},
        {CP_UTF8, L"abcdef", 3, "abc"},
        {CP_UTF8, L"abcdef", 0x80000000u, "abcdef"},  // above INT_MAX: to the terminator
        {CP_UTF8, L"h\x00E9llo", all, "h\xC3\xA9llo"},
        {1252, L"a\x4E2D" L"b", all, "a?b"},  // missing characters get the default
    };
    for (const Case &c : cases) {
        char *narrow = WideToNarrow(c.codePage, c.source, c.count);
        if (!c.expected) {
            EXPECT_EQ(narrow, nullptr) << Narrow(c.source) << " count " << c.count;
        } else {
            ASSERT_NE(narrow, nullptr) << Narrow(c.source) << " count " << c.count;
            EXPECT_STREQ(narrow, c.expected);
        }
        // Rows that expect null pass that null on to MemFree.
        MemFree(narrow);
    }
}

struct PositionCase {
    const WCHAR *path;
    int expected;  // offset into path; -1 for null
};

// A routine that finds nothing must return the terminator, not null: FindExtension on "a" gives
// offset 1. Null is expected only for a null path.
void CheckPositions(WCHAR *(*routine)(const WCHAR *), const PositionCase *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const PositionCase &c = cases[i];
        WCHAR *at = routine(c.path);
        if (c.expected < 0)
            EXPECT_EQ(at, nullptr);
        else
            EXPECT_EQ(at - c.path, c.expected) << Narrow(c.path);
    }
}

TEST(FindFileNamePart, AfterTheLastSlashOrBackslash)
{
    // The later separator wins whichever kind it is: in the first path with both, the backslash at
    // 7 follows the slash at 3, so the name starts at 8.
    const PositionCase cases[] = {
        {nullptr, -1},
        {L"", 0},
        {L"dir/sub\\file.txt", 8},
        {L"dir\\sub/file.txt", 8},
        {L"dir\\", 4},        // ends in a separator: the empty part at the terminator
        {L"name.txt", 0},
        {L"c:name.txt", 0},   // a colon separates nothing
        {L"\\", 1},
    };
    CheckPositions(FindFileNamePart, cases, sizeof cases / sizeof cases[0]);
}

TEST(FindExtension, LastDotOfTheLastComponentNotAtTheStart)
{
    // The result points at the dot itself, 3 in "a.b.c". A dot before the last separator does not
    // count, so "dir.x/file" gives its terminator, 10. Only a dot at the very start of the string
    // is passed over, which is why ".." gives 1.
    const PositionCase cases[] = {
        {nullptr, -1},
        {L"", 0},
        {L"a.b.c", 3},
        {L"dir.x/file", 10},
        {L"dir.x\\file", 10},
        {L".profile", 8},     // a leading dot is part of the name
        {L"dir/.cfg", 4},     // a dot right after a separator begins an extension
        {L"name.", 4},
        {L"a", 1},
        {L".", 1},
        {L"..", 1},
        {L"c:\\dir.d\\file.exe", 13},
    };
    CheckPositions(FindExtension, cases, sizeof cases / sizeof cases[0]);
}

TEST(CharClasses, WhitespaceIsExactlyTabToCrAndSpace)
{
    // The counter is wider than WCHAR; a 16-bit one would wrap to 0 after 0xFFFF and the loop
    // would not end.
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
        bool expected = (c >= 9 && c <= 13) || c == 32;
        ASSERT_EQ(IsWhitespaceChar(static_cast<WCHAR>(c)), expected) << "character " << c;
        // The table is indexed only below 128, whereas IsWhitespaceChar has to answer for the
        // whole range.
        if (c < 128) {
            ASSERT_EQ((CharClassTable[c] & CHAR_CLASS_WHITESPACE) != 0, expected) << c;
        }
    }
}

TEST(CharClasses, EmptyAndSkip)
{
    EXPECT_TRUE(IsEmptyString(nullptr));
    EXPECT_TRUE(IsEmptyString(L""));
    EXPECT_FALSE(IsEmptyString(L" "));
    EXPECT_FALSE(IsEmptyString(L"a"));

    const PositionCase cases[] = {
        {nullptr, -1},
        {L"", 0},
        {L"x ", 0},
        {L" \t\r\n\v\fx", 6},
        {L"   ", 3},
        {L"\x00A0x", 0},  // the no-break space is not whitespace
    };
    CheckPositions(SkipWhitespace, cases, sizeof cases / sizeof cases[0]);
}

TEST(CharClasses, IsCharInSet)
{
    EXPECT_TRUE(IsCharInSet(L'b', L"abc"));
    EXPECT_FALSE(IsCharInSet(L'd', L"abc"));
    EXPECT_FALSE(IsCharInSet(L'a', nullptr));
    // Character 0 belongs to no set, although a terminator ends the string that lists the set.
    EXPECT_FALSE(IsCharInSet(0, L"abc"));
    EXPECT_FALSE(IsCharInSet(0, L""));
}

// Every 16-bit character between two letters: forbidden exactly when below 32 or listed.
TEST(SanitizeFileName, ForbiddenCharactersOverTheWholeRange)
{
    // Whole strings are compared, so the order of the characters in the two tables matters too.
    // The name set differs from the pattern set by * and ? alone.
    const std::wstring pattern = L"\"\\/:|<>\x7F";
    const std::wstring name = L"\"\\/:|<>*?\x7F";
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(ForbiddenPatternChars)), pattern);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(ForbiddenNameChars)), name);

    // Starts at 1 because a 0 in the middle would end the text early.
    for (unsigned c = 1; c <= 0xFFFF; ++c) {
        for (DWORD flags : {SANITIZE_REPLACE, SANITIZE_REPLACE | SANITIZE_NO_WILDCARDS}) {
            const std::wstring &set = (flags & SANITIZE_NO_WILDCARDS) ? name : pattern;
            bool forbidden = c < 32 || set.find(static_cast<wchar_t>(c)) != std::wstring::npos;
            // Built anew on each pass since the routine edits in place. The letters on both sides
            // keep a whitespace character from making the name blank, a case that is left
            // untouched.
            WCHAR text[] = {L'a', static_cast<WCHAR>(c), L'b', 0};
            WCHAR *end = SanitizeFileName(text, flags, L'_');
            ASSERT_EQ(end, text + 3) << "character " << c;
            ASSERT_EQ(text[1], forbidden ? L'_' : static_cast<WCHAR>(c))
                << "character " << c << " flags " << flags;
            ASSERT_TRUE(text[0] == L'a' && text[2] == L'b');
        }
    }
}

TEST(SanitizeFileName, ReplacesOrStops)
{
    const DWORD R = SANITIZE_REPLACE, W = SANITIZE_NO_WILDCARDS;
    // With replacement the returned position is the terminator, without it the first forbidden
    // character or else the terminator; an all-whitespace name gives 0. "a*b<c" therefore stops at
    // 1 when wildcards are forbidden and at 3 when they are allowed.
    struct Case {
        const WCHAR *name;
        DWORD flags;
        const char *expected;
        int end;  // offset of the returned position
    } cases[] = {
        {L"a:b|c", R, "a_b_c", 5},
        {L"a*b?", R, "a*b?", 4},        // wildcards survive without SANITIZE_NO_WILDCARDS
        {L"a*b?", R | W, "a_b_", 4},
        {L"ab<cd", 0, "ab<cd", 2},      // no replace: stops at the first, name unchanged
        {L"a*b<c", W, "a*b<c", 1},
        {L"a*b<c", 0, "a*b<c", 3},
        {L"abc", 0, "abc", 3},
        {L" \t ", R, " \\x9 ", 0},      // only whitespace: untouched, TAB included
        {L"   ", R | W, "   ", 0},
        {L"", R, "", 0},
        {L"a\tb", R, "a_b", 3},         // a TAB among letters is a control character
        {L"\t:a", R, "__a", 3},         // leading whitespace is walked too
        {L" a:b", R, " a_b", 4},
        {L"setup.exe", R | W, "setup.exe", 9},
        {L"..  ..", R | W, "..  ..", 6},
        {L"\x00E9t\x00E9", R | W, "\\xE9t\\xE9", 3},
        {L"a/b:c*d?e", R | W, "a_b_c_d_e", 9},
    };
    for (const Case &c : cases) {
        WCHAR text[32];
        // The names are constant literals, so each is copied to a writable buffer first.
        CopyStringBounded(c.name, text, text + 31);
        WCHAR *end = SanitizeFileName(text, c.flags, L'_');
        EXPECT_EQ(Narrow(text), c.expected) << Narrow(c.name) << " flags " << c.flags;
        // Counted in characters of the text, not of its escaped form: the name with two \xE9 ends
        // at 3.
        EXPECT_EQ(end - text, c.end) << Narrow(c.name) << " flags " << c.flags;
    }
    // Kept out of the table because CopyStringBounded would turn the null into an empty string.
    EXPECT_EQ(SanitizeFileName(nullptr, R | W, L'_'), nullptr);
}

}  // namespace
