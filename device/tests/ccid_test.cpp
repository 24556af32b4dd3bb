// The PC/SC reader device over a scripted PC/SC client.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CTQDevCCID.h"
#include "PcscWait.h"
#include "UnixSocket.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace
{
typedef std::vector<unsigned char> Bytes;

// A scripted client: readers with or without a card, results to give, and a
// record of the calls.
struct FakePcsc
{
    // Tests build a reader from its name alone, as in {"R 00 00"}, so the defaults matter: such a
    // reader holds a card and accepts a connect. The present flag drives both the reported state
    // and the connect result; connectResult counts just when a card is present.
    struct Reader
    {
        std::string name;
        bool present = true;
        LONG connectResult = SCARD_S_SUCCESS;
    };

    std::vector<Reader> readers;
    LONG establishResult = SCARD_S_SUCCESS;
    bool serviceUntilStarted = false;  // NO_SERVICE until the start program ran
    LONG listResult = SCARD_S_SUCCESS;
    LONG statusResult = SCARD_S_SUCCESS;
    LONG beginResult = SCARD_S_SUCCESS;
    LONG transmitResult = SCARD_S_SUCCESS;
    LONG releaseResult = SCARD_S_SUCCESS;
    LONG reconnectResult = SCARD_S_SUCCESS;
    DWORD activeProtocol = SCARD_PROTOCOL_T1;
    Bytes atr = {0x3B, 0x88, 0x80, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x2A};
    // Echoes the command and appends the status bytes 90 00, so a test can see that its own bytes
    // reached the card: 00 84 00 00 08 comes back as 00 84 00 00 08 90 00.
    std::function<Bytes(const Bytes&)> card = [](const Bytes& c)
    {
        Bytes r(c);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    };

    std::vector<std::string> calls;
    // Establishing adds an entry and releasing erases it, so an empty map after a call proves that
    // no context was left behind.
    std::map<SCARDCONTEXT, bool> contexts;  // live contexts
    // Both counters start above zero, because the tests read 0 in m_hContext and m_hCard as no
    // context and no card.
    SCARDCONTEXT nextContext = 100;
    SCARDHANDLE nextCard = 500;
    DWORD lastPciProtocol = 0;
    DWORD lastStatusTimeout = 0;
    // 99 differs from the values the tests expect (SCARD_STATE_UNAWARE and SCARD_LEAVE_CARD are 0,
    // SCARD_RESET_CARD is 1), so a call that never came cannot pass for one with the right
    // argument.
    DWORD lastStatusCurrent = 99;
    DWORD lastDisposition = 99;
    DWORD lastInit = 99;

    // The lambdas in Api() capture nothing and reach their fake through this pointer, so one fake
    // is served at a time: the one whose Api() ran last.
    static FakePcsc* self;

    // Makes this object the current fake and returns a table of calls that script and record
    // through it. The object must outlive the use of the table. Calling Api() on a second fake
    // also redirects tables handed out earlier, since they all read the same self; a test that
    // builds its own fake must therefore not go on using the fixture's device.
    TQPcscApi Api()
    {
        self = this;
        TQPcscApi api;
        api.EstablishContext = [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT c) -> LONG
        {
            self->calls.push_back("establish");
            // The record file stands for a running daemon. The start program runs in another
            // process and cannot touch this object, so the file it writes is what turns NO_SERVICE
            // into an answer. This check comes before establishResult, so a scripted result is
            // seen once the file exists.
            if (self->serviceUntilStarted)
            {
                std::ifstream f(FAKE_START_RECORD);
                if (!f)
                    return SCARD_E_NO_SERVICE;
            }
            if (self->establishResult != SCARD_S_SUCCESS)
                return self->establishResult;
            *c = self->nextContext++;
            self->contexts[*c] = true;
            return SCARD_S_SUCCESS;
        };
        api.ReleaseContext = [](SCARDCONTEXT c) -> LONG
        {
            self->calls.push_back("release");
            // Erased whatever releaseResult says, so a scripted release failure is just an answer
            // and leaves no live context in the map.
            self->contexts.erase(c);
            return self->releaseResult;
        };
        api.IsValidContext = [](SCARDCONTEXT c) -> LONG
        { return self->contexts.count(c) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE; };
        api.ListReaders = [](SCARDCONTEXT, LPCSTR, LPSTR buf, LPDWORD len) -> LONG
        {
            self->calls.push_back("list");
            if (self->listResult != SCARD_S_SUCCESS)
                return self->listResult;
            // The list is a PC/SC multi-string: each name ends in a NUL and one more NUL closes
            // the list, so readers A and B give the five bytes A, NUL, B, NUL, NUL. With no
            // readers it is a single NUL and the call still succeeds, which differs from a failing
            // listResult.
            std::string m;
            for (const Reader& r : self->readers)
            {
                m += r.name;
                m.push_back('\0');
            }
            m.push_back('\0');
            // A null buffer asks for the length alone; the caller then comes again with a buffer
            // of at least that size. Both calls are recorded as "list".
            if (buf == nullptr)
            {
                *len = static_cast<DWORD>(m.size());
                return SCARD_S_SUCCESS;
            }
            if (*len < m.size())
                return SCARD_E_INSUFFICIENT_BUFFER;
            memcpy(buf, m.data(), m.size());
            *len = static_cast<DWORD>(m.size());
            return SCARD_S_SUCCESS;
        };
        api.GetStatusChange = [](SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* s, DWORD n) -> LONG
        {
            self->calls.push_back("status");
            self->lastStatusTimeout = timeout;
            // Taken from the first entry alone, while the loop below answers for all n entries.
            self->lastStatusCurrent = s->dwCurrentState;
            if (self->statusResult != SCARD_S_SUCCESS)
                return self->statusResult;
            for (DWORD i = 0; i < n; ++i)
            {
                const Reader* r = self->Find(s[i].szReader);
                if (r == nullptr)
                    return SCARD_E_UNKNOWN_READER;
                s[i].dwEventState =
                    SCARD_STATE_CHANGED | (r->present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
            }
            return SCARD_S_SUCCESS;
        };
        api.Connect = [](SCARDCONTEXT, LPCSTR name, DWORD, DWORD, LPSCARDHANDLE h,
                         LPDWORD p) -> LONG
        {
            // The reader's name is part of the record, so Count("connect R 00 00") tells which
            // reader was probed and Count("connect") matches nothing.
            self->calls.push_back(std::string("connect ") + name);
            const Reader* r = self->Find(name);
            if (r == nullptr)
                return SCARD_E_UNKNOWN_READER;
            // The device's open answers SCARD_E_READER_UNAVAILABLE for a reader without a card,
            // not this code, which shows that it judges by the state query before it connects.
            if (!r->present)
                return SCARD_E_NO_SMARTCARD;
            if (r->connectResult != SCARD_S_SUCCESS)
                return r->connectResult;
            *h = self->nextCard++;
            *p = self->activeProtocol;
            return SCARD_S_SUCCESS;
        };
        api.Reconnect = [](SCARDHANDLE, DWORD, DWORD, DWORD init, LPDWORD p) -> LONG
        {
            self->calls.push_back("reconnect");
            self->lastInit = init;
            *p = self->activeProtocol;
            return self->reconnectResult;
        };
        api.Disconnect = [](SCARDHANDLE, DWORD d) -> LONG
        {
            self->calls.push_back("disconnect");
            // Disconnect and EndTransaction share this field, so a test reads the disposition of
            // whichever came last: the end after an exchange, the disconnect after a close.
            self->lastDisposition = d;
            return SCARD_S_SUCCESS;
        };
        api.BeginTransaction = [](SCARDHANDLE) -> LONG
        {
            self->calls.push_back("begin");
            return self->beginResult;
        };
        api.EndTransaction = [](SCARDHANDLE, DWORD d) -> LONG
        {
            self->calls.push_back("end");
            self->lastDisposition = d;
            return SCARD_S_SUCCESS;
        };
        api.Transmit = [](SCARDHANDLE, const SCARD_IO_REQUEST* pci, LPCBYTE cmd, DWORD len,
                          SCARD_IO_REQUEST*, LPBYTE resp, LPDWORD respLen) -> LONG
        {
            self->calls.push_back("transmit");
            self->lastPciProtocol = pci->dwProtocol;
            if (self->transmitResult != SCARD_S_SUCCESS)
                return self->transmitResult;
            Bytes r = self->card(Bytes(cmd, cmd + len));
            // respLen carries the buffer's capacity in and the response's length out. A response
            // that does not fit is refused whole, with nothing copied.
            if (r.size() > *respLen)
                return SCARD_E_INSUFFICIENT_BUFFER;
            memcpy(resp, r.data(), r.size());
            *respLen = static_cast<DWORD>(r.size());
            return SCARD_S_SUCCESS;
        };
        api.GetAttrib = [](SCARDHANDLE, DWORD id, LPBYTE buf, LPDWORD len) -> LONG
        {
            self->calls.push_back("attrib");
            if (id != SCARD_ATTR_ATR_STRING)
                return SCARD_E_UNSUPPORTED_FEATURE;
            if (*len < self->atr.size())
                return SCARD_E_INSUFFICIENT_BUFFER;
            memcpy(buf, self->atr.data(), self->atr.size());
            *len = static_cast<DWORD>(self->atr.size());
            return SCARD_S_SUCCESS;
        };
        return api;
    }

    // Returns the first reader of that name, or null for an unknown one. The pointer goes into the
    // readers vector, so it holds until that vector is changed.
    const Reader* Find(const char* name) const
    {
        for (const Reader& r : readers)
            if (r.name == name)
                return &r;
        return nullptr;
    }

    int Count(const std::string& call) const
    {
        int n = 0;
        for (const std::string& c : calls)
            n += (c == call);
        return n;
    }
};
FakePcsc* FakePcsc::self = nullptr;

class CcidTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.readers = {{"BN QDL USB Key 00 00"}, {"BN QDL USB Key 01 00"}};
        api = fake.Api();
        dev.reset(new CTQDevCCID(&api, nullptr));
    }

    // Sends one command and sizes resp to what came back. On failure resp is left empty, so the
    // zeros it was filled with cannot be taken for a response. The length passed to the device is
    // the capacity on the way in and the response's length on the way out.
    unsigned long Send(const Bytes& cmd, Bytes& resp, unsigned long capacity = 300)
    {
        resp.assign(capacity, 0);
        unsigned long len = capacity;
        unsigned long rv = dev->TQTransmitAPDU(cmd.data(), cmd.size(), resp.data(), &len);
        resp.resize(rv == 0 ? len : 0);
        return rv;
    }

    // The order of these three members matters. They are destroyed in reverse, so dev goes first
    // and its destructor can still disconnect and release through api and fake.
    FakePcsc fake;
    TQPcscApi api;
    std::unique_ptr<CTQDevCCID> dev;
};

