// Loader.exe as built, and the setup executables that qelpack setup makes from it.
#include "driver.h"
#include "process.h"

#include "archive.h"
#include "pe_reader.h"

#include <gtest/gtest.h>

#include <string.h>


namespace {

std::wstring ProbePathForTail(void)
{
    return TestBinaryPath(QEL_PROBE_PATH);
}

// The image's headers through the shared reader; the test fails when they do not parse.
void OpenImage(const ByteVector &bytes, PeImage *image)
{
    // ASSERT_TRUE can only stand in a function returning void, which is why the parsed headers
    // come back through a pointer instead of as the return value.
    ASSERT_TRUE(PeOpenImage(bytes.data(), bytes.size(), image)) << "not a 64-bit PE image";
}

// Lists the section headers in table order. PeSectionAt ends the loop by returning false for the
// first index it has no header for, so no count is needed up front. CheckSetupImage relies on this
// order to tell the rebuilt resources from the Loader's own.
std::vector<PeSectionHeader> Sections(const PeImage &image)
{
    std::vector<PeSectionHeader> sections;
    PeSectionHeader section;
    for (uint32_t index = 0; PeSectionAt(&image, index, &section); ++index)
        sections.push_back(section);
    return sections;
}

// Reads the Loader as a plain file, without starting it, and checks what the setup build depends
// on. A setup needs three new section headers, and they have to fit into the header space the
// Loader already has.
TEST(LoaderImage, IsAGuiProgramWithRoomForTheSetupSections)
{
    ByteVector image;
    ASSERT_EQ(ReadWholeFile(LoaderPath(), &image), 0u);
    PeImage headers;
    OpenImage(image, &headers);
    EXPECT_EQ(headers.Nt.FileHeader.Machine, PE_MACHINE_AMD64);
    EXPECT_EQ(headers.Nt.OptionalHeader.Subsystem, PE_SUBSYSTEM_WINDOWS_GUI);

    // Its imports are checked by the test loader_imports (tests/support/check-imports.sh).
    DWORD freeHeaders = 0;
    ASSERT_EQ(CountFreeSectionHeaders(image, &freeHeaders), 0u);
    // Two archive sections and the rebuilt resources.
    EXPECT_GE(freeHeaders, 3u) << "room in the headers for the sections qelpack setup adds";
}

// Finds the manifest the way Windows stores it, as resource type 24 (RT_MANIFEST) with id 1, and
// looks for single fragments. Attribute order and layout outside those fragments can therefore
// change without failing the test.
TEST(LoaderImage, CarriesTheApplicationManifest)
{
    // Loading as a data file maps the resources without running any of the Loader's code or
    // resolving its imports.
    HMODULE module = LoadLibraryExW(LoaderPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr) << "no manifest resource";
    const char *text = static_cast<const char *>(LockResource(LoadResource(module, resource)));
    // The resource has no terminating zero, so its length must come from SizeofResource. The text
    // is copied because the pointer from LockResource leads into the mapping that FreeLibrary
    // takes away.
    std::string manifest(text, SizeofResource(module, resource));
    FreeLibrary(module);

    const char *expected[] = {
        "level=\"requireAdministrator\"",
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        ">true</dpiAware>",
    };
    for (const char *part : expected)
        EXPECT_NE(manifest.find(part), std::string::npos) << "manifest lacks " << part;
}

// Reads one string from a file's version resource, using the first language and code page listed
// there. Each failure returns its own bracketed text instead of asserting, so a caller's EXPECT_EQ
// shows which step went wrong.
std::wstring VersionValue(const std::wstring &path, const std::wstring &name)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (!size)
        return L"<no version resource>";
    ByteVector block(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data()))
        return L"<unreadable>";
    WORD *translation = nullptr;
    UINT length = 0;
    // The length here is in bytes. One translation is two 16-bit words, language then code page,
    // so fewer than 4 bytes hold no complete pair.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void **>(&translation), &length) || length < 4)
        return L"<no translation>";
    WCHAR query[80];
    // Language 0x0409 with code page 0x04b0 gives the block name "040904b0". The fixed parts take
    // 25 characters, which leaves room for a name of up to 54 and the terminator.
    swprintf(query, 80, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], name.c_str());
    WCHAR *value = nullptr;
    if (!VerQueryValueW(block.data(), query, reinterpret_cast<void **>(&value), &length))
        return L"<absent>";
    // For strings the length counts characters and normally includes the terminating zero, which
    // must not enter the comparison: "/x" reported as 3 becomes 2. A length of 0 is tested first,
    // so value[-1] is never read.
    return std::wstring(value, length && !value[length - 1] ? length - 1 : length);
}

