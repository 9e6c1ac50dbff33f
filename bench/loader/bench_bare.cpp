// A program that only exits: what starting any process costs, in time and in working set.
#include <windows.h>

void WritePeakWorkingSet(void);

extern "C" void BareEntry(void)
{
    WritePeakWorkingSet();
    ExitProcess(0);
}
