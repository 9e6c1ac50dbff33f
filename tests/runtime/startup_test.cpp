// Start-up and shutdown of the runtime, run in this test program itself: it links the runtime
// the way Morvath does, so the host facts recorded are this program's own.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <string>

#include "guard.h"
#include "imports.h"
#include "mem_alloc.h"
#include "runtime.h"

// Each `__imp_` symbol is this program's import slot for one system function, and imported calls
// compiled into the program read their target from it. Writing a slot therefore redirects the
// runtime and the tests' own calls alike until it is put back. Because the slots are typed with
// decltype, a replacement whose signature differs does not compile.
extern "C" decltype(&HeapAlloc) __imp_HeapAlloc;
extern "C" decltype(&HeapFree) __imp_HeapFree;
extern "C" decltype(&GetModuleHandleW) __imp_GetModuleHandleW;
extern "C" decltype(&GetModuleHandleA) __imp_GetModuleHandleA;
extern "C" decltype(&GetProcAddress) __imp_GetProcAddress;
extern "C" decltype(&IsValidCodePage) __imp_IsValidCodePage;
extern "C" decltype(&GetFileType) __imp_GetFileType;
extern "C" decltype(&GetConsoleOutputCP) __imp_GetConsoleOutputCP;
extern "C" decltype(&GetACP) __imp_GetACP;
extern "C" decltype(&GetSystemTimeAsFileTime) __imp_GetSystemTimeAsFileTime;
extern "C" decltype(&QueryPerformanceCounter) __imp_QueryPerformanceCounter;
extern "C" decltype(&GlobalMemoryStatus) __imp_GlobalMemoryStatus;
extern "C" decltype(&GetCurrentThreadId) __imp_GetCurrentThreadId;
extern "C" decltype(&GetTickCount) __imp_GetTickCount;

namespace {

// Turns wide text into something gtest can compare and print. A null pointer becomes "(null)", so
// it can be told from an empty string, and a unit of 128 or above becomes '?', which means a
// comparison sees only its position and not its value.
std::string Narrow(const WCHAR *text)
{
    if (!text)
        return "(null)";
    std::string out;
    for (; *text; ++text)
        out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

// Gives a test exactly one start-up and takes it back afterwards. A test using this fixture has to
// leave the count at 1: one extra RuntimeStartup or RuntimeShutdown in its body makes the check in
// TearDown fail.
class Started : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A count left over from an earlier test would turn the next call into a nested start that
        // creates nothing, and the body would then examine old state.
        ASSERT_EQ(Runtime.RefCount, 0);
        ASSERT_EQ(RuntimeStartup(), 1);
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp failed fatally. That suits the runtime, because a
        // failed start-up also leaves the count raised and needs this one shutdown.
        RuntimeShutdown();
        EXPECT_EQ(Runtime.RefCount, 0);
    }
};

