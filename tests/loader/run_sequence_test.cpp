// Loader's run sequence end to end: exit codes, failures with their messages, the temporary DLL.
#include "driver.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::wstring ProbePath(void)
{
    return TestBinaryPath(QEL_PROBE_PATH);
}

// Loader's own messages (the probe's start with "probe:").
std::vector<std::string> LoaderMessages(const RunResult &result)
{
    std::vector<std::string> messages;
    for (const std::string &text : result.DebugText) {
        if (text.compare(0, 6, "probe:") != 0)
            messages.push_back(text);
    }
    return messages;
}

bool IsTempDllName(const std::wstring &name)
{
    return std::regex_match(Narrow(name), std::regex("Qel[0-9A-F]{8}\\.dll"));
}

TEST(RunSequence, PassesTheLibraryResultThroughAsTheFullExitCode)
{
    struct Case {
        const wchar_t *Returned;
        DWORD ExitCode;
    };
    const Case cases[] = {
        {L"0", 0},
        {L"249", 249},  // one of Loader's own codes, yet no message
        {L"256", 256},
        {L"0x12345678", 0x12345678},
        {L"-1", 0xFFFFFFFF},
    };
    SetupCase setupCase = MakeCase(L"exit-codes");
    WriteSetup(setupCase, ProbeInput(ProbePath()));
    for (const Case &c : cases) {
        RunOptions options;
        options.Environment.push_back({L"QEL_PROBE_EXIT", c.Returned});
        RunResult result = RunSetup(setupCase, options);
        EXPECT_EQ(result.ExitCode, c.ExitCode) << "QelMainW returned " << Narrow(c.Returned);
        EXPECT_TRUE(LoaderMessages(result).empty())
            << "returned " << Narrow(c.Returned) << ", message " << LoaderMessages(result)[0];
        EXPECT_TRUE(TempFolderFiles(setupCase).empty()) << "temporary DLL left behind";
        ProbeRecord record;
        ASSERT_TRUE(ReadProbeRecord(setupCase, &record));
        EXPECT_EQ(record.Reserved, L"0") << "the second argument of QelMainW";
    }
}

}  // namespace
