// The runtime locks, the thread record and the filter of the runtime's exception guards.
#include "runtime.h"

#include "guard.h"

// Entering and leaving both test the lock array and the index, so calls made while the layer is
// stopped pass through without locking. CallLocked hands the release to a termination guard, with
// the index itself travelling as the context pointer.
void EnterLock(unsigned index)
{
    if (Runtime.Locks && index < LOCK_COUNT)
        EnterCriticalSection(&Runtime.Locks[index]);
}

void LeaveLock(unsigned index)
{
    if (Runtime.Locks && index < LOCK_COUNT)
        LeaveCriticalSection(&Runtime.Locks[index]);
}

static void LeaveLockThunk(void *index)
{
    LeaveLock(static_cast<unsigned>(reinterpret_cast<UINT_PTR>(index)));
}

void CallLocked(unsigned index, void (*body)(void *context), void *context)
{
    EnterLock(index);
    GuardedFinally(body, context, LeaveLockThunk, reinterpret_cast<void *>(UINT_PTR{index}));
}

ThreadRecord *GetThreadRecord(void)
{
    return static_cast<ThreadRecord *>(TlsGetValue(RuntimeTlsSlot));
}

LONG ThreadExceptionFilter(EXCEPTION_POINTERS *exception)
{
    ThreadRecord *record = GetThreadRecord();
    if (record && record->ExceptionFilter)
        return record->ExceptionFilter(exception);
    // A thread with no record or no filter ends up here, so even an access violation makes
    // GuardedCall return 0.
    return EXCEPTION_EXECUTE_HANDLER;
}
