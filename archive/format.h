// On-disk layout of the packed archive, shared by the reader and the writer.
#pragma once

#include <windows.h>

// (placeholder: the archive work fills in ArchiveHeader, EntryHeader and the constants)
