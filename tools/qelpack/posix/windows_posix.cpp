// The Windows functions of windows.h over POSIX, for the native qelpack.
//
// What a file from Linux gets where Windows would ask the file system:
//   attributes   FILE_ATTRIBUTE_ARCHIVE for a file (FILE_ATTRIBUTE_DIRECTORY for a folder),
//                plus FILE_ATTRIBUTE_READONLY when nobody may write it, plus
//                FILE_ATTRIBUTE_HIDDEN when its name starts with "." (what Wine reports);
//                setting attributes changes only the write permission (read-only).
//   times        last-write time from the modification time, and so is the creation time
//                (what Wine reports for a Linux file: both builds then write the same bytes;
//                extraction never applies the creation time).
//   identity     device and inode.
#include "windows.h"

#include "pe_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

// Gives the native build its Windows file, memory, text, time and version calls by turning each
// into the POSIX call that does the work. Paths go through PathOf to UTF-8, handles are shifted
// file descriptors, and a failing file call passes errno through Fail and CodeFor into this
// per-thread code, which GetLastError returns. Apart from SetFilePointer, a successful call leaves
// the last code standing, so it means something only right after a failure. The version functions
// form a chain: LoadLibraryExW recognises the library by its name, GetProcAddress hands out three
// local functions, and those read the PE resource straight from the file.
static thread_local DWORD lastError = 0;

DWORD GetLastError(void)
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

// The Windows code for an errno. A missing file is ERROR_FILE_NOT_FOUND when its folder exists
// and ERROR_PATH_NOT_FOUND when not, as Windows tells them apart.
static DWORD CodeFor(int error, const std::string &path = std::string())
{
    // The error arrives by value, so the stat below may overwrite errno without changing the case
    // chosen here. An errno with no case of its own, such as EXDEV from a rename across file
    // systems, ends as ERROR_GEN_FAILURE.
    switch (error) {
    case ENOENT: {
        size_t slash = path.rfind('/');
        struct stat folder;
        // For "/a/b/c.txt" the folder asked about is "/a/b". A name without a slash, a name right
        // under the root and the empty default path skip the question and give
        // ERROR_FILE_NOT_FOUND.
        if (slash != std::string::npos && slash > 0 &&
            stat(path.substr(0, slash).c_str(), &folder) != 0)
            return ERROR_PATH_NOT_FOUND;
        return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_NO_DATA;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EIO: return ERROR_IO_DEVICE;
    }
    return ERROR_GEN_FAILURE;
}

// Passes no path, so ENOENT becomes ERROR_FILE_NOT_FOUND here whatever folder was meant. An errno
// of 0 would come out as ERROR_GEN_FAILURE, so callers must test for it first.
void SetLastErrorFromErrno(int error)
{
    lastError = CodeFor(error);
}

// Returns FALSE so that a BOOL function can record the code and leave in one statement. Pass errno
// directly after the failing call, before another library call can change it, and pass the path
// where a missing folder should be told from a missing file.
static BOOL Fail(int error, const std::string &path = std::string())
{
    lastError = CodeFor(error, path);
    return FALSE;
}

// Code points to UTF-8 and back. A lone surrogate is an error when `strict`, else U+FFFD.
static bool EncodeUtf8(const wchar_t *text, size_t count, bool strict, std::string *out)
{
    // Appends to out and does not clear it. When strict stops at a bad value, the characters
    // before it have already been appended, so the caller must discard out on false.
    for (size_t index = 0; index < count; ++index) {
        uint32_t c = static_cast<uint32_t>(text[index]);
        // The cast to unsigned turns a negative wchar_t into a value above 0x10FFFF, so this one
        // test catches it along with surrogates and numbers beyond Unicode.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            if (strict)
                return false;
            c = 0xFFFD;
        }
        // The lead byte carries the top bits and each following byte six more. U+00E9 becomes C3
        // A9, U+20AC becomes E2 82 AC and U+1F600 becomes F0 9F 98 80.
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | c >> 6));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | c >> 12));
            out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | c >> 18));
            out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// Not strict, so a lone surrogate in a path becomes U+FFFD instead of failing the call.
// Backslashes pass through unchanged, and on Linux they are ordinary name characters. The path
// must not be null, because wcslen reads it.
static std::string PathOf(LPCWSTR path)
{
    std::string narrow;
    EncodeUtf8(path, wcslen(path), false, &narrow);
    return narrow;
}

