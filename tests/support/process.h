// Runs a program as its own process and collects what it printed and how it ended: the one
// process runner of the tests that start a tool or a probe and read its exit code and output.
#pragma once

#include <windows.h>

#include <string>

struct ProcessResult {
    bool Started = false;        // CreateProcessW succeeded
    bool Ended = false;          // the process ended within the time allowed
    DWORD ExitCode = 0xFFFFFFFF; // its exit code; 0xFFFFFFFF when it did not start or end
    DWORD StartError = 0;        // GetLastError of a failed CreateProcessW
    std::string Output;          // standard output, with standard error unless SeparateErrors
    std::string Errors;          // standard error when SeparateErrors, else empty
};

struct ProcessOptions {
    std::wstring Folder;         // the process's current folder; empty: this process's
    bool SeparateErrors = false; // standard error apart from standard output
    bool UnwritableOutput = false; // standard output opened for reading only (SeparateErrors
                                   // needed), so that every write to it fails
    DWORD TimeoutMs = 60000;     // how long to wait for the end; a process still running is
                                 // ended with exit code 0xFFFFFFFF and Ended false
};

// Starts `commandLine` (the program's path first, quoted where it needs to be) with standard
// input closed and its output sent to temporary files, which are read and removed once it ends:
// files rather than pipes, because under Wine the helper processes a program starts inherit its
// handles and would keep a pipe open long after it ended.
ProcessResult RunProcess(const std::wstring &commandLine, const ProcessOptions &options);