TEST_F(Started, RecordsTheHostProcess)
{
    EXPECT_EQ(Runtime.RefCount, 1);
    EXPECT_EQ(Runtime.HostModule, GetModuleHandleW(nullptr));
    EXPECT_EQ(Runtime.Heap, GetProcessHeap());
    EXPECT_EQ(Runtime.ProcessId, GetCurrentProcessId());
    // GetCurrentThread returns a constant pseudo-handle, so this compares equal on whichever
    // thread it runs; the thread id on the next line is what identifies the thread.
    EXPECT_EQ(Runtime.Thread, GetCurrentThread());
    EXPECT_EQ(Runtime.ThreadId, GetCurrentThreadId());
    EXPECT_EQ(Runtime.AppKind, 1) << "this test program is a console program";

    ASSERT_NE(Runtime.Block, nullptr);
    // Nothing has been taken from the block yet: the next free position is its start, and the end
    // lies one past the last of its 8192 bytes.
    EXPECT_EQ(Runtime.BlockNext, Runtime.Block);
    EXPECT_EQ(Runtime.BlockEnd, Runtime.Block + 8192);
    // The ASSERT inside the loop stops at the first byte that is not zero, instead of reporting up
    // to 8192 failures.
    for (SIZE_T i = 0; i < 8192; i++)
        ASSERT_EQ(Runtime.Block[i], 0) << "block byte " << i;
    EXPECT_NE(Runtime.Locks, nullptr);

    ThreadRecord *thread = GetThreadRecord();
    ASSERT_NE(thread, nullptr);
    // GetThreadRecord must hand out the very pointer stored in the runtime's TLS slot, not a copy
    // of the record.
    EXPECT_EQ(thread, TlsGetValue(RuntimeTlsSlot));
    EXPECT_EQ(thread->Thread, GetCurrentThread());
    EXPECT_EQ(thread->ThreadId, GetCurrentThreadId());
    EXPECT_EQ(Narrow(thread->Name), "Main");
    EXPECT_EQ(thread->ExceptionFilter, nullptr);

    ProcessRecord *process = Runtime.Process;
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->LogHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(process->HostImage, reinterpret_cast<BYTE *>(Runtime.HostModule));
    // e_lfanew in the DOS header is the offset from the image base to the NT headers, so base plus
    // offset must give the recorded address.
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER *>(Runtime.HostModule);
    EXPECT_EQ(process->NtHeaders, process->HostImage + dos->e_lfanew);
    EXPECT_EQ(process->StartupInfo.cb, sizeof(STARTUPINFOW));
    // The fold is the seed's high half XORed with its low half. A seed of 0x0000000100000003, for
    // example, folds to 1 ^ 3 = 2.
    EXPECT_EQ(process->SeedFold, static_cast<DWORD>(process->Seed >> 32) ^
                                     static_cast<DWORD>(process->Seed));

    WCHAR path[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    EXPECT_EQ(Narrow(process->ModulePath), Narrow(path));
    // The base name comes from the executable's own file name, so this check and the next hold
    // only while the test program is built as runtime_startup_test.
    EXPECT_EQ(Narrow(Runtime.BaseName), "runtime_startup_test");
    EXPECT_STREQ(Runtime.BaseNameA, "runtime_startup_test");

    CPINFO ansi;
    ASSERT_TRUE(GetCPInfo(CP_ACP, &ansi));
    EXPECT_EQ(process->AnsiCpInfo.MaxCharSize, ansi.MaxCharSize);
    // The flag is 1 when an ANSI character can take more than one byte. With code page 1252 the
    // maximum is 1 and the flag 0; with 932 the maximum is 2 and the flag 1.
    EXPECT_EQ(Runtime.AnsiIsMultiByte, ansi.MaxCharSize > 1 ? 1 : 0);
    // 65001 is CP_UTF8.
    EXPECT_EQ(Runtime.LogCodePage, 65001u);
}

// The vendor words are kept in string order (EBX, EDX, ECX), not in register order.
TEST_F(Started, RecordsTheProcessorInStringOrder)
{
    unsigned eax, ebx, ecx, edx;
    __cpuid(0, eax, ebx, ecx, edx);
    const DWORD *vendor = Runtime.Process->CpuVendor;
    // Twelve bytes of vendor text plus one that stays zero from the initialiser, which ends the
    // string for EXPECT_STREQ.
    char text[13] = {};
    memcpy(text, vendor, 12);
    char expected[13] = {};
    // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order, four characters
    // each, so copying them to offsets 0, 4 and 8 rebuilds the readable string.
    memcpy(expected, &ebx, 4);
    memcpy(expected + 4, &edx, 4);
    memcpy(expected + 8, &ecx, 4);
    EXPECT_STREQ(text, expected);

    // Leaf 1 supplies the signature in EAX and the feature bits in ECX and EDX. The four variables
    // are reused, so the vendor comparison has to be finished before this point.
    __cpuid(1, eax, ebx, ecx, edx);
    EXPECT_EQ(Runtime.Process->CpuSignature, eax);
    EXPECT_EQ(Runtime.Process->CpuFeaturesEcx, ecx);
    EXPECT_EQ(Runtime.Process->CpuFeaturesEdx, edx);
    // EBX holds the running processor's APIC id, which may change between the two reads.
    EXPECT_EQ(Runtime.Process->CpuMisc & 0x00FFFFFF, ebx & 0x00FFFFFF);
}

// Spoils the x87 control word, starts the runtime and reads the word back. 0x007F differs from the
// expected 0x037F only in bits 8 and 9, the precision control, so a start-up that leaves the unit
// alone is noticed.
TEST(Startup, ResetsTheFloatingPointUnit)
{
    unsigned short changed = 0x007F;  // single precision instead of the default
    __asm__ volatile("fldcw %0" : : "m"(changed));
    ASSERT_EQ(RuntimeStartup(), 1);
    unsigned short control = 0;
    // The word is read before the shutdown, so what is checked is the effect of start-up alone.
    __asm__ volatile("fnstcw %0" : "=m"(control));
    RuntimeShutdown();
    EXPECT_EQ(control, 0x037F) << std::hex << control;
}

// Takes a copy of every pointer after the first start and compares it after a second start, after
// the first shutdown and after the last one. The count goes 1, 2, 1, 0, and only the step to 0 may
// release anything.
TEST(Startup, CountsNestedStartsAndStopsOnlyAtZero)
{
    ASSERT_EQ(RuntimeStartup(), 1);
    BYTE *block = Runtime.Block;
    CRITICAL_SECTION *locks = Runtime.Locks;
    ProcessRecord *process = Runtime.Process;
    WCHAR *baseName = Runtime.BaseName;
    // The last shutdown resets RuntimeTlsSlot, so the index has to be kept here for the TlsFree
    // check at the end.
    DWORD slot = RuntimeTlsSlot;

    EXPECT_EQ(RuntimeStartup(), 1);
    EXPECT_EQ(Runtime.RefCount, 2);
    EXPECT_EQ(Runtime.Block, block) << "a second start-up creates nothing";
    EXPECT_EQ(Runtime.Locks, locks);
    EXPECT_EQ(Runtime.Process, process);
    EXPECT_EQ(Runtime.BaseName, baseName);
    EXPECT_EQ(RuntimeTlsSlot, slot);

    RuntimeShutdown();
    EXPECT_EQ(Runtime.RefCount, 1);
    EXPECT_EQ(Runtime.Block, block) << "the first shutdown only counts down";
    EXPECT_EQ(Runtime.Locks, locks);
    EXPECT_EQ(Runtime.Process, process);
    EXPECT_NE(GetThreadRecord(), nullptr);

    RuntimeShutdown();
    EXPECT_EQ(Runtime.RefCount, 0);
    EXPECT_EQ(Runtime.Block, nullptr);
    EXPECT_EQ(Runtime.BlockNext, nullptr);
    EXPECT_EQ(Runtime.BlockEnd, nullptr);
    EXPECT_EQ(Runtime.Locks, nullptr);
    EXPECT_EQ(Runtime.Process, nullptr);
    EXPECT_EQ(Runtime.BaseName, nullptr);
    EXPECT_EQ(Runtime.BaseNameA, nullptr);
    EXPECT_EQ(Runtime.Heap, GetProcessHeap()) << "the heap stays for late frees";
    EXPECT_EQ(RuntimeTlsSlot, NO_TLS_SLOT) << "the slot is freed and its index forgotten";
    // TlsFree fails on an index that is not allocated, so FALSE proves that shutdown had given the
    // slot back. This needs nothing else to have claimed the index in between.
    EXPECT_FALSE(TlsFree(slot)) << "the slot was not freed";
}

// --- Start-up that fails part-way ---------------------------------------------------------

// The runtime's heap calls and its host lookup, redirected: an allocation can be refused and
// the host can be a PE32 image, so that start-up stops at each of its failing steps for real.
struct HeapLedger {
    int refuse;  // the allocation to refuse, counted from 1; 0 refuses none
    // Counts refused calls too, unlike allocations, which counts only blocks really handed out.
    // With refuse = 2 and a start-up that stops there, calls ends at 2 and allocations at 1.
    int calls;
    // Addresses in the order they were handed out, so allocated[3] is the fourth allocation.
    // Entries beyond 32 are not recorded.
    void *allocated[32];
    int allocations;
    void *freed[32];
    int frees;
};
// Shared by the two heap replacements and the tests. It has to be reset before each start-up,
// because refuse counts from the last reset.
HeapLedger ledger;
// The system's functions, to which the replacements forward. They must be read from the slots
// before the slots are overwritten; read afterwards, a replacement would forward to itself without
// end.
decltype(&HeapAlloc) systemHeapAlloc;
decltype(&HeapFree) systemHeapFree;
decltype(&GetModuleHandleW) systemGetModuleHandleW;
// The image reported as the host executable; null leaves the real one in place.
HMODULE fakeHost;

void *WINAPI LedgerHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    // The counter is raised before the comparison, so the first call is number 1 and a refuse of 0
    // never matches.
    if (++ledger.calls == ledger.refuse)
        return nullptr;
    void *block = systemHeapAlloc(heap, flags, size);
    if (block && ledger.allocations < 32)
        ledger.allocated[ledger.allocations++] = block;
    return block;
}

// Notes the pointer before forwarding it, whatever it is. A block that did not come from
// LedgerHeapAlloc, or a null, thus raises frees as well and upsets the final comparison with
// allocations.
BOOL WINAPI LedgerHeapFree(HANDLE heap, DWORD flags, void *block)
{
    if (ledger.frees < 32)
        ledger.freed[ledger.frees++] = block;
    return systemHeapFree(heap, flags, block);
}

// Only the null name, which asks for the host executable, is answered with the fake; lookups of
// named modules still reach the system.
HMODULE WINAPI FakeHostModule(const WCHAR *name)
{
    return !name && fakeHost ? fakeHost : systemGetModuleHandleW(name);
}

// Counts how often one address was freed: 0 means it leaked, 1 is right, and 2 or more means it
// was freed twice.
int TimesFreed(const void *block)
{
    int times = 0;
    for (int i = 0; i < ledger.frees; i++)
        times += ledger.freed[i] == block;
    return times;
}

