// The progress line of create and setup: how much of the input has been packed, how fast, and
// how long the rest will take, on standard error. A terminal gets one line that is rewritten in
// place; a pipe or file gets nothing, so logs stay as they were.
//
// Calling order:
//   BeginPackProgress(&progress, totalInputBytes, quiet);
//   options.Progress = AdvancePackProgress; options.ProgressContext = &progress;   // writer
//   ... pack ...
//   EndPackProgress(&progress);          // blanks the line; also after a failure
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

struct PackProgress {
    bool Shown;          // false: nothing is drawn (quiet, or standard error is no terminal)
    uint64_t Total;      // input bytes to pack; 0 draws nothing
    uint64_t Done;       // input bytes packed so far
    std::chrono::steady_clock::time_point Start;
    std::chrono::steady_clock::time_point LastDrawn;
    size_t Width;        // characters of the line on the terminal, to blank it
};

// True when standard error is a terminal (a console on Windows).
bool ErrorIsTerminal(void);

void BeginPackProgress(PackProgress *progress, uint64_t total, bool quiet);
// An ArchiveProgressProc: context is the PackProgress, bytes the input just packed.
void AdvancePackProgress(void *context, uint64_t bytes);
void EndPackProgress(PackProgress *progress);

// The line's text for done of total bytes after seconds: " 42%  12.3 MiB/s  0:05 left".
std::string FormatPackProgress(uint64_t done, uint64_t total, double seconds);