TEST_F(CcidTest, ConstructionState)
{
    EXPECT_EQ(dev->m_ulDevType, 1u);
    EXPECT_EQ(dev->m_lSlotID, -1);
    EXPECT_EQ(dev->m_dwOpened, 0u);
    EXPECT_EQ(dev->m_hContext, 0);
    EXPECT_EQ(dev->m_hCard, 0);
    // 1 is SCARD_PROTOCOL_T0. The open test below sees it replaced by the protocol the connect
    // reported, T1 in the fake.
    EXPECT_EQ(dev->m_ulProtocol, 1u);
    EXPECT_EQ(dev->m_ulAttrLen, 0u);
    EXPECT_EQ(dev->m_szDevName[0], '\0');
    for (uint64_t w : dev->m_ulKernelData)
        EXPECT_EQ(w, 0u);
}

TEST_F(CcidTest, OpenAsksTheStateAtOnceThenConnects)
{
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 01 00"), 0u);
    // An endless timeout does not block here, because a current state of UNAWARE makes PC/SC
    // answer at once with the real state. With another current state the same call could wait for
    // a change that never comes.
    EXPECT_EQ(fake.lastStatusTimeout, INFINITE);
    EXPECT_EQ(fake.lastStatusCurrent, static_cast<DWORD>(SCARD_STATE_UNAWARE));
    EXPECT_EQ(dev->m_dwOpened, 1u);
    EXPECT_NE(dev->m_hCard, 0);
    EXPECT_NE(dev->m_hContext, 0);
    EXPECT_EQ(dev->m_ulProtocol, SCARD_PROTOCOL_T1);
    EXPECT_STREQ(dev->m_szDevName, "BN QDL USB Key 01 00");
}

