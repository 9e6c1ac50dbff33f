// The progress line while packing.
#include "progress.h"

#include <stdio.h>

// Redrawing for every 64 KiB block would cost more than it tells; a few times a second is
// enough for the eye.
static const std::chrono::milliseconds REDRAW_INTERVAL(250);

static const double MIB = 1024.0 * 1024.0;

// Rounds to whole seconds before splitting, so the carry reaches the minutes: 59.6 becomes 60 and
// prints 1:00. From 3600 on hours lead: 3725 prints 1:02:05.
static std::string FormatDuration(double seconds)
{
    char text[32];
    unsigned long long total = static_cast<unsigned long long>(seconds + 0.5);
    if (total >= 3600)
        snprintf(text, sizeof(text), "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
    else
        snprintf(text, sizeof(text), "%llu:%02llu", total / 60, total % 60);
    return text;
}

// The rate is the average since the start: 40 of 100 MiB after 4 seconds is 10 MiB/s, so the other
// 60 MiB give 0:06 left.
std::string FormatPackProgress(uint64_t done, uint64_t total, double seconds)
{
    char text[96];
    unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
    if (percent > 100)
        percent = 100;
    // The first moments give no honest rate.
    if (seconds < 0.1 || done == 0) {
        snprintf(text, sizeof(text), "packing %3u%%", percent);
        return text;
    }
    double rate = done / seconds;
    // The comparison keeps the unsigned subtraction from wrapping once done passes total.
    double left = done < total ? (total - done) / rate : 0.0;
    snprintf(text, sizeof(text), "packing %3u%%  %.1f MiB/s  %s left", percent, rate / MIB,
             FormatDuration(left).c_str());
    return text;
}

static void Draw(PackProgress *progress, const std::string &line)
{
    std::string text = "\r" + line;
    // A shorter line would leave the old one's tail on screen, so spaces cover it; the second copy
    // puts the cursor back right behind the text.
    if (line.size() < progress->Width)
        text += std::string(progress->Width - line.size(), ' ') + "\r" + line;
    progress->Width = line.size();
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

void BeginPackProgress(PackProgress *progress, uint64_t total, bool quiet)
{
    progress->Shown = !quiet && total > 0 && ErrorIsTerminal();
    progress->Total = total;
    progress->Done = 0;
    progress->Start = std::chrono::steady_clock::now();
    // Counts as a draw, so the first line waits a full interval and a quick run shows nothing.
    progress->LastDrawn = progress->Start;
    progress->Width = 0;
}

void AdvancePackProgress(void *context, uint64_t bytes)
{
    PackProgress *progress = static_cast<PackProgress *>(context);
    progress->Done += bytes;
    if (!progress->Shown)
        return;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now - progress->LastDrawn < REDRAW_INTERVAL)
        return;
    progress->LastDrawn = now;
    double seconds = std::chrono::duration<double>(now - progress->Start).count();
    Draw(progress, FormatPackProgress(progress->Done, progress->Total, seconds));
}

void EndPackProgress(PackProgress *progress)
{
    // Width is still 0 if nothing was ever drawn, and then nothing needs blanking.
    if (progress->Shown && progress->Width) {
        fputs(("\r" + std::string(progress->Width, ' ') + "\r").c_str(), stderr);
        fflush(stderr);
    }
    // A repeated call now writes nothing, and a later advance only counts bytes.
    progress->Shown = false;
    progress->Width = 0;
}
