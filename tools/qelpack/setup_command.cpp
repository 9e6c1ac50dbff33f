// `qelpack setup`: writes a setup executable.
#include "qelpack.h"

#include "output_file.h"
#include "pe_certificate.h"
#include "pe_reader.h"
#include "progress.h"
#include "reproducible.h"
#include "writer.h"

#include <objbase.h>

// Turns the options of one run into a setup executable, or into an error code with a subject and
// text for the error line. RunSetup drives it: the inputs are checked, PrepareSetupImage builds
// the parts, ComposeWithTail joins them in memory, and only a complete image is written and
// committed. The helpers share one ToolFailure, which the failing step fills in. A derived package
// code needs a second composing, because it goes into the very image it was digested from.
static DWORD Refuse(DWORD code, const std::wstring &file, const std::string &text,
                    ToolFailure *failure)
{
    failure->Subject = Narrow(file);
    failure->Text = text;
    return code;
}

// A certificate table is removed later; one that cannot be cut off without losing the data
// behind it is refused here, naming the file.
static DWORD CheckCertificateTable(ByteVector *bytes, const std::wstring &path,
                                   ToolFailure *failure)
{
    // The callers pass a local copy of the file, so the cut made here only tests whether it can be
    // done. PrepareSetupImage reads the file again and removes the table for the output.
    bool removed = false;
    if (RemoveCertificateTable(bytes, &removed))
        return Refuse(ERROR_BAD_EXE_FORMAT, path,
                      "has data behind its certificate table, which removing the table would lose",
                      failure);
    return 0;
}

// Loader must be a plain Loader: one that already carries the archive sections would end up
// with two of each, and Loader would run the first, old, library.
static DWORD CheckLoader(const std::wstring &path, ToolFailure *failure)
{
    ByteVector bytes;
    PeImage image;
    PeSectionHeader section;
    DWORD error = ReadWholeFile(path, &bytes);
    if (error)
        return Refuse(error, path, "", failure);
    if (!PeOpenImage(bytes.data(), bytes.size(), &image))
        return Refuse(ERROR_BAD_EXE_FORMAT, path, "not a 64-bit PE image", failure);
    // ComposeSetupImage adds its sections under these two names, so either one marks an executable
    // that has already been through it.
    for (const char *name : {".qelstub", ".qelarch"}) {
        if (PeFindSection(&image, name, &section, nullptr))
            return Refuse(ERROR_BAD_EXE_FORMAT, path,
                          std::string("already a setup executable (it has a ") + name +
                              " section); give the Loader itself",
                          failure);
    }
    return CheckCertificateTable(&bytes, path, failure);
}

// The library is loaded and entered only when the setup runs; what would fail there (249) is
// refused here.
static DWORD CheckLibrary(const std::wstring &path, ToolFailure *failure)
{
    ByteVector bytes;
    PeImage image;
    DWORD error = ReadWholeFile(path, &bytes);
    if (error)
        return Refuse(error, path, "", failure);
    if (!PeOpenImage(bytes.data(), bytes.size(), &image))
        return Refuse(ERROR_BAD_EXE_FORMAT, path, "not a 64-bit PE image", failure);
    if (image.Nt.FileHeader.Machine != PE_MACHINE_AMD64)
        return Refuse(ERROR_BAD_EXE_FORMAT, path, "not an x86-64 image", failure);
    if (!(image.Nt.FileHeader.Characteristics & PE_FILE_DLL))
        return Refuse(ERROR_BAD_EXE_FORMAT, path, "not a DLL", failure);
    if (!PeExportsName(&image, "QelMainW"))
        return Refuse(ERROR_PROC_NOT_FOUND, path, "exports no QelMainW", failure);
    return CheckCertificateTable(&bytes, path, failure);
}

// Every input is checked, and none may be the output, before anything is written.
// *total: the bytes to pack (library and payload), for the progress line.
static DWORD CheckSetupInputs(const ToolOptions *options, ToolFailure *failure, UINT64 *total)
{
    struct Input {
        const std::wstring *Path;
        const char *Role;
    };
    std::vector<Input> inputs = {{&options->Loader, "--loader"}, {&options->Library, "--library"}};
    for (const EntryArgument &file : options->Payload)
        inputs.push_back({&file.Path, "--payload"});
    for (const Input &input : inputs) {
        if (IsSameFile(options->Output, *input.Path))
            return Refuse(ERROR_INVALID_PARAMETER, options->Output,
                          std::string("is the same file as the ") + input.Role + " \"" +
                              Narrow(*input.Path) + "\"; the output may not replace an input",
                          failure);
    }
    DWORD error = CheckLoader(options->Loader, failure);
    if (!error)
        error = CheckLibrary(options->Library, failure);
    // The loop stops at the first file that cannot be described. *total is added to, not set, so
    // the caller must start it at 0.
    for (size_t index = 0; !error && index < options->Payload.size(); ++index) {
        EntryHeader header = {};
        const EntryArgument &file = options->Payload[index];
        error = DescribeFileEntry(file.Path.c_str(), file.Id, &header);
        if (error)
            failure->Subject = "--payload " + Narrow(file.Path);
        *total += header.Size;
    }
    if (!error) {
        // Id 0 is a filler: only the header's Size is used here, and PrepareSetupImage describes
        // the library again under SETUP_LIBRARY_ENTRY_ID.
        EntryHeader header = {};
        error = DescribeFileEntry(options->Library.c_str(), 0, &header);
        if (error)
            failure->Subject = "--library " + Narrow(options->Library);
        *total += header.Size;
    }
    return error;
}