// Each failure returns 0 at once and leaves the count raised and what was made so far; the
// loader's detach then runs one shutdown, which must release exactly that.
TEST(Startup, FailsAtEachStepAndShutdownReleasesWhatExists)
{
    struct Case {
        const char *name;
        int refuse;      // allocation refused: 1 block, 2 locks, 3 thread record, 4 process record
        bool pe32Host;
        // What RuntimeStartup must return: 1 for a complete start, 0 for one that stopped.
        int started;
        // Which pieces must exist once start-up has returned. Refusing allocation 3, for instance,
        // leaves block, locks and a TLS slot but no thread record, which shows that the slot is
        // taken before the record is allocated.
        bool block, locks, slot, thread;
    } cases[] = {
        {"block", 1, false, 0, false, false, false, false},
        {"locks", 2, false, 0, true, false, false, false},
        {"thread record", 3, false, 0, true, true, true, false},
        {"process record", 4, false, 0, true, true, true, true},
        {"PE32 host", 0, true, 0, true, true, true, true},
        {"complete", 0, false, 1, true, true, true, true},
    };
    // The smallest image the host check can read: "MZ" at 0, the header offset 0x80 at 0x3C, the
    // PE signature there, and the optional header's magic 0x18 bytes further on, after the 4-byte
    // signature and the 20-byte file header. The bytes 0x0B, 0x01 are 0x10B in little-endian
    // order, the magic of PE32.
    alignas(8) BYTE pe32[0x200] = {'M', 'Z'};
    pe32[0x3C] = 0x80;
    memcpy(pe32 + 0x80, "PE\0\0", 4);
    pe32[0x80 + 0x18] = 0x0B;
    pe32[0x80 + 0x19] = 0x01;

    systemHeapAlloc = __imp_HeapAlloc;
    systemHeapFree = __imp_HeapFree;
    systemGetModuleHandleW = __imp_GetModuleHandleW;
    for (const Case &c : cases) {
        ledger = HeapLedger{};
        ledger.refuse = c.refuse;
        // Set before the slot is replaced, so that the first lookup start-up makes already sees
        // the right host.
        fakeHost = c.pe32Host ? reinterpret_cast<HMODULE>(pe32) : nullptr;
        ASSERT_TRUE(ReplaceImport(&__imp_HeapAlloc, &LedgerHeapAlloc));
        ASSERT_TRUE(ReplaceImport(&__imp_HeapFree, &LedgerHeapFree));
        ASSERT_TRUE(ReplaceImport(&__imp_GetModuleHandleW, &FakeHostModule));
        int started = RuntimeStartup();
        // From here to freedDuringStartup the state is copied into locals. Shutdown clears these
        // fields, and the expectations wait until the system's functions are back in their slots.
        LONG count = Runtime.RefCount;
        bool block = Runtime.Block, locks = Runtime.Locks;
        bool slot = RuntimeTlsSlot != NO_TLS_SLOT;
        // The slot is tested first, so GetThreadRecord is not called when start-up stopped before
        // taking one.
        bool thread = slot && GetThreadRecord();
        ProcessRecord *process = Runtime.Process;
        HMODULE host = Runtime.HostModule;
        // Splits the frees into those start-up made itself and those the shutdown below makes.
        int freedDuringStartup = ledger.frees;

        // Marks three fields with values of the test's own, to show further down that a shutdown
        // to zero leaves them as they are.
        Runtime.IsAdmin = 7;
        Runtime.Instance = reinterpret_cast<HMODULE>(0x70000);
        Runtime.OsVersion.dwBuildNumber = 77;
        RuntimeShutdown();
        // The slots are restored before any expectation, so that heap calls or module lookups made
        // while reporting do not go through the replacements.
        ReplaceImport(&__imp_HeapAlloc, systemHeapAlloc);
        ReplaceImport(&__imp_HeapFree, systemHeapFree);
        ReplaceImport(&__imp_GetModuleHandleW, systemGetModuleHandleW);

        EXPECT_EQ(started, c.started) << c.name;
        EXPECT_EQ(count, 1) << c.name << ": the count stays raised";
        EXPECT_EQ(block, c.block) << c.name;
        EXPECT_EQ(locks, c.locks) << c.name;
        EXPECT_EQ(slot, c.slot) << c.name;
        EXPECT_EQ(thread, c.thread) << c.name;
        // The process record is visible in Runtime only after a complete start. In the PE32 case
        // it was allocated, as number 4, but start-up dropped it again.
        EXPECT_EQ(process != nullptr, c.started == 1) << c.name;
        if (c.pe32Host) {
            // The host's handle is recorded even though its image is then refused.
            EXPECT_EQ(host, fakeHost) << c.name;
            // This has to be an ASSERT: the check of allocated[3] below means something only if
            // four allocations really took place.
            ASSERT_EQ(ledger.allocations, 4) << c.name;
            EXPECT_EQ(freedDuringStartup, 1) << c.name;
            EXPECT_EQ(ledger.freed[0], ledger.allocated[3]) << c.name << ": the ProcessRecord";
        } else {
            EXPECT_EQ(freedDuringStartup, 0) << c.name;
        }

        EXPECT_EQ(Runtime.RefCount, 0) << c.name;
        EXPECT_EQ(Runtime.Block, nullptr) << c.name;
        EXPECT_EQ(Runtime.BlockNext, nullptr) << c.name;
        EXPECT_EQ(Runtime.BlockEnd, nullptr) << c.name;
        EXPECT_EQ(Runtime.Locks, nullptr) << c.name;
        EXPECT_EQ(Runtime.Process, nullptr) << c.name;
        EXPECT_EQ(Runtime.BaseName, nullptr) << c.name;
        EXPECT_EQ(Runtime.BaseNameA, nullptr) << c.name;
        // Every recorded block must have been freed exactly once. Together with the equal totals
        // checked next, that leaves no room for a free of anything else.
        for (int i = 0; i < ledger.allocations; i++)
            EXPECT_EQ(TimesFreed(ledger.allocated[i]), 1) << c.name << ": allocation " << i + 1;
        EXPECT_EQ(ledger.frees, ledger.allocations) << c.name << ": nothing else was freed";
        EXPECT_EQ(Runtime.Heap, GetProcessHeap()) << c.name;
        EXPECT_EQ(Runtime.IsAdmin, 7) << c.name;
        EXPECT_EQ(Runtime.Instance, reinterpret_cast<HMODULE>(0x70000)) << c.name;
        EXPECT_EQ(Runtime.OsVersion.dwBuildNumber, 77u) << c.name;
    }
    // Takes the marks out again, so that later tests do not find them in the shared Runtime.
    Runtime.IsAdmin = 0;
    Runtime.Instance = nullptr;
    Runtime.OsVersion = OSVERSIONINFOW{};
}

// After a start-up and shutdown, another module is given the freed TLS index. A restart that
// fails at its first allocation (before it takes a slot) and the shutdown that follows must
// leave that module's slot and value alone.
TEST(Startup, ShutdownFreesOnlyTheSlotItsStartupAllocated)
{
    ASSERT_EQ(RuntimeStartup(), 1);
    // Kept because the shutdown on the next line makes the runtime forget the index.
    DWORD ours = RuntimeTlsSlot;
    RuntimeShutdown();

    DWORD other = TlsAlloc();
    ASSERT_EQ(other, ours) << "the system hands the freed index out again; the case needs it";
    // A real heap block is used as the slot's value so that a shutdown mistaking it for a thread
    // record would free it and be caught in the ledger. It is allocated before the slots are
    // replaced, so it does not count as the runtime's first allocation.
    void *otherValue = HeapAlloc(GetProcessHeap(), 0, 16);
    ASSERT_NE(otherValue, nullptr);
    ASSERT_TRUE(TlsSetValue(other, otherValue));

    systemHeapAlloc = __imp_HeapAlloc;
    systemHeapFree = __imp_HeapFree;
    ledger = HeapLedger{};
    // Refusing the first allocation stops start-up at the block, before the step that takes a TLS
    // slot; the shutdown then has no slot of its own to free.
    ledger.refuse = 1;
    ASSERT_TRUE(ReplaceImport(&__imp_HeapAlloc, &LedgerHeapAlloc));
    ASSERT_TRUE(ReplaceImport(&__imp_HeapFree, &LedgerHeapFree));
    int started = RuntimeStartup();
    RuntimeShutdown();
    ReplaceImport(&__imp_HeapAlloc, systemHeapAlloc);
    ReplaceImport(&__imp_HeapFree, systemHeapFree);

    EXPECT_EQ(started, 0);
    EXPECT_EQ(Runtime.RefCount, 0);
    EXPECT_EQ(TimesFreed(otherValue), 0) << "the other module's block was freed";
    // Checks the value before the index is released: TlsFree in the next line must succeed, which
    // it does only if the index is still allocated.
    EXPECT_EQ(TlsGetValue(other), otherValue) << "the other module's slot was taken";
    EXPECT_TRUE(TlsFree(other)) << "the other module's slot was freed";
    HeapFree(GetProcessHeap(), 0, otherValue);
}

// The code-page choice against stand-ins: whether UTF-8 exists, and what standard output is.
BOOL utf8Valid;
// What FakeFileType answers for the current case.
DWORD outputType;
// The handle FakeFileType was last asked about. It is set to null before each case, so null
// afterwards means that the type was never queried.
HANDLE typeAskedFor;
// Only the answer for UTF-8 varies; any other code page is reported as valid.
BOOL WINAPI FakeIsValidCodePage(UINT codePage)
{
    return codePage == CP_UTF8 ? utf8Valid : TRUE;
}
DWORD WINAPI FakeFileType(HANDLE file)
{
    typeAskedFor = file;
    return outputType;
}
// 850 here, 1252 from FakeAnsiCP and 65001 for UTF-8 are three different numbers, so a recorded
// code page shows which source it was taken from.
UINT WINAPI FakeConsoleOutputCP(void)
{
    return 850;
}
UINT WINAPI FakeAnsiCP(void)
{
    return 1252;
}