TEST_F(CcidTest, OpenKeepsANameAlreadySet)
{
    // Open fills the name just when it is still empty; a name put there beforehand survives
    // although another reader is opened.
    strcpy(dev->m_szDevName, "set by the kernel");
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u);
    EXPECT_STREQ(dev->m_szDevName, "set by the kernel");
}

TEST_F(CcidTest, OpenFailuresReleaseTheContext)
{
    // Each case gets a fake and a device of its own, so nothing carries over between them. The
    // first three fail after a context was made and must release it; with no daemon there was
    // never one. Either way m_hContext ends at 0 and the map is empty.
    struct Case
    {
        const char* what;
        std::function<void(FakePcsc&)> setup;
        unsigned long rv;
    } cases[] = {
        {"no card", [](FakePcsc& f) { f.readers[0].present = false; }, SCARD_E_READER_UNAVAILABLE},
        {"state query fails", [](FakePcsc& f) { f.statusResult = SCARD_E_TIMEOUT; },
         static_cast<unsigned long>(SCARD_E_TIMEOUT)},
        {"connect fails",
         [](FakePcsc& f) { f.readers[0].connectResult = SCARD_E_SHARING_VIOLATION; },
         static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION)},
        {"no daemon", [](FakePcsc& f) { f.establishResult = SCARD_E_NO_SERVICE; },
         static_cast<unsigned long>(SCARD_E_NO_SERVICE)},
    };
    for (const Case& c : cases)
    {
        FakePcsc f;
        f.readers = {{"R 00 00"}};
        c.setup(f);
        TQPcscApi a = f.Api();
        CTQDevCCID d(&a, nullptr);
        EXPECT_EQ(d.TQOpenDevice("R 00 00"), c.rv) << c.what;
        EXPECT_EQ(d.m_hContext, 0) << c.what;
        EXPECT_EQ(d.m_dwOpened, 0u) << c.what;
        EXPECT_TRUE(f.contexts.empty()) << c.what;
    }
}

TEST_F(CcidTest, CloseOfANeverOpenedDeviceDoesNothing)
{
    EXPECT_EQ(dev->TQCloseDevice(), 0u);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(CcidTest, CloseClearsTheOpenStateAndAnswersTheRelease)
{
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u);
    // The slot number, the attribute record and the text are set by hand, since opening alone
    // leaves nothing in them for the close to clear.
    dev->m_lSlotID = 2;
    dev->m_ulAttrLen = 32;
    memset(dev->m_bAttr, 0xAB, sizeof dev->m_bAttr);
    strcpy(dev->m_szText, "text");
    // A release that fails must still leave the device fully closed: the caller gets the release's
    // code, but handles, flag, slot number and buffers are reset all the same.
    fake.releaseResult = SCARD_E_INVALID_HANDLE;
    EXPECT_EQ(dev->TQCloseDevice(), static_cast<unsigned long>(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(fake.lastDisposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(dev->m_hCard, 0);
    EXPECT_EQ(dev->m_hContext, 0);
    EXPECT_EQ(dev->m_dwOpened, 0u);
    EXPECT_EQ(dev->m_lSlotID, -1);
    EXPECT_EQ(dev->m_ulAttrLen, 0u);
    EXPECT_EQ(dev->m_szText[0], '\0');
    for (unsigned char b : dev->m_bAttr)
        EXPECT_EQ(b, 0);
}

TEST_F(CcidTest, EachApduIsOneTransmissionInItsOwnTransaction)
{
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u);
    // Drops the calls made by the open, so the expected list below holds the exchange alone.
    fake.calls.clear();
    Bytes resp;
    ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, resp), 0u);
    EXPECT_EQ(resp, (Bytes{0x00, 0x84, 0x00, 0x00, 0x08, 0x90, 0x00}));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"begin", "transmit", "end"}));
    EXPECT_EQ(fake.lastDisposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(fake.lastPciProtocol, SCARD_PROTOCOL_T1);
    // Changing the field on an open device shows that the protocol header is chosen at each
    // transmission from m_ulProtocol, not fixed when the device was opened.
    dev->m_ulProtocol = SCARD_PROTOCOL_T0;
    ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, resp), 0u);
    EXPECT_EQ(fake.lastPciProtocol, SCARD_PROTOCOL_T0);
}

TEST_F(CcidTest, FailedBeginEndsNoTransaction)
{
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u);
    fake.calls.clear();
    fake.beginResult = SCARD_E_SHARING_VIOLATION;
    Bytes resp;
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, resp),
              static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION));
    // A transaction that never began must not be ended, so neither "transmit" nor "end" may follow
    // the failed begin.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"begin"});
    EXPECT_EQ(dev->m_dwOpened, 1u);  // a busy reader is not a lost one
}

