// Rewrites the version resource of a PE image: the resource tree is read, the version block
// rebuilt with the wanted string values, and the whole tree written into a new section.
#include "pe_image.h"
#include "pe_reader.h"

#include <string.h>
#include <wchar.h>

#include <algorithm>

namespace {

// One leaf of the resource tree: type / name / language, all numeric in Loader.
struct ResourceLeaf {
    // Type, Name and Language are the ids met on the way down the tree's three levels;
    // WriteResourceTree groups and sorts the leaves by them.
    WORD Type;
    WORD Name;
    WORD Language;
    DWORD CodePage;
    // A copy, so the leaf stays valid when the image vector is resized later.
    ByteVector Data;
};

// One node of a version block: key, value (bytes, or characters when IsText) and children.
struct VersionNode {
    std::wstring Key;
    bool IsText;
    ByteVector Value;  // raw value bytes as stored
    // Has to agree with Value: half its byte count for text, the same count otherwise. The writer
    // stores it unchanged, so code that replaces Value must set this too.
    WORD ValueLength;  // as stored: bytes, or characters for text
    std::vector<VersionNode> Children;
};

// The image's bytes behind a resource address: through the shared, bounds-checked reader.
typedef PeImage ImageView;

const BYTE *BytesAt(const ImageView &view, DWORD rva, DWORD count)
{
    return PeBytesAt(&view, rva, count);
}

// Reads one directory level; entries with names instead of ids are not supported (Loader has
// none) and make the image count as malformed.
bool ReadDirectory(const ImageView &view, DWORD rootRva, DWORD offset,
                   std::vector<std::pair<WORD, DWORD>> *entries)
{
    const BYTE *directory = BytesAt(view, rootRva + offset, sizeof(PeResourceDirectory));
    if (!directory)
        return false;
    PeResourceDirectory header;
    // Copied out rather than cast, because an offset taken from the file need not be aligned for
    // the struct.
    memcpy(&header, directory, sizeof(header));
    DWORD count = header.NumberOfNamedEntries + header.NumberOfIdEntries;
    if (header.NumberOfNamedEntries)
        return false;
    const BYTE *list = BytesAt(view, rootRva + offset + sizeof(header),
                               count * sizeof(PeResourceDirectoryEntry));
    if (!list && count)
        return false;
    for (DWORD index = 0; index < count; ++index) {
        PeResourceDirectoryEntry entry;
        memcpy(&entry, list + index * sizeof(entry), sizeof(entry));
        // The high bit of the offset is passed on, since the caller tests it to tell a
        // subdirectory from a data entry.
        entries->push_back({static_cast<WORD>(entry.Name & 0xFFFF), entry.OffsetToData});
    }
    return true;
}

// Walks three fixed levels instead of recursing, so an offset that points back to an earlier
// directory cannot loop forever. An image without resources gives true and no leaves; after false
// the vector may hold the leaves read so far.
bool ReadResourceLeaves(const ByteVector &image, std::vector<ResourceLeaf> *leaves)
{
    ImageView view;
    if (!PeOpenImage(image.data(), image.size(), &view))
        return false;
    const PeDataDirectory &resources =
        view.Nt.OptionalHeader.DataDirectory[PE_DIRECTORY_RESOURCE];
    if (resources.VirtualAddress == 0)
        return true;
    DWORD root = resources.VirtualAddress;

    std::vector<std::pair<WORD, DWORD>> types;
    if (!ReadDirectory(view, root, 0, &types))
        return false;
    for (const auto &type : types) {
        if (!(type.second & PE_RESOURCE_IS_DIRECTORY))
            return false;
        std::vector<std::pair<WORD, DWORD>> names;
        if (!ReadDirectory(view, root, type.second & 0x7FFFFFFF, &names))
            return false;
        for (const auto &name : names) {
            if (!(name.second & PE_RESOURCE_IS_DIRECTORY))
                return false;
            std::vector<std::pair<WORD, DWORD>> languages;
            if (!ReadDirectory(view, root, name.second & 0x7FFFFFFF, &languages))
                return false;
            for (const auto &language : languages) {
                if (language.second & PE_RESOURCE_IS_DIRECTORY)
                    return false;
                // Offsets inside the tree count from its root, so root is added here.
                const BYTE *entryBytes =
                    BytesAt(view, root + language.second, sizeof(PeResourceDataEntry));
                if (!entryBytes)
                    return false;
                PeResourceDataEntry entry;
                memcpy(&entry, entryBytes, sizeof(entry));
                // Unlike the offsets above, OffsetToData is already relative to the image base;
                // adding root would read the wrong bytes.
                const BYTE *data = BytesAt(view, entry.OffsetToData, entry.Size);
                // Zero-length data may come back as null and still makes a leaf, with an empty
                // Data.
                if (!data && entry.Size)
                    return false;
                ResourceLeaf leaf{type.first, name.first, language.first, entry.CodePage, {}};
                leaf.Data.assign(data, data + entry.Size);
                leaves->push_back(leaf);
            }
        }
    }
    return true;
}

// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t value)
{
    return (value + 3) & ~static_cast<size_t>(3);
}

// Little-endian, without a bounds check: the caller must have made sure that offset + 1 lies
// inside the block.
WORD ReadWordAt(const ByteVector &block, size_t offset)
{
    return static_cast<WORD>(block[offset] | (block[offset + 1] << 8));
}

// Parses the node at offset; its extent is [offset, offset + wLength).
bool ParseVersionNode(const ByteVector &block, size_t offset, size_t limit, VersionNode *node)
{
    // Covers the three header words read next.
    if (offset + 6 > limit)
        return false;
    WORD length = ReadWordAt(block, offset);
    WORD valueLength = ReadWordAt(block, offset + 2);
    WORD type = ReadWordAt(block, offset + 4);
    size_t end = offset + length;
    // A zero length would keep the parent's child loop on the same spot forever. For a child,
    // limit is the parent's end, so it cannot reach past its parent.
    if (length < 6 || end > limit)
        return false;

    size_t cursor = offset + 6;
    node->Key.clear();
    for (;;) {
        if (cursor + 2 > end)
            return false;
        WCHAR unit = ReadWordAt(block, cursor);
        cursor += 2;
        if (!unit)
            break;
        node->Key.push_back(unit);
    }
    // Padding is measured from the start of the block. For a root with the key VS_VERSION_INFO, 6
    // header bytes and 32 key bytes end at 38, so the value starts at 40.
    cursor = Align4(cursor);
    node->IsText = type == 1;
    node->ValueLength = valueLength;
    // Text lengths count 16-bit units: a stored 4 means 8 bytes.
    size_t valueBytes = node->IsText ? valueLength * 2u : valueLength;
    if (cursor + valueBytes > end)
        return false;
    node->Value.assign(block.begin() + cursor, block.begin() + cursor + valueBytes);
    cursor = Align4(cursor + valueBytes);

    // A remainder under six bytes cannot hold a header and is passed over as padding.
    while (cursor + 6 <= end) {
        VersionNode child;
        if (!ParseVersionNode(block, cursor, end, &child))
            return false;
        // The child has just parsed, so this length is at least 6 and the cursor moves forward.
        cursor = Align4(cursor + ReadWordAt(block, cursor));
        node->Children.push_back(child);
    }
    return true;
}

void PutWord(ByteVector *out, size_t offset, WORD value)
{
    (*out)[offset] = static_cast<BYTE>(value);
    (*out)[offset + 1] = static_cast<BYTE>(value >> 8);
}

// Appends the node and, recursively, its children to one buffer. The buffer must be empty for the
// root, because alignment is measured from its start. Padding added here lies outside this node's
// length but inside its parent's.
void WriteVersionNode(const VersionNode &node, ByteVector *out)
{
    out->resize(Align4(out->size()), 0);
    size_t start = out->size();
    // Holds the place of the header, whose length is known only after the children are written.
    out->resize(start + 6, 0);
    AppendUtf16(out, node.Key);
    out->push_back(0);
    out->push_back(0);
    // This padding counts in the node's length even when nothing follows it. ParseVersionNode
    // needs that, as it compares the aligned cursor with the node's end.
    out->resize(Align4(out->size()), 0);
    out->insert(out->end(), node.Value.begin(), node.Value.end());
    for (const VersionNode &child : node.Children)
        WriteVersionNode(child, out);
    // The cast may drop high bits of an oversized node; SetStringsInBlock then rejects the whole
    // block by its total size.
    PutWord(out, start, static_cast<WORD>(out->size() - start));
    PutWord(out, start + 2, node.ValueLength);
    PutWord(out, start + 4, node.IsText ? 1 : 0);
}

// The terminator belongs to the value and is counted: "1.0" gives 8 bytes and a ValueLength of 4.
VersionNode TextNode(const std::wstring &key, const std::wstring &value)
{
    VersionNode node{key, true, {}, 0, {}};
    AppendUtf16(&node.Value, value);
    node.Value.push_back(0);
    node.Value.push_back(0);
    node.ValueLength = static_cast<WORD>(node.Value.size() / 2);
    return node;
}

// The result points into parent->Children and is invalid once that vector grows or shifts.
// Ignoring case lets a lower-case table key find one stored in upper case.
VersionNode *FindChild(VersionNode *parent, const std::wstring &key)
{
    for (VersionNode &child : parent->Children) {
        if (_wcsicmp(child.Key.c_str(), key.c_str()) == 0)
            return &child;
    }
    return nullptr;
}

// Sets the values in the string table of the first translation (the one readers query).
bool SetStringsInBlock(ByteVector *block, const std::vector<VersionString> &values)
{
    // All edits go to this parsed copy, and the block is replaced only at the end, so a false
    // return leaves it as it was.
    VersionNode root;
    if (!ParseVersionNode(*block, 0, block->size(), &root))
        return false;

    WCHAR tableKey[16];
    VersionNode *varInfo = FindChild(&root, L"VarFileInfo");
    VersionNode *translation = varInfo ? FindChild(varInfo, L"Translation") : nullptr;
    if (!translation || translation->Value.size() < 4)
        return false;
    // Two little-endian words in lower-case hex: the bytes 09 04 B0 04 give 040904b0. This must
    // come before the insert below, which shifts the children of root and so invalidates
    // translation.
    swprintf(tableKey, 16, L"%04x%04x",
             translation->Value[0] | (translation->Value[1] << 8),
             translation->Value[2] | (translation->Value[3] << 8));

    VersionNode *stringInfo = FindChild(&root, L"StringFileInfo");
    if (!stringInfo) {
        root.Children.insert(root.Children.begin(), VersionNode{L"StringFileInfo", true, {}, 0, {}});
        stringInfo = &root.Children.front();
    }
    VersionNode *table = FindChild(stringInfo, tableKey);
    if (!table) {
        stringInfo->Children.push_back(VersionNode{tableKey, true, {}, 0, {}});
        table = &stringInfo->Children.back();
    }
    // When a name occurs twice in values the last one wins, as the second pass finds the node the
    // first one made.
    for (const VersionString &value : values) {
        // The longest accepted value, 0x7FEF units plus the terminator, takes 65504 bytes, so its
        // length still fits the 16-bit fields.
        if (value.Value.size() >= 0x7FF0)
            return false;
        VersionNode *existing = FindChild(table, value.Name);
        if (existing)
            *existing = TextNode(value.Name, value.Value);
        else
            table->Children.push_back(TextNode(value.Name, value.Value));
    }

    ByteVector rebuilt;
    WriteVersionNode(root, &rebuilt);
    // The root's length spans the whole block and is a 16-bit field.
    if (rebuilt.size() > 0xFFFF)
        return false;
    *block = rebuilt;
    return true;
}

// Lays out a three-level tree of numeric ids: directories first, then data entries, then data.
ByteVector WriteResourceTree(const std::vector<ResourceLeaf> &leaves, DWORD sectionRva)
{
    std::vector<WORD> types;
    for (const ResourceLeaf &leaf : leaves) {
        if (std::find(types.begin(), types.end(), leaf.Type) == types.end())
            types.push_back(leaf.Type);
    }
    // The PE format wants numeric ids in ascending order within a directory; names and languages
    // are sorted below for the same reason.
    std::sort(types.begin(), types.end());

    // Directory bytes are emitted breadth first; offsets are patched once the sizes are known.
    ByteVector tree;
    // Returns an offset, not a pointer, because later resizes may move the tree's bytes.
    auto addDirectory = [&tree](size_t count) {
        size_t at = tree.size();
        tree.resize(at + sizeof(PeResourceDirectory) + count * sizeof(PeResourceDirectoryEntry), 0);
        PeResourceDirectory header = {};
        header.NumberOfIdEntries = static_cast<WORD>(count);
        memcpy(tree.data() + at, &header, sizeof(header));
        return at;
    };
    // Writes target as given; for a subdirectory the caller has to set the high bit.
    auto setEntry = [&tree](size_t directory, size_t index, WORD id, DWORD target) {
        PeResourceDirectoryEntry entry = {};
        entry.Name = id;
        entry.OffsetToData = target;
        memcpy(tree.data() + directory + sizeof(PeResourceDirectory) + index * sizeof(entry),
               &entry, sizeof(entry));
    };

    // Language entries wait here because their targets, the data entries, get offsets only after
    // the last directory is laid out.
    struct Pending { size_t Directory; size_t Index; size_t Leaf; };
    std::vector<Pending> dataEntries;
    // With a single leaf the root takes 16 + 8 = 24 bytes, the name directory starts at 24 and the
    // language directory at 48.
    size_t root = addDirectory(types.size());
    for (size_t t = 0; t < types.size(); ++t) {
        std::vector<WORD> names;
        for (const ResourceLeaf &leaf : leaves) {
            if (leaf.Type == types[t] && std::find(names.begin(), names.end(), leaf.Name) == names.end())
                names.push_back(leaf.Name);
        }
        std::sort(names.begin(), names.end());
        size_t nameDirectory = addDirectory(names.size());
        setEntry(root, t, types[t], static_cast<DWORD>(nameDirectory) | PE_RESOURCE_IS_DIRECTORY);
        for (size_t n = 0; n < names.size(); ++n) {
            std::vector<size_t> languages;
            for (size_t l = 0; l < leaves.size(); ++l) {
                if (leaves[l].Type == types[t] && leaves[l].Name == names[n])
                    languages.push_back(l);
            }
            // Sorts indexes into leaves, so the resource data itself is not moved or copied.
            std::sort(languages.begin(), languages.end(), [&leaves](size_t a, size_t b) {
                return leaves[a].Language < leaves[b].Language;
            });
            size_t languageDirectory = addDirectory(languages.size());
            setEntry(nameDirectory, n, names[n],
                     static_cast<DWORD>(languageDirectory) | PE_RESOURCE_IS_DIRECTORY);
            for (size_t l = 0; l < languages.size(); ++l)
                dataEntries.push_back({languageDirectory, l, languages[l]});
        }
    }

    // No directory may be added from here on. In the single-leaf case the data entry sits at 72
    // and its data at 88.
    size_t entryBase = tree.size();
    tree.resize(entryBase + dataEntries.size() * sizeof(PeResourceDataEntry), 0);
    for (size_t index = 0; index < dataEntries.size(); ++index) {
        const Pending &pending = dataEntries[index];
        const ResourceLeaf &leaf = leaves[pending.Leaf];
        size_t entryOffset = entryBase + index * sizeof(PeResourceDataEntry);
        setEntry(pending.Directory, pending.Index, leaf.Language, static_cast<DWORD>(entryOffset));

        // Pads before the address is taken, so OffsetToData names the first data byte and not the
        // padding.
        tree.resize((tree.size() + 7) & ~static_cast<size_t>(7), 0);
        PeResourceDataEntry entry = {};
        entry.OffsetToData = sectionRva + static_cast<DWORD>(tree.size());
        entry.Size = static_cast<DWORD>(leaf.Data.size());
        entry.CodePage = leaf.CodePage;
        memcpy(tree.data() + entryOffset, &entry, sizeof(entry));
        tree.insert(tree.end(), leaf.Data.begin(), leaf.Data.end());
    }
    return tree;
}

}  // namespace

