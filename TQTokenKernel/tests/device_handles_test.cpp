// Device handles and the objects made on them, through the kernel's exports
// with its own device manager over an in-process device library and the
// simulated key's card model: keys and containers of a device that was
// closed, enumeration handles of several threads, the PIN a finished
// initialisation caches. Run under AddressSanitizer in CI, which tells any
// touch of a freed device object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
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

// Session keys made on a device, and a copy of each: while it is open they
// take their attributes (and the host's cipher), after it was closed (its
// object freed) every call of theirs answers that the handle is gone, no new
// one is made on the handle, and closing them works. Threads that cipher
// with keys of their own while another thread closes the device see only
// answers of these two kinds, and that the handle is gone once it is.
TEST_F(DeviceHandles, SessionKeysOfAClosedDeviceAnswerThatTheHandleIsGone)
{
    const unsigned char seed[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    unsigned char in[32] = {1, 2, 3}, out[64];
    const uint64_t ecb = 2;
    const struct
    {
        unsigned long alg, bits;
        bool host;  // the cipher runs in this process
    } kinds[] = {{TQ_ALG_AES, 128, true}, {TQ_ALG_3DES168, 192, true}, {TQ_ALG_SSF33, 128, false}};
    void* h = nullptr;
    ASSERT_EQ(TQToken_OpenDeviceByName(ktest::InProcessDevices::kReaderName, &h), 0u);
    std::vector<std::pair<void*, bool>> keys;
    for (const auto& k : kinds)
    {
        void* key = nullptr;
        ASSERT_EQ(TQToken_GenSessionKey(h, k.alg, k.bits, seed, k.bits / 8, 1, &key), 0u);
        void* copy = nullptr;
        ASSERT_EQ(TQToken_DuplicateObject(key, 3, &copy), 0u);
        keys.push_back({key, k.host});
        keys.push_back({copy, k.host});
    }
    for (const auto& k : keys)
    {
        SCOPED_TRACE(&k - &keys[0]);
        EXPECT_EQ(TQToken_SetKeyAttr(k.first, nullptr, 9,
                                     reinterpret_cast<const unsigned char*>(&ecb), sizeof ecb),
                  0u);
        unsigned long n = sizeof out;
        EXPECT_EQ(TQToken_GetKeyAttr(k.first, nullptr, 2, out, &n), 0u);
        n = sizeof out;
        if (k.second)
        {
            EXPECT_EQ(TQToken_Encrypt(k.first, 0, in, sizeof in, out, &n), 0u);
        }
    }

    // Threads with keys of their own, ciphering until the handle is gone.
    const int kThreads = 4;
    std::atomic<int> made{0}, ciphered{0};
    std::vector<std::string> odd(kThreads);
    std::vector<bool> sawGone(kThreads, false);
    // The keys each thread made while the device was being closed.
    std::vector<std::vector<void*>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                void* key = nullptr;
                unsigned long rc = TQToken_GenSessionKey(h, TQ_ALG_AES, 128, seed, 16, 1, &key);
                ++made;
                if (rc != 0)
                {
                    odd[t] = "made " + std::to_string(rc);
                    return;
                }
                unsigned char mine[64];
                for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                     std::chrono::steady_clock::now() < end;)
                {
                    unsigned long n = sizeof mine;
                    rc = TQToken_Encrypt(key, 0, in, sizeof in, mine, &n);
                    void* other = nullptr;
                    const unsigned long again =
                        TQToken_GenSessionKey(h, TQ_ALG_AES, 128, seed, 16, 1, &other);
                    if (again == 0)
                        kept[t].push_back(other);
                    else if (again != TQ_ERROR_INVALID_ARG)
                        odd[t] = "made again " + std::to_string(again);
                    if (rc == TQ_ERROR_INVALID_HANDLE)
                    {
                        sawGone[t] = true;
                        break;
                    }
                    if (rc != 0)
                        odd[t] = "ciphered " + std::to_string(rc);
                    ++ciphered;
                }
                TQToken_CloseKey(key);
            });
    // Every thread holds its key, and they cipher.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         (made.load() < kThreads || ciphered.load() < 50 * kThreads) &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(TQToken_CloseDevice(h), 0u);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(devices->Live(), 0) << "the device object was freed";
    for (int t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(odd[t], "") << "thread " << t;
        EXPECT_TRUE(sawGone[t]) << "thread " << t;
        // Made before the close took the device, or refused: none outlives it.
        for (void* k : kept[t])
        {
            unsigned long n = sizeof out;
            EXPECT_EQ(TQToken_Encrypt(k, 0, in, sizeof in, out, &n), TQ_ERROR_INVALID_HANDLE);
            EXPECT_EQ(TQToken_CloseKey(k), 0u);
        }
    }

    void* late = nullptr;
    EXPECT_EQ(TQToken_GenSessionKey(h, TQ_ALG_AES, 128, seed, 16, 1, &late), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(late, nullptr);
    for (const auto& k : keys)
    {
        SCOPED_TRACE(&k - &keys[0]);
        EXPECT_EQ(TQToken_SetKeyAttr(k.first, nullptr, 9,
                                     reinterpret_cast<const unsigned char*>(&ecb), sizeof ecb),
                  TQ_ERROR_INVALID_HANDLE);
        unsigned long n = sizeof out;
        EXPECT_EQ(TQToken_GetKeyAttr(k.first, nullptr, 2, out, &n), TQ_ERROR_INVALID_HANDLE);
        n = sizeof out;
        EXPECT_EQ(TQToken_Encrypt(k.first, 0, in, sizeof in, out, &n), TQ_ERROR_INVALID_HANDLE);
        n = sizeof out;
        EXPECT_EQ(TQToken_Decrypt(k.first, 0, in, sizeof in, out, &n), TQ_ERROR_INVALID_HANDLE);
        void* again = nullptr;
        EXPECT_EQ(TQToken_DuplicateObject(k.first, 3, &again), TQ_ERROR_INVALID_HANDLE);
        EXPECT_EQ(again, nullptr);
        EXPECT_EQ(TQToken_CloseKey(k.first), 0u);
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
