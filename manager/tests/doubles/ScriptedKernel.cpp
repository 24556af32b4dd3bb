// The token kernel's calls the key manager makes, answered from the script;
// tq_stub_library supplies every other name of the kernel loader's list.
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "DoubleHandle.h"
#include "ManagerScript.h"
#include "TQResultCodes.h"

#define DOUBLE extern "C" __attribute__((visibility("default")))

namespace
{
tqmscript::State& S()
{
    return tqmscript::state();
}

// An entry under the exact name wins over "*", which stands for the remaining names. With keys "A"
// and "*", "A" gets its own entry and "B" the shared one; without "*", "B" gets null and cannot be
// opened.
tqmscript::Key* keyOf(const std::string& name)
{
    auto it = S().keys.find(name);
    if (it == S().keys.end())
        it = S().keys.find("*");
    return it == S().keys.end() ? nullptr : &it->second;
}

tqmscript::DeviceHandle* device(void* h)
{
    return static_cast<tqmscript::DeviceHandle*>(h);
}

// Container handles live as long as the double (the kernel's container
// manager owns them; callers never close them).
std::list<tqmscript::ContainerHandle>& containers()
{
    // A list, because callers hold pointers to its elements: adding to a list does not move the
    // others, while a growing vector would.
    static std::list<tqmscript::ContainerHandle> all;
    return all;
}

// Ids and slot numbers go out as 8 bytes in the machine's byte order, whatever the width of
// unsigned long. Callers check for a room of 8 first; memcpy spares the buffer any alignment.
void putId(unsigned char* out, unsigned long id)
{
    const uint64_t v = id;
    memcpy(out, &v, sizeof v);
}
}  // namespace

DOUBLE unsigned long InitTQToken(unsigned long moduleId)
{
    S().record("k.Init " + std::to_string(moduleId));
    return S().initResult;
}

DOUBLE unsigned long FreeTQToken(unsigned long moduleId)
{
    S().record("k.Free " + std::to_string(moduleId));
    return 0;
}

DOUBLE unsigned long TQToken_OpenDeviceByNameAndSetSlotID(const char* name, void** hDevice,
                                                          unsigned long slot)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    const std::string n = name ? name : "";
    // Recorded before the lookup, so failed attempts to open show up in the calls as well.
    S().record("k.Open " + n + " " + std::to_string(slot));
    tqmscript::Key* key = keyOf(n);
    if (key == nullptr)
        return TQ_ERROR_DEVICE_NOT_FOUND;
    if (key->openRc != 0)
        return key->openRc;
    *hDevice = new tqmscript::DeviceHandle{n, slot};
    // Counts up here and down in TQToken_CloseDevice, so a test finds 0 again once the opened
    // handles have all been closed.
    ++S().openHandles;
    return 0;
}

DOUBLE unsigned long TQToken_CloseDevice(void* hDevice)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    // A null handle is refused without a record, as the record needs the name held in the handle.
    // For the same reason the call is recorded before the handle is deleted.
    if (hDevice == nullptr)
        return TQ_ERROR_INVALID_ARG;
    S().record("k.Close " + device(hDevice)->name);
    delete device(hDevice);
    --S().openHandles;
    return 0;
}

// *startIndex is the caller's cursor, moved on by one for each container given. With two
// containers it goes 0, 1, 2, and the third call answers the key's enumRc and leaves it at 2. The
// type mask is recorded but filters nothing.
DOUBLE unsigned long TQToken_EnumContainer(void* hDevice, unsigned long typeMask,
                                           unsigned long* startIndex, void** hContainer)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    const std::string& n = device(hDevice)->name;
    S().record("k.EnumContainer " + n + " " + std::to_string(typeMask) + " " +
               std::to_string(*startIndex));
    tqmscript::Key* key = keyOf(n);
    if (key == nullptr || *startIndex >= key->containers.size())
        return key ? key->enumRc : TQ_ERROR_NO_CONTAINER;
    // The handle holds the key's name and the index, not a pointer to the container, so attributes
    // are looked up in the script afresh at each read.
    containers().push_back({n, *startIndex});
    *hContainer = &containers().back();
    ++*startIndex;
    return 0;
}