// Turns AppendTailBlock's limits on the whole block into limits on the user's text, by taking off
// the frame bytes and dividing by the bytes per unit. A block that is not below MinBlockSize is
// taken to be above the maximum.
static std::string TailLimitText(const TailLimit &limit, TailForm form, size_t imageSize)
{
    // Block bytes around the text: "<|" and "|>", a byte-order mark, or both markers as
    // 16-bit units.
    size_t frame = form == TAIL_FORM_UTF8 ? 7 : form == TAIL_FORM_WIDE ? 8 : 4;
    const char *unit = form == TAIL_FORM_WIDE ? " characters" : " bytes";
    size_t divisor = form == TAIL_FORM_WIDE ? 2 : 1;
    std::string asked = "the tail block would be " + std::to_string(limit.BlockSize) +
                        " bytes behind a " + std::to_string(imageSize) + "-byte image; ";
    // The minimum is rounded up and the maximum down, so that neither number lands on the wrong
    // side of its limit. In the wide form a minimum of 101 bytes gives (101 - 8 + 1) / 2 = 47
    // characters, a block of 102 bytes; a maximum of 101 gives 93 / 2 = 46 characters, a block of
    // 100.
    if (limit.BlockSize < limit.MinBlockSize)
        return asked + "Loader looks for a tail block only in a file of at least 65536 bytes: " +
               "the text needs at least " +
               std::to_string((limit.MinBlockSize - frame + divisor - 1) / divisor) + unit;
    return asked + "Loader finds it whole only up to " + std::to_string(limit.MaxBlockSize) +
           " bytes: at most " + std::to_string((limit.MaxBlockSize - frame) / divisor) + unit +
           " of text in this form";
}

// The codes listed are put down to a property of Loader, so the refusal names Loader and not the
// output. Other codes are passed on with the output as subject and an empty text.
static DWORD ComposeFailure(DWORD error, const ToolOptions *options, ToolFailure *failure)
{
    switch (error) {
    case ERROR_BAD_EXE_FORMAT:
        return Refuse(error, options->Loader,
                      "cannot take the added sections: bytes behind its last section, a "
                      "certificate table or an unusual layout",
                      failure);
    case ERROR_INSUFFICIENT_BUFFER:
        return Refuse(error, options->Loader, "has no room for three more section headers",
                      failure);
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
        return Refuse(error, options->Loader, "has no version resource", failure);
    case ERROR_INVALID_DATA:
        return Refuse(error, options->Loader, "its version resource cannot be rewritten", failure);
    }
    return Refuse(error, options->Output, "", failure);
}

// For a code without a case here failure->Text stays as it was, and only the subject and the code
// tell what failed.
static DWORD TailFailure(DWORD error, const ToolOptions *options, const TailLimit &limit,
                         size_t imageSize, ToolFailure *failure)
{
    failure->Subject = "--tail";
    switch (error) {
    case ERROR_INVALID_DATA:
        failure->Text = "holds \"<|\" (in its characters or, converted, its bytes), or (ANSI "
                        "form) follows an image that ends in a UTF-8 byte-order mark: Loader "
                        "would not read it back as given";
        break;
    case ERROR_NO_UNICODE_TRANSLATION:
        failure->Text = options->TailBlockForm == TAIL_FORM_ANSI
                            ? "has characters that the ANSI code page lacks; use --tail-form utf8"
                            : "has a lone surrogate, which UTF-8 cannot carry";
        break;
    case ERROR_INVALID_PARAMETER:
        failure->Text = TailLimitText(limit, options->TailBlockForm, imageSize);
        break;
    }
    return error;
}

// A signature would not survive the changes; the one line tells the user what to sign instead.
static DWORD ReportRemovedCertificate(const std::wstring &path, ToolFailure *failure)
{
    DWORD error = WriteOut(Narrow(path) + ": certificate table removed (sign the setup "
                                          "executable instead)\n");
    if (error)
        failure->Subject = "standard output";
    return error;
}

