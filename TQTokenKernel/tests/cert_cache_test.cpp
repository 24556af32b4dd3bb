// The certificate cache as the certificate calls list it: one process (the
// key daemon) fills a slot's entries, another lists them by TQToken_ReadMemCert
// and TQToken_ReadMemCertByIndex. Each side is a worker process with a kernel
// of its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KernelTestRoot.h"
#include "BoundWorkers.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "shm/TokenKernelShm.h"

using ktest::hexCode;
using ktest::Worker;

namespace
{
// The entry's bytes: its first byte names it.
std::vector<unsigned char> entry(unsigned long len, unsigned long id)
{
    std::vector<unsigned char> p(len);
    for (unsigned long i = 0; i < len; ++i)
        p[i] = static_cast<unsigned char>(id + i * 13);
    return p;
}

// "rc len id" for a read, id the first byte when the bytes are an entry's.
std::string answer(unsigned long rc, const std::vector<unsigned char>& out, unsigned long len)
{
    std::string id = "-";
    if (rc == 0 && len > 0 && len <= out.size() &&
        std::vector<unsigned char>(out.begin(), out.begin() + static_cast<long>(len)) ==
            entry(len, out[0]))
        id = std::to_string(out[0]);
    return hexCode(rc) + " " + std::to_string(len) + " " + id;
}

std::string listNext(unsigned long slot, unsigned long first, unsigned long room)
{
    std::vector<unsigned char> out(4096);
    unsigned long len = room;
    unsigned long rc = TQToken_ReadMemCert(slot, out.data(), &len, first);
    return answer(rc, out, len);
}

std::string handle(const std::string& line)
{
    std::vector<std::string> w = ktest::words(line);
    auto num = [&](size_t i) { return std::stoul(w.at(i), nullptr, 0); };
    const std::string& c = w.at(0);
    if (c == "init")
        return hexCode(InitTQToken(num(1)));
    if (c == "put")  // put SLOT INDEX LEN ID
    {
        std::vector<unsigned char> data = entry(num(3), num(4));
        return hexCode(TokenKernelShmApi_WriteCertBySlot(num(1), num(2), data.data(), data.size()));
    }
    if (c == "drop")  // drop SLOT INDEX LEN ID
    {
        std::vector<unsigned char> data = entry(num(3), num(4));
        return hexCode(
            TokenKernelShmApi_DeleteSpecCertBySlot(num(1), num(2), data.data(), data.size()));
    }
    if (c == "next")  // next SLOT FIRST [ROOM]
        return listNext(num(1), num(2), w.size() > 3 ? num(3) : 4096);
    if (c == "byindex")  // byindex SLOT INDEX [ROOM]
    {
        std::vector<unsigned char> out(4096);
        unsigned long len = w.size() > 3 ? num(3) : 4096;
        unsigned long rc = TQToken_ReadMemCertByIndex(num(1), num(2), out.data(), &len);
        return answer(rc, out, len);
    }
    if (c == "nulls")
    {
        unsigned char out[8];
        unsigned long len = 4096;
        return hexCode(TQToken_ReadMemCert(0, nullptr, &len, 1)) + " " +
               hexCode(TQToken_ReadMemCert(0, out, nullptr, 1));
    }
    if (c == "threads")  // threads SLOT: two threads listing in turns
    {
        // Thread A asks on turns 0, 2, 4 and thread B on turns 1, 3, 5; each
        // starts its list with bFirst, then asks for the next.
        std::mutex m;
        std::condition_variable cv;
        int turn = 0;
        std::string got[6];
        auto lister = [&](int me)
        {
            for (int step = 0; step < 3; ++step)
            {
                std::unique_lock<std::mutex> lock(m);
                const int mine = 2 * step + me;
                cv.wait(lock, [&] { return turn == mine; });
                got[mine] = listNext(num(1), step == 0 ? 1 : 0, 4096);
                ++turn;
                cv.notify_all();
            }
        };
        std::thread a(lister, 0), b(lister, 1);
        a.join();
        b.join();
        // A thread that has not listed yet starts from index 1 without bFirst.
        std::string fresh;
        std::thread([&] { fresh = listNext(num(1), 0, 4096); }).join();
        std::string all;
        for (const std::string& g : got)
            all += g + " | ";
        return all + fresh;
    }
    return "unknown";
}

class CertCache : public ktest::BoundWorkers
{
protected:
    CertCache() : BoundWorkers(handle, "[PIN]\nCachePIN = 1\n") {}
};

const std::string kEmpty = hexCode(TQ_ERROR_FAILED);
const std::string kPast = hexCode(TQ_ERROR_PIN_NOT_CACHED);
const std::string kSmall = hexCode(TQ_ERROR_BUFFER_TOO_SMALL);
const std::string kInvalid = hexCode(TQ_ERROR_INVALID_ARG);
}  // namespace

