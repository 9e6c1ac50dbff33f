// Start-up and shutdown of the runtime-support layer.
//
// Start-up builds the state step by step and gives up at the first missing piece, leaving the
// count raised and the pieces made so far; the loader follows a refused attach with a detach,
// whose shutdown then undoes exactly what exists. Shutdown therefore tests every piece.
#include "runtime.h"

#include "diagnostics.h"
#include "mem_alloc.h"
#include "pe_format.h"
#include "text.h"

// Characters of the buffer for the host's path; longer paths are cut by the system.
constexpr DWORD HOST_PATH_CHARS = 260;

static WORD Read16(const BYTE *at)
{
    WORD value;
    __builtin_memcpy(&value, at, sizeof value);
    return value;
}

static DWORD Read32(const BYTE *at)
{
    DWORD value;
    __builtin_memcpy(&value, at, sizeof value);
    return value;
}

// Offsets from the PE signature of the two optional-header fields start-up reads.
constexpr SIZE_T OPTIONAL_MAGIC_FIELD =
    offsetof(PeNtHeaders64, OptionalHeader) + offsetof(PeOptionalHeader64, Magic);
constexpr SIZE_T SUBSYSTEM_FIELD =
    offsetof(PeNtHeaders64, OptionalHeader) + offsetof(PeOptionalHeader64, Subsystem);

int CheckHostImage(ProcessRecord *process, const BYTE *image)
{
    process->HostImage = const_cast<BYTE *>(image);
    process->NtHeaders = process->HostImage +
        static_cast<INT32>(Read32(image + offsetof(PeDosHeader, NtHeadersOffset)));
    // Each test only reads what the previous one showed to be there.
    if (Read16(image + offsetof(PeDosHeader, Signature)) != PE_DOS_SIGNATURE)
        return 0;
    if (Read32(process->NtHeaders + offsetof(PeNtHeaders64, Signature)) != PE_NT_SIGNATURE)
        return 0;
    return Read16(process->NtHeaders + OPTIONAL_MAGIC_FIELD) == PE_OPTIONAL_MAGIC_64;
}

static void ReadCpuId(DWORD leaf, DWORD *eax, DWORD *ebx, DWORD *ecx, DWORD *edx)
{
    __asm__ volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "a"(leaf), "c"(0));
}

static void RecordCpu(ProcessRecord *process)
{
    DWORD maximumLeaf;
    ReadCpuId(0, &maximumLeaf, &process->CpuVendor[0], &process->CpuVendor[2],
              &process->CpuVendor[1]);
    ReadCpuId(1, &process->CpuSignature, &process->CpuMisc, &process->CpuFeaturesEcx,
              &process->CpuFeaturesEdx);
}

void RecordHostNames(const WCHAR *hostPath)
{
    ProcessRecord *process = Runtime.Process;
    process->ModulePath = DuplicateString(hostPath, static_cast<SIZE_T>(-1));
    Runtime.BaseName = DuplicateString(FindFileNamePart(process->ModulePath),
                                       static_cast<SIZE_T>(-1));
    if (Runtime.BaseName)
        *FindExtension(Runtime.BaseName) = 0;
    Runtime.BaseNameA = WideToNarrow(CP_ACP, Runtime.BaseName, static_cast<SIZE_T>(-1));
}

// A real console on standard output keeps its own output code page; a file, a pipe or no
// standard output gets UTF-8. Standard output decides even though errors go to standard error,
// because that is where a redirecting caller shows its intent.
static void ChooseCodePages(void)
{
    Runtime.LogCodePage = GetACP();
    Runtime.ConsoleCodePage = GetConsoleOutputCP();
    if (IsValidCodePage(CP_UTF8)) {
        Runtime.LogCodePage = CP_UTF8;
        DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) & ~DWORD{FILE_TYPE_REMOTE};
        if (type != FILE_TYPE_CHAR)
            Runtime.ConsoleCodePage = CP_UTF8;
    }
}