// The setup executable made from the Loader at loaderPath, whose file alignment is given.
void CheckSetupImage(const std::wstring &loaderPath, DWORD loaderFileAlignment)
{
    // Builds one setup with both kinds of stored text and two payload files, then checks the file
    // from the outside: headers, archive sections, resources and version values. The assertions
    // return from this function only, so the calling test goes on to its next row.
    SetupCase setupCase = MakeCase(L"image");
    SetupImageInput input = ProbeInput(TestBinaryPath(QEL_PROBE_PATH));
    input.LoaderPath = loaderPath;
    input.HasArguments = true;
    input.Arguments = L"/stored \"quoted value\"";
    // One entry id close to the top of the 64-bit range and one small id, so that both extremes go
    // through the build.
    input.Payload.push_back({0xFFFFFFFFFFFF0001ull, LoaderPath()});
    input.Payload.push_back({42, TestBinaryPath(QEL_NO_ENTRY_PATH)});
    WriteSetup(setupCase, input);

    ByteVector image;
    ASSERT_EQ(ReadWholeFile(setupCase.ExePath, &image), 0u);
    PeImage headers;
    OpenImage(image, &headers);
    const PeOptionalHeader64 &optional = headers.Nt.OptionalHeader;
    DWORD fileAlignment = optional.FileAlignment;
    EXPECT_EQ(fileAlignment, loaderFileAlignment) << "the Loader's alignment stays";

    DWORD imageEnd = 0, initialisedData = 0;
    for (const char *name : {".qelstub", ".qelarch"}) {
        SCOPED_TRACE(name);
        PeSectionHeader raw;
        ASSERT_TRUE(PeFindSection(&headers, name, &raw, nullptr));
        // The PE flags for initialized data (0x40), discardable (0x02000000) and readable
        // (0x40000000) added together; the section is neither writable nor executable.
        EXPECT_EQ(raw.Characteristics, 0x42000040u);
        ArchiveHeader archive;
        // The section offset comes from the file under test, so the range is checked before memcpy
        // reads an archive header from it.
        ASSERT_LE(raw.PointerToRawData + sizeof(archive), image.size());
        memcpy(&archive, image.data() + raw.PointerToRawData, sizeof(archive));
        EXPECT_EQ(memcmp(archive.Magic, ARCHIVE_MAGIC, 4), 0) << "archive at PointerToRawData";
        EXPECT_EQ(raw.VirtualSize, archive.TotalSize);
        // Rounds up to whole file alignment units. With an archive of 1000 bytes and alignment
        // 512, (1000 + 511) / 512 is 2, so the raw size is 1024 while VirtualSize stays at the
        // exact 1000.
        EXPECT_EQ(raw.SizeOfRawData, (archive.TotalSize + fileAlignment - 1) / fileAlignment * fileAlignment);
        EXPECT_EQ(raw.PointerToRawData % fileAlignment, 0u);
        // Stricter than the check before it: offset 0x600 is a multiple of 0x200 but does not
        // start a page.
        EXPECT_EQ(raw.PointerToRawData % 0x1000, 0u) << "on a page of the file, as Wine maps it";
        EXPECT_EQ(raw.VirtualAddress % optional.SectionAlignment, 0u);
        EXPECT_EQ(memcmp(&archive.PackageCode, &input.PackageCode, sizeof(GUID)), 0) << "PackageCode";
    }
    // The rebuilt resources are the last ".rsrc"; the Loader's own stays where it was.
    DWORD resourceOffset = 0;
    for (const PeSectionHeader &section : Sections(headers)) {
        // Section names fill eight bytes padded with zeros. Comparing all eight keeps a longer
        // name such as ".rsrc1" from matching. Later matches overwrite earlier ones, which leaves
        // the offset of the last ".rsrc".
        if (memcmp(section.Name, ".rsrc\0\0\0", 8) == 0)
            resourceOffset = section.PointerToRawData;
    }
    EXPECT_EQ(resourceOffset % 0x1000, 0u) << "rebuilt resources at file offset " << resourceOffset;
    for (const PeSectionHeader &section : Sections(headers)) {
        DWORD end = section.VirtualAddress + section.VirtualSize;
        // The image ends with the section that reaches furthest in memory, wherever it stands in
        // the table. An end of 0x5234 with section alignment 0x1000 must give a SizeOfImage of
        // 0x6000.
        imageEnd = std::max(imageEnd, end);
        if (section.Characteristics & PE_SECTION_INITIALIZED_DATA)
            initialisedData += section.SizeOfRawData;
    }
    EXPECT_EQ(optional.SizeOfImage, (imageEnd + optional.SectionAlignment - 1) / optional.SectionAlignment *
                                        optional.SectionAlignment);
    EXPECT_GE(optional.SizeOfInitializedData, initialisedData);

    // The quotation marks and the space in the stored arguments must come back from the version
    // resource unchanged.
    EXPECT_EQ(VersionValue(setupCase.ExePath, L"Arguments"), input.Arguments);
    EXPECT_EQ(VersionValue(setupCase.ExePath, L"PackageCode"), FormatGuid(input.PackageCode));
    EXPECT_EQ(VersionValue(setupCase.ExePath, L"OriginalFilename"), L"Loader.exe") << "Loader's own values stay";
    HMODULE module = LoadLibraryExW(setupCase.ExePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr) << "manifest kept";
    FreeLibrary(module);
}

