// The Windows-side driver of the Loader tests: private folders, setup executables built from
// the parts under test, and runs under a debugger that collects the debugger output.
#pragma once

#include "setup_image.h"

#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Paths of the programs under test, as Windows paths.
std::wstring LoaderPath(void);
std::wstring TestBinaryPath(const char *unixPath);

// One run's private folder: the setup executable, its own temporary folder (the child's TMP and
// TEMP), and the file the probe library records into.
struct SetupCase {
    std::wstring Folder;      // ends without a backslash
    std::wstring TempFolder;  // ends with a backslash, as GetTempPathW reports it
    std::wstring ExePath;
    std::wstring RecordPath;
};

// A fresh, empty case folder named after the test.
SetupCase MakeCase(const std::wstring &name);
// Names of the files in the case's temporary folder.
std::vector<std::wstring> TempFolderFiles(const SetupCase &setupCase);

struct RunOptions {
    // Whole command line handed to CreateProcessW; empty: the quoted executable path.
    std::wstring CommandLine;
    // Variables for the child on top of the driver's own; an empty value removes one.
    std::vector<std::pair<std::wstring, std::wstring>> Environment;
    // Called for every debugger output string while the child is stopped on it.
    std::function<void(const std::string &text)> OnDebugText;
    // Called about every 50 ms while the child runs.
    std::function<void()> OnIdle;
    // The program to start, as CreateProcessW takes it; empty: the case's ExePath.
    std::wstring Program;
    // The child's current folder; empty: the case folder.
    std::wstring CurrentFolder;
    // Leave DISPLAY to the child (message boxes then wait for a real click).
    bool KeepDisplay = false;
    // A run still going after this long is a hang: the child is killed and the test fails.
    DWORD TimeoutMs = 60000;
};

struct RunResult {
    bool Started = false;
    DWORD ExitCode = 0;
    std::vector<std::string> DebugText;
    DWORD ElapsedMs = 0;
    // The child was killed after RunOptions.TimeoutMs; ExitCode is then meaningless.
    bool TimedOut = false;
};

// Starts the case's setup executable as a debuggee with TMP/TEMP set to the case's temp folder
// and QEL_PROBE_RECORD to its record file, and runs it to its end.
RunResult RunSetup(const SetupCase &setupCase, const RunOptions &options);

// A setup input for the given library, with Loader under test and a fixed package code.
SetupImageInput ProbeInput(const std::wstring &libraryPath);

// Builds the case's setup executable from the input; the parts (the archives, which are slow to
// write) are prepared once per library and payload and reused. alterParts and alterImage, when
// set, damage the pieces before and after composing.
void WriteSetup(const SetupCase &setupCase, const SetupImageInput &input,
                const std::function<void(SetupImageParts *)> &alterParts = nullptr,
                const std::function<void(ByteVector *)> &alterImage = nullptr);

// The probe's record: the command line it received, its second argument, its own path and that
// file's attributes. False when the probe wrote none.
struct ProbeRecord {
    std::wstring CommandLine;
    std::wstring Reserved;
    std::wstring LibraryPath;
    DWORD Attributes = 0;
};
bool ReadProbeRecord(const SetupCase &setupCase, ProbeRecord *record);

// Converts a narrow debugger string the way Loader formats (ANSI code page) for comparing.
std::string Narrow(const std::wstring &text);
