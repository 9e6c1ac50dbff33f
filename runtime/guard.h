// Structured-exception guards for code built without compiler support for __try.
//
// Both routines live in guard.S: each calls a function through a code range covered by a scope
// record of the system's C-specific exception handler, so a real fault (an access violation, a
// raised exception) anywhere below the call reaches them. Every frame between the fault and the
// guard must carry unwind information, which the compiler emits for all functions by default.
//
//   GuardedCall     an except-style guard: filter decides, and when it answers
//                   EXCEPTION_EXECUTE_HANDLER the stack is unwound back into the guard.
//   GuardedFinally  a termination guard: a clean-up that runs when the body returns and also
//                   while an exception unwinds through it towards an outer GuardedCall.
#pragma once

#include <windows.h>

typedef void (*GuardedFunction)(void *context);

// Answers EXCEPTION_EXECUTE_HANDLER (1), EXCEPTION_CONTINUE_SEARCH (0) or
// EXCEPTION_CONTINUE_EXECUTION (-1) for the exception being dispatched.
typedef LONG (*GuardFilter)(EXCEPTION_POINTERS *exception);

// Calls body(context). Returns 1 when body returned normally. Returns 0 when an exception
// raised inside body was answered EXCEPTION_EXECUTE_HANDLER by filter: the frames below the
// guard have then been unwound (their termination guards ran) and whatever body left undone
// stays undone. On EXCEPTION_CONTINUE_SEARCH the exception goes on to outer handlers.
extern "C" int GuardedCall(GuardedFunction body, void *context, GuardFilter filter);

// Calls body(context), then finish(finishContext). finish runs exactly once: after body
// returns, or while an exception that an outer guard handles unwinds through this call. An
// exception that nobody handles ends the process without unwinding, so finish does not run.
extern "C" void GuardedFinally(GuardedFunction body, void *context, GuardedFunction finish,
                               void *finishContext);