// With UTF-8 available the log uses it, and the console code page is the console's own only if
// standard output is a character device; files, pipes and unknown types get UTF-8. Without UTF-8
// the log falls back to the ANSI code page and the console code page stays 850 whatever the output
// is.
TEST(Startup, ChoosesCodePagesFromUtf8AndStandardOutput)
{
    struct Case {
        const char *name;
        BOOL utf8;
        // May carry FILE_TYPE_REMOTE, a flag bit combined with the type. The remote rows expect
        // the same result as the plain ones, so the bit has to be masked off before comparing.
        DWORD outputType;
        UINT log, console;
    } cases[] = {
        {"console", TRUE, FILE_TYPE_CHAR, CP_UTF8, 850},
        {"remote console", TRUE, FILE_TYPE_CHAR | FILE_TYPE_REMOTE, CP_UTF8, 850},
        {"file", TRUE, FILE_TYPE_DISK, CP_UTF8, CP_UTF8},
        {"remote file", TRUE, FILE_TYPE_DISK | FILE_TYPE_REMOTE, CP_UTF8, CP_UTF8},
        {"pipe", TRUE, FILE_TYPE_PIPE, CP_UTF8, CP_UTF8},
        {"none", TRUE, FILE_TYPE_UNKNOWN, CP_UTF8, CP_UTF8},
        {"no UTF-8, file", FALSE, FILE_TYPE_DISK, 1252, 850},
        {"no UTF-8, console", FALSE, FILE_TYPE_CHAR, 1252, 850},
    };
    auto systemIsValidCodePage = __imp_IsValidCodePage;
    auto systemGetFileType = __imp_GetFileType;
    auto systemGetConsoleOutputCP = __imp_GetConsoleOutputCP;
    auto systemGetACP = __imp_GetACP;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    // An arbitrary value that only FakeFileType receives during start-up. Finding it in
    // typeAskedFor proves that the runtime asked about the standard output handle and not another
    // one.
    HANDLE standIn = reinterpret_cast<HANDLE>(0x4444);
    for (const Case &c : cases) {
        utf8Valid = c.utf8;
        outputType = c.outputType;
        typeAskedFor = nullptr;
        // Replaced only around RuntimeStartup and put back before the expectations, so that the
        // process does not keep a handle that refers to nothing.
        SetStdHandle(STD_OUTPUT_HANDLE, standIn);
        ASSERT_TRUE(ReplaceImport(&__imp_IsValidCodePage, &FakeIsValidCodePage));
        ASSERT_TRUE(ReplaceImport(&__imp_GetFileType, &FakeFileType));
        ASSERT_TRUE(ReplaceImport(&__imp_GetConsoleOutputCP, &FakeConsoleOutputCP));
        ASSERT_TRUE(ReplaceImport(&__imp_GetACP, &FakeAnsiCP));
        int started = RuntimeStartup();
        ReplaceImport(&__imp_IsValidCodePage, systemIsValidCodePage);
        ReplaceImport(&__imp_GetFileType, systemGetFileType);
        ReplaceImport(&__imp_GetConsoleOutputCP, systemGetConsoleOutputCP);
        ReplaceImport(&__imp_GetACP, systemGetACP);
        SetStdHandle(STD_OUTPUT_HANDLE, output);
        EXPECT_EQ(started, 1) << c.name;
        EXPECT_EQ(Runtime.LogCodePage, c.log) << c.name;
        EXPECT_EQ(Runtime.ConsoleCodePage, c.console) << c.name;
        // Without UTF-8 the kind of output makes no difference, and the runtime must not even ask
        // for it.
        HANDLE expected = c.utf8 ? standIn : nullptr;
        EXPECT_EQ(typeAskedFor, expected) << c.name << ": only with UTF-8, of standard output";
        // Ends each case at a count of zero, so that the next start-up is a first one and not a
        // nested one.
        RuntimeShutdown();
    }
}

// Calls the image check directly, without a started runtime. Each refused row differs from the
// accepted one in a single field, so each of the three conditions is shown to matter by itself.
TEST(Startup, AcceptsOnlyPe32PlusImages)
{
    struct Case {
        const char *name;
        // Little-endian: 0x5A4D lies in memory as 'M', 'Z', and 0x4550 in the next field as "PE"
        // followed by two zero bytes. The row with 0x4D5A has the two letters swapped.
        WORD mz;
        DWORD pe;
        WORD magic;
        int expected;
    } cases[] = {
        {"PE32+", 0x5A4D, 0x4550, 0x20B, 1},
        {"PE32", 0x5A4D, 0x4550, 0x10B, 0},
        {"no MZ", 0x4D5A, 0x4550, 0x20B, 0},
        {"no PE signature", 0x5A4D, 0x4551, 0x20B, 0},
    };
    for (const Case &c : cases) {
        alignas(8) BYTE image[0x200] = {};
        // Stored at 0x3C as the header offset. The signature then goes to 0x80 and the magic to
        // 0x80 + 0x18 = 0x98, well inside the 0x200 bytes.
        const LONG headers = 0x80;
        memcpy(image, &c.mz, 2);
        memcpy(image + 0x3C, &headers, 4);
        memcpy(image + headers, &c.pe, 4);
        memcpy(image + headers + 0x18, &c.magic, 2);
        ProcessRecord process = {};
        EXPECT_EQ(CheckHostImage(&process, image), c.expected) << c.name;
        // Both addresses are filled in for refused images too, so their presence in the record
        // does not mean that the image was accepted.
        EXPECT_EQ(process.HostImage, image) << c.name;
        EXPECT_EQ(process.NtHeaders, image + headers) << c.name;
    }
}

// The base name starts after the last slash or backslash, whichever comes later, and ends before
// the last dot in that part. "setup.x64.exe" gives "setup.x64". A dot in first position does not
// cut, so ".hidden" stays whole, and a path ending in a separator gives an empty string, not null.
TEST_F(Started, DerivesTheBaseNameFromTheHostPath)
{
    struct Case {
        const WCHAR *path;
        const char *baseName;
    } cases[] = {
        {L"C:\\Program Files\\App\\setup.x64.exe", "setup.x64"},
        {L"C:\\Data.old\\tool", "tool"},  // a dot in a folder name is no extension
        {L"C:/Tools/dir.v2/run.me.exe", "run.me"},
        {L"C:\\Tools/mixed\\msiexec.exe", "msiexec"},
        {L"C:\\Windows\\System32\\msiexec.exe", "msiexec"},
        {L"C:\\Apps\\.hidden", ".hidden"},
        {L"C:\\Apps\\", ""},
    };
    for (const Case &c : cases) {
        // Each round releases the three strings of the round before, the first round those made by
        // SetUp. The strings of the last round are left to the shutdown in TearDown.
        MemFree(Runtime.Process->ModulePath);
        MemFree(Runtime.BaseName);
        MemFree(Runtime.BaseNameA);
        RecordHostNames(c.path);
        EXPECT_EQ(Narrow(Runtime.Process->ModulePath), Narrow(c.path));
        EXPECT_EQ(Narrow(Runtime.BaseName), c.baseName) << Narrow(c.path);
        // Stops before the string comparison if there is no narrow name; an empty name must still
        // be an allocated string.
        ASSERT_NE(Runtime.BaseNameA, nullptr) << Narrow(c.path);
        EXPECT_STREQ(Runtime.BaseNameA, c.baseName) << Narrow(c.path);
    }
}

// --- Locks -------------------------------------------------------------------------------

struct LockProbe {
    // Input: which lock to try. The field after it carries the answer back to the asking thread.
    unsigned index;
    BOOL free;
};

