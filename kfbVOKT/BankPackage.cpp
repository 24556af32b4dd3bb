// The transaction package's calls and methods, the DN splitter, and the
// Base64 and digest calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "BankExports.h"
#include "BankOut.h"
#include "BankMethods.h"
#include "BankStartup.h"
#include "KfbResultCodes.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "TQAlgIds.h"
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "TransactionPackage.h"

namespace
{
const unsigned long kSha1Id = TQ_ALG_SHA1;
const unsigned long kSha1Len = 20;
// Larger than a SHA-1 digest, so that a second call has room when the token module reports that it
// needs more than the 20 bytes first offered.
const unsigned long kDigestArea = 128;

// The encoder behind both exported encode calls. *outLen is the room on entry; it becomes the
// text's length on success and the size the library reports when the room is too small. Other
// failures leave it unchanged. A length of zero is refused like a null pointer.
int Base64Encode(const unsigned char* in, int len, char* out, int* outLen)
{
    if (in == nullptr || len <= 0 || out == nullptr || outLen == nullptr || *outLen < 0)
        return KFB_ERR_PARAM;
    if (!kfb::BindSoftAlg())
        return KFB_ERR_NOT_LOADED;
    unsigned int cap = static_cast<unsigned int>(*outLen);
    unsigned long rc = fn_TQBase64Encode(in, static_cast<unsigned int>(len), out, &cap);
    // cap now holds the size the library asks for, so the caller can come again with an area of
    // that size.
    if (rc == TQ_ERROR_BUFFER_TOO_SMALL)
    {
        *outLen = static_cast<int>(cap);
        return KFB_ERR_OUT_TOO_SMALL;
    }
    if (rc != TQ_OK)
        return KFB_ERR_BASE64_ENCODE;
    *outLen = static_cast<int>(cap);
    return KFB_OK;
}

// The text element through one of the EXT_ calls into the output area; the
// table's data "1" for an empty text and the call's failures.
typedef int (*ExtCall)(const char*, int, char*, int*);
// The four outcomes differ in what the page sees: the text on success, an empty text when the room
// is too small, "1" for other failures, and nothing written when a library is not loaded, which
// leaves the caller's output area as it was.
int TextToOutput(ExtCall call, const kfb::Args& args, unsigned int room, kfb::Data* data)
{
    if (args.Length(0) == 0)
    {
        data->Set("1", 1);
        return KFB_ERR_PARAM;
    }
    // With a room of 0 the string is empty, yet &out[0] is still a valid, non-null address, so the
    // call gets past its null checks and answers on the size instead.
    std::string out(room, '\0');
    int outLen = static_cast<int>(room);
    int rc = call(args.Text(0), args.Length(0), &out[0], &outLen);
    if (rc == KFB_OK)
        data->Set(out.data(), static_cast<size_t>(outLen));
    else if (rc == KFB_ERR_OUT_TOO_SMALL)
        data->Set("", 0);
    else if (rc != KFB_ERR_NOT_LOADED)
        data->Set("1", 1);
    return rc;
}

// Base64 turns 3 bytes into 4 characters, so this area bounds a package that can be handed out at
// 6144 bytes (6144 / 3 * 4 = 8192). Anything longer ends as KFB_ERR_OUT_TOO_SMALL in
// PackageBase64.
const size_t kBase64Area = 8192;

// A local file's bytes, at most limit of them: only a regular file, opened
// without following a link and without waiting on a device or a pipe. false
// when it cannot be opened as one.
bool ReadRegularFile(const std::string& path, size_t limit, std::string* bytes)
{
    // The path comes with a length and may hold a NUL inside; open() would stop there and take a
    // shorter name than the one that later goes into the package.
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    // O_NONBLOCK matters for the open itself, which would otherwise wait on a pipe without a
    // writer before the type could be checked. O_NOCTTY keeps a terminal from becoming the
    // process's controlling one, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    // The type is taken from the open descriptor, not from the path, so the file checked is the
    // file read even if the name is given to another one in between.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bytes->clear();
    // A read may give fewer bytes than asked for, so the loop goes on until the limit, the end of
    // the file or an error. After an error the bytes read so far stay in the string, and only the
    // result tells that they are incomplete.
    while (ok && bytes->size() < limit)
    {
        char b[512];
        // The last piece is cut to what the limit leaves: with a limit of 1000 the first read asks
        // for 512 bytes and, once those have come, the second for 488.
        size_t want = limit - bytes->size() < sizeof b ? limit - bytes->size() : sizeof b;
        ssize_t n = read(fd, b, want);
        if (n < 0)
            ok = false;
        else if (n == 0)
            break;
        else
            bytes->append(b, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// The package's content part of a file: the path, then at most one byte more
// of the file than a content may hold (enough to refuse it).
int FileContent(const char* path, int pathLen, std::string* content)
{
    // The name is taken by its length, not up to a NUL, so that ReadRegularFile sees an embedded
    // one and refuses it.
    const std::string name(path, static_cast<size_t>(pathLen));
    std::string bytes;
    if (!ReadRegularFile(name, kfb::TransactionPackage::kBlockLimit + 1, &bytes))
        return KFB_ERR_FILE_OPEN;
    *content = name + bytes;
    return KFB_OK;
}

// The package's Base64 text: 0, the builder's code, 1004, 105 or 101.
int PackageBase64(std::string* text)
{
    kfb::TransactionPackage& p = kfb::Package();
    // Build comes first because the bytes encoded below are those it leaves in the package. Its
    // code therefore also goes before a missing library's, and text is changed on full success
    // only.
    int rc = p.Build();
    if (rc != KFB_OK)
        return rc;
    if (!kfb::BindSoftAlg())
        return KFB_ERR_NOT_LOADED;
    std::string area(kBase64Area, '\0');
    unsigned int cap = static_cast<unsigned int>(area.size());
    const std::string& bytes = p.Package();
    unsigned long r = fn_TQBase64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<unsigned int>(bytes.size()), &area[0], &cap);
    if (r == TQ_ERROR_BUFFER_TOO_SMALL)
        return KFB_ERR_OUT_TOO_SMALL;
    // The reported length is checked against the area before that many bytes are copied out of it.
    if (r != TQ_OK || cap > area.size())
        return KFB_ERR_PARAM;
    text->assign(area.data(), cap);
    return KFB_OK;
}

// One block of the package into the caller's area.
typedef int (kfb::TransactionPackage::*BlockFn)(std::string*) const;
// Shared body of the three block exports, which differ only in the member function they pass. The
// block is made into a local string first, so a failing one never touches the caller's area or
// length.
int BlockOut(BlockFn block, char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           std::string text;
                           int rc = (kfb::Package().*block)(&text);
                           return rc == KFB_OK ? kfb::PutOut(text.data(), text.size(), out, outLen)
                                               : rc;
                       });
}

// The "0" / "1" data of a method's outcome.
int Flagged(int rc, kfb::Data* data)
{
    // The data tells success or failure only; the reason stays in the returned code.
    data->Set(rc == KFB_OK ? "0" : "1", 1);
    return rc;
}
}  // namespace

