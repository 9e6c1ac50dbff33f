// A test build of the library: the runtime with its real LibraryMain, plus one export that
// hands the loading test the library's RuntimeBlock.
#include "runtime.h"

extern "C" __declspec(dllexport) RuntimeBlock *RuntimeProbe(void)
{
    return &Runtime;
}