// Handles are file descriptors moved up by one, so that descriptor 0 is not a null handle.
static int DescriptorOf(HANDLE handle)
{
    // INVALID_HANDLE_VALUE gives -2 and a null handle gives -1. Neither is a descriptor, so the
    // system call answers EBADF and the caller sees ERROR_INVALID_HANDLE.
    return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1;
}

// The exact inverse of DescriptorOf, and the two must change together. Descriptor 0 becomes handle
// 1, and standard output becomes handle 2.
static HANDLE HandleOf(int descriptor)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor) + 1);
}

// Opens the file with the nearest POSIX flags. The share mode, security attributes and template
// are ignored, so sharing is not enforced between openers. Failure returns INVALID_HANDLE_VALUE,
// not null, with the last error set.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, SECURITY_ATTRIBUTES *, DWORD creation,
                   DWORD flags, HANDLE)
{
    std::string name = PathOf(path);
    int mode = (access & GENERIC_READ) && (access & GENERIC_WRITE) ? O_RDWR
               : (access & GENERIC_WRITE)                          ? O_WRONLY
                                                                   : O_RDONLY;
    // OPEN_EXISTING adds no flag, because a plain open already fails with ENOENT when the file is
    // missing. O_EXCL makes CREATE_NEW fail with EEXIST, which is reported as ERROR_FILE_EXISTS.
    switch (creation) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING: mode |= O_TRUNC; break;
    }
    // Access 0 asks only about the file (its identity): a folder may be opened too.
    if (access == 0)
        mode = O_RDONLY | O_PATH;
    // O_CLOEXEC keeps the descriptor out of programs this process may start. Mode 0666 is cut down
    // by the umask and matters only when the file is created.
    int descriptor = open(name.c_str(), mode | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        Fail(errno, name);
        return INVALID_HANDLE_VALUE;
    }
    struct stat info;
    // Linux opens a folder for reading without complaint and fails only at the first read.
    // Checking here gives ERROR_ACCESS_DENIED at the open, as Windows does. Access 0 is exempt
    // because identity queries on folders rely on it.
    if (access != 0 && fstat(descriptor, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(descriptor);
        lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    // The name goes at once; the data stays until the descriptor is closed.
    if (flags & FILE_FLAG_DELETE_ON_CLOSE)
        unlink(name.c_str());
    return HandleOf(descriptor);
}

BOOL CloseHandle(HANDLE handle)
{
    if (close(DescriptorOf(handle)) != 0)
        return Fail(errno);
    return TRUE;
}

// Reads until count bytes have arrived or the file ends, since one read may return less. TRUE with
// *done below count therefore means the end was reached. On an error *done still says how many
// bytes arrived before it. done must not be null.
BOOL ReadFile(HANDLE file, void *buffer, DWORD count, DWORD *done, void *)
{
    DWORD total = 0;
    while (total < count) {
        ssize_t got = read(DescriptorOf(file), static_cast<char *>(buffer) + total, count - total);
        // A signal interrupted the call before any byte moved, so it is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *done = total;
            return Fail(errno);
        }
        if (got == 0)
            break;
        total += static_cast<DWORD>(got);
    }
    *done = total;
    return TRUE;
}

// Repeats short writes until everything is out, so TRUE means that *done equals count. After a
// failure such as a full disk, *done tells how much had been written before it.
BOOL WriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *done, void *)
{
    DWORD total = 0;
    while (total < count) {
        ssize_t put = write(DescriptorOf(file), static_cast<const char *>(buffer) + total,
                            count - total);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            *done = total;
            return Fail(errno);
        }
        total += static_cast<DWORD>(put);
    }
    *done = total;
    return TRUE;
}

