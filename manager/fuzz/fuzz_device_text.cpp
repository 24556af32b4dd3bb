// libFuzzer target: the device box's texts from a slot record of arbitrary
// bytes, as any local process may leave the shared table. A slot of a table
// in this process's memory takes the input (device name, presence, token
// information with its serial number, label), the slot manager reads it into
// buffers of exactly the sizes the update thread gives, and the box text and
// name are made; their bounds are checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "TQLockPath.h"
#include "CTQMutex.h"
#include "CspNameStandIn.h"
#include "DeviceText.h"
#include "FuzzInput.h"
#include "SharedMemory.h"
#include "SlotManager.h"
#include "WinProcLock.h"

namespace
{
bool setUp()
{
    tqtest::useCspName("tq fuzz device text " + std::to_string(getpid()));
    if (CreateWinProcLock() != 0)
        return false;
    const std::string lock = "TQFUZZDEVICETEXT" + std::to_string(getpid()) + "P11SHMLOCK";
    // The lock file goes when the run ends (a take follows the file at its
    // path, so it must stay while the run lasts).
    static const std::string path = TQNamedLockPath(lock);
    atexit([] { unlink(path.c_str()); });
    static TQ_SLOT_TABLE table;
    g_pSharedMemory = &table;
    return freopen("/dev/null", "w", stdout) != nullptr;
}

void patch(uint8_t* at, size_t room, const std::vector<uint8_t>& bytes)
{
    if (!bytes.empty())
        memcpy(at, bytes.data(), bytes.size() < room ? bytes.size() : room);
}

void check(bool ok, const char* what)
{
    if (!ok)
    {
        fprintf(stderr, "fuzz_device_text: %s\n", what);
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setUp();
    if (!ready)
        return 0;
    FuzzInput in(data, size);
    auto* table = static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
    const unsigned long slot = in.Byte() % TQ_SLOT_COUNT;
    TQ_SLOT_RECORD& r = table->slots[slot];
    memset(&r, in.Byte(), sizeof r);
    patch(reinterpret_cast<uint8_t*>(r.deviceName), sizeof r.deviceName, in.Bytes(300));
    r.present = in.Byte();
    patch(r.tokenInfo, sizeof r.tokenInfo, in.Bytes(TQ_SLOT_TOKENINFO_LEN));
    patch(r.label, sizeof r.label, in.Bytes(TQ_SLOT_LABEL_LEN));

    // The update thread's buffers.
    void* handle = nullptr;
    std::vector<char> name(TQ_SLOT_DEVNAME_LEN);
    std::vector<unsigned char> label(TQ_DEVICE_LABEL_LEN), serial(TQ_DEVICE_SERIAL_LEN);
    uint64_t flags = 0;
    if (SlotManagerGetSlotInfo(slot, &handle, name.data(), label.data(), serial.data(), &flags) !=
        0)
        return 0;
    const QString serialText = deviceSerialText(serial.data());
    const QString labelText = deviceLabelText(label.data());
    const QString text = deviceBoxText(serial.data(), label.data());
    const QByteArray deviceName = deviceNameBytes(name.data(), name.size());

    check(text == QStringLiteral("SN:") + serialText + QStringLiteral("  Label:") + labelText,
          "box text is not made of its parts");
    // Each byte gives at most one unit (a byte that is no UTF-8 gives the
    // replacement character, three bytes in UTF-8).
    check(serialText.size() <= TQ_DEVICE_SERIAL_LEN, "serial number past its field");
    check(labelText.size() <= TQ_DEVICE_LABEL_LEN / 2, "label past its 32 units");
    for (int i = 0; i < labelText.size(); ++i)
    {
        const QChar c = labelText.at(i);
        if (c.isHighSurrogate())
            check(++i < labelText.size() && labelText.at(i).isLowSurrogate(),
                  "lone high surrogate");
        else
            check(!c.isLowSurrogate(), "lone low surrogate");
        check(c.unicode() != 0, "zero unit in the label");
    }
    check(deviceName.size() <= TQ_DEVICE_NAME_MAX, "device name past 255 bytes");
    check(!deviceName.contains('\0'), "NUL in the device name");
    check(!serialText.contains(QChar(0)), "NUL in the serial number");
    return 0;
}