int RuntimeStartup(void)
{
    if (InterlockedIncrement(&Runtime.RefCount) > 1)
        return 1;

    Runtime.HostModule = GetModuleHandleW(nullptr);
    Runtime.Heap = GetProcessHeap();
    Runtime.ProcessId = GetCurrentProcessId();
    Runtime.Thread = GetCurrentThread();
    Runtime.ThreadId = GetCurrentThreadId();

    Runtime.Block = static_cast<BYTE *>(MemAlloc(RUNTIME_BLOCK_SIZE));
    if (!Runtime.Block)
        return 0;
    Runtime.BlockNext = Runtime.Block;
    Runtime.BlockEnd = Runtime.Block + RUNTIME_BLOCK_SIZE;

    Runtime.Locks = static_cast<CRITICAL_SECTION *>(MemAlloc(LOCK_COUNT * sizeof(CRITICAL_SECTION)));
    if (!Runtime.Locks)
        return 0;
    for (unsigned index = 0; index < LOCK_COUNT; index++)
        InitializeCriticalSectionAndSpinCount(&Runtime.Locks[index], 0);

    RuntimeTlsSlot = TlsAlloc();
    if (RuntimeTlsSlot == TLS_OUT_OF_INDEXES)
        return 0;
    ThreadRecord *thread = static_cast<ThreadRecord *>(MemAlloc(sizeof(ThreadRecord)));
    if (!thread)
        return 0;
    thread->Thread = GetCurrentThread();
    thread->ThreadId = GetCurrentThreadId();
    CopyStringBounded(L"Main", thread->Name, thread->Name + THREAD_NAME_CHARS - 1);
    TlsSetValue(RuntimeTlsSlot, thread);

    ProcessRecord *process = static_cast<ProcessRecord *>(MemAlloc(sizeof(ProcessRecord)));
    if (!process)
        return 0;
    Runtime.Process = process;
    process->LogHandle = INVALID_HANDLE_VALUE;

    if (!CheckHostImage(process, reinterpret_cast<const BYTE *>(Runtime.HostModule))) {
        MemFree(process);
        Runtime.Process = nullptr;
        return 0;
    }
    Runtime.AppKind = Read16(process->NtHeaders + SUBSYSTEM_FIELD) == PE_SUBSYSTEM_WINDOWS_CUI
                          ? 1 : 2;

    RecordCpu(process);
    // Leave the floating-point unit as a fresh thread has it, whatever the host did to it.
    __asm__ volatile("finit");
    GetStartupInfoW(&process->StartupInfo);
    process->SeedFold = MixSeed(&process->Seed);

    WCHAR hostPath[HOST_PATH_CHARS];
    if (GetModuleFileNameW(nullptr, hostPath, HOST_PATH_CHARS))
        RecordHostNames(hostPath);

    process->Interactive = QueryInteractiveStation();
    if (GetCPInfo(CP_ACP, &process->AnsiCpInfo))
        Runtime.AnsiIsMultiByte = process->AnsiCpInfo.MaxCharSize > 1 ? 1 : 0;
    ChooseCodePages();
    return 1;
}

void RuntimeShutdown(void)
{
    if (InterlockedDecrement(&Runtime.RefCount) != 0)
        return;

    if (Runtime.Process) {
        CloseLog();
        MemFree(Runtime.Process->ModulePath);
        MemFree(Runtime.Process);
        Runtime.Process = nullptr;
    }
    MemFree(Runtime.BaseName);
    Runtime.BaseName = nullptr;
    MemFree(Runtime.BaseNameA);
    Runtime.BaseNameA = nullptr;

    // Only a slot that this start-up allocated: once freed, its index may be handed to another
    // module, whose slot and value a second free would take. Only the calling thread's record
    // can be reached; start-up made one for its own thread.
    if (RuntimeTlsSlot != NO_TLS_SLOT) {
        MemFree(TlsGetValue(RuntimeTlsSlot));
        TlsFree(RuntimeTlsSlot);
        RuntimeTlsSlot = NO_TLS_SLOT;
    }

    if (Runtime.Locks) {
        for (unsigned index = 0; index < LOCK_COUNT; index++)
            DeleteCriticalSection(&Runtime.Locks[index]);
        MemFree(Runtime.Locks);
        Runtime.Locks = nullptr;
    }
    if (Runtime.Block) {
        MemFree(Runtime.Block);
        Runtime.BlockNext = nullptr;
        Runtime.BlockEnd = nullptr;
        Runtime.Block = nullptr;
    }
}
