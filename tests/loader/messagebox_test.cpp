// The real "Loader" message box, under an X server (run-under-xvfb.sh starts one): found, read
// and dismissed by the driver while the failing run waits for it.
#include "driver.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

BOOL CALLBACK FindLoaderBox(HWND window, LPARAM parameter)
{
    WCHAR caption[32] = {};
    GetWindowTextW(window, caption, 32);
    if (lstrcmpW(caption, L"Loader") == 0 && IsWindowVisible(window)) {
        *reinterpret_cast<HWND *>(parameter) = window;
        return FALSE;
    }
    return TRUE;
}

// The message text of a message box: the longest text among its static controls (the icon is
// one too, without text).
std::wstring BoxText(HWND box)
{
    std::wstring text;
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        WCHAR buffer[1100] = {};
        GetWindowTextW(child, buffer, 1100);
        if (lstrlenW(buffer) > static_cast<int>(text.size()))
            text = buffer;
    }
    return text;
}

TEST(LoaderMessageBox, ShowsTheMessageAndWaitsForOk)
{
    WCHAR display[64];
    if (!GetEnvironmentVariableW(L"DISPLAY", display, 64))
        GTEST_SKIP() << "no X display (xvfb-run not available)";

    SetupCase setupCase = MakeCase(L"message-box");
    WriteSetup(setupCase, ProbeInput(TestBinaryPath(QEL_PROBE_PATH)), nullptr, [](ByteVector *image) {
        SectionLocation stub;
        ASSERT_EQ(FindImageSection(*image, ".qelstub", &stub), 0u);
        memcpy(image->data() + stub.HeaderOffset, ".qelstuB", 8);
    });

    HWND box = nullptr;
    std::wstring text;
    bool okFound = false;
    bool done = false;
    bool messageSeen = false;
    DWORD started = GetTickCount();
    RunOptions options;
    options.KeepDisplay = true;
    options.OnDebugText = [&](const std::string &) { messageSeen = true; };
    options.OnIdle = [&]() {
        if (done)
            return;
        HWND found = nullptr;
        EnumWindows(FindLoaderBox, reinterpret_cast<LPARAM>(&found));
        if (!found) {
            // Without a box the run would end on its own; this only bounds a hang.
            done = GetTickCount() - started > 20000;
            return;
        }
        box = found;
        text = BoxText(box);
        HWND ok = GetDlgItem(box, IDOK);
        okFound = ok != nullptr;
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
        done = true;
    };
    RunResult result = RunSetup(setupCase, options);
    ASSERT_NE(box, nullptr) << "no window captioned Loader appeared";
    EXPECT_TRUE(messageSeen) << "the debugger output comes first";
    EXPECT_EQ(result.ExitCode, 254u) << "the run ends once OK is pressed";
    // The box may keep or drop the message's final line feed.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    EXPECT_EQ(text, L"Executable has no .qelstub section");
    EXPECT_TRUE(okFound) << "the box has an OK button";
}

}  // namespace