// A reader or daemon lost in an exchange: the context goes (and the card handle
// with it), while the slot number, the attribute record and the opened flag
// stay readable for the kernel until it closes the device.
TEST_F(CcidTest, LostReaderKeepsWhatTheKernelReadsUntilClosed)
{
    // A case fails either in begin or in transmit. When transmit fails, the transaction is still
    // ended before the context is released; when begin fails, there is none to end. No list has a
    // "disconnect", since the card handle goes with its context.
    struct Case
    {
        const char* what;
        LONG begin;
        LONG transmit;
        std::vector<std::string> calls;
    } cases[] = {
        {"reader unavailable",
         SCARD_S_SUCCESS,
         SCARD_E_READER_UNAVAILABLE,
         {"begin", "transmit", "end", "release"}},
        {"not transacted",
         SCARD_S_SUCCESS,
         SCARD_E_NOT_TRANSACTED,
         {"begin", "transmit", "end", "release"}},
        {"daemon ended mid-exchange",
         SCARD_S_SUCCESS,
         SCARD_F_COMM_ERROR,
         {"begin", "transmit", "end", "release"}},
        {"daemon gone before the exchange",
         SCARD_E_NO_SERVICE,
         SCARD_S_SUCCESS,
         {"begin", "release"}},
        {"daemon stopped", SCARD_E_SERVICE_STOPPED, SCARD_S_SUCCESS, {"begin", "release"}},
    };
    for (const Case& c : cases)
    {
        fake.beginResult = SCARD_S_SUCCESS;
        fake.transmitResult = SCARD_S_SUCCESS;
        ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u) << c.what;
        unsigned char atr[40];
        unsigned long atrLen = sizeof atr;
        // The reset is what fills the attribute record, so there is something to find intact after
        // the loss.
        ASSERT_EQ(dev->TQResetDevice(atr, &atrLen), 0u) << c.what;
        dev->m_lSlotID = 1;
        fake.beginResult = c.begin;
        fake.transmitResult = c.transmit;
        fake.calls.clear();
        Bytes resp;
        // A failing begin keeps transmit from being reached, so its code is the one expected;
        // otherwise it is transmit's.
        const LONG code = c.begin != SCARD_S_SUCCESS ? c.begin : c.transmit;
        EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, resp), static_cast<unsigned long>(code))
            << c.what;
        EXPECT_EQ(fake.calls, c.calls) << c.what;
        EXPECT_EQ(dev->m_hContext, 0) << c.what;
        EXPECT_EQ(dev->m_hCard, 0) << c.what;
        EXPECT_EQ(dev->m_dwOpened, 1u) << c.what;
        EXPECT_EQ(dev->m_lSlotID, 1) << c.what;
        EXPECT_EQ(dev->m_ulAttrLen, fake.atr.size()) << c.what;
        EXPECT_EQ(Bytes(dev->m_bAttr, dev->m_bAttr + fake.atr.size()), fake.atr) << c.what;
        EXPECT_STREQ(dev->m_szDevName, "BN QDL USB Key 00 00") << c.what;
        // Later calls fail cleanly without reaching the client.
        fake.calls.clear();
        EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, resp),
                  static_cast<unsigned long>(SCARD_E_INVALID_HANDLE))
            << c.what;
        atrLen = sizeof atr;
        EXPECT_EQ(dev->TQResetDevice(atr, &atrLen),
                  static_cast<unsigned long>(SCARD_E_INVALID_HANDLE))
            << c.what;
        EXPECT_EQ(dev->m_lSlotID, 1) << c.what;
        // Closing clears what was kept.
        EXPECT_EQ(dev->TQCloseDevice(), 0u) << c.what;
        // The calls were last cleared before the second send, so this one check covers that send,
        // the reset and the close: none of them may reach the client once the context is gone.
        EXPECT_TRUE(fake.calls.empty()) << c.what;
        EXPECT_EQ(dev->m_dwOpened, 0u) << c.what;
        EXPECT_EQ(dev->m_lSlotID, -1) << c.what;
        EXPECT_EQ(dev->m_ulAttrLen, 0u) << c.what;
        // The next open makes a new context.
        fake.beginResult = SCARD_S_SUCCESS;
        fake.transmitResult = SCARD_S_SUCCESS;
        ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u) << c.what;
        // One new establish since the calls were cleared: the reopened device made a context and
        // did not reuse the lost one.
        EXPECT_EQ(fake.Count("establish"), 1) << c.what;
        EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, resp), 0u) << c.what;
        ASSERT_EQ(dev->TQCloseDevice(), 0u) << c.what;
    }
}

TEST_F(CcidTest, OtherFailuresOfAnExchangeKeepTheConnection)
{
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u);
    // These codes concern the card, the buffer or the time taken, not the loss of reader or
    // daemon. The loop never reopens the device, so each pass also relies on the connection having
    // outlived the failure before it.
    for (LONG code : {SCARD_W_REMOVED_CARD, SCARD_E_INSUFFICIENT_BUFFER, SCARD_E_TIMEOUT})
    {
        fake.transmitResult = code;
        Bytes resp;
        EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, resp), static_cast<unsigned long>(code));
        EXPECT_NE(dev->m_hCard, 0) << std::hex << code;
        EXPECT_NE(dev->m_hContext, 0) << std::hex << code;
    }
}