// Any method other than FILE_BEGIN and FILE_CURRENT counts as FILE_END.
static int Whence(DWORD method)
{
    return method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG *high, DWORD method)
{
    // With high given, distance is only the low half and must not be sign-extended: *high 1 and
    // distance 0 mean 4,294,967,296, and -1 in both means -1. Without high, distance is a signed
    // 32-bit offset by itself.
    off_t wanted = high ? static_cast<off_t>((static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) |
                                             static_cast<uint32_t>(distance))
                        : static_cast<off_t>(distance);
    // Caught before lseek, whose EINVAL would be reported as ERROR_INVALID_PARAMETER and not as
    // the seek code Windows gives.
    if (Whence(method) == SEEK_SET && wanted < 0) {
        lastError = ERROR_NEGATIVE_SEEK;
        return INVALID_SET_FILE_POINTER;
    }
    off_t at = lseek(DescriptorOf(file), wanted, Whence(method));
    if (at < 0) {
        Fail(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (high)
        *high = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    // A valid position may have the low half 0xFFFFFFFF, the same value as
    // INVALID_SET_FILE_POINTER. Clearing the code lets the caller tell the two apart by asking
    // GetLastError.
    lastError = 0;
    return static_cast<DWORD>(at);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER *position, DWORD method)
{
    off_t at = lseek(DescriptorOf(file), static_cast<off_t>(distance.QuadPart), Whence(method));
    if (at < 0)
        return Fail(errno);
    if (position)
        position->QuadPart = at;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size)
{
    struct stat info;
    if (fstat(DescriptorOf(file), &info) != 0)
        return Fail(errno);
    size->QuadPart = info.st_size;
    return TRUE;
}

// FILETIME counts 100 ns from 1601-01-01; Unix time seconds from 1970-01-01.
static const int64_t UNIX_EPOCH_IN_FILETIME_SECONDS = 11644473600LL;

// Unix time 0 becomes 116444736000000000, split into two 32-bit halves. Nanoseconds are cut to
// steps of 100, so 123456789 ns is kept as 1234567 units.
static FILETIME FileTimeOf(const struct timespec &time)
{
    uint64_t value = static_cast<uint64_t>(time.tv_sec + UNIX_EPOCH_IN_FILETIME_SECONDS) * 10000000u +
                     static_cast<uint64_t>(time.tv_nsec) / 100;
    FILETIME result = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    return result;
}

// Undoes FileTimeOf except for the digits below 100 ns: 1234567 units come back as 123456700 ns.
// Times before 1970 give negative seconds, while the nanoseconds stay from 0 to 999,999,900 as
// futimens requires.
static struct timespec TimespecOf(const FILETIME &time)
{
    uint64_t value = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    struct timespec result;
    result.tv_sec = static_cast<time_t>(value / 10000000u) - UNIX_EPOCH_IN_FILETIME_SECONDS;
    result.tv_nsec = static_cast<long>(value % 10000000u) * 100;
    return result;
}

// Applies only the last-write time. The creation and access times passed in are ignored:
// UTIME_OMIT leaves the file's access time as it is, and a null write leaves the modification time
// alone too.
BOOL SetFileTime(HANDLE file, const FILETIME *, const FILETIME *, const FILETIME *write)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = write ? TimespecOf(*write) : times[0];
    if (futimens(DescriptorOf(file), times) != 0)
        return Fail(errno);
    return TRUE;
}

static DWORD AttributesOf(const struct stat &info, const std::string &name)
{
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // All three write bits must be clear: mode 0444 is read-only, while 0464 is not because the
    // group may write. The bits are judged by themselves, not by whether this user could write.
    if (!(info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        attributes |= FILE_ATTRIBUTE_READONLY;
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // The size test excludes "." and the comparison excludes "..", which name folders and are not
    // hidden entries. An empty name also passes through without the hidden flag.
    if (base.size() > 1 && base[0] == '.' && base != "..")
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes;
}

// The volume number and file index come from the device and inode, so two handles on the same file
// compare equal however they were opened. This works for handles opened with access 0 as well.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *result)
{
    struct stat info;
    if (fstat(DescriptorOf(file), &info) != 0)
        return Fail(errno);
    memset(result, 0, sizeof(*result));
    // A descriptor does not know its name, so FILE_ATTRIBUTE_HIDDEN is never reported here. Use
    // the functions that take a path when that flag matters.
    result->dwFileAttributes = AttributesOf(info, "");
    result->ftLastWriteTime = FileTimeOf(info.st_mtim);
    result->ftLastAccessTime = FileTimeOf(info.st_atim);
    result->ftCreationTime = result->ftLastWriteTime;
    result->dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
    result->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_size) >> 32);
    result->nFileSizeLow = static_cast<DWORD>(info.st_size);
    result->nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
    result->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_ino) >> 32);
    result->nFileIndexLow = static_cast<DWORD>(info.st_ino);
    return TRUE;
}