// Attribute 0 is the name, 6 the signature certificate's id and 7 the exchange certificate's id;
// others are refused.
DOUBLE unsigned long TQToken_GetContainerAttr(void* hContainer, unsigned long attr,
                                              unsigned char* out, unsigned long* outLen)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    auto* c = static_cast<tqmscript::ContainerHandle*>(hContainer);
    const tqmscript::Container& ct = keyOf(c->key)->containers[c->index];
    S().record("k.GetContainerAttr " + ct.name + " " + std::to_string(attr) + " " +
               std::to_string(*outLen));
    if (attr == 0)
    {
        if (ct.nameRc != 0)
            return ct.nameRc;
        // The room must include the terminator, but the length given back does not: a name of 3
        // characters needs 4 bytes and reports 3.
        if (*outLen < ct.name.size() + 1)
            return TQ_ERROR_BUFFER_TOO_SMALL;
        memcpy(out, ct.name.c_str(), ct.name.size() + 1);
        *outLen = ct.name.size();
        return 0;
    }
    if (attr != 6 && attr != 7)
        return TQ_ERROR_INVALID_ARG;
    // A script can make one id's read fail by putting a result code in its place. That case comes
    // before the room check, so the code is answered for a short buffer too.
    const unsigned long id = attr == 6 ? ct.signatureId : ct.exchangeId;
    // Ids of 0x10000000 and above are answers, not ids.
    if (id >= 0x10000000UL)
        return id;
    // An id of 0 means that the container has no such certificate, which is answered as an error
    // and not as an id.
    if (id == 0)
        return TQ_ERROR_CONTAINER_ATTR;
    if (*outLen < 8)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    putId(out, id);
    *outLen = 8;
    return 0;
}

// An unknown id is not an error: the answer is 0 with a length of 0, so the caller has to look at
// the length to see that there is no certificate.
DOUBLE unsigned long TQToken_ReadCert(void* hDevice, unsigned long certIndex, unsigned char* out,
                                      unsigned long* outLen)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record("k.ReadCert " + device(hDevice)->name + " " + std::to_string(certIndex) + " " +
               std::to_string(*outLen));
    auto it = S().certs.find(certIndex);
    if (it == S().certs.end())
    {
        *outLen = 0;
        return 0;
    }
    // As the kernel does: a certificate longer than the length given is refused.
    if (*outLen < it->second.size())
    {
        *outLen = it->second.size();
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, it->second.data(), it->second.size());
    *outLen = it->second.size();
    return 0;
}

// The same six-byte record answers for whatever PIN type is asked; the type shows in the recorded
// call alone. A scripted pinInfoRc comes before the check of the room.
DOUBLE unsigned long TQToken_GetPinInfo(void* hDevice, unsigned long pinType, unsigned char* record,
                                        unsigned long* length)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    const std::string& n = device(hDevice)->name;
    S().record("k.GetPinInfo " + n + " " + std::to_string(pinType));
    tqmscript::Key* key = keyOf(n);
    if (key->pinInfoRc != 0)
        return key->pinInfoRc;
    if (*length < 6)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    memcpy(record, key->pinInfo, 6);
    *length = 6;
    return 0;
}

DOUBLE unsigned long TQToken_GetAccelerate(void* hDevice, char* notBefore,
                                           unsigned long* notBeforeLen, char* notAfter,
                                           unsigned long* notAfterLen)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    const std::string& n = device(hDevice)->name;
    S().record("k.GetAccelerate " + n + " " + std::to_string(*notBeforeLen) + " " +
               std::to_string(*notAfterLen));
    (void)notBefore;
    (void)notAfter;
    // Just the result code is scripted: the date buffers and their lengths stay as the caller left
    // them, even when the answer is 0.
    return keyOf(n)->accelerateRc;
}

// Attribute 4 is the slot number, and others are refused before slotAttrRc is considered. The
// number comes from the handle, so it is the slot the device was opened with and not something set
// on the key.
DOUBLE unsigned long TQToken_GetDeviceAttr(void* hDevice, unsigned long attr, unsigned char* out,
                                           unsigned long* outLen)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    const std::string& n = device(hDevice)->name;
    S().record("k.GetDeviceAttr " + n + " " + std::to_string(attr) + " " + std::to_string(*outLen));
    if (attr != 4)
        return TQ_ERROR_INVALID_ARG;
    if (keyOf(n)->slotAttrRc != 0)
        return keyOf(n)->slotAttrRc;
    if (*outLen < 8)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    putId(out, device(hDevice)->slot);
    *outLen = 8;
    return 0;
}

DOUBLE unsigned long TQToken_GetDeviceSerialNumber(void* hDevice, char* out, unsigned long* outLen)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    const std::string& n = device(hDevice)->name;
    S().record("k.GetDeviceSerialNumber " + n + " " + std::to_string(*outLen));
    const tqmscript::Key* key = keyOf(n);
    // A scripted failure is answered before the room is checked, and the buffer and length are
    // left alone.
    if (key->serialRc != 0)
        return key->serialRc;
    // As the kernel does: the text only with its terminator.
    if (*outLen < key->serial.size() + 1)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    // The default serial "KSIMDOUBLE" has 10 characters: a room of 10 is refused, 11 is enough,
    // and the length given back is 10, without the terminator.
    memcpy(out, key->serial.c_str(), key->serial.size() + 1);
    *outLen = key->serial.size();
    return 0;
}