TEST_F(CcidTest, ResetKeepsTheAtrAsAttribute)
{
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u);
    // The open settled on T1. Changing the answer now shows that the reset takes the protocol from
    // the reconnect, as the card may come back with another one.
    fake.activeProtocol = SCARD_PROTOCOL_T0;
    unsigned char atr[64];
    unsigned long len = sizeof atr;
    ASSERT_EQ(dev->TQResetDevice(atr, &len), 0u);
    EXPECT_EQ(fake.lastInit, static_cast<DWORD>(SCARD_RESET_CARD));
    EXPECT_EQ(Bytes(atr, atr + len), fake.atr);
    EXPECT_EQ(dev->m_ulAttrLen, fake.atr.size());
    EXPECT_EQ(Bytes(dev->m_bAttr, dev->m_bAttr + len), fake.atr);
    EXPECT_EQ(dev->m_ulProtocol, SCARD_PROTOCOL_T0);

    // Of a longer ATR, 32 bytes are kept; the length is the ATR's.
    fake.atr.assign(33, 0x3B);
    len = sizeof atr;
    ASSERT_EQ(dev->TQResetDevice(atr, &len), 0u);
    // m_ulAttrLen can exceed the bytes held: here it says 33 while byte 32 of m_bAttr stays 0.
    // Code that reads the record by this length must stop at 32 bytes.
    EXPECT_EQ(dev->m_ulAttrLen, 33u);
    EXPECT_EQ(Bytes(dev->m_bAttr, dev->m_bAttr + 32), Bytes(32, 0x3B));
    EXPECT_EQ(dev->m_bAttr[32], 0);

    // The ATR is 33 bytes long by now, so four bytes of room cannot take it.
    len = 4;
    EXPECT_EQ(dev->TQResetDevice(atr, &len),
              static_cast<unsigned long>(SCARD_E_INSUFFICIENT_BUFFER));
    fake.reconnectResult = SCARD_W_UNRESPONSIVE_CARD;
    len = sizeof atr;
    EXPECT_EQ(dev->TQResetDevice(atr, &len), static_cast<unsigned long>(SCARD_W_UNRESPONSIVE_CARD));
}

TEST_F(CcidTest, EnumerationCountsAndFillsThroughTheFilters)
{
    fake.readers = {{"BN QDL USB Key 00 00"}, {"Other Reader 00 00"}, {"BN QDL USB Key 01 00"}};
    // The lower-case filters find "QDL" and "USB Key" inside the names, so matching ignores case
    // and accepts a part of a name. "Other Reader 00 00" contains neither and drops out.
    const char* lists[] = {"qdl", "usb key"};
    unsigned long count = 0;
    ASSERT_EQ(dev->TQEnumDevice(lists, 2, nullptr, &count), 0u);
    EXPECT_EQ(count, 2u);
    count = 5;  // counting adds to the caller's word
    ASSERT_EQ(dev->TQEnumDevice(nullptr, 0, nullptr, &count), 0u);
    // 5 from before plus the three readers, as a null filter list lets all of them through. A
    // caller that wants a plain count must start at 0.
    EXPECT_EQ(count, 8u);

    char names[10][TQ_DEV_NAME_LEN];
    // In a filling call a count of 0 does not mean room for none: both matches are written. The
    // last call in this test enters with 1 and gets one name out of three. A caller passing 0
    // therefore needs enough buffers for all matches.
    count = 0;
    ASSERT_EQ(dev->TQEnumDevice(lists, 2, names, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "BN QDL USB Key 00 00");
    EXPECT_STREQ(names[1], "BN QDL USB Key 01 00");
    // The first reader is probed, and the context is released at the end.
    EXPECT_EQ(fake.Count("connect BN QDL USB Key 00 00"), 3);
    EXPECT_EQ(fake.Count("disconnect"), 3);
    EXPECT_TRUE(fake.contexts.empty());
    EXPECT_EQ(dev->m_hContext, 0);

    // Readers without a key are no keys, and the first reader with one is probed.
    fake.readers[0].present = false;
    fake.calls.clear();
    count = 0;
    ASSERT_EQ(dev->TQEnumDevice(lists, 2, names, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "BN QDL USB Key 01 00");
    // The probe goes to the first reader that holds a card, even one the filters then drop. Reader
    // 0 is empty here, so "Other Reader" is probed although its name is not returned.
    EXPECT_EQ(fake.Count("connect Other Reader 00 00"), 1);
    EXPECT_EQ(fake.Count("connect BN QDL USB Key 00 00"), 0);
    EXPECT_EQ(fake.lastStatusTimeout, 0u);  // the states are read without waiting
    count = 0;
    ASSERT_EQ(dev->TQEnumDevice(nullptr, 0, nullptr, &count), 0u);
    EXPECT_EQ(count, 2u);
    fake.readers[0].present = true;

    // No more names than buffers.
    char one[1][TQ_DEV_NAME_LEN];
    count = 1;
    ASSERT_EQ(dev->TQEnumDevice(nullptr, 0, one, &count), 0u);
    EXPECT_EQ(count, 1u);
}

TEST_F(CcidTest, EnumerationFailures)
{
    // Whatever fails, count must stay at 0 and no context may be left. An empty list and readers
    // that are all empty both end in SCARD_E_NO_SMARTCARD, while a client's own failure is passed
    // on with its code.
    struct Case
    {
        const char* what;
        std::function<void(FakePcsc&)> setup;
        unsigned long rv;
    } cases[] = {
        {"no reader", [](FakePcsc& f) { f.readers.clear(); }, SCARD_E_NO_SMARTCARD},
        {"list fails", [](FakePcsc& f) { f.listResult = SCARD_E_NO_READERS_AVAILABLE; },
         static_cast<unsigned long>(SCARD_E_NO_READERS_AVAILABLE)},
        {"no reader with a key",
         [](FakePcsc& f)
         {
             f.readers = {{"A 00 00"}, {"B 00 00"}};
             f.readers[0].present = false;
             f.readers[1].present = false;
         },
         static_cast<unsigned long>(SCARD_E_NO_SMARTCARD)},
        {"the probed reader refuses",
         [](FakePcsc& f) { f.readers[0].connectResult = SCARD_E_SHARING_VIOLATION; },
         static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION)},
        {"states cannot be read", [](FakePcsc& f) { f.statusResult = SCARD_E_NO_MEMORY; },
         static_cast<unsigned long>(SCARD_E_NO_MEMORY)},
        {"no daemon", [](FakePcsc& f) { f.establishResult = SCARD_E_NO_SERVICE; },
         static_cast<unsigned long>(SCARD_E_NO_SERVICE)},
    };
    for (const Case& c : cases)
    {
        FakePcsc f;
        f.readers = {{"R 00 00"}};
        c.setup(f);
        TQPcscApi a = f.Api();
        CTQDevCCID d(&a, nullptr);
        unsigned long count = 0;
        EXPECT_EQ(d.TQEnumDevice(nullptr, 0, nullptr, &count), c.rv) << c.what;
        EXPECT_EQ(count, 0u) << c.what;
        EXPECT_TRUE(f.contexts.empty()) << c.what;
    }
}

TEST_F(CcidTest, DestructorDisconnectsAndReleases)
{
    ASSERT_EQ(dev->TQOpenDevice("BN QDL USB Key 00 00"), 0u);
    fake.calls.clear();
    dev.reset();
    // The card handle belongs to the context, so the disconnect has to come first.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"disconnect", "release"}));
    EXPECT_TRUE(fake.contexts.empty());
}

TEST_F(CcidTest, NullApiFailsEveryCall)
{
    CTQDevCCID d(nullptr, nullptr);
    unsigned char buf[8];
    unsigned long len = sizeof buf;
    // Opening and enumerating need a context and so report the missing service. Transmitting fails
    // earlier, on the card handle that was never made, and closing has nothing to undo.
    EXPECT_EQ(d.TQOpenDevice("x"), static_cast<unsigned long>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(d.TQTransmitAPDU(buf, 5, buf, &len),
              static_cast<unsigned long>(SCARD_E_INVALID_HANDLE));
    unsigned long count = 0;
    EXPECT_EQ(d.TQEnumDevice(nullptr, 0, nullptr, &count),
              static_cast<unsigned long>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(d.TQCloseDevice(), 0u);
}

// The waits another client can hold run on threads the process keeps. A
// forked child has none of its parent's: its waits run on threads of its own
// (one handed to its parent's would never run, and the child would answer
// SCARD_E_SHARING_VIOLATION at the deadline), and so do its own child's.
TEST(PcscWaitTest, AForkedChildRunsItsWaitsOnThreadsOfItsOwn)
{
    TQPcscWait wait(nullptr);
    // The deadline is an absolute time 3000 ms ahead, but the wait must be done within 1000 ms. A
    // task that no thread picks up would last until the deadline, so the gap between the two
    // limits tells it from one that ran.
    auto quickly = [&]
    {
        const uint64_t start = TQPcscNowMs();
        const LONG rv = wait.Run([] { return SCARD_S_SUCCESS; }, nullptr, start + 3000);
        return rv == SCARD_S_SUCCESS && TQPcscNowMs() - start < 1000;
    };
    // This must run before the fork. It makes the parent's threads exist, so the child inherits
    // the record of them without the threads themselves, which is the state under test.
    ASSERT_TRUE(quickly()) << "the parent's threads";
    const pid_t child = fork();
    if (child == 0)
    {
        // The exit code tells the parent which step failed: 11 the child's first wait, 12 the
        // grandchild's, 13 collecting the grandchild, 14 the child's wait after its own fork.
        // _exit leaves at once, without running the test program's exit handlers or flushing its
        // buffered output a second time.
        if (!quickly())
            _exit(11);
        const pid_t grandchild = fork();
        if (grandchild == 0)
            _exit(quickly() ? 0 : 12);
        int status = -1;
        if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status))
            _exit(13);
        _exit(WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : quickly() ? 0 : 14);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(quickly()) << "the parent's threads after the fork";
}

class DaemonStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        remove(FAKE_START_RECORD);
        // The macro is the record's path and the variable of the same name hands it to the start
        // program, which inherits the environment. Removing the file first matters, as its mere
        // existence counts as a running daemon for serviceUntilStarted.
        setenv("FAKE_START_RECORD", FAKE_START_RECORD, 1);
    }
    void TearDown() override { remove(FAKE_START_RECORD); }

    // One entry per run of the start program. A record line such as "pcscd_bn -x | BLOCKED
    // IGNORED" is cut at " |", leaving the command line; a line without a bar is kept whole, and a
    // missing file gives an empty list.
    std::vector<std::string> Runs()
    {
        std::vector<std::string> lines;
        std::ifstream f(FAKE_START_RECORD);
        for (std::string l; std::getline(f, l);)
            lines.push_back(l.substr(0, l.find(" |")));
        return lines;
    }

    // The signal masks the start program ran with: "BLOCKED IGNORED".
    std::string Masks()
    {
        std::ifstream f(FAKE_START_RECORD);
        std::string l;
        std::getline(f, l);
        size_t bar = l.find(" | ");
        return bar == std::string::npos ? "" : l.substr(bar + 3);
    }
};