// The image from the parts, with the tail block (options->Tail) behind it and its checksum.
static DWORD ComposeWithTail(const SetupImageInput &input, const SetupImageParts &parts,
                             const ToolOptions *options, ByteVector *image, ToolFailure *failure)
{
    TailLimit limit = {};
    // The tail goes on last, after the composing that fixes the image's size.
    DWORD error = ComposeSetupImage(input, parts, image);
    if (error)
        return ComposeFailure(error, options, failure);
    // RunSetup leaves input.HasTail false, so ComposeSetupImage adds no tail of its own and the
    // block is not appended twice. Appending it here keeps the size of the image without the tail
    // at hand for the error text.
    if (options->Given & OPTION_TAIL) {
        size_t imageSize = image->size();
        error = AppendTailBlock(image, options->Tail, options->TailBlockForm, &limit);
        // ComposeSetupImage has already set a checksum, but the appended bytes make it stale.
        if (!error)
            error = UpdateImageChecksum(image);
        if (error)
            return TailFailure(error, options, limit, imageSize, failure);
    }
    return 0;
}

DWORD RunSetup(const ToolOptions *options, ToolFailure *failure)
{
    // Everything is declared ahead of the first goto, because C++ does not let a jump to Cleanup
    // pass an initialised variable. Zeroing input also leaves HasTail false, on which
    // ComposeWithTail relies.
    SetupImageInput input = {};
    SetupImageParts parts = {};
    ByteVector image;
    OutputFile out;
    PackProgress progress = {};
    UINT64 total = 0;
    bool derive = false;
    DWORD error = ReadReproducibleBuild(&input.Reproducible);
    if (error) {
        ReproducibleFailure(&failure->Subject, &failure->Text);
        goto Cleanup;
    }
    error = CheckSetupInputs(options, failure, &total);
    if (error)
        goto Cleanup;
    input.LoaderPath = options->Loader;
    input.LibraryPath = options->Library;
    for (const EntryArgument &file : options->Payload)
        input.Payload.push_back({file.Id, file.Path});
    input.HasArguments = (options->Given & OPTION_ARGUMENTS) != 0;
    input.Arguments = options->Arguments;
    input.PackageCode = options->PackageCode;
    input.Preset = options->Level;
    // A reproducible build derives the code from the finished image instead.
    derive = !(options->Given & OPTION_PACKAGE_CODE) && input.Reproducible.Enabled;
    // The digest needs a fixed starting value, so both archives and the version string first carry
    // the null code. A code given by the user is kept, even with SOURCE_DATE_EPOCH set.
    if (derive)
        memset(&input.PackageCode, 0, sizeof(input.PackageCode));
    if (!(options->Given & OPTION_PACKAGE_CODE) && !derive) {
        HRESULT result = CoCreateGuid(&input.PackageCode);
        if (FAILED(result)) {
            // HRESULT_CODE keeps the low 16 bits, which hold the Windows error code of a wrapped
            // result: 0x80070057 gives 0x57, or 87.
            error = HRESULT_CODE(result);
            failure->Subject = "--package-code";
            failure->Text = "no package code given, and none could be made";
            goto Cleanup;
        }
    }

    failure->Subject = Narrow(options->Output);
    BeginPackProgress(&progress, total, options->Quiet);
    input.Progress = AdvancePackProgress;
    input.ProgressContext = &progress;
    error = PrepareSetupImage(input, &parts);
    // Ended before anything else is printed, so that later output does not run into the progress
    // line. Cleanup calls it again, also when progress was never begun and is still zeroed.
    EndPackProgress(&progress);
    if (error)
        goto Cleanup;
    if (parts.LoaderCertificateRemoved)
        error = ReportRemovedCertificate(options->Loader, failure);
    if (!error && parts.LibraryCertificateRemoved)
        error = ReportRemovedCertificate(options->Library, failure);
    if (error)
        goto Cleanup;
    // Composed once with the null code first, so that every refusal comes before the digest.
    error = ComposeWithTail(input, parts, options, &image, failure);
    if (error)
        goto Cleanup;
    // DeriveSetupPackageCode puts the code into the archive headers in parts and into
    // input.PackageCode. The second composing starts over from parts.Loader and carries the code
    // into the version string, whose length stays the same: the null code also formats to 38
    // characters.
    if (derive) {
        // That image, tail block included, is what the code is digested from.
        DeriveSetupPackageCode(image, &parts, &input.PackageCode);
        error = ComposeWithTail(input, parts, options, &image, failure);
        if (error)
            goto Cleanup;
    }

    failure->Subject = Narrow(options->Output);
    // The image goes to a temporary file first and is committed only once written in full, so a
    // failed write does not leave half an executable under the output's name.
    error = BeginOutputFile(options->Output, &out);
    if (!error)
        error = WriteWholeFile(out.TempPath, image);
    if (!error)
        error = CommitOutputFile(&out);
    if (error)
        goto Cleanup;
    // The output is already committed here, so a failure of standard output makes the run return
    // an error although the file was made. input.PackageCode holds the code in use, whether given,
    // drawn or derived.
    error = WriteOut(Narrow(options->Output) + ": package code " +
                     Narrow(FormatGuid(input.PackageCode)) + "\n");
    if (error)
        failure->Subject = "standard output";

Cleanup:
    EndPackProgress(&progress);
    AbandonOutputFile(&out);
    return error;
}
