// Device handles and the objects made on them, through the kernel's exports
// with its own device manager over an in-process device library and the
// simulated key's card model: keys and containers of a device that was
// closed, enumeration handles of several threads, the PIN a finished
// initialisation caches. Run under AddressSanitizer in CI, which tells any
// touch of a freed device object.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ApduTestSupport.h"
#include "InProcessDevices.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "tq_paths.h"

namespace
{
const std::string kUser = "907352";

class DeviceHandles : public ktest::BoundKernel
{
protected:
    void SetUp() override
    {
        ktest::BoundKernel::SetUp();
        keysim::CardConfig c = ktest::cardConfig("H001");
        c.identity.prefix = "TQTS";  // the settings' serial prefix
        card.reset(new keysim::Card);
        std::string error;
        ASSERT_TRUE(card->Init(c, error)) << error;
        devices.reset(new ktest::InProcessDevices(*card));
    }
    void TearDown() override
    {
        ktest::BoundKernel::TearDown();
        devices.reset();
        card.reset();
    }
    // The enumeration handles of the calling thread.
    static std::vector<void*> Enum()
    {
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        EXPECT_EQ(TQToken_EnumDevice(&n, hs), 0u);
        return std::vector<void*>(hs, hs + n);
    }
    static unsigned long SlotOf(void* h, int64_t* slot)
    {
        unsigned char v[8] = {0};
        unsigned long n = sizeof v;
        unsigned long rc = TQToken_GetDeviceAttr(h, 4, v, &n);
        memcpy(slot, v, sizeof *slot);
        return rc;
    }
    std::unique_ptr<keysim::Card> card;
    std::unique_ptr<ktest::InProcessDevices> devices;
};

void* keyOf(const unsigned char v[8])
{
    int64_t value = 0;
    memcpy(&value, v, 8);
    return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

// A key pair made on the device, the container that names it, the container's
// key object of it and a copy: after the device was closed (and its object
// freed) every key call answers that the handle is no longer valid, the
// container calls that the container is gone, and closing the keys works.
TEST_F(DeviceHandles, KeysAndContainersOfAClosedDeviceAnswerThatTheHandleIsGone)
{
    enum Ending
    {
        kOwnedClose,
        kEnumerationCloseAndDestroy,
    };
    for (Ending ending : {kOwnedClose, kEnumerationCloseAndDestroy})
    {
        SCOPED_TRACE(ending == kOwnedClose ? "opened by name and closed"
                                           : "enumerated, opened, closed, enumeration destroyed");
        void* h = nullptr;
        if (ending == kOwnedClose)
        {
            ASSERT_EQ(TQToken_OpenDeviceByName(ktest::InProcessDevices::kReaderName, &h), 0u);
        }
        else
        {
            std::vector<void*> hs = Enum();
            ASSERT_EQ(hs.size(), 1u);
            h = hs[0];
            ASSERT_EQ(TQToken_OpenDeviceByHandle(h), 0u);
        }
        ASSERT_EQ(TQToken_VerifyPin(h, 1, kUser.c_str(), kUser.size()), 0u);
        void* pair = nullptr;
        ASSERT_EQ(TQToken_GenAsymKey(h, TQ_ALG_SM2, 256, 2, 1, &pair), 0u);
        void* hc = nullptr;
        const std::string name = "held" + std::to_string(ending);
        ASSERT_EQ(TQToken_CreateContainer(h, name.c_str(), 2, &hc), 0u);
        int64_t value = reinterpret_cast<intptr_t>(pair);
        unsigned char v[8];
        memcpy(v, &value, 8);
        ASSERT_EQ(TQToken_SetContainerAttr(hc, 3, v, 8), 0u);
        unsigned long n = sizeof v;
        ASSERT_EQ(TQToken_GetContainerAttr(hc, 3, v, &n), 0u);
        void* fromContainer = keyOf(v);
        void* copy = nullptr;
        ASSERT_EQ(TQToken_DuplicateObject(pair, 3, &copy), 0u);

        unsigned char e[32] = {1, 2, 3};
        unsigned char sig[128];
        for (void* k : {pair, fromContainer, copy})
        {
            n = sizeof sig;
            ASSERT_EQ(TQToken_SignHash(k, 0, TQ_ALG_SM3, e, sizeof e, sig, &n), 0u)
                << "signs while the device is open";
        }

        ASSERT_EQ(TQToken_CloseDevice(h), 0u);
        if (ending == kEnumerationCloseAndDestroy)
        {
            ASSERT_EQ(TQToken_DestroyEnum(), 0u);
        }
        EXPECT_EQ(devices->Live(), 0) << "the device object was freed";

        for (void* k : {pair, fromContainer, copy})
        {
            n = sizeof sig;
            EXPECT_EQ(TQToken_SignHash(k, 0, TQ_ALG_SM3, e, sizeof e, sig, &n),
                      TQ_ERROR_INVALID_HANDLE);
            EXPECT_EQ(TQToken_VerifyHash(k, 0, TQ_ALG_SM3, e, sizeof e, sig, 64),
                      TQ_ERROR_INVALID_HANDLE);
            unsigned char blob[200];
            n = sizeof blob;
            EXPECT_EQ(TQToken_GetKeyAttr(k, nullptr, 2, blob, &n), TQ_ERROR_INVALID_HANDLE);
            n = sizeof blob;
            EXPECT_EQ(TQToken_GetSM3DigestZA(k, blob, &n), TQ_ERROR_INVALID_HANDLE);
            EXPECT_EQ(TQToken_VerifyKeyPair(k), TQ_ERROR_INVALID_HANDLE);
            n = sizeof blob;
            EXPECT_EQ(TQToken_Decrypt(k, 1, blob, 100, blob, &n), TQ_ERROR_INVALID_HANDLE);
            EXPECT_EQ(TQToken_NegotiateTransaction(k, TQ_ALG_SM3, 1, 1, nullptr, 0),
                      TQ_ERROR_INVALID_HANDLE);
            EXPECT_EQ(TQToken_GetTranSignature(k, sig, &n), TQ_ERROR_INVALID_HANDLE);
            void* again = nullptr;
            EXPECT_EQ(TQToken_DuplicateObject(k, 3, &again), TQ_ERROR_INVALID_HANDLE);
            EXPECT_EQ(again, nullptr);
        }
        n = sizeof v;
        EXPECT_EQ(TQToken_GetContainerAttr(hc, 8, v, &n), TQ_ERROR_INVALID_ARG);
        EXPECT_EQ(TQToken_CloseContainer(hc), TQ_ERROR_INVALID_ARG);
        for (void* k : {pair, fromContainer, copy})
            EXPECT_EQ(TQToken_CloseKey(k), 0u);
    }
}

// Each thread frees its own enumeration handles; another thread's stay valid.
TEST_F(DeviceHandles, DestroyEnumFreesOnlyTheCallingThreadsHandles)
{
    void* theirs = nullptr;
    std::thread([&] { theirs = Enum().at(0); }).join();
    std::vector<void*> mine = Enum();
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_NE(mine[0], theirs);
    EXPECT_EQ(devices->Live(), 2);

    ASSERT_EQ(TQToken_DestroyEnum(), 0u);
    int64_t slot = -1;
    EXPECT_EQ(SlotOf(mine[0], &slot), TQ_ERROR_INVALID_ARG) << "this thread's handle is freed";
    EXPECT_EQ(SlotOf(theirs, &slot), 0u) << "the other thread's handle stays";
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(devices->Live(), 1);
    unsigned long rc = 1;
    std::thread(
        [&]
        {
            rc = TQToken_OpenDeviceByHandle(theirs);
            if (rc == 0)
                rc = TQToken_CloseDevice(theirs);
            if (rc == 0)
                rc = TQToken_DestroyEnum();
        })
        .join();
    EXPECT_EQ(rc, 0u) << "it still opens, and its own thread frees it";
    EXPECT_EQ(SlotOf(theirs, &slot), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(devices->Live(), 0);
}

// The PIN that a finished initialisation caches is the one of the given
// length, read from a buffer that need not end in NUL.
TEST_F(DeviceHandles, InitTokenOtherCachesThePinOfTheGivenLength)
{
    void* h = nullptr;
    ASSERT_EQ(TQToken_OpenDeviceByName(ktest::InProcessDevices::kReaderName, &h), 0u);
    const struct
    {
        unsigned long len;
        const char* cached;
    } cases[] = {{8, "20252025"}, {4, "2025"}, {0, "907352"}};
    for (const auto& c : cases)
    {
        // Exactly the PIN's bytes on the heap, without a NUL after them.
        std::unique_ptr<char[]> pin(new char[8]);
        memcpy(pin.get(), "20252025", 8);
        EXPECT_EQ(TQToken_InitTokenOther(h, pin.get(), c.len, 0, 0, nullptr, 0), 0u) << c.len;
        char out[260];
        unsigned long n = sizeof out;
        ASSERT_EQ(TQToken_ReadShmPin(h, out, &n, 1), 0u) << c.len;
        EXPECT_STREQ(out, c.cached) << c.len << ": an empty PIN caches the default";
    }
    EXPECT_EQ(TQToken_CloseDevice(h), 0u);
}
}  // namespace
