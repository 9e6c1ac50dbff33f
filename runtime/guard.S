// The two exception guards declared in guard.h.
//
// Each routine keeps its callbacks in its own frame and calls the body between two labels that
// a scope record of __C_specific_handler names. The system hands the filter and the termination
// handler the guard's establisher frame, which is the stack pointer after the prologue, so the
// small thunks below find the callbacks at fixed offsets from it.
//
// Frame after the prologue (56 bytes keep the stack 16-byte aligned at the call):
//   0..31   home space of the callee
//   32      filter (GuardedCall) or finish (GuardedFinally)
//   40      finish's context (GuardedFinally)
//
// The body's call is followed by a nop inside the range: the system looks up a caller's frame
// by its return address, which must still lie inside [begin, end).

    .text

// int GuardedCall(body = rcx, context = rdx, filter = r8)
    .globl GuardedCall
    .def GuardedCall; .scl 2; .type 32; .endef
    .seh_proc GuardedCall
GuardedCall:
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_endprologue
    movq %r8, 32(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
.LGuardBegin:
    call *%rax
    nop
.LGuardEnd:
    movl $1, %eax
    addq $56, %rsp
    ret
    // The system's unwind lands here with the stack pointer restored to this frame.
.LGuardHandler:
    xorl %eax, %eax
    addq $56, %rsp
    ret
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long 1                                  // one scope record:
    .rva .LGuardBegin, .LGuardEnd            //   the guarded range
    .rva GuardFilterThunk, .LGuardHandler    //   filter, landing point
    .text
    .seh_endproc

// LONG GuardFilterThunk(EXCEPTION_POINTERS * = rcx, establisher frame = rdx): the caller's
// filter takes the exception pointers as they are.
    .def GuardFilterThunk; .scl 3; .type 32; .endef
GuardFilterThunk:
    jmp *32(%rdx)

// void GuardedFinally(body = rcx, context = rdx, finish = r8, finishContext = r9)
    .globl GuardedFinally
    .def GuardedFinally; .scl 2; .type 32; .endef
    .seh_proc GuardedFinally
GuardedFinally:
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_endprologue
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
.LFinallyBegin:
    call *%rax
    nop
.LFinallyEnd:
    movq 40(%rsp), %rcx
    call *32(%rsp)
    addq $56, %rsp
    ret
    // A landing point of 0 makes the record a termination handler, which the system calls
    // only while unwinding, hence @unwind.
    .seh_handler __C_specific_handler, @unwind
    .seh_handlerdata
    .long 1
    .rva .LFinallyBegin, .LFinallyEnd
    .rva FinallyThunk
    .long 0
    .text
    .seh_endproc

// void FinallyThunk(abnormal = rcx, establisher frame = rdx): calls finish(finishContext).
    .def FinallyThunk; .scl 3; .type 32; .endef
FinallyThunk:
    movq 40(%rdx), %rcx
    jmp *32(%rdx)