TEST_F(DaemonStartTest, MissingDaemonIsStartedAndLookedForAgain)
{
    FakePcsc f;
    f.serviceUntilStarted = true;
    TQPcscApi a = f.Api();
    // The fields are the program, the number of checks, the milliseconds between them and the
    // socket to inspect. With a null socket nothing is inspected and the client is asked directly.
    TQPcscDaemonStart start = {FAKE_START, 50, 1, nullptr};
    SCARDCONTEXT ctx = 0;
    EXPECT_EQ(TQPcscEstablish(&a, &start, &ctx), SCARD_S_SUCCESS);
    EXPECT_NE(ctx, 0);
    EXPECT_EQ(Runs(), std::vector<std::string>{"pcscd_bn -x"});
    EXPECT_EQ(f.Count("establish"), 2);  // the first try, then one check
}

TEST_F(DaemonStartTest, TheDaemonStartsWithoutTheHostsBlockedOrIgnoredSignals)
{
    FakePcsc f;
    f.serviceUntilStarted = true;
    TQPcscApi a = f.Api();
    TQPcscDaemonStart start = {FAKE_START, 5, 1, nullptr};
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A blocked signal mask and ignored signals both survive fork and exec, so without a reset the
    // daemon would inherit them from its host. One signal of each kind is set up here, SIGTERM
    // blocked and SIGUSR1 ignored.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign, oldIgn;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ign, &oldIgn);
    SCARDCONTEXT ctx = 0;
    EXPECT_EQ(TQPcscEstablish(&a, &start, &ctx), SCARD_S_SUCCESS);
    // Both settings are put back before the check, so that later tests in this process do not run
    // with them.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR1, &oldIgn, nullptr);
    EXPECT_EQ(Masks(), "0000000000000000 0000000000000000");
}

