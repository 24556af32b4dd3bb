// kfbhost: the native-messaging host of the bank's browser extension. It
// carries each length-prefixed JSON request to the bank interface's
// CallFunction and writes one length-prefixed reply back.
//
// Standard output carries replies only: the host writes them to a duplicate
// of descriptor 1 and points 1 at standard error before it binds anything,
// since the common runtime prints diagnostics there and the browser would
// read them as a frame length.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "BankReply.h"
#include "BankRequest.h"
#include "KfbBankApi.h"
#include "KfbResultCodes.h"
#include "TQSecret.h"
#include "tq_paths.h"

namespace
{
// A frame longer than the request buffer holds is read away in pieces of
// this size.
const size_t kDropPiece = 65536;

// false at end of input or on a read error before n bytes arrived.
bool ReadFull(int fd, unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n)
    {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteFull(int fd, const char* data, size_t n)
{
    size_t done = 0;
    while (done < n)
    {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool WriteReply(int fd, const std::string& method, int code, const char* data, size_t len)
{
    std::string text = kfbmsg::ReplyText(method, code, data, len);
    int32_t length = static_cast<int32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += text;
    return WriteFull(fd, frame.data(), frame.size());
}

// Reads away a frame that does not fit; its bytes are wiped as they go.
bool Drop(int fd, uint32_t length)
{
    TQSecretBytes piece(kDropPiece);
    while (length > 0)
    {
        size_t n = length < kDropPiece ? length : kDropPiece;
        if (!ReadFull(fd, piece.data(), n))
            return false;
        length -= static_cast<uint32_t>(n);
    }
    return true;
}

struct Bank
{
    void* library = nullptr;
    PFN_CallFunction call = nullptr;
    PFN_InitTQCtrl init = nullptr;
    PFN_FreeTQCtrl release = nullptr;
};

template <typename T>
bool Look(void* library, const char* name, T* fn)
{
    dlerror();
    void* p = dlsym(library, name);
    if (dlerror() != nullptr || p == nullptr)
        return false;
    *fn = reinterpret_cast<T>(p);
    return true;
}

bool Bind(Bank* bank)
{
    bank->library = dlopen(TQ_PATH_BANK_LIBRARY, RTLD_LAZY);
    if (bank->library == nullptr)
        return false;
    if (Look(bank->library, "CallFunction", &bank->call) &&
        Look(bank->library, "InitTQCtrl", &bank->init) &&
        Look(bank->library, "FreeTQCtrl", &bank->release))
        return true;
    dlclose(bank->library);
    bank->library = nullptr;
    return false;
}

void Serve(const Bank& bank, int replyFd)
{
    TQSecretBytes request(KFB_MESSAGE_AREA);
    TQSecretBytes reply(KFB_MESSAGE_AREA);
    for (;;)
    {
        uint32_t length = 0;
        if (!ReadFull(0, reinterpret_cast<unsigned char*>(&length), sizeof length) || length == 0)
            return;
        if (length >= KFB_MESSAGE_AREA)
        {
            if (!Drop(0, length) || !WriteReply(replyFd, "", KFB_ERR_REQUEST, "", 0))
                return;
            continue;
        }
        TQSecureWipe(request.data(), request.size());
        if (!ReadFull(0, request.data(), length))
            return;
        const char* text = reinterpret_cast<const char*>(request.data());
        kfbmsg::Request req;
        if (!kfbmsg::ReadRequest(text, length, &req) || !req.hasMethod)
        {
            TQSecureWipe(request.data(), length);
            continue;
        }
        TQSecureWipe(reply.data(), reply.size());
        char* area = reinterpret_cast<char*>(reply.data());
        int code = bank.call(text, area, KFB_MESSAGE_AREA);
        TQSecureWipe(request.data(), length);
        bool written = WriteReply(replyFd, req.methodIsString ? req.method : std::string(), code,
                                  area, strnlen(area, KFB_MESSAGE_AREA));
        if (!written)
            return;
    }
}
}  // namespace

int main()
{
    // A browser that went away is end of input, not a signal.
    signal(SIGPIPE, SIG_IGN);
    int replyFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (replyFd < 0 || dup2(2, 1) < 0)
        return 1;
    Bank bank;
    if (!Bind(&bank))
        return 1;
    // The methods bind what they need themselves when this fails.
    bank.init();
    Serve(bank, replyFd);
    // Right away: the browser ends the host soon after closing its input.
    bank.release();
    dlclose(bank.library);
    return 0;
}
