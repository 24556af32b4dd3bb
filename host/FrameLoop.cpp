// The host's frame loop: one length-prefixed request after another from
// the input, each carried to CallFunction, one length-prefixed reply each.
#include "FrameLoop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "BankReply.h"
#include "BankRequest.h"
#include "KfbResultCodes.h"
#include "TQSecret.h"

namespace kfbhost
{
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

}  // namespace

void ServeFrames(int inFd, int replyFd, PFN_CallFunction call)
{
    TQSecretBytes request(KFB_MESSAGE_AREA);
    TQSecretBytes reply(KFB_MESSAGE_AREA);
    for (;;)
    {
        uint32_t length = 0;
        if (!ReadFull(inFd, reinterpret_cast<unsigned char*>(&length), sizeof length) ||
            length == 0)
            return;
        if (length >= KFB_MESSAGE_AREA)
        {
            if (!Drop(inFd, length) || !WriteReply(replyFd, "", KFB_ERR_REQUEST, "", 0))
                return;
            continue;
        }
        TQSecureWipe(request.data(), request.size());
        if (!ReadFull(inFd, request.data(), length))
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
        int code = call(text, area, KFB_MESSAGE_AREA);
        TQSecureWipe(request.data(), length);
        bool written = WriteReply(replyFd, req.methodIsString ? req.method : std::string(), code,
                                  area, strnlen(area, KFB_MESSAGE_AREA));
        if (!written)
            return;
    }
}
}  // namespace kfbhost
