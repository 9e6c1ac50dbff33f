// The bodies of create, list, extract and verify.
#include "qelpack.h"
#include "progress.h"
#include "reproducible.h"
#include "writer.h"

DWORD RunCreate(const ToolOptions *options)
{
    ArchiveOptions archive;
    ReproducibleBuild build;
    PackProgress progress;
    UINT64 total = 0;
    DWORD error = ReadReproducibleBuild(&build);
    if (error)
        return error;
    DefaultArchiveOptions(&archive);
    ApplyReproducibleArchive(build, &archive);
    if (options->HasLevel)
        archive.Preset = options->Level;
    if (options->HasProps)
        archive.Properties = options->Props;
    if (options->HasDict)
        archive.DictionarySize = options->Dict;
    std::vector<ArchiveSource> sources;
    for (const EntryArgument &entry : options->Entries) {
        EntryHeader header;
        error = DescribeFileEntry(entry.Path.c_str(), entry.Id, &header);
        if (error)
            return error;
        total += header.Size;
        sources.push_back({entry.Id, entry.Path.c_str(), nullptr, 0});
    }
    BeginPackProgress(&progress, total, options->Quiet);
    archive.Progress = AdvancePackProgress;
    archive.ProgressContext = &progress;
    error = WriteArchiveFile(options->Target.c_str(), sources.data(), sources.size(), &archive);
    EndPackProgress(&progress);
    // A half-written archive is worse than none.
    if (error)
        DeleteFileW(options->Target.c_str());
    return error;
}

// Walks every entry: lines for list, lines and a summary for verify. The stream's end marker
// right after an entry ends the walk cleanly; any other failure is the result.
static DWORD WalkArchive(const ToolOptions *options, bool verify)
{
    ArchiveReader *reader = nullptr;
    EntryHeader header;
    UINT64 entries = 0;
    UINT64 bytes = 0;
    DWORD error = OpenToolArchive(options, &reader);
    if (error)
        goto Cleanup;
    for (;;) {
        error = ReadEntryHeader(reader, &header);
        if (error == ERROR_READ_FAULT && ArchiveAtEnd(reader)) {
            error = 0;
            break;
        }
        if (error)
            goto Cleanup;
        WriteOut(DescribeEntry(&header));
        error = SkipEntryData(reader, &header);
        if (error)
            goto Cleanup;
        ++entries;
        bytes += header.Size;
    }
    if (verify)
        WriteOut("ok: " + std::to_string(entries) + " entries, " + std::to_string(bytes) +
                 " bytes of data\n");

Cleanup:
    CloseToolArchive(&reader);
    return error;
}

DWORD RunList(const ToolOptions *options)
{
    return WalkArchive(options, false);
}

DWORD RunVerify(const ToolOptions *options)
{
    return WalkArchive(options, true);
}

DWORD RunExtract(const ToolOptions *options)
{
    ArchiveReader *reader = nullptr;
    EntryHeader header;
    DWORD error = OpenToolArchive(options, &reader);
    if (error)
        goto Cleanup;
    error = FindEntry(reader, options->Id, &header);
    if (error)
        goto Cleanup;
    error = ExtractEntryToFile(reader, &header, options->Out.c_str());

Cleanup:
    CloseToolArchive(&reader);
    return error;
}
