// qelpack's few differences on Linux: the entry from main with UTF-8 arguments, and an exit
// status that fits 8 bits (the message still carries the Windows code).
#include "qelpack.h"

#include <errno.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t **argv);

void PrepareStandardStreams(void)
{
}

int ToolExitStatus(DWORD error, bool usageError)
{
    return usageError ? 2 : error ? 1 : 0;
}

// UTF-8 to code points; a byte that does not start or continue a sequence becomes U+FFFD.
static std::wstring Decode(const char *text)
{
    std::wstring wide;
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    while (*at) {
        unsigned c = *at;
        int follow = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        uint32_t value = follow == 0 ? c : follow == 1 ? c & 0x1F : follow == 2 ? c & 0x0F : c & 0x07;
        int taken = 1;
        for (int index = 1; follow > 0 && index <= follow; ++index) {
            if ((at[index] & 0xC0) != 0x80) {
                follow = -1;
                break;
            }
            value = value << 6 | (at[index] & 0x3F);
            taken = index + 1;
        }
        wide.push_back(follow < 0 ? L'\uFFFD' : static_cast<wchar_t>(value));
        at += follow < 0 ? 1 : taken;
    }
    return wide;
}

DWORD LastStreamError(void)
{
    // The C library leaves errno; the stand-in windows.h maps it as for a file write.
    DWORD error = 0;
    if (errno) {
        SetLastError(0);
        SetLastErrorFromErrno(errno);
        error = GetLastError();
    }
    return error ? error : ERROR_WRITE_FAULT;
}

int main(int argc, char **argv)
{
    std::vector<std::wstring> arguments;
    for (int index = 0; index < argc; ++index)
        arguments.push_back(Decode(argv[index]));
    std::vector<wchar_t *> pointers;
    for (std::wstring &argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