// stat follows symbolic links, so the answer describes the target, and a dangling link counts as a
// missing file.
DWORD GetFileAttributesW(LPCWSTR path)
{
    std::string name = PathOf(path);
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
        Fail(errno, name);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(info, name);
}

// Only FILE_ATTRIBUTE_READONLY has an effect. Setting it turns 0664 into 0444, and clearing it
// afterwards gives 0644, because only the owner's write bit is put back. A file that somebody may
// already write keeps its mode.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes)
{
    std::string name = PathOf(path);
    struct stat info;
    if (stat(name.c_str(), &info) != 0)
        return Fail(errno, name);
    mode_t mode = info.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (!(mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        mode |= S_IWUSR;
    // chmod is skipped when nothing changes, so a user who does not own the file can still ask for
    // the state it already has without getting EPERM.
    if (mode != (info.st_mode & 07777) && chmod(name.c_str(), mode) != 0)
        return Fail(errno, name);
    return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS, void *result)
{
    std::string name = PathOf(path);
    struct stat info;
    if (stat(name.c_str(), &info) != 0)
        return Fail(errno, name);
    WIN32_FILE_ATTRIBUTE_DATA *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(result);
    data->dwFileAttributes = AttributesOf(info, name);
    data->ftLastWriteTime = FileTimeOf(info.st_mtim);
    data->ftLastAccessTime = FileTimeOf(info.st_atim);
    data->ftCreationTime = data->ftLastWriteTime;
    // A folder's st_size is a detail of the file system, so a folder is reported with size 0.
    uint64_t size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

// A folder is refused: Linux answers EISDIR, which becomes ERROR_ACCESS_DENIED.
BOOL DeleteFileW(LPCWSTR path)
{
    std::string name = PathOf(path);
    if (unlink(name.c_str()) != 0)
        return Fail(errno, name);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    std::string source = PathOf(from), target = PathOf(to);
    struct stat info;
    // rename replaces an existing target without asking, so without the replace flag the target
    // has to be looked for first.
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && stat(target.c_str(), &info) == 0) {
        lastError = ERROR_ALREADY_EXISTS;
        return FALSE;
    }
    // The target is the path handed to Fail, so a missing target folder gives
    // ERROR_PATH_NOT_FOUND. A missing source whose target folder exists gives
    // ERROR_FILE_NOT_FOUND.
    if (rename(source.c_str(), target.c_str()) != 0)
        return Fail(errno, target);
    return TRUE;
}

// Follows the Windows rule for sized buffers: the length without the terminating null when the
// text fits, otherwise the size needed including it, with the buffer untouched. "abc" returns 3
// for size 4 but 4 for size 3, so a result of at least size means failure.
static DWORD CopyOut(const std::wstring &text, DWORD size, LPWSTR buffer)
{
    if (text.size() + 1 > size)
        return static_cast<DWORD>(text.size() + 1);
    wcscpy(buffer, text.c_str());
    return static_cast<DWORD>(text.size());
}

// Each byte becomes one character with no decoding, so the entries of CODE_TEXTS must stay plain
// ASCII.
static std::wstring Widen(const std::string &text)
{
    std::wstring wide;
    for (unsigned char c : text)
        wide.push_back(c);  // folder names from the environment; ASCII in practice
    return wide;
}

// An unset or empty TMPDIR falls back to "/tmp". The result ends with a slash, so a file name can
// be appended directly.
DWORD GetTempPathW(DWORD size, LPWSTR buffer)
{
    const char *folder = getenv("TMPDIR");
    std::string path = folder && *folder ? folder : "/tmp";
    if (path.back() != '/')
        path.push_back('/');
    return CopyOut(Widen(path), size, buffer);
}

// Creates an empty file and returns the number in its name, or 0 on failure. The caller's own
// number is ignored, and a free one is always searched for. Only the first three characters of the
// prefix are used, and name must have room for MAX_PATH characters.
UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT, LPWSTR name)
{
    std::wstring base = folder;
    if (!base.empty() && base.back() != L'/' && base.back() != L'\\')
        base.push_back(L'/');
    std::wstring start(prefix, wcsnlen(prefix, 3));
    UINT seed = static_cast<UINT>(getpid()) ^ static_cast<UINT>(time(nullptr));
    for (UINT attempt = 0; attempt < 65536; ++attempt) {
        // Stays within 16 bits and skips 0, which would read as failure when returned. From a seed
        // of 0xFFFF the tries are FFFF, then 1, then 2.
        UINT unique = (seed + attempt) & 0xFFFF;
        if (!unique)
            continue;
        wchar_t hex[8];
        swprintf(hex, 8, L"%X", unique);
        std::wstring candidate = base + start + hex + L".tmp";
        std::string path = PathOf(candidate.c_str());
        // O_EXCL makes the test for existence and the creation one step, so two processes cannot
        // be given the same name. The file is left behind to hold the name for the caller.
        int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            close(descriptor);
            if (candidate.size() >= MAX_PATH)
                break;
            wcscpy(name, candidate.c_str());
            return unique;
        }
        // Only a taken name is worth another try. Other errors, such as a missing folder or a
        // denied write, would meet every candidate alike.
        if (errno != EEXIST) {
            Fail(errno, path);
            return 0;
        }
    }
    lastError = ERROR_FILE_EXISTS;
    return 0;
}

