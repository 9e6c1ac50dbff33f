// The bodies of create, list, extract and verify.
#include "qelpack.h"
#include "last_error.h"

#include "output_file.h"
#include "progress.h"
#include "reproducible.h"
#include "writer.h"

#include <stdio.h>

// Refuses an output that is one of the inputs: writing it would destroy the input before (or
// while) it is read.
static DWORD RefuseInputAsOutput(const std::wstring &output, const std::wstring &input,
                                 const char *inputRole, ToolFailure *failure)
{
    if (!IsSameFile(output, input))
        return 0;
    failure->Subject = Narrow(output);
    failure->Text = std::string("is the same file as the ") + inputRole + " \"" + Narrow(input) +
                    "\"; the output may not replace an input";
    return ERROR_INVALID_PARAMETER;
}

// Every input of create must exist and be a file before the output is touched.
// *total: their bytes, for the progress line.
static DWORD CheckEntryFiles(const ToolOptions *options, ToolFailure *failure, UINT64 *total)
{
    for (const EntryArgument &entry : options->Entries) {
        EntryHeader header;
        DWORD error = DescribeFileEntry(entry.Path.c_str(), entry.Id, &header);
        if (!error)
            error = RefuseInputAsOutput(options->Target, entry.Path, "entry", failure);
        else
            failure->Subject = "--entry " + Narrow(entry.Path);
        if (error)
            return error;
        *total += header.Size;
    }
    return 0;
}

DWORD RunCreate(const ToolOptions *options, ToolFailure *failure)
{
    ArchiveOptions archive;
    ReproducibleBuild build;
    PackProgress progress = {};
    UINT64 total = 0;
    OutputFile out;
    HANDLE file = INVALID_HANDLE_VALUE;
    ArchiveWriter *writer = nullptr;
    DWORD error = ReadReproducibleBuild(&build);
    if (error) {
        ReproducibleFailure(&failure->Subject, &failure->Text);
        return error;
    }
    error = CheckEntryFiles(options, failure, &total);
    if (error)
        goto Cleanup;
    DefaultArchiveOptions(&archive);
    ApplyReproducibleArchive(build, &archive);
    if (options->Given & OPTION_LEVEL)
        archive.Preset = options->Level;
    if (options->Given & OPTION_PROPS)
        archive.Properties = options->Props;
    if (options->Given & OPTION_DICT)
        archive.DictionarySize = options->Dict;

    failure->Subject = Narrow(options->Target);
    error = BeginOutputFile(options->Target, &out);
    if (error)
        goto Cleanup;
    file = CreateFileW(out.TempPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = LastErrorOr(ERROR_OPEN_FAILED);
        goto Cleanup;
    }
    BeginPackProgress(&progress, total, options->Quiet);
    archive.Progress = AdvancePackProgress;
    archive.ProgressContext = &progress;
    error = BeginArchive(file, &archive, &writer);
    if (error)
        goto Cleanup;
    for (const EntryArgument &entry : options->Entries) {
        error = AddEntryFromFile(writer, entry.Id, entry.Path.c_str());
        if (error) {
            failure->Subject = Narrow(options->Target) + ", adding " + Narrow(entry.Path);
            goto Cleanup;
        }
    }
    error = FinishArchive(&writer, nullptr);
    if (error)
        goto Cleanup;
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    error = CommitOutputFile(&out);

Cleanup:
    EndPackProgress(&progress);
    AbandonArchive(writer);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    AbandonOutputFile(&out);
    return error;
}

// Walks every entry: lines for list, lines and a summary for verify. The stream's end marker
// right after an entry ends the walk cleanly; any other failure is the result. A listing that
// cannot be written is a failure too: a script would otherwise read "nothing" as "empty".
static DWORD WalkArchive(const ToolOptions *options, bool verify, ToolFailure *failure)
{
    ArchiveReader *reader = nullptr;
    EntryHeader header;
    UINT64 entries = 0;
    UINT64 bytes = 0;
    DWORD error = OpenToolArchive(options, &reader, failure);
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
        error = WriteOut(DescribeEntry(&header));
        if (error) {
            failure->Subject = "standard output";
            goto Cleanup;
        }
        error = SkipEntryData(reader, &header);
        if (error)
            goto Cleanup;
        ++entries;
        bytes += header.Size;
    }
    if (verify)
        error = WriteOut("ok: " + std::to_string(entries) + " entries, " +
                         std::to_string(bytes) + " bytes of data\n");
    if (error)
        failure->Subject = "standard output";

Cleanup:
    CloseToolArchive(&reader);
    return error;
}

DWORD RunList(const ToolOptions *options, ToolFailure *failure)
{
    return WalkArchive(options, false, failure);
}

DWORD RunVerify(const ToolOptions *options, ToolFailure *failure)
{
    return WalkArchive(options, true, failure);
}

DWORD RunExtract(const ToolOptions *options, ToolFailure *failure)
{
    ArchiveReader *reader = nullptr;
    EntryHeader header;
    OutputFile out;
    char id[24];
    DWORD error = RefuseInputAsOutput(options->Out, options->Target, "archive", failure);
    if (error)
        goto Cleanup;
    error = OpenToolArchive(options, &reader, failure);
    if (error)
        goto Cleanup;
    error = FindEntry(reader, options->Id, &header);
    if (error == ERROR_READ_FAULT && ArchiveAtEnd(reader)) {
        snprintf(id, sizeof(id), "%llX", static_cast<unsigned long long>(options->Id));
        failure->Text = std::string("no entry with id ") + id;
    }
    if (error)
        goto Cleanup;
    // The entry is found before the output is touched; a damaged stream from here on leaves
    // the old file as it was.
    failure->Subject = Narrow(options->Out);
    error = BeginOutputFile(options->Out, &out);
    if (error)
        goto Cleanup;
    error = ExtractEntryToFile(reader, &header, out.TempPath.c_str());
    if (error) {
        // A failure inside the stream is the archive's, one of writing is the output's.
        if (error == ERROR_READ_FAULT || error == ERROR_HANDLE_EOF || error == ERROR_CANCELLED)
            failure->Subject = Narrow(options->Target);
        goto Cleanup;
    }
    error = CommitOutputFile(&out);

Cleanup:
    AbandonOutputFile(&out);
    CloseToolArchive(&reader);
    return error;
}