TEST_F(CertCache, ASecondProcessListsTheSlotPastEmptyEntries)
{
    Worker& daemon = bound(TQ_MODULE_DAEMON);
    Worker& host = bound(TQ_MODULE_PKCS11);
    for (const char* put : {"put 1 1 700 11", "put 1 2 2046 22", "put 1 3 300 33", "put 1 5 1 55",
                            "put 1 16 900 66", "put 2 1 10 77"})
        ASSERT_EQ(daemon.Ask(put), "0") << put;
    // A deleted certificate leaves an empty entry in the middle of the list.
    ASSERT_EQ(daemon.Ask("drop 1 3 300 33"), "0");

    struct Step
    {
        const char* ask;
        std::string want;
    } steps[] = {
        {"next 1 1", "0 700 11"},
        {"next 1 0", "0 2046 22"},
        {"next 1 0", "0 1 55"},  // 3 and 4 are empty
        {"next 1 0", "0 900 66"},
        {"next 1 0", kPast + " 4096 -"},
        {"next 1 0", kPast + " 4096 -"},
        // bFirst counts as a 16-bit value: 0x10000 does not start again.
        {"next 1 0x10000", kPast + " 4096 -"},
        {"next 1 0x10001", "0 700 11"},
        {"next 2 1", "0 10 77"},
        {"next 2 0", kPast + " 4096 -"},
        {"next 0 1", kPast + " 4096 -"},  // a slot with nothing cached
        {"next 4 1", kInvalid + " 4096 -"},
        {"byindex 1 2", "0 2046 22"},
        {"byindex 1 3", kEmpty + " 0 -"},
        {"byindex 1 16", "0 900 66"},
        {"byindex 1 17", kPast + " 4096 -"},
        {"byindex 1 0", kPast + " 4096 -"},
        {"byindex 1 1 2045", kSmall + " 2046 -"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(host.Ask(s.ask), s.want) << s.ask;

    EXPECT_EQ(host.Ask("nulls"), kInvalid + " " + kInvalid);
}

TEST_F(CertCache, ABufferTooSmallKeepsThePosition)
{
    Worker& daemon = bound(TQ_MODULE_DAEMON);
    for (const char* put : {"put 0 1 100 1", "put 0 2 200 2", "put 0 3 300 3"})
        ASSERT_EQ(daemon.Ask(put), "0") << put;
    Worker& host = bound(TQ_MODULE_MANAGER);
    EXPECT_EQ(host.Ask("next 0 1"), "0 100 1");
    EXPECT_EQ(host.Ask("next 0 0 2045"), kSmall + " 2046 -");
    EXPECT_EQ(host.Ask("next 0 0"), "0 200 2");
    EXPECT_EQ(host.Ask("next 0 0"), "0 300 3");
    EXPECT_EQ(host.Ask("next 0 0"), kPast + " 4096 -");
}

TEST_F(CertCache, EachThreadListsFromItsOwnPosition)
{
    Worker& daemon = bound(TQ_MODULE_DAEMON);
    for (const char* put : {"put 3 2 40 2", "put 3 4 50 4", "put 3 9 60 9"})
        ASSERT_EQ(daemon.Ask(put), "0") << put;
    Worker& host = bound(TQ_MODULE_BANK);
    EXPECT_EQ(host.Ask("threads 3"),
              "0 40 2 | 0 40 2 | 0 50 4 | 0 50 4 | 0 60 9 | 0 60 9 | 0 40 2");
}

TEST_F(CertCache, WithoutTheKernelBoundNothingIsRead)
{
    Worker lone(handle);
    EXPECT_EQ(lone.Ask("next 0 1"), hexCode(TQ_ERROR_INVALID_HANDLE) + " 4096 -");
    EXPECT_EQ(lone.Ask("byindex 0 1"), hexCode(TQ_ERROR_INVALID_HANDLE) + " 4096 -");
}