BOOL FileTimeToSystemTime(const FILETIME *time, SYSTEMTIME *system)
{
    uint64_t value = static_cast<uint64_t>(time->dwHighDateTime) << 32 | time->dwLowDateTime;
    // Windows treats the count as signed and refuses values with the top bit set.
    if (value >> 63) {
        lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    uint64_t seconds = value / 10000000u;
    int64_t days = static_cast<int64_t>(seconds / 86400);
    uint64_t rest = seconds % 86400;
    // Days since 1601-01-01 to a civil date (proleptic Gregorian), via days since 0000-03-01.
    int64_t z = days + 584694;
    // An era is 400 years or 146,097 days, after which the calendar repeats. Starting years in
    // March puts the leap day last, so it does not shift the other months. For day 0, z is 584694,
    // era 4 and dayOfEra 306.
    int64_t era = z / 146097;
    int64_t dayOfEra = z - era * 146097;
    // The divisions take out the leap days before dividing by 365. For dayOfEra 306 this gives
    // year 0, dayOfYear 306 and monthIndex 10, and from those day 1, month 1.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February belong to the March-based year before, so they add one: era 4 and
    // yearOfEra 0 give 1600, and month 1 makes it 1601.
    int64_t year = yearOfEra + era * 400 + (month <= 2);
    system->wYear = static_cast<WORD>(year);
    system->wMonth = static_cast<WORD>(month);
    system->wDay = static_cast<WORD>(day);
    system->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    system->wHour = static_cast<WORD>(rest / 3600);
    system->wMinute = static_cast<WORD>(rest / 60 % 60);
    system->wSecond = static_cast<WORD>(rest % 60);
    system->wMilliseconds = static_cast<WORD>(value / 10000 % 1000);
    return TRUE;
}

// Any value other than the two defined ones gives standard input. The handles wrap the process's
// own descriptors, so nothing new is opened.
HANDLE GetStdHandle(DWORD which)
{
    return HandleOf(which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : 0);
}

HANDLE GetProcessHeap(void)
{
    // Just a value that is not null. HeapAlloc and HeapFree ignore the heap they are given.
    return reinterpret_cast<HANDLE>(1);
}

void *HeapAlloc(HANDLE, DWORD flags, SIZE_T size)
{
    // A request for 0 bytes is raised to 1, because malloc may answer 0 with null, which callers
    // would take for lack of memory.
    return flags & HEAP_ZERO_MEMORY ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

BOOL HeapFree(HANDLE, DWORD, void *block)
{
    free(block);
    return TRUE;
}

// Releases the text that FormatMessageW allocates, so that function must go on using malloc. Null
// is the success result.
HLOCAL LocalFree(HLOCAL block)
{
    free(block);
    return nullptr;
}

// Code page 1252 where it differs from Latin-1: the characters of 0x80 to 0x9F (0 where the
// byte is undefined).
static const uint16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

static bool EncodeAnsi(wchar_t c, char *out)
{
    uint32_t code = static_cast<uint32_t>(c);
    // These ranges have the same numbers in code page 1252 and in Unicode, so the byte is the code
    // itself.
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
        *out = static_cast<char>(code);
        return true;
    }
    for (int index = 0; index < 32; ++index) {
        // The position in the table gives the byte: U+20AC stands at index 0 and becomes 0x80,
        // U+2122 at index 25 and becomes 0x99. On false, out keeps its value, which
        // WideCharToMultiByte relies on for its "?".
        if (CP1252_HIGH[index] && CP1252_HIGH[index] == code) {
            *out = static_cast<char>(0x80 + index);
            return true;
        }
    }
    return false;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int count, char *out, int size,
                        const char *, BOOL *usedDefault)
{
    // A negative count means the text ends with a null, and that null is converted and counted
    // too. With an explicit count no null is added to the output.
    size_t length = count < 0 ? wcslen(text) + 1 : static_cast<size_t>(count);
    std::string bytes;
    if (codePage == CP_UTF8) {
        if (!EncodeUtf8(text, length, (flags & WC_ERR_INVALID_CHARS) != 0, &bytes)) {
            lastError = ERROR_NO_UNICODE_TRANSLATION;
            return 0;
        }
    } else {
        // Every code page other than UTF-8 is handled as 1252. A character it lacks becomes "?"
        // whatever default was passed, and usedDefault reports that when given.
        for (size_t index = 0; index < length; ++index) {
            char c = '?';
            if (!EncodeAnsi(text[index], &c) && usedDefault)
                *usedDefault = TRUE;
            bytes.push_back(c);
        }
    }
    // Size 0 only asks for the number of bytes needed, so out may be null. Callers normally ask
    // first, allocate, and call again with the same text.
    if (size == 0)
        return static_cast<int>(bytes.size());
    if (bytes.size() > static_cast<size_t>(size)) {
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    memcpy(out, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

// The texts of the codes qelpack meets, worded as Windows words them: Linux has no table of
// Windows messages.
struct CodeText {
    DWORD Code;
    const char *Text;
};

// Searched from the front for an equal code, so the order is free. A code qelpack can report needs
// an entry here, or FormatMessageW has no text for it.
static const CodeText CODE_TEXTS[] = {
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a valid application."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_ALREADY_INITIALIZED, "An attempt was made to perform an initialization operation "
                                "when initialization has already been completed."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
    {ERROR_DECRYPTION_FAILED, "The specified file could not be decrypted."},
};

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD code, DWORD, LPWSTR buffer, DWORD size, void *)
{
    for (const CodeText &entry : CODE_TEXTS) {
        if (entry.Code != code)
            continue;
        std::wstring text = Widen(entry.Text);
        // In this mode buffer is really the address of a pointer, which receives a new block that
        // the caller frees with LocalFree. The size argument plays no part.
        if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
            wchar_t *copy = static_cast<wchar_t *>(malloc((text.size() + 1) * sizeof(wchar_t)));
            if (!copy)
                return 0;
            wcscpy(copy, text.c_str());
            *reinterpret_cast<wchar_t **>(buffer) = copy;
            return static_cast<DWORD>(text.size());
        }
        DWORD copied = CopyOut(text, size, buffer);
        // CopyOut answers a buffer that is too small with a number above size, which is turned
        // into the 0 that means failure here.
        return copied < size ? copied : 0;
    }
    lastError = 317;  // ERROR_MR_MID_NOT_FOUND
    return 0;
}

// Counts nanoseconds on the monotonic clock, so setting the system time does not make it jump.
BOOL QueryPerformanceCounter(LARGE_INTEGER *counter)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    counter->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return TRUE;
}

DWORD GetCurrentProcessId(void)
{
    return static_cast<DWORD>(getpid());
}

// A random (version 4) GUID, as Windows makes them.
HRESULT CoCreateGuid(GUID *guid)
{
    uint8_t bytes[16];
    FILE *source = fopen("/dev/urandom", "rb");
    // The GUID is written only after all 16 bytes have arrived. On failure it keeps its old
    // contents, and the error travels in the HRESULT, not in the last error.
    bool read = source && fread(bytes, 1, sizeof(bytes), source) == sizeof(bytes);
    if (source)
        fclose(source);
    if (!read)
        return static_cast<HRESULT>(0x80004005u);  // E_FAIL
    // In the little-endian layout byte 7 is the high byte of Data3, whose top four bits hold the
    // version, and byte 8 is Data4[0], whose top two bits hold the variant. 0xAB becomes 0x4B, and
    // 0xFF becomes 0xBF.
    bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    memcpy(guid, bytes, sizeof(bytes));
    return S_OK;
}

BOOL PostMessageW(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

BOOL PeekMessageW(MSG *, HWND, UINT, UINT, UINT)
{
    return FALSE;
}

HWND CreateWindowExW(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, void *, HMODULE,
                     void *)
{
    return nullptr;
}

BOOL DestroyWindow(HWND)
{
    return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR)
{
    return nullptr;
}

// The version functions. The block that GetFileVersionInfoW fills is the version resource
// itself; VerQueryValueW answers "\" with its fixed information.
static DWORD VersionInfoSize(LPCWSTR path, LPDWORD handle);
static BOOL VersionInfo(LPCWSTR path, DWORD handle, DWORD size, LPVOID block);
static BOOL VersionQuery(LPCVOID block, LPCWSTR query, LPVOID *value, PUINT length);

// Loads the whole file and copies out the bytes that PeFindVersionResource locates. resource is
// assigned only on success. VersionInfoSize and VersionInfo each call this, so a usual query reads
// the file twice.
static bool ReadResource(LPCWSTR path, std::string *resource)
{
    std::string name = PathOf(path);
    FILE *file = fopen(name.c_str(), "rb");
    if (!file)
        return false;
    std::string bytes;
    char block[65536];
    for (size_t got; (got = fread(block, 1, sizeof(block), file)) > 0;)
        bytes.append(block, got);
    fclose(file);
    size_t offset = 0;
    uint32_t length = 0;
    if (!PeFindVersionResource(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                               &offset, &length))
        return false;
    resource->assign(bytes, offset, length);
    return true;
}

static DWORD VersionInfoSize(LPCWSTR path, LPDWORD handle)
{
    std::string resource;
    *handle = 0;
    return ReadResource(path, &resource) ? static_cast<DWORD>(resource.size()) : 0;
}

// size should come from VersionInfoSize for the same path. A resource that has grown beyond it is
// refused and not cut short.
static BOOL VersionInfo(LPCWSTR path, DWORD, DWORD size, LPVOID block)
{
    std::string resource;
    if (!ReadResource(path, &resource) || resource.size() > size)
        return FALSE;
    memcpy(block, resource.data(), resource.size());
    return TRUE;
}

// The block's first 16 bits are its own length, so block must be one that VersionInfo filled. The
// versions PeReadFixedVersions returns are dropped; the call only proves that the fixed part is
// there. It starts at 40: 6 bytes of header and 32 of "VS_VERSION_INFO" with its null make 38,
// padded to a multiple of 4. The returned pointer lies inside block and lasts only as long as it.
static BOOL VersionQuery(LPCVOID block, LPCWSTR query, LPVOID *value, PUINT length)
{
    uint64_t product = 0, file = 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(block);
    uint16_t total;
    memcpy(&total, bytes, 2);
    if (wcscmp(query, L"\\") != 0 || !PeReadFixedVersions(bytes, total, &product, &file))
        return FALSE;
    // The fixed information stands right behind the padded key, where the reader found it.
    *value = const_cast<uint8_t *>(bytes) + 40;
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

// Only its address matters: it is the module handle that LoadLibraryExW returns and GetProcAddress
// recognises.
static int versionLibrary;

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    // This folder need not exist. The path built from it is only compared by its ending in
    // LoadLibraryExW and is not opened there.
    return CopyOut(L"/qelpack-system", size, buffer);
}

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD)
{
    size_t length = wcslen(path);
    // The ending is 12 characters with its backslash, and the length test keeps the pointer from
    // moving in front of a shorter path. The comparison is case-sensitive.
    if (length >= 12 && wcscmp(path + length - 12, L"\\version.dll") == 0)
        return &versionLibrary;
    lastError = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char *name)
{
    if (module != &versionLibrary)
        return nullptr;
    // The caller casts the result back to its own function type, so the parameters and results of
    // the three local functions must keep matching the Windows declarations.
    if (strcmp(name, "GetFileVersionInfoSizeW") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(VersionInfoSize));
    if (strcmp(name, "GetFileVersionInfoW") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(VersionInfo));
    if (strcmp(name, "VerQueryValueW") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(VersionQuery));
    return nullptr;
}

BOOL FreeLibrary(HMODULE)
{
    return TRUE;
}

int _wcsicmp(const wchar_t *first, const wchar_t *second)
{
    // Case is folded by the rules of the current C locale, so which letters beyond ASCII compare
    // equal depends on it.
    return wcscasecmp(first, second);
}