TEST_F(DaemonStartTest, DaemonThatNeverAnswersIsLookedForAtMostTheGivenTimes)
{
    FakePcsc f;
    f.establishResult = SCARD_E_NO_SERVICE;
    TQPcscApi a = f.Api();
    TQPcscDaemonStart start = {FAKE_START, 50, 1, nullptr};
    SCARDCONTEXT ctx = 0;
    EXPECT_EQ(TQPcscEstablish(&a, &start, &ctx), SCARD_E_NO_SERVICE);
    // The first try plus 50 checks. The program itself runs just once, however often the daemon is
    // looked for.
    EXPECT_EQ(f.Count("establish"), 51);
    EXPECT_EQ(Runs().size(), 1u);
    // A start program that cannot be run changes nothing but the result.
    TQPcscDaemonStart missing = {FAKE_START ".missing", 3, 1, nullptr};
    EXPECT_EQ(TQPcscEstablish(&a, &missing, &ctx), SCARD_E_NO_SERVICE);
    // 51 from before, then one first try and three checks: the checks are made even when the start
    // program could not be run.
    EXPECT_EQ(f.Count("establish"), 55);
}

TEST_F(DaemonStartTest, OtherFailuresStartNothing)
{
    FakePcsc f;
    f.establishResult = SCARD_E_NO_MEMORY;
    TQPcscApi a = f.Api();
    TQPcscDaemonStart start = {FAKE_START, 50, 1, nullptr};
    SCARDCONTEXT ctx = 0;
    EXPECT_EQ(TQPcscEstablish(&a, &start, &ctx), SCARD_E_NO_MEMORY);
    // A failure other than a missing service is returned from the first try, with neither a start
    // nor a further check.
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(f.Count("establish"), 1);
}

TEST_F(DaemonStartTest, TheDeviceStartsTheDaemonWhenItMakesAContext)
{
    FakePcsc f;
    f.readers = {{"R 00 00"}};
    f.serviceUntilStarted = true;
    TQPcscApi a = f.Api();
    TQPcscDaemonStart start = {FAKE_START, 10, 1, nullptr};
    CTQDevCCID d(&a, &start);
    EXPECT_EQ(d.TQOpenDevice("R 00 00"), 0u);
    EXPECT_EQ(Runs().size(), 1u);
}

TEST(DaemonStartDefaults, ThePrivateDaemonIsLookedFor50TimesEvery100Ms)
{
    const TQPcscDaemonStart* s = TQPcscDefaultStart();
    EXPECT_STREQ(s->szProgram, TQ_PATH_PCSCD_BN);
    // 50 checks at 100 ms apart let a caller wait about five seconds for a daemon that never
    // answers.
    EXPECT_EQ(s->uChecks, 50u);
    EXPECT_EQ(s->uIntervalMs, 100u);
    EXPECT_STREQ(s->szSocket, TQ_PATH_PCSC_SOCKET);
}

// Whose socket a client talks to: only one of its own user or of root, in a
// folder that nobody else may change.
class PrivateSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Clean();
        ASSERT_EQ(mkdir(SOCKET_TEST_DIR, 0755), 0);
        ASSERT_EQ(mkdir(SOCKET_TEST_DIR "/ipc", 01777), 0);
        // mkdir's mode is cut by the umask, so 01777 under a umask of 022 would become 01755. The
        // chmod sets the exact bits, and the sticky one decides: with it this folder is accepted,
        // while plain 0777 is refused below.
        ASSERT_EQ(chmod(SOCKET_TEST_DIR "/ipc", 01777), 0);
    }
    void TearDown() override { Clean(); }

    static void Clean() { ::system("rm -rf '" SOCKET_TEST_DIR "'"); }

    static bool MakeSocket(const std::string& path) { return tqtest::MakeStaleSocket(path); }
};

TEST_F(PrivateSocketTest, SocketStates)
{
    const std::string ipc = SOCKET_TEST_DIR "/ipc";
    const std::string sock = ipc + "/pcscd_tq.comm";
    struct Case
    {
        const char* what;
        std::function<void()> setup;
        TQPcscSocketState state;
        bool rootOnly;  // needs another user's files
    } cases[] = {
        {"nothing there", [] {}, TQ_PCSC_SOCKET_ABSENT, false},
        {"a socket of this user", [&] { ASSERT_TRUE(MakeSocket(sock)); }, TQ_PCSC_SOCKET_TRUSTED,
         false},
        {"a regular file", [&] { std::ofstream(sock) << "x"; }, TQ_PCSC_SOCKET_REFUSED, false},
        {"a link to a socket",
         [&]
         {
             // The link's target is a socket this user owns, so the refusal comes from the link
             // alone.
             ASSERT_TRUE(MakeSocket(ipc + "/real.comm"));
             ASSERT_EQ(symlink((ipc + "/real.comm").c_str(), sock.c_str()), 0);
         },
         TQ_PCSC_SOCKET_REFUSED, false},
        {"a folder anyone may change", [&] { ASSERT_EQ(chmod(ipc.c_str(), 0777), 0); },
         TQ_PCSC_SOCKET_REFUSED, false},
        {"a folder its group may change", [&] { ASSERT_EQ(chmod(ipc.c_str(), 0775), 0); },
         TQ_PCSC_SOCKET_REFUSED, false},
        {"a parent anyone may change", [&] { ASSERT_EQ(chmod(SOCKET_TEST_DIR, 0777), 0); },
         TQ_PCSC_SOCKET_REFUSED, false},
        {"a socket of another user",
         [&]
         {
             // The folder is still in order here, and just the socket has another owner. That
             // gives FOREIGN, a state apart from REFUSED, because root's client may have such a
             // socket replaced.
             ASSERT_TRUE(MakeSocket(sock));
             ASSERT_EQ(lchown(sock.c_str(), 65534, 65534), 0);
         },
         TQ_PCSC_SOCKET_FOREIGN, true},
        {"a folder of another user", [&] { ASSERT_EQ(chown(ipc.c_str(), 65534, 65534), 0); },
         TQ_PCSC_SOCKET_REFUSED, true},
    };
    for (const Case& c : cases)
    {
        // Each case damages the folder in its own way, so it is built anew for each. SetUp begins
        // by cleaning, which also clears up after a case skipped by the continue below.
        SetUp();
        if (c.rootOnly && geteuid() != 0)
            continue;
        c.setup();
        std::string why;
        EXPECT_EQ(TQPcscCheckSocket(sock.c_str(), why), c.state) << c.what;
        // A reason is given for exactly the states that bar the socket, REFUSED and FOREIGN.
        EXPECT_EQ(why.empty(),
                  c.state == TQ_PCSC_SOCKET_ABSENT || c.state == TQ_PCSC_SOCKET_TRUSTED)
            << c.what << ": " << why;
        chmod(SOCKET_TEST_DIR, 0755);
        TearDown();
    }
    EXPECT_EQ(TQPcscCheckSocket("relative/pcscd_tq.comm"), TQ_PCSC_SOCKET_REFUSED);
}

