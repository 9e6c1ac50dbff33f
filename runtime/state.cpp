// The runtime's process-wide state. Zero (and no TLS slot) when the library is loaded.
#include "runtime.h"

RuntimeBlock Runtime;

DWORD RuntimeTlsSlot = NO_TLS_SLOT;