namespace kfb
{
namespace method
{
int setDNspliter(const Args& args, unsigned int, Data* data)
{
    Package().SetSplitter(args.Text(0), args.Length(0));
    data->Set("0", 1);
    return KFB_OK;
}

int getDNspliter(const Args&, unsigned int, Data* data)
{
    data->Set(Package().Splitter());
    return KFB_OK;
}

int Base64Encode(const Args& args, unsigned int outSize, Data* data)
{
    // The encoder wants room for a terminator beyond the text.
    return TextToOutput(EXT_Base64Encode, args, outSize, data);
}

int Base64Decode(const Args& args, unsigned int outSize, Data* data)
{
    // Decoded bytes get no terminator from the decoder call, so one byte of the caller's area is
    // kept back for it: 1024 gives a room of 1023. The test for 0 keeps the unsigned subtraction
    // from wrapping round to 4294967295.
    return TextToOutput(EXT_Base64Decode, args, outSize > 0 ? outSize - 1 : 0, data);
}

int HashAndBase64Encode(const Args& args, unsigned int outSize, Data* data)
{
    // The output is Base64 text again, so the whole size is passed on as for Base64Encode. A
    // 20-byte digest becomes 28 characters.
    return TextToOutput(EXT_HashAndBase64Encode, args, outSize, data);
}

int AddFormItem(const Args& args, unsigned int, Data* data)
{
    // Reading the first character needs no length check: an empty or absent element still has its
    // terminator, and the flag is then '\0'.
    return Flagged(
        Package().AddFormItem(args.Text(0)[0], args.Text(1), args.Length(1), args.Text(2),
                              args.Length(2), args.Text(3), args.Length(3)),
        data);
}

// Whatever the elements are, the outcome is that of a file that cannot be opened, with the data
// "1". A page's content enters the package through AddFileStr, which carries the bytes in the
// request.
int AddFile(const Args&, unsigned int, Data* data)
{
    // A page names no file of this machine: nothing is opened for it.
    return Flagged(KFB_ERR_FILE_OPEN, data);
}

int AddFileStr(const Args& args, unsigned int, Data* data)
{
    return Flagged(Package().AddFile(args.Text(0), args.Length(0), args.Text(1), args.Length(1)),
                   data);
}

int GetAttachFlags(const Args&, unsigned int, Data* data)
{
    data->Set(Package().AttachFlags());
    return KFB_OK;
}

int GetDataToKey(const Args&, unsigned int, Data* data)
{
    std::string text;
    int rc = PackageBase64(&text);
    // On failure no data is written, so the caller's output area stays as it was and the code
    // alone reports the reason.
    if (rc == KFB_OK)
        data->Set(text);
    return rc;
}

int ClearData(const Args&, unsigned int, Data*)
{
    Package().Clear();
    return KFB_OK;
}

int SetTextCode(const Args& args, unsigned int, Data* data)
{
    // The number is narrowed before the cast, since a long may have 32 bits, where 4294967297
    // could turn into 1. Here it becomes 99999, and -7 becomes -1; values from -1 to 99999 pass
    // unchanged.
    long long code = args.Number(0);
    // A number beyond a long is no text code either.
    Package().SetTextCode(code < -1 ? -1 : code > 99999 ? 99999 : static_cast<long>(code));
    data->Set("0", 1);
    return KFB_OK;
}
}  // namespace method
}  // namespace kfb

