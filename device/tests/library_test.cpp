// libTQDevice as its callers bind it: the factory, the layout and vtable of
// CTQDevice, and the exported helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <dlfcn.h>

#include "TQDeviceApi.h"
#include "TQResultCodes.h"

namespace
{
class LibraryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_handle = dlopen(TQDEVICE_PATH, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(s_handle, nullptr) << dlerror();
    }
    static void TearDownTestSuite()
    {
        if (s_handle != nullptr)
            dlclose(s_handle);
        s_handle = nullptr;
    }

    template <typename T>
    static T Bind(const char* name)
    {
        return reinterpret_cast<T>(dlsym(s_handle, name));
    }

    static void* s_handle;
};
void* LibraryTest::s_handle = nullptr;

TEST_F(LibraryTest, TheLoaderNamesAreExported)
{
#define TQ_CHECK_NAME(n) EXPECT_NE(dlsym(s_handle, #n), nullptr) << #n;
    TQDEVICE_LOADER_NAMES(TQ_CHECK_NAME)
#undef TQ_CHECK_NAME
}

TEST_F(LibraryTest, FactoryTable)
{
    auto create = Bind<PFN_TQCreateDevInstance>("TQCreateDevInstance");
    auto destroy = Bind<PFN_TQDestroyDevInstance>("TQDestroyDevInstance");
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    struct Case
    {
        unsigned long type;
        bool made;
    } cases[] = {{1, true},      {0x11, true}, {0x101, true}, {0x10, false},
                 {0x100, false}, {0, false},   {0x110, false}};
    for (const Case& c : cases)
    {
        CTQDevice* dev = create(c.type);
        EXPECT_EQ(dev != nullptr, c.made) << std::hex << c.type;
        if (dev != nullptr)
        {
            // A fresh PC/SC device, as the token kernel reads it.
            EXPECT_EQ(dev->m_ulDevType, TQ_DEVTYPE_PCSC);
            EXPECT_EQ(dev->m_lSlotID, -1);
            EXPECT_EQ(dev->m_dwOpened, 0u);
            EXPECT_EQ(dev->m_ulAttrLen, 0u);
            EXPECT_EQ(dev->m_szDevName[0], '\0');
            // Closing a device that was never opened does nothing.
            EXPECT_EQ(dev->TQCloseDevice(), 0u);
        }
        destroy(dev);
    }
    destroy(nullptr);  // ignored
}

// The Itanium C++ ABI encodes a pointer to a virtual member function as one
// plus its byte offset in the vtable: the operations hold the first slots.
TEST(DeviceInterface, OperationsHoldTheFirstFiveVtableSlotsInOrder)
{
    struct Pmf
    {
        ptrdiff_t ptr;
        ptrdiff_t adj;
    };
    auto slot = [](auto pmf)
    {
        Pmf raw;
        static_assert(sizeof pmf == sizeof raw, "Itanium member function pointer");
        memcpy(&raw, &pmf, sizeof raw);
        return (raw.ptr - 1) / static_cast<ptrdiff_t>(sizeof(void*));
    };
    EXPECT_EQ(slot(&CTQDevice::TQOpenDevice), 0);
    EXPECT_EQ(slot(&CTQDevice::TQCloseDevice), 1);
    EXPECT_EQ(slot(&CTQDevice::TQTransmitAPDU), 2);
    EXPECT_EQ(slot(&CTQDevice::TQResetDevice), 3);
    EXPECT_EQ(slot(&CTQDevice::TQEnumDevice), 4);
}

TEST_F(LibraryTest, ExportedHelpers)
{
    auto select = Bind<PFN_Select_SpecifyDevName>("Select_SpecifyDevName");
    auto trim = Bind<PFN_Trim>("Trim");
    auto simplify = Bind<PFN_SimplifyUmsName>("SimplifyUmsName");
    auto letgo = Bind<PFN_LetgoDeviceHandle>("LetgoDeviceHandle");
    auto lower = Bind<PFN__strlwr>("_strlwr");
    ASSERT_TRUE(select && trim && simplify && letgo && lower &&
                Bind<PFN_printf_buffer>("printf_buffer"));

    char mixed[] = "BN QDL Usb Key 01 00";
    EXPECT_EQ(lower(mixed), mixed);
    EXPECT_STREQ(mixed, "bn qdl usb key 01 00");
    EXPECT_EQ(lower(nullptr), nullptr);

    char list[] = "Key A\0Reader B\0Key C\0";
    unsigned long len = sizeof list;
    const char* words[] = {"key"};
    ASSERT_EQ(select(list, &len, words, 1), TQ_OK);
    EXPECT_EQ(std::string(list, len), std::string("Key A\0Key C\0\0", 13));

    char text[] = "B N  Q";
    trim(text);
    EXPECT_STREQ(text, "BNQ");

    char out[64];
    EXPECT_EQ(simplify("\\\\?\\usb#vid&pid#{x}", out), TQ_OK);
    EXPECT_STREQ(out, "usb_vid_pid_");
    EXPECT_EQ(simplify(nullptr, out), TQ_ERROR_INVALID_ARG);

    // No libusb 0.1 in the process: the pointer is only cleared.
    int dummy = 0;
    void* handle = &dummy;
    letgo(&handle);
    EXPECT_EQ(handle, nullptr);
}
}  // namespace