TEST(SetupImage, CarriesBothArchivesAndTheVersionValues)
{
    // The sections that qelpack setup adds follow the file alignment of the Loader it is given
    // and start on pages of the file.
    struct Case {
        const char *Name;
        std::wstring LoaderPath;
        DWORD FileAlignment;
    };
    // Both rows expect a file alignment of 0x200, so in either one the page start that
    // CheckSetupImage demands does not follow from the alignment alone.
    const Case cases[] = {
        {"Loader", LoaderPath(), 0x200},
        {"Loader linked with 512-byte file alignment", TestBinaryPath(QEL_PACKED_LOADER_PATH), 0x200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        CheckSetupImage(c.LoaderPath, c.FileAlignment);
    }
}

// Opens the stub section as an archive inside the executable, extracts its entry and compares it
// with the library on disk. Size, both times and content must match the source file; only the
// attributes are a fixed value.
TEST(SetupImage, StubArchiveHoldsTheLibraryAloneWithAttributesFive)
{
    SetupCase setupCase = MakeCase(L"stub");
    std::wstring library = TestBinaryPath(QEL_PROBE_PATH);
    WriteSetup(setupCase, ProbeInput(library));
    ByteVector image;
    ASSERT_EQ(ReadWholeFile(setupCase.ExePath, &image), 0u);
    SectionLocation stub;
    ASSERT_EQ(FindImageSection(image, ".qelstub", &stub), 0u);

    ArchiveReader *reader = CreateArchiveReader();
    ASSERT_NE(reader, nullptr);
    // The archive starts at the section's raw data, so that file offset is all the reader needs to
    // find it within the executable.
    ASSERT_EQ(OpenArchive(reader, setupCase.ExePath.c_str(), static_cast<LONG>(stub.PointerToRawData)), 0u);
    EntryHeader header;
    ASSERT_EQ(ReadEntryHeader(reader, &header), 0u);
    EXPECT_EQ(header.Id, SETUP_LIBRARY_ENTRY_ID);
    // Read as Windows file attributes, 5 is read-only (1) plus system (4).
    EXPECT_EQ(header.Attributes, 5u);
    WIN32_FILE_ATTRIBUTE_DATA source;
    ASSERT_TRUE(GetFileAttributesExW(library.c_str(), GetFileExInfoStandard, &source));
    // Windows reports the size in two 32-bit halves. The cast must come before the shift, or the
    // high half would be lost: high 1 and low 5 make 4294967301.
    EXPECT_EQ(header.Size, (static_cast<UINT64>(source.nFileSizeHigh) << 32) | source.nFileSizeLow);
    EXPECT_EQ(memcmp(&header.LastWriteTime, &source.ftLastWriteTime, sizeof(FILETIME)), 0);
    EXPECT_EQ(memcmp(&header.CreationTime, &source.ftCreationTime, sizeof(FILETIME)), 0);
    std::wstring extracted = setupCase.Folder + L"\\lib.dll";
    ASSERT_EQ(ExtractEntryToFile(reader, &header, extracted.c_str()), 0u);
    // Asked for only after the first entry's data has been extracted. The read error is how the
    // reader shows here that no second entry follows.
    EXPECT_EQ(ReadEntryHeader(reader, &header), static_cast<DWORD>(ERROR_READ_FAULT)) << "one entry only";
    DestroyArchiveReader(reader);
    ByteVector original, copy;
    ReadWholeFile(library, &original);
    ReadWholeFile(extracted, &copy);
    EXPECT_TRUE(original == copy);
    // Windows refuses to delete or overwrite a read-only file, so the attributes are reset once
    // the copy has been compared.
    SetFileAttributesW(extracted.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Prepares intact parts once, then damages a copy of the Loader image in one way per row.
// ComposeSetupImage has to report the expected error for each instead of producing an executable.
TEST(SetupImage, RefusesLoaderImagesItCannotExtendSafely)
{
    SetupImageInput input = ProbeInput(TestBinaryPath(QEL_PROBE_PATH));
    SetupImageParts parts;
    ASSERT_EQ(PrepareSetupImage(input, &parts), 0u);
    SectionLocation first;
    // The header offset of ".text" serves below as the start of the section table, which holds as
    // long as ".text" is the Loader's first section.
    ASSERT_EQ(FindImageSection(parts.Loader, ".text", &first), 0u);

    struct Case {
        const char *Name;
        std::function<void(ByteVector *)> Alter;
        DWORD Error;
    };
    const Case cases[] = {
        {"bytes behind the last section", [](ByteVector *image) { image->push_back(0); },
         ERROR_BAD_EXE_FORMAT},
        {"not an image", [](ByteVector *image) { (*image)[0] = 'X'; }, ERROR_BAD_EXE_FORMAT},
        {"header slots all in use",
         [&](ByteVector *image) {
             // Non-zero bytes behind the section table stand for data that lives there.
             PeImage headers;
             ASSERT_TRUE(PeOpenImage(image->data(), image->size(), &headers));
             // A section header takes 40 bytes. If ".text" has its header at 0x188 and there are
             // five sections, the table ends at 0x188 + 200 = 0x250.
             size_t tableEnd = first.HeaderOffset +
                               sizeof(PeSectionHeader) * headers.Nt.FileHeader.NumberOfSections;
             // Forty bytes cover exactly the first slot behind the table. With that one occupied,
             // no further header can follow the existing ones.
             for (size_t at = tableEnd; at < tableEnd + 40; ++at)
                 (*image)[at] = 0xCC;
         },
         ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case &c : cases) {
        // A fresh copy for each row, so that the damage of one row does not carry over into the
        // next.
        SetupImageParts altered = parts;
        c.Alter(&altered.Loader);
        ByteVector image;
        EXPECT_EQ(ComposeSetupImage(input, altered, &image), c.Error) << c.Name;
    }
}

TEST(SetupImage, RefusesTailTextsThatCouldNotBeReadBack)
{
    struct Case {
        const wchar_t *Text;
        TailForm Form;
        DWORD Error;
    };
    // The marker "<|" is refused inside the text in all three forms. The other two rows hold
    // characters the chosen form cannot express: Chinese in an ANSI code page without them, and
    // half a surrogate pair in UTF-8.
    const Case cases[] = {
        {L"a <| b", TAIL_FORM_ANSI, ERROR_INVALID_DATA},
        {L"a <| b", TAIL_FORM_WIDE, ERROR_INVALID_DATA},
        {L"a <| b", TAIL_FORM_UTF8, ERROR_INVALID_DATA},
        {L"\u4e2d\u6587", TAIL_FORM_ANSI, ERROR_NO_UNICODE_TRANSLATION},
        {L"a \xD800 b", TAIL_FORM_UTF8, ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case &c : cases) {
        BOOL usedDefault = FALSE;
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c.Text, -1, nullptr, 0, nullptr, &usedDefault);
        // Whether the Chinese row can fail depends on the machine. On code page 936 both
        // characters exist, usedDefault stays FALSE and the row is skipped.
        if (c.Error == ERROR_NO_UNICODE_TRANSLATION && !usedDefault)
            continue;  // this ANSI code page has the characters

        // At 70000 bytes the image is past the 65,536 below which a block has a minimum size, so
        // the error can only come from the text.
        ByteVector image(70000, 0);
        EXPECT_EQ(AppendTailBlock(&image, c.Text, c.Form), c.Error) << Narrow(c.Text) << " form " << c.Form;
        EXPECT_EQ(image.size(), 70000u) << "nothing appended";
    }
    // Loader takes the three bytes in front of "<|" as UTF-8's mark.
    ByteVector marked(70000, 0);
    for (BYTE b : {0xEF, 0xBB, 0xBF})
        marked.push_back(b);
    // An ANSI block would put its "<|" straight after the three bytes and be read as UTF-8. The
    // UTF-8 form accepts the same image, and that second call relies on the refused one having
    // appended nothing.
    EXPECT_EQ(AppendTailBlock(&marked, L"/x", TAIL_FORM_ANSI), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(AppendTailBlock(&marked, L"/x", TAIL_FORM_UTF8), 0u);
}

// The window Loader searches, from its rule: the last 65,536 to 131,071 bytes from a multiple
// of 65,536, the marker not on the window's first byte, files below 65,536 bytes never.
TEST(SetupImage, TailLimitFollowsLoadersWindow)
{
    struct Case {
        size_t ImageSize;
        size_t MinBlock, MaxBlock;
    };
    // An image of 60000 bytes needs 5536 more to reach 65,536, and may grow by 71071 to 131,071.
    // One byte past 65,536 the limit jumps, because the window may then start at 65,536 itself:
    // 65537 + 131070 = 196607.
    const Case cases[] = {
        {1, 65535, 131070},
        {60000, 5536, 71071},
        {65535, 1, 65536},
        {65536, 0, 65535},
        {65537, 0, 131070},
        {131072, 0, 65535},
        {200000, 0, 127679},
    };
    for (const Case &c : cases) {
        TailLimit limit;
        // The block size of 10 is only passed through to the result. It lies below the minimum in
        // the first two rows, yet the limits are still reported.
        ComputeTailLimit(c.ImageSize, 10, &limit);
        EXPECT_EQ(limit.BlockSize, 10u);
        EXPECT_EQ(limit.MinBlockSize, c.MinBlock) << c.ImageSize;
        EXPECT_EQ(limit.MaxBlockSize, c.MaxBlock) << c.ImageSize;
        // The largest file still has its window start in front of the block.
        size_t file = c.ImageSize + c.MaxBlock;
        // For the 65536 row the largest file is 131,071 bytes and its window starts at 0. One byte
        // more moves the start to 65,536, exactly where the block begins, and the marker may not
        // be on the window's first byte.
        EXPECT_LT((file - 65536) / 65536 * 65536, c.ImageSize) << c.ImageSize;
        EXPECT_GE((file + 1 - 65536) / 65536 * 65536, c.ImageSize) << c.ImageSize << " one more";
    }
}

// The largest text of each form reaches the library whole through a real run; one unit more
// is refused with the limit.
TEST(SetupImage, LargestTailOfEachFormReachesTheLibrary)
{
    struct Case {
        const char *Name;
        TailForm Form;
        std::wstring Lead;  // the text starts with this, the rest is filled with 'u'
        size_t Frame;       // block bytes around the text
        size_t UnitBytes;   // bytes per filler character in the block
    };
    const Case cases[] = {
        {"ansi", TAIL_FORM_ANSI, L"/a", 4, 1},
        {"utf8", TAIL_FORM_UTF8, L"/\u4e2d\u6587", 7, 1},
        {"wide", TAIL_FORM_WIDE, L"/\u4e2d", 8, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Widens the name by copying exactly four characters, so each Name in the table must have
        // at least four.
        SetupCase setupCase = MakeCase(std::wstring(L"tail-") + std::wstring(c.Name, c.Name + 4));
        SetupImageInput input = ProbeInput(ProbePathForTail());
        // A payload takes the executable past the 64 KiB a tail block needs.
        input.Payload.push_back({1, TestBinaryPath(QEL_QELPACK_PATH)});
        SetupImageParts parts;
        ASSERT_EQ(PrepareSetupImage(input, &parts), 0u);
        ByteVector bare;
        // Composed without a tail first, because the longest text depends on the size of the
        // finished image. The later WriteSetup must produce the same size for the text to fit
        // exactly.
        ASSERT_EQ(ComposeSetupImage(input, parts, &bare), 0u);
        TailLimit limit;
        ComputeTailLimit(bare.size(), 0, &limit);
        ASSERT_EQ(limit.MinBlockSize, 0u) << "the Loader image is large enough for any tail";

        // The lead's bytes in the block: UTF-8 takes 3 per CJK character, wide 2 per unit.
        size_t leadBytes = c.Form == TAIL_FORM_UTF8 ? 1 + 3 * (c.Lead.size() - 1)
                                                    : c.Lead.size() * c.UnitBytes;
        // The division rounds down, so a wide text can leave one byte unused. With a limit of
        // 100000, the wide row gets (100000 - 8 - 4) / 2 = 49994 filler characters.
        size_t fill = (limit.MaxBlockSize - c.Frame - leadBytes) / c.UnitBytes;
        std::wstring text = c.Lead + std::wstring(fill, L'u');

        ByteVector refused = bare;
        TailLimit reported = {};
        // On refusal the limits come back through the last argument, with BlockSize giving the
        // size the rejected block would have had.
        EXPECT_EQ(AppendTailBlock(&refused, text + L"u", c.Form, &reported),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "one more character";
        EXPECT_EQ(reported.MaxBlockSize, limit.MaxBlockSize);
        EXPECT_EQ(reported.BlockSize, c.Frame + leadBytes + (fill + 1) * c.UnitBytes);
        EXPECT_EQ(refused.size(), bare.size()) << "nothing appended";

        input.HasTail = true;
        input.Tail = text;
        input.TailBlockForm = c.Form;
        WriteSetup(setupCase, input);
        RunOptions options;
        // Gives the run a short, known program name and no arguments of its own, so what the probe
        // records is that name, the tail and the appended /d: path.
        options.CommandLine = L"setup.exe";
        RunResult result = RunSetup(setupCase, options);
        EXPECT_EQ(result.ExitCode, 0u);
        ProbeRecord record;
        ASSERT_TRUE(ReadProbeRecord(setupCase, &record));
        std::wstring expected = L"setup.exe " + text + L" /d:\"" + setupCase.ExePath + L"\"";
        // Lengths are compared first and the texts only as true or false, since EXPECT_EQ on the
        // strings would print tens of thousands of characters on a failure.
        EXPECT_EQ(record.CommandLine.size(), expected.size());
        EXPECT_TRUE(record.CommandLine == expected) << "the text arrived changed";
    }
}

// Our checksum is the system's: imagehlp's CheckSumMappedFile over the same bytes.
TEST(SetupImage, ChecksumMatchesTheSystems)
{
    typedef PIMAGE_NT_HEADERS(WINAPI * CheckSumProc)(PVOID, DWORD, PDWORD, PDWORD);
    HMODULE imagehlp = LoadLibraryW(L"imagehlp.dll");
    ASSERT_NE(imagehlp, nullptr);
    // The step through void * avoids the warning compilers give for a direct cast between
    // unrelated function types.
    CheckSumProc checkSum = reinterpret_cast<CheckSumProc>(
        reinterpret_cast<void *>(GetProcAddress(imagehlp, "CheckSumMappedFile")));
    ASSERT_NE(checkSum, nullptr);

    SetupCase setupCase = MakeCase(L"checksum");
    SetupImageInput input = ProbeInput(ProbePathForTail());
    input.Payload.push_back({1, TestBinaryPath(QEL_QELPACK_PATH)});  // past the 64 KiB a tail needs
    input.HasTail = true;
    input.Tail = L"/odd";  // an odd file size: the last byte is a word of its own
    WriteSetup(setupCase, input);
    WCHAR system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // Covers the Loader, a composed setup with a tail, the probe and two system libraries, so the
    // comparison does not rest on a single image or size.
    const std::wstring images[] = {LoaderPath(), setupCase.ExePath, ProbePathForTail(),
                                   std::wstring(system) + L"\\kernel32.dll",
                                   std::wstring(system) + L"\\msi.dll"};
    for (const std::wstring &path : images) {
        ByteVector bytes;
        ASSERT_EQ(ReadWholeFile(path, &bytes), 0u) << Narrow(path);
        PeImage image;
        ASSERT_TRUE(PeOpenImage(bytes.data(), bytes.size(), &image)) << Narrow(path);
        DWORD stored = 0, computed = 0;
        // A null result means imagehlp did not accept the bytes as an image. Only the computed sum
        // is used; the one stored in the file may differ.
        ASSERT_NE(checkSum(bytes.data(), static_cast<DWORD>(bytes.size()), &stored, &computed), nullptr);
        // The offset of the checksum field is passed in because the sum must not depend on the
        // value already stored there.
        EXPECT_EQ(PeComputeChecksum(bytes.data(), bytes.size(), PeChecksumOffset(&image)), computed)
            << Narrow(path) << " (" << bytes.size() << " bytes)";
        // Works on a copy, then reads the four bytes back from the field to show that
        // UpdateImageChecksum stores the same sum it should compute.
        ByteVector updated = bytes;
        ASSERT_EQ(UpdateImageChecksum(&updated), 0u);
        DWORD written = 0;
        memcpy(&written, updated.data() + PeChecksumOffset(&image), 4);
        EXPECT_EQ(written, computed) << Narrow(path) << ": UpdateImageChecksum";
    }
    FreeLibrary(imagehlp);
}

// Runs qelpack with the arguments; returns the exit code, its output and errors in *output.
DWORD RunQelpack(const std::wstring &arguments, std::string *output)
{
    // The program path is quoted because it may contain spaces; the arguments are passed on as
    // given, so callers quote their own.
    ProcessResult result =
        RunProcess(L"\"" + TestBinaryPath(QEL_QELPACK_PATH) + L"\" " + arguments, ProcessOptions());
    *output = result.Output;
    return result.ExitCode;
}

// Takes the command-line route from start to end: qelpack writes the setup, the setup runs and
// hands its command line to the probe, and qelpack then reads the same file back.
TEST(QelpackSetup, WritesASetupExecutableThatListAndVerifyCanRead)
{
    SetupCase setupCase = MakeCase(L"qelpack");
    std::string output;
    std::wstring arguments =
        L"setup --loader \"" + LoaderPath() + L"\" --library \"" + TestBinaryPath(QEL_PROBE_PATH) +
        L"\" --payload \"2A=" + TestBinaryPath(QEL_QELPACK_PATH) +
        L"\" --arguments /a --tail \"/t u\" --tail-form wide"
        L" --package-code {0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87} -o \"" + setupCase.ExePath + L"\"";
    ASSERT_EQ(RunQelpack(arguments, &output), 0u) << output;
    EXPECT_EQ(VersionValue(setupCase.ExePath, L"PackageCode"), L"{0B5E6A3C-9D21-4F7E-A8B4-3C2D1E0F9A87}");

    RunOptions options;
    options.CommandLine = L"setup.exe /q";
    RunResult result = RunSetup(setupCase, options);
    EXPECT_EQ(result.ExitCode, 0u);
    ProbeRecord record;
    ASSERT_TRUE(ReadProbeRecord(setupCase, &record));
    // Shows the order in which the pieces are joined: program name, stored arguments, tail, the
    // caller's own arguments, and the /d: path last.
    EXPECT_EQ(record.CommandLine, L"setup.exe /a /t u /q /d:\"" + setupCase.ExePath + L"\"");

    struct Case {
        const wchar_t *Arguments;
        DWORD ExitCode;
        const char *Expected;  // in the output
    };
    // Each %ls is replaced by the setup's path. Entry ids are listed as sixteen hexadecimal
    // digits, so the payload given as 2A appears zero-padded. Failures return the Windows error
    // code as the exit code, and --offset cannot be combined with --section.
    const Case cases[] = {
        {L"list \"%ls\" --section .qelarch", 0, "000000000000002A "},
        {L"list \"%ls\" --section .qelstub", 0, "FFFFFFFFFFFF0010 "},
        {L"verify \"%ls\" --section .qelstub", 0, "1 entries"},
        {L"list \"%ls\" --section .qelnone", ERROR_NOT_FOUND, "setup.exe: no section .qelnone\n"},
        {L"list \"%ls\" --section .qelarch --offset 512", ERROR_INVALID_PARAMETER,
         "--offset and --section"},
    };
    for (const Case &c : cases) {
        WCHAR command[1024];
        swprintf(command, 1024, c.Arguments, setupCase.ExePath.c_str());
        EXPECT_EQ(RunQelpack(command, &output), c.ExitCode) << Narrow(command) << ": " << output;
        EXPECT_NE(output.find(c.Expected), std::string::npos) << Narrow(command) << ": " << output;
    }
}

}  // namespace