extern "C" {
TQ_EXPORT int EXT_AddFormItem(char flag, char* number, int numberLen, char* name, int nameLen,
                              char* value, int valueLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&] {
                           return kfb::Package().AddFormItem(flag, number, numberLen, name, nameLen,
                                                             value, valueLen);
                       });
}

TQ_EXPORT int EXT_AddFile(char* path, int pathLen)
{
    return kfb::Locked(
        KFB_ERR_PARAM,
        [&]
        {
            if (path == nullptr || pathLen <= 0 || path[0] == '\0')
                return KFB_ERR_PARAM;
            // Both refusals come before the file is opened, so no file is read for an item that
            // could not be added. The cast follows the test for a positive length, as a negative
            // one would become huge.
            if (static_cast<size_t>(pathLen) > kfb::TransactionPackage::kBlockLimit ||
                kfb::Package().FilesFull())
                return KFB_ERR_TOO_LONG;
            std::string content;
            int rc = FileContent(path, pathLen, &content);
            if (rc != KFB_OK)
                return rc;
            // The content starts with the path, which is also passed as the name. Its size is at
            // most the path's length plus kBlockLimit + 1, and the path was held to kBlockLimit
            // above.
            return kfb::Package().AddFile(path, pathLen, content.data(),
                                          static_cast<int>(content.size()));
        });
}

TQ_EXPORT int EXT_AddFileStr(char* name, int nameLen, char* content, int contentLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&] { return kfb::Package().AddFile(name, nameLen, content, contentLen); });
}

