// Devices for the tests of the channel, the builders and the card layers:
// a scripted device that records every command and plays canned answers, and
// a device in front of an in-process simulated key (keysim's card model), with
// the kernel bound in the test's own root.
#ifndef TQ_APDU_TEST_SUPPORT_H
#define TQ_APDU_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "CTQDevice.h"
#include "Card.h"
#include "CommandApdu.h"
#include "KernelTestRoot.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "keysim_paths.h"

namespace ktest
{
using Bytes = std::vector<unsigned char>;

inline Bytes hex(const std::string& text)
{
    keysim::Bytes b;
    if (!keysim::FromHex(text, b))
        ADD_FAILURE() << "bad hex " << text;
    return Bytes(b.begin(), b.end());
}

inline std::string toHex(const Bytes& b)
{
    return keysim::ToHex(b.data(), b.size());
}

// A device that is open from the start, records every command as it went out
// and answers what answerTo gives, or fails every exchange with failWith.
class TestDevice : public CTQDevice
{
public:
    TestDevice()
    {
        m_dwOpened = 1;
        m_ulDevType = TQ_DEVTYPE_PCSC;
    }
    unsigned long TQOpenDevice(const char*) override
    {
        m_dwOpened = 1;
        return 0;
    }
    unsigned long TQCloseDevice() override
    {
        m_dwOpened = 0;
        return 0;
    }
    unsigned long TQTransmitAPDU(const unsigned char* cmd, unsigned long len, unsigned char* resp,
                                 unsigned long* respLen) override
    {
        commands.emplace_back(cmd, cmd + len);
        if (failWith != 0)
            return failWith;
        Bytes a = answerTo(commands.back());
        if (a.size() > *respLen)
            return 0x80100008;  // SCARD_E_INSUFFICIENT_BUFFER
        if (!a.empty())
            memcpy(resp, a.data(), a.size());
        *respLen = a.size();
        return 0;
    }
    unsigned long TQResetDevice(unsigned char*, unsigned long* len) override
    {
        reset();
        *len = 0;
        return 0;
    }
    unsigned long TQEnumDevice(const char* const*, unsigned long, char (*)[TQ_DEV_NAME_LEN],
                               unsigned long* count) override
    {
        *count = 0;
        return 0;
    }

    std::vector<Bytes> commands;  // every command as it went out
    unsigned long failWith = 0;

protected:
    virtual Bytes answerTo(const Bytes& command) = 0;
    virtual void reset() {}
};

// Answers from a queue, then the default answer.
class ScriptedDevice : public TestDevice
{
public:
    void Answer(const std::string& h) { answers.push_back(hex(h)); }

    std::deque<Bytes> answers;
    Bytes defaultAnswer = {0x90, 0x00};

protected:
    Bytes answerTo(const Bytes&) override
    {
        if (answers.empty())
            return defaultAnswer;
        Bytes a = answers.front();
        answers.pop_front();
        return a;
    }
};

// The device in front of one simulated key.
class CardDevice : public TestDevice
{
public:
    explicit CardDevice(keysim::Card& card) : m_card(card)
    {
        keysim::Bytes attr = card.AttributeRecord();
        memcpy(m_bAttr, attr.data(), attr.size());
        m_ulAttrLen = attr.size();
        snprintf(m_szDevName, sizeof m_szDevName, "in-process key");
    }

protected:
    Bytes answerTo(const Bytes& command) override
    {
        keysim::Bytes a = m_card.Transmit(keysim::Bytes(command.begin(), command.end()));
        return Bytes(a.begin(), a.end());
    }
    void reset() override { m_card.WarmReset(); }

private:
    keysim::Card& m_card;
};

inline keysim::CardConfig cardConfig(const std::string& unit, const std::string& device = "dev01")
{
    keysim::CardConfig c;
    c.identity.unit = unit;
    c.deviceCert = std::string(KEYSIM_PKI_DEVICE_DIR) + "/" + device + ".cert.der";
    c.deviceKey = std::string(KEYSIM_PKI_DEVICE_DIR) + "/" + device + ".key.pem";
    return c;
}

// Settings naming the simulated keys' trusted CA certificates and prefix.
inline std::string keyMakerSettings(unsigned long waitMs = 400)
{
    std::string s = "CardWaitTime = " + std::to_string(waitMs) + "\n" + keyMakerSection();
    s += "CACertFile = " KEYSIM_PKI_TRUSTED_DIR "/ca1.der\n";
    s += "RootCertFile = " KEYSIM_PKI_TRUSTED_DIR "/root1.der\n";
    s += "PTRootCertFile = " KEYSIM_PKI_TRUSTED_DIR "/root2.der\n";
    s += "PTCACertFile = " KEYSIM_PKI_TRUSTED_DIR "/ca2.der\n";
    return s;
}

// The kernel bound as the key daemon in the test's root, with the settings.
class BoundKernel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        removeNames();
        writeConfig(settings());
        ASSERT_EQ(InitTQToken(TQ_MODULE_DAEMON), 0u);
    }
    void TearDown() override
    {
        FreeTQToken(TQ_MODULE_DAEMON);
        removeNames();
    }
    virtual std::string settings() { return keyMakerSettings(400); }
};
}  // namespace ktest

#endif
