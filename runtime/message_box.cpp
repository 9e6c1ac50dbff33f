// Message boxes and the error reporter.
#include "diagnostics.h"

#include "runtime.h"

int ShowMessageBoxV(HWND owner, UINT flags, const WCHAR *text, va_list args)
{
    if (!text)
        return -1;
    // A box on an invisible station would wait for a click nobody can give; the service
    // notification shows it on the user's desktop instead, and such a box cannot have an owner.
    if (Runtime.Process && !Runtime.Process->Interactive)
        flags |= MB_SERVICE_NOTIFICATION;

    HWND parent = nullptr;
    if (!(flags & MB_SERVICE_NOTIFICATION)) {
        if (owner) {
            parent = GetLastActivePopup(owner);
        } else {
            HWND active = GetActiveWindow();
            if (active)
                parent = GetLastActivePopup(active);
        }
    }

    const WCHAR *title = Runtime.BaseName ? Runtime.BaseName : DEFAULT_MESSAGE_TITLE;
    WCHAR formatted[MESSAGE_TEXT_CHARS + 1];
    if (!(flags & MSG_LITERAL)) {
        wvsprintfW(formatted, text, args);
        text = formatted;
    }
    return MessageBoxW(parent, text, title, flags);
}

int ShowMessageBox(HWND owner, UINT flags, const WCHAR *text, ...)
{
    va_list args;
    va_start(args, text);
    int result = ShowMessageBoxV(owner, flags, text, args);
    va_end(args);
    return result;
}

int ReportError(const WCHAR *text)
{
    if (Runtime.AppKind != 1)
        return ShowMessageBox(nullptr, MB_ICONERROR | MSG_LITERAL, text);

    // The conversion fails on a text that does not fit and may leave the buffer without a
    // terminator; the zero at its end keeps lstrlenA inside it.
    char converted[ERROR_TEXT_BYTES] = {};
    WideCharToMultiByte(Runtime.ConsoleCodePage, 0, text, -1, converted, ERROR_TEXT_BYTES,
                        nullptr, nullptr);
    converted[ERROR_TEXT_BYTES - 1] = 0;
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_ERROR_HANDLE), converted, lstrlenA(converted), &written,
                     nullptr);
}