TQ_EXPORT int EXT_GetAttachFlags(char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           const std::string& flags = kfb::Package().AttachFlags();
                           return kfb::PutOut(flags.data(), flags.size(), out, outLen);
                       });
}

TQ_EXPORT int EXT_GetDataToKey(char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           // PutOut takes a null out as a question for the needed length; this
                           // call refuses it before the package is built. The length is still
                           // learnt from an area that is too small.
                           if (out == nullptr || outLen == nullptr)
                               return KFB_ERR_PARAM;
                           std::string text;
                           int rc = PackageBase64(&text);
                           return rc == KFB_OK ? kfb::PutOut(text.data(), text.size(), out, outLen)
                                               : rc;
                       });
}

TQ_EXPORT int EXT_ClearData(void)
{
    return kfb::Locked(KFB_OK,
                       []
                       {
                           kfb::Package().Clear();
                           return KFB_OK;
                       });
}

TQ_EXPORT int EXT_SetTextCode(long code)
{
    return kfb::Locked(KFB_OK,
                       [&]
                       {
                           kfb::Package().SetTextCode(code);
                           return KFB_OK;
                       });
}

TQ_EXPORT int EXT_setDNspliter(char* text, int len)
{
    return kfb::Locked(KFB_OK,
                       [&]
                       {
                           kfb::Package().SetSplitter(text, len);
                           return KFB_OK;
                       });
}

TQ_EXPORT int EXT_getDNspliter(char* out, int* outLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           const std::string& splitter = kfb::Package().Splitter();
                           return kfb::PutOut(splitter.data(), splitter.size(), out, outLen);
                       });
}

TQ_EXPORT int EXT_Base64Encode(const char* in, int len, char* out, int* outLen)
{
    return TQGuard(KFB_ERR_BASE64_ENCODE,
                   [&]
                   {
                       // The mutex is recursive, so a thread that already holds it can enter
                       // again, for instance when a method reaches this export through
                       // TextToOutput.
                       std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
                       // The unqualified name means the helper at the top, not the method of the
                       // same name, which lives in kfb::method.
                       return Base64Encode(reinterpret_cast<const unsigned char*>(in), len, out,
                                           outLen);
                   });
}

TQ_EXPORT int EXT_Base64Decode(const char* in, int len, char* out, int* outLen)
{
    return TQGuard(
        KFB_ERR_BASE64_DECODE,
        [&]
        {
            std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
            if (in == nullptr || len <= 0 || out == nullptr || outLen == nullptr || *outLen < 0)
                return KFB_ERR_PARAM;
            if (!kfb::BindSoftAlg())
                return KFB_ERR_NOT_LOADED;
            unsigned int cap = static_cast<unsigned int>(*outLen);
            // The decoder writes raw bytes and cap becomes their count. No terminator is added
            // here, so a caller who wants a C string must keep room and add one.
            unsigned long rc = fn_TQBase64Decode(in, static_cast<unsigned int>(len),
                                                 reinterpret_cast<unsigned char*>(out), &cap);
            if (rc == TQ_ERROR_BUFFER_TOO_SMALL)
            {
                *outLen = static_cast<int>(cap);
                return KFB_ERR_OUT_TOO_SMALL;
            }
            if (rc != TQ_OK)
                return KFB_ERR_BASE64_DECODE;
            *outLen = static_cast<int>(cap);
            return KFB_OK;
        });
}

