// Morvath's runtime-support layer: start-up and shutdown, the runtime locks, the thread record,
// the module registry and the facts recorded about the host process.
//
// Calling order
//   The Windows loader calls LibraryEntry (entry.cpp), which on process attach runs
//   RuntimeStartup, registers the library's own ModuleRecord and calls LibraryMain inside an
//   exception guard; on process detach it calls LibraryMain, UnregisterModule and
//   RuntimeShutdown. Between the two, anything may call MemAlloc/MemFree (mem_alloc.h),
//   EnterLock/LeaveLock, GetThreadRecord and the diagnostics (diagnostics.h).
//
// State
//   All process-wide state lives in the one static RuntimeBlock `Runtime`, zero when the library
//   is loaded. Start-up writes its fields before anything else can run; afterwards they are read
//   without a lock. Only RefCount changes later, and only by interlocked add.
//
// Results
//   The start-up functions answer 1 for success and 0 for failure; the entry point refuses the
//   load with FALSE.
#pragma once

#include <windows.h>

// Indices of the runtime locks (critical sections, re-entrant for their holder).
constexpr unsigned LOCK_LOG = 0;      // the log handle and every write to the log
constexpr unsigned LOCK_MODULES = 1;  // the registry head and the Next links
constexpr unsigned LOCK_COUNT = 5;    // 2, 3 and 4 exist for users outside this library

// Size of the zero-filled block that start-up reserves for users of the runtime.
constexpr SIZE_T RUNTIME_BLOCK_SIZE = 8192;

// Slots of a module's exit table, allocated at registration.
constexpr SIZE_T MODULE_EXIT_SLOTS = 64;

// Characters of ThreadRecord.Name, terminator included.
constexpr SIZE_T THREAD_NAME_CHARS = 32;

// Value of the TLS slot index before start-up allocates one.
constexpr DWORD NO_TLS_SLOT = 0xFFFFFFFF;

// A per-thread exception filter: gets the exception being filtered, answers
// EXCEPTION_EXECUTE_HANDLER (1, run the guard's handler), EXCEPTION_CONTINUE_SEARCH (0) or
// EXCEPTION_CONTINUE_EXECUTION (-1).
typedef LONG (*ExceptionFilterFunction)(EXCEPTION_POINTERS *exception);

// An entry of a module's initialiser, terminator or exit table.
typedef void (*ModuleFunction)(void);

// Facts about the host process, allocated zero-filled by start-up and freed by shutdown.
struct ProcessRecord {
    DWORD CpuVendor[3];            // CPUID leaf 0: EBX, EDX, ECX (the 12-character vendor)
    DWORD CpuSignature;            // CPUID leaf 1: EAX
    DWORD CpuMisc;                 // CPUID leaf 1: EBX
    DWORD CpuFeaturesEcx;          // CPUID leaf 1: ECX
    DWORD CpuFeaturesEdx;          // CPUID leaf 1: EDX
    STARTUPINFOW StartupInfo;      // as GetStartupInfoW fills it
    CPINFO AnsiCpInfo;             // of CP_ACP; zero if GetCPInfo failed
    UINT64 Seed;                   // full value of start-up's MixSeed call
    DWORD SeedFold;                // the fold that call returned
    INT32 Interactive;             // QueryInteractiveStation: 1 visible station, else 0
    BYTE *HostImage;               // base of the host executable's image (== HostModule)
    BYTE *NtHeaders;               // HostImage + the signed offset stored at 0x3C
    WCHAR *ModulePath;             // MemAlloc copy of the host's full path; null if not obtained
    HANDLE LogHandle;              // open log file; INVALID_HANDLE_VALUE when no log is open
    DWORD LogState;                // reset to 0 by CloseLog; no other meaning here
};

// The start-up thread's record, kept in the runtime's TLS slot.
struct ThreadRecord {
    HANDLE Thread;                        // GetCurrentThread pseudo-handle
    DWORD ThreadId;                       // GetCurrentThreadId
    WCHAR Name[THREAD_NAME_CHARS];        // "Main" for the start-up thread
    ExceptionFilterFunction ExceptionFilter;  // consulted by ThreadExceptionFilter; may be null
};

// One entry of the module registry. Each table is a half-open range of function pointers;
// null slots are skipped.
struct ModuleRecord {
    HMODULE Module;                // the registered module
    ModuleRecord *Next;            // next (older) record, or null
    ModuleFunction *Init1Begin;    // first initialiser table, run front to back at registration
    ModuleFunction *Init1End;
    ModuleFunction *Init2Begin;    // second initialiser table, run after the first
    ModuleFunction *Init2End;
    ModuleFunction *Term1Begin;    // first terminator table, run front to back at unregistration
    ModuleFunction *Term1End;
    ModuleFunction *Term2Begin;    // second terminator table, run after the first
    ModuleFunction *Term2End;
    ModuleFunction *ExitBegin;     // exit table, MODULE_EXIT_SLOTS slots from registration;
    ModuleFunction *ExitLimit;     //   [ExitBegin, ExitEnd) is filled and runs back to front,
    ModuleFunction *ExitEnd;       //   ExitLimit ends the slots; all null if allocation failed
};

