// A device library inside the test process: after Install, the kernel's own
// device manager makes, lists, opens, closes and destroys device objects that
// all reach one simulated key (keysim's card model) under one reader name.
// The objects it has not destroyed are counted, so that a test sees which
// ones the kernel freed. Make it after InitTQToken (the binding sets the
// library's pointers) and let it go after FreeTQToken, whose last unbinding
// destroys the device objects still listed.
#ifndef TQ_IN_PROCESS_DEVICES_H
#define TQ_IN_PROCESS_DEVICES_H

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Card.h"
#include "CTQDevice.h"
#include "LoadTQDevice.h"

namespace ktest
{
class InProcessDevices
{
public:
    static constexpr const char* kReaderName = "Keysim In-Process Reader 00 00";

    explicit InProcessDevices(keysim::Card& card)
    {
        current() = this;
        m_card = &card;
        m_savedCreate = fn_TQCreateDevInstance;
        m_savedDestroy = fn_TQDestroyDevInstance;
        fn_TQCreateDevInstance = create;
        fn_TQDestroyDevInstance = destroy;
    }
    ~InProcessDevices()
    {
        fn_TQCreateDevInstance = m_savedCreate;
        fn_TQDestroyDevInstance = m_savedDestroy;
        current() = nullptr;
    }
    InProcessDevices(const InProcessDevices&) = delete;
    InProcessDevices& operator=(const InProcessDevices&) = delete;

    // Device objects made and not yet destroyed.
    int Live() const { return m_live; }
    // Whether the key answers (false: every exchange fails, as when unplugged).
    void SetPresent(bool present) { m_present = present; }

private:
    class Device : public CTQDevice
    {
    public:
        explicit Device(InProcessDevices& owner) : m_owner(owner) {}
        unsigned long TQOpenDevice(const char* name) override
        {
            if (name == nullptr || strcmp(name, kReaderName) != 0 || !m_owner.m_present)
                return 0x80100009UL;  // SCARD_E_UNKNOWN_READER
            if (m_szDevName[0] == '\0')
                snprintf(m_szDevName, sizeof m_szDevName, "%s", name);
            m_dwOpened = 1;
            return 0;
        }
        unsigned long TQCloseDevice() override
        {
            memset(m_bAttr, 0, sizeof m_bAttr);
            m_ulAttrLen = 0;
            m_dwOpened = 0;
            m_lSlotID = -1;
            return 0;
        }
        unsigned long TQTransmitAPDU(const unsigned char* cmd, unsigned long len,
                                     unsigned char* resp, unsigned long* respLen) override
        {
            if (!m_dwOpened || !m_owner.m_present)
                return 0x80100069UL;  // SCARD_W_REMOVED_CARD
            keysim::Bytes a;
            {
                std::lock_guard<std::mutex> lock(m_owner.m_cardLock);
                a = m_owner.m_card->Transmit(keysim::Bytes(cmd, cmd + len));
            }
            if (a.size() > *respLen)
                return 0x80100008UL;  // SCARD_E_INSUFFICIENT_BUFFER
            memcpy(resp, a.data(), a.size());
            *respLen = a.size();
            return 0;
        }
        unsigned long TQResetDevice(unsigned char*, unsigned long* len) override
        {
            *len = 0;
            return 0;
        }
        unsigned long TQEnumDevice(const char* const*, unsigned long,
                                   char (*names)[TQ_DEV_NAME_LEN], unsigned long* count) override
        {
            const unsigned long present = m_owner.m_present ? 1 : 0;
            if (names == nullptr)
            {
                *count += present;
                return 0;
            }
            if (present != 0)
                snprintf(names[0], TQ_DEV_NAME_LEN, "%s", kReaderName);
            *count = present;
            return 0;
        }

    private:
        InProcessDevices& m_owner;
    };

    static InProcessDevices*& current()
    {
        static InProcessDevices* instance = nullptr;
        return instance;
    }
    static CTQDevice* create(unsigned long type)
    {
        InProcessDevices* self = current();
        if (self == nullptr || type != TQ_DEVTYPE_PCSC)
            return nullptr;
        ++self->m_live;
        Device* d = new Device(*self);
        d->m_ulDevType = type;
        return d;
    }
    static void destroy(CTQDevice* device)
    {
        if (device == nullptr)
            return;
        if (current() != nullptr)
            --current()->m_live;
        delete device;
    }

    keysim::Card* m_card = nullptr;
    std::mutex m_cardLock;
    std::atomic<int> m_live{0};
    std::atomic<bool> m_present{true};
    PFN_TQCreateDevInstance m_savedCreate = nullptr;
    PFN_TQDestroyDevInstance m_savedDestroy = nullptr;
};
}  // namespace ktest

#endif