TQ_EXPORT int EXT_HashAndBase64Encode(const char* in, int len, char* out, int* outLen)
{
    return TQGuard(
        KFB_ERR_DIGEST,
        [&]
        {
            std::lock_guard<std::recursive_mutex> lock(kfb::CallLock());
            if (in == nullptr || len <= 0 || out == nullptr || outLen == nullptr)
                return KFB_ERR_PARAM;
            // Both libraries are bound before hashing starts: the token module makes the digest
            // and the other one the text.
            if (!kfb::BindToken() || !kfb::BindSoftAlg())
                return KFB_ERR_NOT_LOADED;
            unsigned char digest[kDigestArea] = {0};
            // The length offered is 20, not the area's 128. Should the module ask for 32, say, the
            // call below is repeated with that length, as it still fits.
            unsigned long digestLen = kSha1Len;
            const unsigned char* data = reinterpret_cast<const unsigned char*>(in);
            unsigned long rc = TQToken_MessageDigest(nullptr, data, static_cast<unsigned long>(len),
                                                     kSha1Id, 0, digest, &digestLen);
            if (rc == TQ_ERROR_BUFFER_TOO_SMALL && digestLen <= sizeof digest)
                rc = TQToken_MessageDigest(nullptr, data, static_cast<unsigned long>(len), kSha1Id,
                                           0, digest, &digestLen);
            // This check must precede the encoding, which reads digestLen bytes from the area.
            if (rc != TQ_OK || digestLen > sizeof digest)
                return KFB_ERR_DIGEST;
            // A negative *outLen is not caught above; the helper refuses it here, after the digest
            // is made.
            return Base64Encode(digest, static_cast<int>(digestLen), out, outLen);
        });
}

TQ_EXPORT int IN_GetDataToKey(void)
{
    // Only the building step of PackageBase64: the result stays in the package, and no text is
    // handed out.
    return kfb::Locked(KFB_ERR_PARAM, [] { return kfb::Package().Build(); });
}

// The three blocks: out of *outLen bytes (no terminator).
TQ_EXPORT int IN_PackageHead(char* out, int* outLen)
{
    return BlockOut(&kfb::TransactionPackage::HeadBlock, out, outLen);
}

TQ_EXPORT int IN_PackageFile(char* out, int* outLen)
{
    return BlockOut(&kfb::TransactionPackage::FileBlock, out, outLen);
}

TQ_EXPORT int IN_PackageData(char* out, int* outLen)
{
    return BlockOut(&kfb::TransactionPackage::FormBlock, out, outLen);
}

// The path and then the file's bytes; a file is read up to one byte past
// what a package's content may hold.
TQ_EXPORT int IN_ReadFileData(char* path, char* out, kfb_u64* len)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           if (path == nullptr || len == nullptr)
                               return KFB_ERR_PARAM;
                           std::string content;
                           // At most 4096 bytes are searched for the terminator. On Linux, open
                           // refuses a path that long, so one cut off here is not opened under its
                           // shortened name. An empty path ends as KFB_ERR_FILE_OPEN.
                           int rc =
                               FileContent(path, static_cast<int>(strnlen(path, 4096)), &content);
                           if (rc != KFB_OK)
                               return rc;
                           // The room must be saved before *len is overwritten with the full size,
                           // which the caller gets whether out is null, too small or filled. A
                           // 10-byte path and a 5-byte file give 15.
                           const kfb_u64 room = *len;
                           *len = content.size();
                           if (out == nullptr)
                               return KFB_OK;
                           // The file is read anew at each call, so it may have grown since the
                           // caller asked for the size; the room is compared with what was read
                           // now.
                           if (room < content.size())
                               return KFB_ERR_OUT_TOO_SMALL;
                           memcpy(out, content.data(), content.size());
                           return KFB_OK;
                       });
}

// An index up to the number of file items: that item replaced, or the next.
TQ_EXPORT int IN_SetFileItem(int index, char* name, int nameLen, char* content, int contentLen)
{
    return kfb::Locked(KFB_ERR_PARAM,
                       [&]
                       {
                           // Checked before the cast to size_t, in which -1 would become the
                           // largest index.
                           if (index < 0)
                               return KFB_ERR_PARAM;
                           return kfb::Package().SetFile(static_cast<size_t>(index), name, nameLen,
                                                         content, contentLen);
                       });
}

TQ_EXPORT int IN_ClearItem(void)
{
    return kfb::Locked(KFB_OK,
                       []
                       {
                           kfb::Package().ClearItems();
                           return KFB_OK;
                       });
}
}
