/*
 * Loads, edits and stores UTF-8 INI settings, in plain text or enciphered with RC4 behind a
 * marker. Two copies live side by side: the raw bytes in m_pContent and the parsed store m_ini.
 * LoadFile and SetFileData fill both, but the string and number writers change the store alone,
 * and encoding or decoding the content changes the bytes alone. SaveFile therefore writes the
 * store and SaveFileContent the bytes, and neither sees changes made to the other copy. Both save
 * through writeReplacing.
 */
#include "CU8Ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "IniRC4.h"
#include "TQIniKey.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQWipe.h"
#include "UtfConvert.h"

namespace
{
// The UTF-8 signature LoadFile demands at the start of the plain text. It also serves as a
// non-null pointer where the content is null and the length is 0.
const unsigned char kSignature[3] = {0xEF, 0xBB, 0xBF};

// A fresh key schedule for every piece, as stored files expect.
void rc4(const unsigned char* key, const unsigned char* in, size_t length, unsigned char* out)
{
    IniRC4(key, TQ_INI_KEY_LENGTH, in, length, out);
}

// Deciphers just the head and compares it with the marker. Shorter data counts as plain, and the
// length test comes first so that null content is not read.
bool hasMarker(const unsigned char* key, const unsigned char* data, size_t length)
{
    if (length < TQ_INI_MARKER_LENGTH)
        return false;
    unsigned char head[TQ_INI_MARKER_LENGTH];
    rc4(key, data, TQ_INI_MARKER_LENGTH, head);
    return memcmp(head, TQ_INI_MARKER, TQ_INI_MARKER_LENGTH) == 0;
}

// The marker and the text are enciphered separately, each from the start of the key stream, so a
// reader can skip the marker and decipher the body alone. The result is TQ_INI_MARKER_LENGTH bytes
// longer than the text.
std::vector<unsigned char> encipheredForm(const unsigned char* key, const unsigned char* text,
                                          size_t length)
{
    std::vector<unsigned char> out(TQ_INI_MARKER_LENGTH + length);
    rc4(key, reinterpret_cast<const unsigned char*>(TQ_INI_MARKER), TQ_INI_MARKER_LENGTH,
        out.data());
    rc4(key, text, length, out.data() + TQ_INI_MARKER_LENGTH);
    return out;
}

// Reads the whole file. A read that ends early without an error (the file
// shrank under us) is a failure too, never a silently cut file.
unsigned long readWhole(const char* path, unsigned char*& data, size_t& length)
{
    // Cleared before the first return, so a failure hands back null and 0. On success the caller
    // owns the buffer and frees it with delete[].
    data = nullptr;
    length = 0;
    if (!path)
        return TQ_ERROR_INI_OPEN;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TQ_ERROR_INI_OPEN;
    struct stat st;
    // Checked on the open descriptor, so the file tested is the file read. Folders, pipes and
    // devices have no usable size and are refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        return TQ_ERROR_INI_OPEN;
    }
    if (st.st_size == 0)
    {
        close(fd);
        return TQ_ERROR_INI_EMPTY;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // The extra byte holds a closing zero that is not counted in the length.
    unsigned char* buffer = new (std::nothrow) unsigned char[size + 1];
    if (!buffer)
    {
        close(fd);
        return TQ_ERROR_MEMORY;
    }
    size_t done = 0;
    unsigned long rc = 0;
    while (done < size)
    {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            // A read error comes back as the system's errno value, not as one of the TQ_ERROR
            // codes.
            rc = errno ? static_cast<unsigned long>(errno) : TQ_ERROR_INI_OPEN;
            break;
        }
        if (got == 0)
        {
            rc = TQ_ERROR_INI_OPEN;
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    if (rc)
    {
        delete[] buffer;
        return rc;
    }
    buffer[size] = 0;
    data = buffer;
    length = size;
    return 0;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped; an interrupted
// call is repeated.
bool writeAll(int fd, const unsigned char* data, size_t length)
{
    size_t done = 0;
    while (done < length)
    {
        ssize_t put = write(fd, data + done, length - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// O_TRUNC empties the old file before the first byte is written, so a failure here loses the old
// text. That is why writeReplacing comes here only when it cannot put a new file in place.
unsigned long writeInPlace(const char* path, const unsigned char* data, size_t length)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return TQ_ERROR_INI_OPEN;
    bool ok = writeAll(fd, data, length);
    // Some file systems report a failed write only at close.
    if (close(fd) != 0)
        ok = false;
    return ok ? 0 : TQ_ERROR_INI_WRITE;
}

// Other errors, such as a full disk, must not lead to the in-place rewrite, which would destroy a
// file that is still good.
bool folderForbids(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Readers must never see an empty or half-written file: write a new file
// beside the old one and rename it over, keeping the old file's mode and
// owner. Only where the folder forbids new files is the file rewritten in place.
unsigned long writeReplacing(const char* path, const unsigned char* data, size_t length)
{
    if (!path)
        return TQ_ERROR_INI_OPEN;
    std::string target = path;
    struct stat old;
    // stat follows links, so the mode and owner are those of the real file. A missing file is no
    // error: it is created.
    bool exists = stat(path, &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return TQ_ERROR_INI_OPEN;
    struct stat link;
    if (exists && lstat(path, &link) == 0 && S_ISLNK(link.st_mode))
    {
        // Replace the file the link names, not the link.
        char resolved[PATH_MAX];
        if (!realpath(path, resolved))
            return TQ_ERROR_INI_OPEN;
        target = resolved;
    }

    std::string temp;
    int fd = -1;
    // The name is the target's plus process number and attempt, such as "a.ini.1234.0.tmp", then
    // "a.ini.1234.1.tmp". O_EXCL refuses a name already taken, and only that case is tried again.
    // Staying in the target's folder keeps the later rename within one file system.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt)
    {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".%ld.%d.tmp", static_cast<long>(getpid()), attempt);
        temp = target + suffix;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
    {
        // errno still belongs to the last open; a call placed in between could change it.
        if (folderForbids(errno))
            return writeInPlace(target.c_str(), data, length);
        return TQ_ERROR_INI_OPEN;
    }
    if (exists)
    {
        if (fchown(fd, old.st_uid, old.st_gid) != 0)
        {
            // Not ours to give away: the new file stays the writer's.
        }
        // Comes after fchown, because a change of owner can clear the set-user-ID and set-group-ID
        // bits. The mask drops the file type from st_mode.
        fchmod(fd, old.st_mode & 07777);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    bool ok = writeAll(fd, data, length) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok)
    {
        unlink(temp.c_str());
        return TQ_ERROR_INI_WRITE;
    }
    if (rename(temp.c_str(), target.c_str()) != 0)
    {
        // Saved first because unlink may overwrite errno.
        int error = errno;
        unlink(temp.c_str());
        if (folderForbids(error))
            return writeInPlace(target.c_str(), data, length);
        return TQ_ERROR_INI_WRITE;
    }
    return 0;
}
}  // namespace

// The three flags make SimpleIni treat the text as UTF-8, allow repeated keys and allow multi-line
// values. SetSpaces writes "key = value" with spaces around the sign.
CU8Ini::CU8Ini()
    : m_sEnciphered(0),
      m_pContent(nullptr),
      m_u64ContentLength(0),
      m_ini(true, true, true),
      m_pOwner(nullptr)
{
    static const unsigned char key[TQ_INI_KEY_LENGTH] = {TQ_INI_RC4_KEY_BYTES};
    memcpy(m_key, key, sizeof m_key);
    m_ini.SetSpaces(true);
}

CU8Ini::~CU8Ini()
{
    FreeContent();
    TQSecureWipe(m_key, sizeof m_key);
}

// The content may hold a configured default PIN.
void CU8Ini::FreeContent()
{
    if (m_pContent)
        TQSecureWipe(m_pContent, static_cast<size_t>(m_u64ContentLength));
    delete[] m_pContent;
    m_pContent = nullptr;
    m_u64ContentLength = 0;
}

// The copy is made before the old content is freed, so a failed allocation leaves the old content
// in place and data may even point into it.
bool CU8Ini::TakeContent(const unsigned char* data, size_t length)
{
    unsigned char* copy = new (std::nothrow) unsigned char[length + 1];
    if (!copy)
        return false;
    if (length)
        memcpy(copy, data, length);
    copy[length] = 0;
    FreeContent();
    m_pContent = copy;
    m_u64ContentLength = length;
    return true;
}

// Reset comes first because LoadData adds to what the store already holds. SimpleIni's negative
// codes are widened through long, so -1 becomes the largest unsigned long.
unsigned long CU8Ini::ParseContent()
{
    m_ini.Reset();
    SI_Error rc = m_ini.LoadData(reinterpret_cast<const char*>(m_pContent),
                                 static_cast<size_t>(m_u64ContentLength));
    if (rc < 0)
    {
        m_ini.Reset();
        return static_cast<unsigned long>(static_cast<long>(rc));
    }
    return 0;
}

// The old state is dropped before reading, so a failed load leaves the object empty and not with
// the previous file.
unsigned long CU8Ini::LoadFile(const char* path, void* owner)
{
    m_pOwner = owner;
    m_sEnciphered = 0;
    FreeContent();
    m_ini.Reset();

    unsigned char* data = nullptr;
    size_t length = 0;
    unsigned long rc = readWhole(path, data, length);
    if (rc)
    {
        TQ_LOG(1, "[CU8Ini::LoadFile] GetFileContent Path %s Failed!\n", path ? path : "(null)");
        return rc;
    }
    m_pContent = data;
    m_u64ContentLength = length;

    if (hasMarker(m_key, m_pContent, length))
    {
        size_t bodyLength = length - TQ_INI_MARKER_LENGTH;
        // Deciphers in place, with the output TQ_INI_MARKER_LENGTH bytes below the input. This
        // relies on IniRC4 working from front to back, so that no input byte is overwritten before
        // it is read.
        rc4(m_key, m_pContent + TQ_INI_MARKER_LENGTH, bodyLength, m_pContent);
        m_pContent[bodyLength] = 0;
        m_u64ContentLength = bodyLength;
        m_sEnciphered = 1;
    }

    // Tested after deciphering, so both stored forms must carry the signature.
    if (m_u64ContentLength < sizeof kSignature ||
        memcmp(m_pContent, kSignature, sizeof kSignature) != 0)
    {
        TQ_LOG(1, "[CU8Ini::LoadFile] TQ_ERROR_INI_NOT_UTF8\n");
        FreeContent();
        m_sEnciphered = 0;
        return TQ_ERROR_INI_NOT_UTF8;
    }
    rc = ParseContent();
    if (rc)
    {
        FreeContent();
        m_sEnciphered = 0;
    }
    return rc;
}

unsigned long CU8Ini::ReLoad(const char* path, void* owner)
{
    FreeContent();
    return LoadFile(path, owner);
}

unsigned long CU8Ini::SaveFile(const char* path)
{
    std::string text;
    // The true asks for the UTF-8 signature, without which LoadFile would refuse the saved file.
    SI_Error rc = m_ini.Save(text, true);
    if (rc < 0)
        return static_cast<unsigned long>(static_cast<long>(rc));
    const unsigned char* plain = reinterpret_cast<const unsigned char*>(text.data());
    // Set by LoadFile, so a file is written back in the form it was read. Any value other than 1
    // writes plain text.
    if (m_sEnciphered == 1)
    {
        std::vector<unsigned char> out = encipheredForm(m_key, plain, text.size());
        return writeReplacing(path, out.data(), out.size());
    }
    return writeReplacing(path, plain, text.size());
}

// The chosen form stays in force for later saves, even if this one fails.
unsigned long CU8Ini::SaveFile(const char* path, short enciphered)
{
    m_sEnciphered = enciphered;
    return SaveFile(path);
}

unsigned long CU8Ini::GetString(const char* section, const char* key, char* buffer,
                                unsigned long capacity, const char* defaultValue)
{
    if (!buffer || capacity == 0)
        return 0;
    memset(buffer, 0, capacity);
    const char* value = m_ini.GetValue(section, key, defaultValue ? defaultValue : "");
    if (!value)
        return 0;
    size_t length = strlen(value);
    // One byte is kept for the closing zero: with a capacity of 8, a value of 7 bytes is copied,
    // while one of 8 leaves the buffer all zeros. The result is 0 in both cases.
    if (length < capacity)
        memcpy(buffer, value, length);
    return 0;
}

long CU8Ini::WriteString(const char* section, const char* key, const char* value)
{
    // The last argument replaces all existing values of the key; without it, the multi-key store
    // would add a second one.
    return m_ini.SetValue(section, key, value, nullptr, true);
}

unsigned int CU8Ini::GetUInt(const char* section, const char* key, unsigned int defaultValue)
{
    // SimpleIni reads the number; the caller gets its low 32 bits.
    long value = m_ini.GetLongValue(section, key, static_cast<long>(defaultValue));
    // A stored -1 comes back as 4294967295.
    return static_cast<unsigned int>(value);
}

long CU8Ini::WriteUInt(const char* section, const char* key, unsigned int value)
{
    if (!section || !key)
        return SI_FAIL;
    char text[32];
    snprintf(text, sizeof text, "%ld", static_cast<long>(value));
    long rc = WriteString(section, key, text);
    // SimpleIni reports an insert or an update with positive codes; both become 0 here.
    return rc < 0 ? rc : 0;
}

// Every name is followed by ';', the last one too: "A" and "BC" give "A;BC;" and need a capacity
// of 5. No closing zero is written and the length is not returned, so the caller clears the buffer
// beforehand. When room runs out, the names already copied stay there.
unsigned long CU8Ini::GetKeyNames(const char* section, char* buffer, unsigned long capacity)
{
    CSimpleIniA::TNamesDepend keys;
    if (!section || !m_ini.GetAllKeys(section, keys))
        return 0;
    // The store's own order: names compared without regard to case.
    unsigned long used = 0;
    for (const auto& entry : keys)
    {
        size_t length = strlen(entry.pItem);
        if (used + length + 1 > capacity)
            return TQ_ERROR_BUFFER_TOO_SMALL;
        memcpy(buffer + used, entry.pItem, length);
        buffer[used + length] = ';';
        used += static_cast<unsigned long>(length + 1);
    }
    return 0;
}

// The answer comes from the bytes held now, not from m_sEnciphered, so it follows
// EncodeFileContent and DecodeFileContent; LoadFile has already deciphered what it keeps.
unsigned long CU8Ini::IsCryptoFile(short* enciphered)
{
    if (!enciphered)
        return TQ_ERROR_INVALID_ARG;
    *enciphered = hasMarker(m_key, m_pContent, static_cast<size_t>(m_u64ContentLength)) ? 1 : 0;
    return 0;
}

// Plain content is left as it is and counts as success. Neither the store nor m_sEnciphered
// changes.
unsigned long CU8Ini::DecodeFileContent()
{
    size_t length = static_cast<size_t>(m_u64ContentLength);
    if (!hasMarker(m_key, m_pContent, length))
        return 0;
    size_t bodyLength = length - TQ_INI_MARKER_LENGTH;
    rc4(m_key, m_pContent + TQ_INI_MARKER_LENGTH, bodyLength, m_pContent);
    m_pContent[bodyLength] = 0;
    m_u64ContentLength = bodyLength;
    return 0;
}

unsigned long CU8Ini::EncodeFileContent()
{
    size_t length = static_cast<size_t>(m_u64ContentLength);
    // Keeps a second call from enciphering the content twice.
    if (hasMarker(m_key, m_pContent, length))
        return 0;
    std::vector<unsigned char> out;
    try
    {
        out = encipheredForm(m_key, m_pContent ? m_pContent : kSignature, length);
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    if (!TakeContent(out.data(), out.size()))
        return TQ_ERROR_MEMORY;
    return 0;
}

// Writes the bytes as they stand, without adding a marker or signature. Empty content gives an
// empty file, which LoadFile answers with TQ_ERROR_INI_EMPTY.
unsigned long CU8Ini::SaveFileContent(const char* path)
{
    return writeReplacing(path, m_pContent ? m_pContent : kSignature,
                          static_cast<size_t>(m_u64ContentLength));
}

// Handles bare data: no marker is added, and the output is as long as the input. Null pointers are
// accepted only with length 0.
unsigned long CU8Ini::EncData(const unsigned char* in, unsigned long length, unsigned char* out)
{
    if ((!in || !out) && length)
        return TQ_ERROR_INVALID_ARG;
    rc4(m_key, in, length, out);
    return 0;
}

unsigned long CU8Ini::DecData(const unsigned char* in, unsigned long length, unsigned char* out)
{
    // RC4 XORs the data with its key stream, so the same operation undoes itself.
    return EncData(in, length, out);
}

unsigned long CU8Ini::GetFileData(uint32_t* buffer, unsigned long* length)
{
    if (!buffer || !length)
        return TQ_ERROR_INVALID_ARG;
    // *length counts 32-bit units but is compared with the UTF-8 byte count, an upper bound known
    // before converting. Two characters of three bytes each need room for 6, although *length then
    // returns 2.
    if (*length < m_u64ContentLength)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    std::vector<uint32_t> text;
    if (ConvertUTF8toUTF32(m_pContent, static_cast<size_t>(m_u64ContentLength), text) !=
        conversionOK)
        return TQ_ERROR_INI_CONVERT;
    if (text.size())
        memcpy(buffer, text.data(), text.size() * sizeof(uint32_t));
    // The closing zero is written only if a unit is left over, and the returned length leaves it
    // out.
    if (text.size() < *length)
        buffer[text.size()] = 0;
    *length = static_cast<unsigned long>(text.size());
    return 0;
}

// The text must end with a zero unit. A failed conversion or allocation keeps the old content and
// store; a failed parse leaves the new content beside an empty store.
unsigned long CU8Ini::SetFileData(const uint32_t* text)
{
    if (!text)
        return TQ_ERROR_INVALID_ARG;
    size_t count = 0;
    while (text[count])
        ++count;
    std::string utf8;
    try
    {
        if (ConvertUTF32toUTF8(text, count, utf8) != conversionOK)
            return TQ_ERROR_INI_CONVERT;
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    if (!TakeContent(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()))
        return TQ_ERROR_MEMORY;
    return ParseContent();
}