// Runs on a thread of its own because critical sections are reentrant: on the thread that holds
// the lock, TryEnterCriticalSection would succeed and report it as free.
DWORD WINAPI TryLockElsewhere(void *context)
{
    LockProbe *probe = static_cast<LockProbe *>(context);
    probe->free = TryEnterCriticalSection(&Runtime.Locks[probe->index]);
    // Only a successful try took the lock, and it must be given back before the thread ends, or
    // the probe itself would leave it held.
    if (probe->free)
        LeaveCriticalSection(&Runtime.Locks[probe->index]);
    return 0;
}

// Whether another thread could take the lock right now.
bool LockIsFree(unsigned index)
{
    LockProbe probe = {index, FALSE};
    HANDLE thread = CreateThread(nullptr, 0, TryLockElsewhere, &probe, 0, nullptr);
    // The new thread writes into probe, which lives on this stack frame, so the function must not
    // return before that thread has ended. Waiting also makes the answer ready to read.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return probe.free != FALSE;
}

// With no lock array, entering and leaving must return without touching memory, for valid indices
// and for index 5 beyond them. Code that runs before start-up or after shutdown can then use the
// same calls.
TEST(Locks, DoNothingBeforeStartup)
{
    ASSERT_EQ(Runtime.Locks, nullptr);
    for (unsigned index = 0; index < 6; index++) {
        EnterLock(index);
        LeaveLock(index);
    }
    EXPECT_EQ(Runtime.Locks, nullptr);
}

TEST_F(Started, LocksAreReentrantAndIgnoreIndicesBeyondTheFifth)
{
    // Two entries need two leaves: after the first leave another thread must still be refused, and
    // after the second it must get in.
    EnterLock(LOCK_LOG);
    EnterLock(LOCK_LOG);
    EXPECT_FALSE(LockIsFree(LOCK_LOG));
    LeaveLock(LOCK_LOG);
    EXPECT_FALSE(LockIsFree(LOCK_LOG)) << "held once more";
    LeaveLock(LOCK_LOG);
    EXPECT_TRUE(LockIsFree(LOCK_LOG));

    // 5 is the first index past the array, and 0xFFFFFFFF is what -1 becomes as unsigned. Each
    // gets one leave more than enters; if one of them reached a real lock, the probes of all locks
    // below could find it unbalanced.
    for (unsigned index : {5u, 6u, 0xFFFFFFFFu}) {
        EnterLock(index);
        LeaveLock(index);
        LeaveLock(index);
    }
    for (unsigned index = 0; index < LOCK_COUNT; index++)
        EXPECT_TRUE(LockIsFree(index)) << "lock " << index;
}

// --- Exception guards ----------------------------------------------------------------------

// Through a volatile pointer, so that the compiler emits a real read instead of a trap.
int *volatile nowhere = nullptr;

// Faults with an access violation when called. The unused parameter gives it the signature that
// GuardedCall and CallLocked take, and noinline keeps it a call with a frame of its own.
__attribute__((noinline)) void ReadNull(void *)
{
    *static_cast<volatile int *>(nowhere);
}

// Puts the fault inside CallLocked, so unwinding to a guard has to pass the frame that holds the
// lock.
void ReadNullHoldingModulesLock(void *)
{
    CallLocked(LOCK_MODULES, ReadNull, nullptr);
}

// Used as the outer guard's filter: it takes whatever an inner guard has passed on.
LONG AlwaysHandle(EXCEPTION_POINTERS *)
{
    return EXCEPTION_EXECUTE_HANDLER;
}

