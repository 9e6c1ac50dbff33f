// Facts that start-up records about the host process: a seed mixed from volatile sources, the
// window station's visibility and the token's membership of the local Administrators group.
#include "runtime.h"

// Added to the system time before it is shifted into the seed: the upper 48 bits of the
// 64-bit golden-ratio constant 0x9E3779B97F4A7C15, a value without long runs of equal bits, so
// that the time's slowly changing high part never shifts into a seed that is mostly zeros.
// Fixed in every build; changing it changes every seed.
constexpr UINT64 SEED_ADDEND = 0x9E3779B97F4AULL;

static_assert(SEED_ADDEND < (1ULL << 48), "SEED_ADDEND is a 48-bit constant");
static_assert(sizeof(MEMORYSTATUS) == 7 * sizeof(UINT64), "MEMORYSTATUS is read as 7 words");

DWORD MixSeed(UINT64 *seed)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    UINT64 time = (UINT64{now.dwHighDateTime} << 32) | now.dwLowDateTime;

    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    QueryPerformanceCounter(&counter);

    MEMORYSTATUS status = {};
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    UINT64 words[7];
    __builtin_memcpy(words, &status, sizeof words);

    UINT64 x = ((time + SEED_ADDEND) << 12) ^ static_cast<UINT64>(counter.QuadPart);
    x ^= GetCurrentThreadId();
    x ^= UINT64{__builtin_bswap32(GetTickCount())} << 32;
    for (UINT64 word : words)
        x ^= word;

    if (seed)
        *seed = x;
    return static_cast<DWORD>(x >> 32) ^ static_cast<DWORD>(x);
}

static_assert(sizeof(USEROBJECTFLAGS) == 12, "the station query passes a 12-byte record");

typedef HWINSTA(WINAPI *GetProcessWindowStationFunction)(void);
typedef BOOL(WINAPI *GetUserObjectInformationFunction)(HANDLE, int, void *, DWORD, DWORD *);

// Looked up by name so that the answer is "interactive" on a system whose user32 lacks them.
INT32 QueryInteractiveStation(void)
{
    HMODULE user32 = GetModuleHandleA("user32");
    if (!user32)
        return 1;
    auto getStation = reinterpret_cast<GetProcessWindowStationFunction>(
        reinterpret_cast<void *>(GetProcAddress(user32, "GetProcessWindowStation")));
    auto getInformation = reinterpret_cast<GetUserObjectInformationFunction>(
        reinterpret_cast<void *>(GetProcAddress(user32, "GetUserObjectInformationW")));
    if (!getStation || !getInformation)
        return 1;

    HWINSTA station = getStation();
    if (!station)
        return 0;
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    if (!getInformation(station, UOI_FLAGS, &flags, sizeof flags, &needed))
        return 0;
    return (flags.dwFlags & WSF_VISIBLE) ? 1 : 0;
}

INT32 IsAdministrator(void)
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators))
        return 0;
    BOOL member = FALSE;
    INT32 answer = CheckTokenMembership(nullptr, administrators, &member) && member ? 1 : 0;
    FreeSid(administrators);
    return answer;
}