// A refused socket is never connected to, starts no daemon, and answers at once.
TEST_F(PrivateSocketTest, RefusedSocketIsNeverUsed)
{
    remove(FAKE_START_RECORD);
    setenv("FAKE_START_RECORD", FAKE_START_RECORD, 1);
    const std::string sock = SOCKET_TEST_DIR "/ipc/pcscd_tq.comm";
    std::ofstream(sock) << "planted";
    FakePcsc f;
    TQPcscApi a = f.Api();
    // Fifty checks 100 ms apart would take about five seconds, so an answer within one second
    // shows that the waiting loop was never entered. The fake itself would accept a connection, so
    // the failure can come from the socket check alone.
    TQPcscDaemonStart start = {FAKE_START, 50, 100, sock.c_str()};
    SCARDCONTEXT ctx = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TQPcscEstablish(&a, &start, &ctx), SCARD_E_NO_ACCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(f.Count("establish"), 0);
    std::ifstream ran(FAKE_START_RECORD);
    EXPECT_FALSE(ran.good());

    // No socket yet: no connection is tried before the daemon is started, and
    // none while the socket is still missing.
    remove(sock.c_str());
    // The start program can run this time but makes no socket, so the checks end without a single
    // connection attempt. Once a socket of this user exists, the same settings connect at the
    // first try.
    TQPcscDaemonStart missing = {FAKE_START, 3, 1, sock.c_str()};
    EXPECT_EQ(TQPcscEstablish(&a, &missing, &ctx), SCARD_E_NO_SERVICE);
    EXPECT_EQ(f.Count("establish"), 0);
    ASSERT_TRUE(MakeSocket(sock));
    EXPECT_EQ(TQPcscEstablish(&a, &missing, &ctx), SCARD_S_SUCCESS);
    EXPECT_EQ(f.Count("establish"), 1);
    remove(FAKE_START_RECORD);
}

// Another user's socket is never connected to. Root's client runs the start
// program over it once (root's launcher takes the path over); a client of
// anyone else starts nothing. Both answer at once when it stays.
TEST_F(PrivateSocketTest, AnotherUsersSocketIsReplacedOnlyByRootsStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's socket needs root";
    const std::string sock = SOCKET_TEST_DIR "/ipc/pcscd_tq.comm";
    ASSERT_TRUE(MakeSocket(sock));
    ASSERT_EQ(lchown(sock.c_str(), 65533, 65533), 0);
    // Where a start program of either client could write its record.
    const std::string records = SOCKET_TEST_DIR "/records";
    // The folder is open to everyone so that the client of user 65534 could write a record too.
    // Without that, a start it should not have made would leave no trace. The chmod again undoes
    // the umask.
    ASSERT_EQ(mkdir(records.c_str(), 0777), 0);
    ASSERT_EQ(chmod(records.c_str(), 0777), 0);
    const std::string record = records + "/start.record";
    // Neither client owns the socket, which belongs to user 65533.
    for (const uid_t client : {0u, 65534u})
    {
        SCOPED_TRACE("client of user " + std::to_string(client));
        remove(record.c_str());
        // Each client runs in a child process, since giving up root cannot be undone and the test
        // still needs it for the next round.
        const pid_t pid = fork();
        if (pid == 0)
        {
            // The group must change first: once the user id is dropped, the process may no longer
            // set its group.
            if (client != 0 && (setgid(client) != 0 || setuid(client) != 0))
                _exit(10);
            setenv("FAKE_START_RECORD", record.c_str(), 1);
            FakePcsc f;
            TQPcscApi a = f.Api();
            TQPcscDaemonStart start = {FAKE_START, 50, 100, sock.c_str()};
            SCARDCONTEXT ctx = 0;
            auto t0 = std::chrono::steady_clock::now();
            const LONG rv = TQPcscEstablish(&a, &start, &ctx);
            const bool quick = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1);
            // The exit codes name the step that failed: 10 changing user, 11 another result, 12
            // too slow, 13 a connection attempt.
            _exit(rv != SCARD_E_NO_ACCESS ? 11 : !quick ? 12 : f.Count("establish") != 0 ? 13 : 0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0) << "exit " << WEXITSTATUS(status);
        std::ifstream ran(record);
        std::string line;
        // Root's run must leave exactly one line in the record and the other client's none; the
        // second getline catches a repeated start.
        EXPECT_EQ(static_cast<bool>(std::getline(ran, line)), client == 0) << line;
        EXPECT_FALSE(static_cast<bool>(std::getline(ran, line))) << "started twice: " << line;
    }
}
}  // namespace
