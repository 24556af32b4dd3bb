// libFuzzer target: the bytes a local process writes into the request pipe,
// taken frame by frame as the daemon takes them, each text parsed; the
// frames the client builds read back to their texts. The same bytes as the
// key daemon's record, which the starters and clients read: a record it
// takes is written back as those very bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RequestFrame.h"
#include "TQDaemonRecord.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TQDaemonRecord record;
    if (TQParseDaemonRecord(reinterpret_cast<const char*>(data), size, &record))
    {
        check(record.daemon.pid > 0);
        const std::string again = TQFormatDaemonRecord(record);
        check(again.size() == size &&
              again.compare(0, size, reinterpret_cast<const char*>(data), size) == 0);
    }

    size_t at = 0;
    while (at < size)
    {
        size_t head = 0, len = 0;
        const reqframe::Head h = reqframe::ParseHead(data + at, size - at, &head, &len);
        if (h == reqframe::Head::NeedMore || h == reqframe::Head::TooLong)
            break;
        if (h == reqframe::Head::Empty)
        {
            at += head;
            continue;
        }
        check(len >= 1 && len <= reqframe::kMaxText && (head == 1 || head == 3));
        if (size - at - head < len)
            break;
        const char* text = reinterpret_cast<const char*>(data + at + head);
        const reqframe::Request r = reqframe::ParseText(text, len);
        check(r.pid >= -1 && r.pid <= 2147483647L && r.name.size() <= 64);
        if (r.result == reqframe::TextResult::Ok)
            check(r.pid >= 0 && r.pinType <= 1);

        // The client's frame of the same text gives the text back.
        std::string frame;
        check(reqframe::BuildFrame(std::string(text, len), &frame));
        size_t head2 = 0, len2 = 0;
        check(reqframe::ParseHead(reinterpret_cast<const unsigned char*>(frame.data()),
                                  frame.size(), &head2, &len2) == reqframe::Head::Ready);
        check(len2 == len && head2 + len2 == frame.size() &&
              frame.compare(head2, len, text, len) == 0);
        at += head + len;
    }
    return 0;
}