// The code the last filter saw. Tests set it to 0 first, so that a filter which never ran is
// noticed.
DWORD seenCode;
LONG RecordAndHandle(EXCEPTION_POINTERS *exception)
{
    seenCode = exception->ExceptionRecord->ExceptionCode;
    return EXCEPTION_EXECUTE_HANDLER;
}
// Declines the exception, so the search goes on to the next guard further out.
LONG RecordAndPassOn(EXCEPTION_POINTERS *exception)
{
    seenCode = exception->ExceptionRecord->ExceptionCode;
    return EXCEPTION_CONTINUE_SEARCH;
}
// Resumes where the exception was raised. That suits only an exception raised as continuable:
// after a null read, the same instruction would run again and fault again.
LONG RecordAndContinue(EXCEPTION_POINTERS *exception)
{
    seenCode = exception->ExceptionRecord->ExceptionCode;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Leaves 7 behind as proof that the guarded function ran.
void Store7(void *context)
{
    *static_cast<int *>(context) = 7;
}

TEST_F(Started, GuardCatchesARealFaultAndReleasesTheHeldLock)
{
    int value = 0;
    // GuardedCall answers 1 when the function came back normally and 0 when the filter chose to
    // handle an exception.
    EXPECT_EQ(GuardedCall(Store7, &value, ThreadExceptionFilter), 1);
    EXPECT_EQ(value, 7);

    // The thread record has no filter of its own here, and in that case ThreadExceptionFilter
    // handles the exception.
    EXPECT_EQ(GuardedCall(ReadNullHoldingModulesLock, nullptr, ThreadExceptionFilter), 0);
    EXPECT_TRUE(LockIsFree(LOCK_MODULES)) << "the lock held at the fault was left on unwinding";

    // Normal return leaves the lock as well.
    CallLocked(LOCK_MODULES, Store7, &value);
    EXPECT_TRUE(LockIsFree(LOCK_MODULES));
}

// Runs a guard inside the caller's guard and stores its answer. If the inner filter passes the
// exception on, unwinding goes straight through this function and the caller's value stays
// untouched.
void GuardInnerWithThreadFilter(void *context)
{
    *static_cast<int *>(context) = GuardedCall(ReadNullHoldingModulesLock, nullptr,
                                               ThreadExceptionFilter);
}

// The flags argument is 0, which makes the exception continuable. The store after it runs only if
// a filter answers with EXCEPTION_CONTINUE_EXECUTION.
void RaiseContinuable(void *context)
{
    RaiseException(0xE0000001, 0, 0, nullptr);
    *static_cast<int *>(context) = 7;
}

// The thread record's filter decides: handle here, pass on to an outer guard, or continue.
TEST_F(Started, ThreadFilterDecidesWhatTheGuardDoes)
{
    // The filter is a field of this thread's own record, so the assignments below change what
    // ThreadExceptionFilter does without changing the GuardedCall lines.
    ThreadRecord *thread = GetThreadRecord();
    ASSERT_NE(thread, nullptr);

    thread->ExceptionFilter = RecordAndHandle;
    seenCode = 0;
    EXPECT_EQ(GuardedCall(ReadNull, nullptr, ThreadExceptionFilter), 0);
    EXPECT_EQ(seenCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

    // The inner guard now declines. The outer one, with AlwaysHandle, ends the call with 0, and
    // inner keeps its -1 because the assignment in GuardInnerWithThreadFilter is never reached.
    thread->ExceptionFilter = RecordAndPassOn;
    seenCode = 0;
    int inner = -1;
    EXPECT_EQ(GuardedCall(GuardInnerWithThreadFilter, &inner, AlwaysHandle), 0)
        << "the outer guard handles what the inner one passed on";
    EXPECT_EQ(inner, -1) << "the inner guard never returned";
    EXPECT_EQ(seenCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_TRUE(LockIsFree(LOCK_MODULES));

    thread->ExceptionFilter = RecordAndContinue;
    int value = 0;
    // The answer is 1 although an exception was raised: execution continued and the function
    // returned normally.
    EXPECT_EQ(GuardedCall(RaiseContinuable, &value, ThreadExceptionFilter), 1);
    EXPECT_EQ(value, 7) << "execution went on after the raise";
    EXPECT_EQ(seenCode, 0xE0000001u);

    // Back to no filter. The null argument shows that in this state the exception details are not
    // looked at before the answer is given.
    thread->ExceptionFilter = nullptr;
    EXPECT_EQ(ThreadExceptionFilter(nullptr), EXCEPTION_EXECUTE_HANDLER);
}

// --- Module registry -----------------------------------------------------------------------

std::string calls;
// Each of these functions appends its own letter to calls, so the order in which tables were run
// can be compared as one string.
void CallA() { calls += 'a'; }
void CallB() { calls += 'b'; }
void CallC() { calls += 'c'; }
void CallD() { calls += 'd'; }
void CallE() { calls += 'e'; }
void CallF() { calls += 'f'; }
void CallX() { calls += 'x'; }
void CallY() { calls += 'y'; }
void CallZ() { calls += 'z'; }
// Appends '!' before it faults, so the string shows that the entry was reached and, by what is
// missing after it, where the run stopped.
void CallFault() { calls += '!'; ReadNull(nullptr); }

// Makes distinct module handles that serve as lookup keys only: 1 gives 0x10000, 2 gives 0x20000.
// No image lies behind them.
HMODULE FakeModule(UINT_PTR n)
{
    return reinterpret_cast<HMODULE>(0x10000 * n);
}

TEST_F(Started, RunsTablesInTheirOrderSkippingNullSlots)
{
    ModuleFunction init1[] = {CallA, nullptr, CallB};
    ModuleFunction init2[] = {CallC};
    ModuleFunction term1[] = {nullptr, CallD, CallE};
    ModuleFunction term2[] = {CallF, nullptr};
    ModuleRecord record = {};
    record.Module = FakeModule(1);
    record.Init1Begin = init1;
    // Tables are half-open ranges, with End one past the last slot. init1 has three slots
    // including the null one, so its end is init1 + 3.
    record.Init1End = init1 + 3;
    record.Init2Begin = init2;
    record.Init2End = init2 + 1;
    record.Term1Begin = term1;
    record.Term1End = term1 + 3;
    record.Term2Begin = term2;
    record.Term2End = term2 + 2;

    calls.clear();
    // Registration runs the first init table and then the second: a, skip, b, then c.
    RegisterModule(&record);
    EXPECT_EQ(calls, "abc");
    EXPECT_EQ(Runtime.Modules, &record);
    ASSERT_NE(record.ExitBegin, nullptr);
    // Registration also gives the record an exit table, empty at first and with room for 64
    // entries: ExitEnd marks the next free slot and ExitLimit the end of the room.
    EXPECT_EQ(record.ExitEnd, record.ExitBegin);
    EXPECT_EQ(record.ExitLimit - record.ExitBegin, 64);

    // Exit entries as an at-exit registration would add them: x first, z last.
    *record.ExitEnd++ = CallX;
    *record.ExitEnd++ = nullptr;
    *record.ExitEnd++ = CallY;
    *record.ExitEnd++ = CallZ;

    calls.clear();
    // The exit table is walked from ExitEnd down to ExitBegin: z, y, skip, x. The two term tables
    // follow front to back, d and e, then f, which makes "zyxdef".
    UnregisterModule(FakeModule(1));
    EXPECT_EQ(calls, "zyxdef") << "exit table back to front, then the terminators";
    EXPECT_EQ(Runtime.Modules, nullptr);
    // All three exit pointers are cleared once the table is released, so the record holds no
    // pointer to freed memory.
    EXPECT_EQ(record.ExitBegin, nullptr);
    EXPECT_EQ(record.ExitLimit, nullptr);
    EXPECT_EQ(record.ExitEnd, nullptr);

    calls.clear();
    UnregisterModule(FakeModule(1));
    EXPECT_EQ(calls, "") << "a module that is no longer registered runs nothing";
}

TEST_F(Started, FindsAndUnlinksRecords)
{
    ModuleRecord first = {}, second = {}, third = {}, host = {};
    first.Module = FakeModule(1);
    second.Module = FakeModule(2);
    third.Module = FakeModule(3);
    host.Module = GetModuleHandleW(nullptr);
    // Each registration puts its record at the head, so the list reads third, second, host, first.
    for (ModuleRecord *record : {&first, &host, &second, &third})
        RegisterModule(record);
    EXPECT_EQ(Runtime.Modules, &third) << "the newest record is the head";

    // The second argument chooses between looking (0) and also unlinking (1).
    EXPECT_EQ(FindModule(FakeModule(2), 0), &second);
    EXPECT_EQ(FindModule(nullptr, 0), &host) << "null stands for the host executable";
    // A module that was never registered gives null, even when unlinking is asked for, and the
    // list stays as it was.
    EXPECT_EQ(FindModule(FakeModule(9), 1), nullptr);

    EXPECT_EQ(FindModule(FakeModule(2), 1), &second);  // in the middle
    EXPECT_EQ(third.Next, &host);
    EXPECT_EQ(second.Next, &host) << "the unlinked record keeps its own link";
    EXPECT_EQ(FindModule(FakeModule(2), 0), nullptr);

    // The remaining steps unlink from the head each time, so Runtime.Modules moves on to host,
    // then to first, and finally to null.
    EXPECT_EQ(FindModule(FakeModule(3), 1), &third);  // the head
    EXPECT_EQ(Runtime.Modules, &host);
    EXPECT_EQ(FindModule(nullptr, 1), &host);
    EXPECT_EQ(Runtime.Modules, &first);
    EXPECT_EQ(FindModule(FakeModule(1), 1), &first);
    EXPECT_EQ(Runtime.Modules, nullptr);
    EXPECT_TRUE(LockIsFree(LOCK_MODULES));
    // RegisterModule gave every record an exit table. FindModule only unlinks, and the records
    // never went through UnregisterModule, so the test has to free the tables itself.
    for (ModuleRecord *record : {&first, &second, &third, &host})
        MemFree(record->ExitBegin);
}

// A fault in an initialiser ends registration before the record is linked; one in a
// terminator ends unregistration, with the record already unlinked. Neither escapes.
TEST_F(Started, FaultsInTablesEndTheOperationQuietly)
{
    // CallB stands behind the faulting entry, so a 'b' in calls would mean that the table was
    // carried on after the fault.
    ModuleFunction faulting[] = {CallA, CallFault, CallB};
    ModuleRecord record = {};
    record.Module = FakeModule(4);
    record.Init1Begin = faulting;
    record.Init1End = faulting + 3;
    calls.clear();
    RegisterModule(&record);
    EXPECT_EQ(calls, "a!");
    EXPECT_EQ(Runtime.Modules, nullptr);
    EXPECT_TRUE(LockIsFree(LOCK_MODULES));
    // The record never got into the list, so no later UnregisterModule will find it and free its
    // exit table.
    MemFree(record.ExitBegin);

    ModuleRecord ending = {};
    ending.Module = FakeModule(5);
    // The init pointers stay null, which makes empty tables, so registering this record succeeds
    // and the fault comes only when it is unregistered.
    ending.Term1Begin = faulting;
    ending.Term1End = faulting + 3;
    RegisterModule(&ending);
    calls.clear();
    UnregisterModule(FakeModule(5));
    EXPECT_EQ(calls, "a!");
    EXPECT_EQ(Runtime.Modules, nullptr);
    EXPECT_NE(ending.ExitBegin, nullptr) << "the exit table is freed only after the tables ran";
    MemFree(ending.ExitBegin);
}

// --- Facts ---------------------------------------------------------------------------------

TEST(MixSeed, StoresTheValueWhoseFoldItReturns)
{
    UINT64 seed = 0;
    DWORD fold = MixSeed(&seed);
    EXPECT_EQ(fold, static_cast<DWORD>(seed >> 32) ^ static_cast<DWORD>(seed));
    // The seed pointer is optional: with null the caller still gets a fold.
    EXPECT_NE(MixSeed(nullptr), 0u);

    // Longer than the usual step of the system clock, so the time sources will have moved on
    // before the second call.
    Sleep(20);
    UINT64 later = 0;
    MixSeed(&later);
    EXPECT_NE(later, seed) << "two calls at different times";
}

// MixSeed's sources, stood in: each input changed alone must move exactly its own bits of the
// seed, whatever SEED_ADDEND is.
struct SeedInputs {
    // A FILETIME as one number; FakeSystemTime splits it into its low and high halves.
    UINT64 time;
    LONGLONG counter;
    UINT64 memory[7];  // MEMORYSTATUS as seven words
    DWORD thread;
    DWORD tick;
};
SeedInputs seedInputs;

void WINAPI FakeSystemTime(FILETIME *time)
{
    // The cast keeps the low 32 bits, and the shift below brings down the high ones, the way
    // FILETIME stores them.
    time->dwLowDateTime = static_cast<DWORD>(seedInputs.time);
    time->dwHighDateTime = static_cast<DWORD>(seedInputs.time >> 32);
}
BOOL WINAPI FakeCounter(LARGE_INTEGER *counter)
{
    counter->QuadPart = seedInputs.counter;
    return TRUE;
}
void WINAPI FakeMemoryStatus(MEMORYSTATUS *status)
{
    // In a 64-bit program MEMORYSTATUS is two DWORDs and six SIZE_T fields, 8 + 48 = 56 bytes,
    // exactly the seven words copied here.
    memcpy(status, seedInputs.memory, sizeof seedInputs.memory);
}
DWORD WINAPI FakeThreadId(void)
{
    return seedInputs.thread;
}
DWORD WINAPI FakeTickCount(void)
{
    return seedInputs.tick;
}

// Computes a seed from fixed inputs. All five slots are replaced for the one MixSeed call and then
// restored, also when a replacement failed; in that case the seed is 0 and *fold is not written.
UINT64 SeedFrom(const SeedInputs &inputs, DWORD *fold)
{
    seedInputs = inputs;
    // All five system pointers are saved before the first slot is changed, so the restoring below
    // is right however far the chain of replacements got.
    auto time = __imp_GetSystemTimeAsFileTime;
    auto counter = __imp_QueryPerformanceCounter;
    auto memory = __imp_GlobalMemoryStatus;
    auto thread = __imp_GetCurrentThreadId;
    auto tick = __imp_GetTickCount;
    UINT64 seed = 0;
    if (ReplaceImport(&__imp_GetSystemTimeAsFileTime, &FakeSystemTime) &&
        ReplaceImport(&__imp_QueryPerformanceCounter, &FakeCounter) &&
        ReplaceImport(&__imp_GlobalMemoryStatus, &FakeMemoryStatus) &&
        ReplaceImport(&__imp_GetCurrentThreadId, &FakeThreadId) &&
        ReplaceImport(&__imp_GetTickCount, &FakeTickCount))
        *fold = MixSeed(&seed);
    ReplaceImport(&__imp_GetSystemTimeAsFileTime, time);
    ReplaceImport(&__imp_QueryPerformanceCounter, counter);
    ReplaceImport(&__imp_GlobalMemoryStatus, memory);
    ReplaceImport(&__imp_GetCurrentThreadId, thread);
    ReplaceImport(&__imp_GetTickCount, tick);
    return seed;
}

// Compares seeds by XOR: whatever is the same in both cancels out, and only the bits moved by the
// one changed input remain. That is why the expected differences can be written down without
// knowing the base seed.
TEST(MixSeed, EachSourceMovesItsOwnBits)
{
    // The first memory word holds two fields: dwLength, 0x38 or 56, in its low half and
    // dwMemoryLoad in its high half.
    const SeedInputs base = {0x01D9A1B2C3D4E5F6ULL, 0x0000123456789ABCLL,
                             {0x0000004200000038ULL, 0x3FF000000ULL, 0x1FF000000ULL,
                              0x7FF000000ULL, 0x6FF000000ULL, 0x7FFFFFFE0000ULL, 0x7FFE00000000ULL},
                             0x1A2B, 0x00C0FFEE};
    struct Case {
        const char *name;
        SeedInputs inputs;
        // The bits of the seed that must change, and no others. Counter, memory words and thread
        // id act at their own positions. The tick count goes into the high half with its bytes
        // reversed: 0xAB in byte 0 appears in the top byte, and 0x12 in byte 3 in bits 32 to 39.
        UINT64 difference;
    } cases[] = {
        {"counter", base, 0xF00000000000000FULL},
        {"memory word 0, dwMemoryLoad", base, 0x0000000500000000ULL},
        {"memory word 6", base, 0x8000000000000001ULL},
        {"thread id: low half", base, 0x80000001ULL},
        {"tick count byte 0: top byte", base, 0xAB00000000000000ULL},
        {"tick count byte 3: high half's low byte", base, 0x0000001200000000ULL},
    };
    // The changes are made by index, so they have to stay in step with the order of the rows
    // above.
    cases[0].inputs.counter ^= static_cast<LONGLONG>(0xF00000000000000FULL);
    cases[1].inputs.memory[0] ^= 0x0000000500000000ULL;
    cases[2].inputs.memory[6] ^= 0x8000000000000001ULL;
    cases[3].inputs.thread ^= 0x80000001;
    cases[4].inputs.tick ^= 0x000000AB;
    cases[5].inputs.tick ^= 0x12000000;

    DWORD baseFold = 0;
    UINT64 baseSeed = SeedFrom(base, &baseFold);
    EXPECT_EQ(baseFold, static_cast<DWORD>(baseSeed >> 32) ^ static_cast<DWORD>(baseSeed));
    for (const Case &c : cases) {
        DWORD fold = 0;
        UINT64 seed = SeedFrom(c.inputs, &fold);
        EXPECT_EQ(seed ^ baseSeed, c.difference) << c.name << std::hex << " seed " << seed;
        EXPECT_EQ(fold, static_cast<DWORD>(seed >> 32) ^ static_cast<DWORD>(seed)) << c.name;
    }

    // The time goes in shifted left by 12: it never reaches the low 12 bits.
    SeedInputs later = base;
    // 0x12345 shifted left by 12 is 0x12345000, whose low 12 bits are zero. The test therefore
    // asks only that the seed changes and that these low bits do not.
    later.time += 0x12345;
    DWORD fold = 0;
    UINT64 seed = SeedFrom(later, &fold);
    EXPECT_NE(seed, baseSeed);
    EXPECT_EQ((seed ^ baseSeed) & 0xFFF, 0u) << std::hex << (seed ^ baseSeed);
}

// Membership as the process token itself lists it: the Administrators group, enabled.
bool TokenListsAdministrators()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // The first call has no buffer and serves only to learn the size needed; the second one below
    // fills a buffer of that size.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    // The string serves as plain byte storage that frees itself on return.
    std::string buffer(size, '\0');
    bool found = false;
    if (GetTokenInformation(token, TokenGroups, &buffer[0], size, &size)) {
        auto groups = reinterpret_cast<TOKEN_GROUPS *>(&buffer[0]);
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID admins = nullptr;
        // Builds the well-known SID S-1-5-32-544 from its two parts: the built-in domain and the
        // Administrators alias.
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                 0, 0, 0, 0, 0, &admins);
        for (DWORD i = 0; i < groups->GroupCount; i++) {
            // Being listed is not enough. An administrator's token without elevation still lists
            // the group, but as deny-only and without SE_GROUP_ENABLED, and then the answer is
            // false.
            if (EqualSid(groups->Groups[i].Sid, admins) &&
                (groups->Groups[i].Attributes & SE_GROUP_ENABLED))
                found = true;
        }
        FreeSid(admins);
    }
    CloseHandle(token);
    return found;
}

TEST(IsAdministrator, FollowsTheEffectiveToken)
{
    // The expected answer is worked out by another route, from the token's group list, so the test
    // holds for elevated and ordinary users alike.
    EXPECT_EQ(IsAdministrator(), TokenListsAdministrators() ? 1 : 0);

    // A thread impersonating a token whose Administrators entry is deny-only is no member.
    HANDLE token = nullptr, restricted = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    // Names the one group that CreateRestrictedToken turns into a deny-only entry; the attributes
    // are not used for groups to disable.
    SID_AND_ATTRIBUTES disable = {admins, 0};
    ASSERT_TRUE(CreateRestrictedToken(token, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted))
        << GetLastError();
    HANDLE impersonation = nullptr;
    // A thread can only be given an impersonation token, and the restricted one is a primary token
    // like the process token it was made from, hence the duplicate.
    ASSERT_TRUE(DuplicateToken(restricted, SecurityImpersonation, &impersonation));
    ASSERT_TRUE(SetThreadToken(nullptr, impersonation));
    // The answer is kept and checked only after RevertToSelf, so that the expectation and the
    // clean-up run under the process's own identity again.
    INT32 restrictedAnswer = IsAdministrator();
    RevertToSelf();
    EXPECT_EQ(restrictedAnswer, 0);
    CloseHandle(impersonation);
    CloseHandle(restricted);
    CloseHandle(token);
    FreeSid(admins);
}

TEST(QueryInteractiveStation, AnswersForTheProcessWindowStation)
{
    // Holds when the tests run in a logged-on user's session, where the process belongs to the
    // visible window station.
    EXPECT_EQ(QueryInteractiveStation(), 1) << "the user's visible station";

    // Kept so that the process can be switched back. This handle is not closed, in contrast to the
    // one for the station created below.
    HWINSTA visible = GetProcessWindowStation();
    HWINSTA hidden = CreateWindowStationW(L"QelHiddenStation", 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(hidden, nullptr) << GetLastError();
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    // Confirms with a direct query that the new station lacks the visible flag; otherwise an
    // answer of 0 below would prove nothing.
    ASSERT_TRUE(GetUserObjectInformationW(hidden, UOI_FLAGS, &flags, sizeof flags, &needed));
    ASSERT_EQ(flags.dwFlags & WSF_VISIBLE, 0u) << "a new station is not visible";
    ASSERT_TRUE(SetProcessWindowStation(hidden));
    INT32 answer = QueryInteractiveStation();
    // Switching back has to come before closing, since a window station cannot be closed while it
    // is the process's current one.
    SetProcessWindowStation(visible);
    CloseWindowStation(hidden);
    EXPECT_EQ(answer, 0);
}

// The station query against stand-ins for user32 and its two functions, which the query
// looks up by name: each answer, and the exact arguments of the flags query.
struct StationWorld {
    // Whether looking up user32 by name finds it.
    bool user32;
    // Whether GetProcAddress finds GetProcessWindowStation and GetUserObjectInformationW, in that
    // order.
    bool hasStation, hasInformation;
    bool station;          // GetProcessWindowStation answers a station
    bool informationOk;    // GetUserObjectInformationW succeeds
    DWORD flags;           // the dwFlags it reports
};
StationWorld world;
// The arguments of the last flags query. An index of -1, set before each case, means that no query
// was made.
int queriedIndex;
DWORD queriedLength;
decltype(&GetModuleHandleA) systemGetModuleHandleA;
decltype(&GetProcAddress) systemGetProcAddress;

// The handle is only a non-null value: during the call, the information query that receives it is
// replaced as well.
HWINSTA WINAPI FakeProcessWindowStation(void)
{
    return world.station ? reinterpret_cast<HWINSTA>(0x1234) : nullptr;
}

BOOL WINAPI FakeUserObjectInformation(HANDLE, int index, void *buffer, DWORD length,
                                      DWORD *needed)
{
    // Noted before the failure check, so that a query that fails still shows its arguments.
    queriedIndex = index;
    queriedLength = length;
    if (!world.informationOk)
        return FALSE;
    // The fields are fInherit, fReserved and dwFlags; only the last one varies between cases.
    USEROBJECTFLAGS flags = {1, 0, world.flags};
    memcpy(buffer, &flags, sizeof flags);
    *needed = sizeof flags;
    return TRUE;
}

HMODULE WINAPI FakeModuleHandleA(const char *name)
{
    // Module names are compared without regard to case, as the system does. A null name asks for
    // the host executable and is passed on before any comparison.
    if (name && lstrcmpiA(name, "user32") == 0 && !world.user32)
        return nullptr;
    return systemGetModuleHandleA(name);
}

FARPROC WINAPI FakeProcAddress(HMODULE module, const char *name)
{
    void *function = nullptr;
    // A name of 0xFFFF or less is an ordinal and not a pointer, so it must be sorted out before
    // lstrcmpA reads it as text. Lookups in modules other than user32 go to the system untouched.
    if (module != systemGetModuleHandleA("user32") || reinterpret_cast<UINT_PTR>(name) <= 0xFFFF)
        return systemGetProcAddress(module, name);
    // Export names are case-sensitive, hence lstrcmpA here and not lstrcmpiA.
    if (lstrcmpA(name, "GetProcessWindowStation") == 0)
        function = world.hasStation ? reinterpret_cast<void *>(FakeProcessWindowStation) : nullptr;
    else if (lstrcmpA(name, "GetUserObjectInformationW") == 0)
        function = world.hasInformation ? reinterpret_cast<void *>(FakeUserObjectInformation)
                                        : nullptr;
    else
        return systemGetProcAddress(module, name);
    return reinterpret_cast<FARPROC>(function);
}

// A missing user32 or a missing function counts as interactive, 1. Once both functions are there,
// no station or a failed query gives 0, and otherwise the WSF_VISIBLE bit decides: 0xFFFFFFFF
// gives 1 and 0xFFFFFFFE, with only that bit clear, gives 0.
TEST(QueryInteractiveStation, AnswersEachCase)
{
    struct Case {
        const char *name;
        StationWorld world;
        INT32 expected;
    } cases[] = {
        {"no user32", {false, true, true, true, true, WSF_VISIBLE}, 1},
        {"no GetProcessWindowStation", {true, false, true, true, true, 0}, 1},
        {"no GetUserObjectInformationW", {true, true, false, true, true, 0}, 1},
        {"no station", {true, true, true, false, true, WSF_VISIBLE}, 0},
        {"query fails", {true, true, true, true, false, WSF_VISIBLE}, 0},
        {"visible", {true, true, true, true, true, WSF_VISIBLE}, 1},
        {"visible among other bits", {true, true, true, true, true, 0xFFFFFFFF}, 1},
        {"not visible", {true, true, true, true, true, 0xFFFFFFFE}, 0},
    };
    // Saved before the loop replaces the slots, because both fakes forward to these pointers.
    systemGetModuleHandleA = __imp_GetModuleHandleA;
    systemGetProcAddress = __imp_GetProcAddress;
    for (const Case &c : cases) {
        world = c.world;
        queriedIndex = -1;
        queriedLength = 0;
        ASSERT_TRUE(ReplaceImport(&__imp_GetModuleHandleA, &FakeModuleHandleA));
        ASSERT_TRUE(ReplaceImport(&__imp_GetProcAddress, &FakeProcAddress));
        INT32 answer = QueryInteractiveStation();
        // Restored before the expectations, so that lookups made while reporting get the system's
        // answers and not those of the case.
        ReplaceImport(&__imp_GetModuleHandleA, systemGetModuleHandleA);
        ReplaceImport(&__imp_GetProcAddress, systemGetProcAddress);
        EXPECT_EQ(answer, c.expected) << c.name;
        // The flags are queried only when user32, both functions and a station are all there. The
        // check leaves out informationOk, since a query that fails has still been made.
        if (c.world.user32 && c.world.hasStation && c.world.hasInformation && c.world.station) {
            EXPECT_EQ(queriedIndex, UOI_FLAGS) << c.name;
            // The size of USEROBJECTFLAGS: two BOOLs and a DWORD, 4 bytes each.
            EXPECT_EQ(queriedLength, 12u) << c.name;
        } else {
            EXPECT_EQ(queriedIndex, -1) << c.name << ": no query";
        }
    }
}

}  // namespace
