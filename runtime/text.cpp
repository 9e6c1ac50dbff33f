// Text and file-name helpers. Built without the C runtime: plain loops, kernel32 only.
#include "text.h"

#include "mem_alloc.h"

// Written out in full so that the table reads as the class of each character code.
const unsigned char CharClassTable[128] = {
    0,    0,    0,    0,    0,    0,    0,    0,     // 0-7
    0,    0x10, 0x10, 0x10, 0x10, 0x10, 0,    0,     // 8-15: TAB LF VT FF CR
    0,    0,    0,    0,    0,    0,    0,    0,     // 16-23
    0,    0,    0,    0,    0,    0,    0,    0,     // 24-31
    0x10, 0,    0,    0,    0,    0,    0,    0,     // 32-39: space
    0,    0,    0,    0,    0,    0,    0,    0,     // 40-47
    0,    0,    0,    0,    0,    0,    0,    0,     // 48-55
    0,    0,    0,    0,    0,    0,    0,    0,     // 56-63
    0,    0,    0,    0,    0,    0,    0,    0,     // 64-71
    0,    0,    0,    0,    0,    0,    0,    0,     // 72-79
    0,    0,    0,    0,    0,    0,    0,    0,     // 80-87
    0,    0,    0,    0,    0,    0,    0,    0,     // 88-95
    0,    0,    0,    0,    0,    0,    0,    0,     // 96-103
    0,    0,    0,    0,    0,    0,    0,    0,     // 104-111
    0,    0,    0,    0,    0,    0,    0,    0,     // 112-119
    0,    0,    0,    0,    0,    0,    0,    0,     // 120-127
};

const WCHAR ForbiddenPatternChars[] = {0x22, 0x5C, 0x2F, 0x3A, 0x7C, 0x3C, 0x3E, 0x7F, 0};
const WCHAR ForbiddenNameChars[] = {0x22, 0x5C, 0x2F, 0x3A, 0x7C, 0x3C, 0x3E, 0x2A, 0x3F, 0x7F, 0};

WCHAR *CopyStringBounded(const WCHAR *source, WCHAR *first, WCHAR *last)
{
    if (first > last)
        return first;
    if (source) {
        while (*source && first < last)
            *first++ = *source++;
    }
    *first = 0;
    return first;
}

WCHAR *DuplicateString(const WCHAR *source, SIZE_T maximum)
{
    SIZE_T length = 0;
    if (source) {
        while (length < maximum && source[length])
            ++length;
    }
    WCHAR *copy = static_cast<WCHAR *>(MemAlloc((length + 1) * sizeof(WCHAR)));
    if (!copy)
        return nullptr;
    // The block comes zero-filled, which supplies the terminator.
    for (SIZE_T i = 0; i < length; ++i)
        copy[i] = source[i];
    return copy;
}

char *WideToNarrow(UINT codePage, const WCHAR *source, SIZE_T count)
{
    if (count == 0)
        return nullptr;
    int length;
    if (!source) {
        source = L"";
        length = -1;
    } else {
        length = count <= 0x7FFFFFFF ? static_cast<int>(count) : -1;
    }
    int needed = WideCharToMultiByte(codePage, 0, source, length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return nullptr;
    char *narrow = static_cast<char *>(MemAlloc(static_cast<SIZE_T>(needed) + 1));
    if (!narrow)
        return nullptr;
    WideCharToMultiByte(codePage, 0, source, length, narrow, needed + 1, nullptr, nullptr);
    // A finite length converts no terminator; with -1 this leaves one spare zero byte.
    narrow[needed] = 0;
    return narrow;
}

WCHAR *FindFileNamePart(const WCHAR *path)
{
    if (!path)
        return nullptr;
    const WCHAR *part = path;
    for (const WCHAR *at = path; *at; ++at) {
        if (*at == L'\\' || *at == L'/')
            part = at + 1;
    }
    return const_cast<WCHAR *>(part);
}

WCHAR *FindExtension(const WCHAR *path)
{
    if (!path)
        return nullptr;
    const WCHAR *end = path;
    while (*end)
        ++end;
    // The first character is never examined: a leading dot names a file, not an extension.
    for (const WCHAR *at = end; at > path + 1;) {
        --at;
        if (*at == L'.')
            return const_cast<WCHAR *>(at);
        if (*at == L'\\' || *at == L'/')
            break;
    }
    return const_cast<WCHAR *>(end);
}

bool IsEmptyString(const WCHAR *text)
{
    return !text || !*text;
}

bool IsWhitespaceChar(WCHAR c)
{
    return c <= 127 && (CharClassTable[c] & CHAR_CLASS_WHITESPACE) != 0;
}

WCHAR *SkipWhitespace(const WCHAR *text)
{
    if (!text)
        return nullptr;
    while (IsWhitespaceChar(*text))
        ++text;
    return const_cast<WCHAR *>(text);
}

bool IsCharInSet(WCHAR c, const WCHAR *set)
{
    if (!set || c == 0)
        return false;
    for (; *set; ++set) {
        if (*set == c)
            return true;
    }
    return false;
}

WCHAR *SanitizeFileName(WCHAR *name, DWORD flags, WCHAR replacement)
{
    // A name of nothing but whitespace is no name to repair; it is passed on as it is.
    if (IsEmptyString(name) || *SkipWhitespace(name) == 0)
        return name;
    const WCHAR *set = (flags & SANITIZE_NO_WILDCARDS) ? ForbiddenNameChars : ForbiddenPatternChars;
    WCHAR *at = name;
    for (; *at; ++at) {
        if (*at >= 32 && !IsCharInSet(*at, set))
            continue;
        if (!(flags & SANITIZE_REPLACE))
            return at;
        *at = replacement;
    }
    return at;
}