// Returns 0 or an error code. The image is only read until AppendSection, so the errors before
// that call leave it unchanged.
DWORD SetVersionStrings(ByteVector *image, const std::vector<VersionString> &values)
{
    std::vector<ResourceLeaf> leaves;
    if (!ReadResourceLeaves(*image, &leaves))
        return ERROR_BAD_EXE_FORMAT;
    ResourceLeaf *version = nullptr;
    for (ResourceLeaf &leaf : leaves) {
        // Type 16 is RT_VERSION. Just the first such leaf is edited; the others are written back
        // with their data as read.
        if (leaf.Type == 16) {
            version = &leaf;
            break;
        }
    }
    if (!version)
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!SetStringsInBlock(&version->Data, values))
        return ERROR_INVALID_DATA;

    // The new section's address is known only once it is placed: place a tree of the final
    // size first (addresses only change numbers, not sizes), then write the real one into it.
    ByteVector draft = WriteResourceTree(leaves, 0);
    SectionLocation section;
    DWORD error = AppendSection(image, ".rsrc", draft, 0,
                                PE_SECTION_INITIALIZED_DATA | PE_SECTION_MEM_READ, &section);
    if (error)
        return error;
    // The same leaves in the same order give the same layout, so this tree fits exactly over the
    // draft.
    ByteVector tree = WriteResourceTree(leaves, section.VirtualAddress);
    memcpy(image->data() + section.PointerToRawData, tree.data(), tree.size());

    PeImage headers;
    // Opened after the append, so that the header offset used below describes the image as it is
    // now.
    if (!PeOpenImage(image->data(), image->size(), &headers))
        return ERROR_BAD_EXE_FORMAT;
    // From here readers of the image find the new tree through the data directory.
    PeDataDirectory resources = {section.VirtualAddress, static_cast<uint32_t>(tree.size())};
    memcpy(image->data() + headers.NtHeadersOffset + offsetof(PeNtHeaders64, OptionalHeader) +
               offsetof(PeOptionalHeader64, DataDirectory) +
               PE_DIRECTORY_RESOURCE * sizeof(PeDataDirectory),
           &resources, sizeof(resources));
    return 0;
}
