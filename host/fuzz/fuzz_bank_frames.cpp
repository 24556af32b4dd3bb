// The host's frame loop and the request reader over any input: the frames
// come from a memory file, each request goes to a CallFunction that reads it
// and its Param array as the dispatcher does, and every reply is read back
// as the browser would (its length word first).
#include <json/json.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BankRequest.h"
#include "FrameLoop.h"

namespace
{
int ReadingCall(const char* request, char* out, unsigned int outSize)
{
    kfbmsg::Request req;
    if (!kfbmsg::ReadRequest(request, strlen(request), &req) || !req.paramIsString)
        return 1;
    kfbmsg::ParamArray array;
    if (!kfbmsg::ReadParamArray(req.param, 0x7, &array))
        return 2;
    // The secret texts back as data, so that the writer sees them too.
    std::string data;
    for (size_t i = 0; i < array.secrets.size(); ++i)
        data.append(array.secrets[i].begin(), array.secrets[i].end());
    if (data.size() + 1 > outSize)
        return 3;
    memcpy(out, data.c_str(), data.size() + 1);
    kfbmsg::WipeStrings(array.values);
    return 0;
}

int MemoryFile(const uint8_t* data, size_t size)
{
    int fd = memfd_create("fuzz", 0);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    lseek(fd, 0, SEEK_SET);
    return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int in = MemoryFile(data, size);
    int out = MemoryFile(nullptr, 0);
    kfbhost::ServeFrames(in, out, ReadingCall);
    off_t written = lseek(out, 0, SEEK_END);
    std::string replies(static_cast<size_t>(written), '\0');
    if (written > 0 && pread(out, &replies[0], replies.size(), 0) != written)
        abort();
    close(in);
    close(out);
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    for (size_t at = 0; at < replies.size();)
    {
        int32_t n = 0;
        if (replies.size() - at < sizeof n)
            abort();
        memcpy(&n, replies.data() + at, sizeof n);
        at += sizeof n;
        if (n < 0 || static_cast<size_t>(n) > replies.size() - at)
            abort();
        Json::Value v;
        const char* text = replies.data() + at;
        if (!reader->parse(text, text + n, &v, nullptr) || !v.isObject() ||
            !v["Method"].isString() || !v["error"].isInt() || !v["data"].isString())
            abort();
        at += static_cast<size_t>(n);
    }
    return 0;
}