// Process-wide runtime state.
struct RuntimeBlock {
    CRITICAL_SECTION *Locks;       // LOCK_COUNT locks from MemAlloc; null while stopped
    INT32 IsAdmin;                 // LibraryMain: 1 if the token is in local Administrators
    HMODULE Instance;              // LibraryMain: Morvath's own instance handle
    OSVERSIONINFOW OsVersion;      // LibraryMain: as GetVersionExW reports it
    BYTE *BlockNext;               // free position in Block; starts at Block
    HANDLE Heap;                   // the process heap; set by start-up and never cleared
    ModuleRecord *Modules;         // registry head, newest first (LOCK_MODULES)
    UINT ConsoleCodePage;          // code page of text for the standard error stream
    ProcessRecord *Process;        // null while stopped
    DWORD ThreadId;                // the thread that ran start-up
    INT32 AppKind;                 // 1 console host, 2 any other; 0 before start-up
    volatile LONG RefCount;        // start-up count, interlocked add only
    BYTE *BlockEnd;                // one past Block's last byte
    INT32 AnsiIsMultiByte;         // 1 if the ANSI code page has multi-byte characters
    char *BaseNameA;               // BaseName in the ANSI code page (MemAlloc); may be null
    WCHAR *BaseName;               // host file name without folder and extension; may be null
    HANDLE Thread;                 // GetCurrentThread pseudo-handle of the start-up thread
    HMODULE HostModule;            // the host executable's module handle
    BYTE *Block;                   // RUNTIME_BLOCK_SIZE zero-filled bytes; null while stopped
    DWORD ProcessId;               // GetCurrentProcessId
    UINT LogCodePage;              // code page of log text
};

extern RuntimeBlock Runtime;

// The runtime's TLS slot; NO_TLS_SLOT while start-up has not allocated one. Shutdown frees
// the slot and puts NO_TLS_SLOT back, so that it never frees an index that has since been
// given to another module.
extern DWORD RuntimeTlsSlot;

// The library's entry point for the Windows loader. Refuses the load (FALSE) when start-up
// fails, or when LibraryMain fails or raises an exception on attach.
extern "C" BOOL WINAPI LibraryEntry(HINSTANCE instance, DWORD reason, void *reserved);

// The library's own attach/detach routine, called by LibraryEntry inside its exception guard.
// On attach it records Instance, OsVersion and IsAdmin. Returns TRUE.
BOOL LibraryMain(HINSTANCE instance, DWORD reason, void *reserved);

// Starts the layer, or only counts when it already runs. Returns 1, or 0 when the block, the
// locks, the TLS slot, the ThreadRecord or the ProcessRecord cannot be obtained or the host is
// not a PE32+ image; the count stays raised and what was made stays for RuntimeShutdown.
int RuntimeStartup(void);

// Counts down; at zero releases whatever exists (log, records, names, slot, locks, block).
// Heap, Instance, OsVersion and IsAdmin are left alone.
void RuntimeShutdown(void);

// Records HostImage and NtHeaders (image + the signed offset at 0x3C) for the image at image.
// Returns 1 when it is a PE32+ image (MZ header, PE signature, optional-header magic 0x20B),
// else 0. Reads the PE headers only after the MZ test passed.
int CheckHostImage(ProcessRecord *process, const BYTE *image);

// Fills ModulePath, BaseName and BaseNameA of a running layer from a full host path: the path,
// its file-name part without extension, and that name in the ANSI code page. Start-up calls it
// with GetModuleFileNameW's answer; the fields stay null where an allocation fails.
void RecordHostNames(const WCHAR *hostPath);

// Allocates the record's exit table, runs its initialiser tables and links it in as the
// registry's head. An exception ends the operation silently.
void RegisterModule(ModuleRecord *record);

// Unlinks the module's record (null: the host executable) and runs its exit table back to front
// and its terminator tables front to back, then frees the exit table. Does nothing for a module
// that is not registered; an exception ends the operation silently.
void UnregisterModule(HMODULE module);

// The registered record of a module (null: the host executable), unlinked when unlink is
// non-zero. Returns null when none matches.
ModuleRecord *FindModule(HMODULE module, INT32 unlink);

// Enter and leave a runtime lock. Both do nothing while the layer is stopped or for an index of
// LOCK_COUNT or more.
void EnterLock(unsigned index);
void LeaveLock(unsigned index);

// Runs body(context) holding lock index, which is left on return and also when an exception
// unwinds through body.
void CallLocked(unsigned index, void (*body)(void *context), void *context);

// The calling thread's record, or null for a thread without one (or before start-up).
ThreadRecord *GetThreadRecord(void);

// The filter of the runtime's exception guards: the thread record's ExceptionFilter when one
// is set, else EXCEPTION_EXECUTE_HANDLER.
LONG ThreadExceptionFilter(EXCEPTION_POINTERS *exception);

// Mixes time, performance counter, thread id, tick count and memory status into a 64-bit
// value, stored at seed when it is not null. Returns the high and low halves XORed.
DWORD MixSeed(UINT64 *seed);

// 1 when the process's window station is visible (or cannot be asked because user32 lacks the
// query functions), 0 when it is not visible or the query fails.
INT32 QueryInteractiveStation(void);

// 1 when the calling thread's effective token is a member of the local Administrators group,
// 0 otherwise, also when the question cannot be asked.
INT32 IsAdministrator(void);
