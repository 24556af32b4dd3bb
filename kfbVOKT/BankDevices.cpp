// Keys and certificates found by serial number and DN: the bank's keys among
// the present ones, a key opened by its serial number, the certificates of a
// key, the key that holds a subject's certificate, and the key, container and
// key object of the certificate that matches a DN.
//
// Each exported call enumerates the keys once and frees the enumeration once,
// at its end: the kernel's DestroyEnum frees every unopened handle of the
// process, so a second enumeration inside a walk would pull the handles of the
// first from under it. The walks work on the handles they opened.
#include <cstring>
#include <string>
#include <vector>

#include "BankCertNames.h"
#include "BankConnect.h"
#include "BankExports.h"
#include "BankMethods.h"
#include "BankOut.h"
#include "BankStartup.h"
#include "BankText.h"
#include "CommonCertInfo.h"
#include "KfbResultCodes.h"
#include "LoadTQToken.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"

namespace kfb
{
namespace
{
// The capacity EnumDevice is told and the size of the handle array, so a walk covers at most ten
// keys.
const unsigned long kEnumCapacity = 10;
const unsigned long kSerialArea = 260;
const unsigned long kCertArea = 4096;
// Numeric attributes are read as eight raw bytes and copied into an int64_t, so this must stay
// equal to the size of that type.
const unsigned long kNumberSize = 8;
const unsigned long kAllTypes = 255;
// Certificate ids from 1 to this value are looked up in the slot's cache first; others go straight
// to the key.
const unsigned long kCacheEntries = 16;

// Each certificate attribute has its key attribute: 6 goes with 3 and 7 with 4. The key
// attribute's number also leaves the library as keyAttrId of IN_GetCertByDN, so these values are
// seen by callers.
enum ContainerAttr : unsigned long
{
    kAttrName = 0,
    kAttrSignKey = 3,
    kAttrExchangeKey = 4,
    kAttrSignCert = 6,
    kAttrExchangeCert = 7,
};
const unsigned long kDeviceAttrSlot = 4;

// One enumeration of the present keys, freed when it goes.
class KeyEnumeration
{
public:
    // A failed enumeration is logged and then looks like no keys at all, so the walks need no
    // error check of their own and a Count() of 0 becomes their "none present" result.
    KeyEnumeration()
    {
        // The count goes in as the capacity of m_handles and comes back as the number of keys
        // found.
        m_count = kEnumCapacity;
        unsigned long rc = TQToken_EnumDevice(&m_count, m_handles);
        if (rc != TQ_OK)
        {
            TQ_LOG(0x4000, "TQToken_EnumDevice return %lx", rc);
            m_count = 0;
        }
        // Handle() does not check its index, so the count is held to the array's size here.
        if (m_count > kEnumCapacity)
            m_count = kEnumCapacity;
    }
    // Runs after a failed enumeration too. Declare the enumeration before the objects that work on
    // its handles: locals go in reverse order, so an OpenKey is then closed before the enumeration
    // is freed.
    ~KeyEnumeration() { TQToken_DestroyEnum(); }
    // A copy would free the enumeration a second time, and with it the unopened handles of any
    // enumeration made since.
    KeyEnumeration(const KeyEnumeration&) = delete;
    KeyEnumeration& operator=(const KeyEnumeration&) = delete;

    size_t Count() const { return m_count; }
    void* Handle(size_t i) const { return m_handles[i]; }

private:
    unsigned long m_count = 0;
    void* m_handles[kEnumCapacity] = {nullptr};
};

// A key opened from its enumerated handle, closed when it goes unless it is
// handed on.
class OpenKey
{
public:
    // The constructor cannot report a failure, so callers test Opened() before using the handle,
    // or take the kernel's code from Result().
    explicit OpenKey(void* handle) : m_handle(handle)
    {
        m_rc = TQToken_OpenDeviceByHandle(handle);
        if (m_rc != TQ_OK)
            TQ_LOG(0x4000, "TQToken_OpenDeviceByHandle return %lx", m_rc);
    }
    ~OpenKey() { Close(); }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    // False after Release() or Close() as well, because both clear the handle. That is what keeps
    // the destructor from closing a key that was handed on.
    bool Opened() const { return m_rc == TQ_OK && m_handle != nullptr; }
    unsigned long Result() const { return m_rc; }
    void* Handle() const { return m_handle; }
    // Ownership passes to the caller, who must close the key with TQToken_CloseDevice.
    void* Release()
    {
        void* h = m_handle;
        m_handle = nullptr;
        return h;
    }
    void Close()
    {
        // A handle that failed to open is not closed here; it remains an unopened handle, which
        // the end of the enumeration frees.
        if (Opened())
            TQToken_CloseDevice(m_handle);
        m_handle = nullptr;
    }

private:
    void* m_handle;
    unsigned long m_rc;
};

// The string is left as it was on failure. The length is measured within the area, so a serial
// number that fills it without a NUL is not read past its end.
unsigned long ReadSerial(void* hDevice, std::string* serial)
{
    char area[kSerialArea] = {0};
    unsigned long len = sizeof area;
    unsigned long rc = TQToken_GetDeviceSerialNumber(hDevice, area, &len);
    if (rc == TQ_OK)
        serial->assign(area, strnlen(area, sizeof area));
    else
        TQ_LOG(0x4000, "TQToken_GetDeviceSerialNumber return %lx", rc);
    return rc;
}

// The value is written only on success, so callers set their own start value. The bytes are
// cleared first, which leaves zeros behind a shorter answer.
unsigned long ReadNumber(void* hContainer, unsigned long attr, int64_t* value)
{
    unsigned char v[kNumberSize] = {0};
    unsigned long len = sizeof v;
    unsigned long rc = TQToken_GetContainerAttr(hContainer, attr, v, &len);
    if (rc == TQ_OK)
        memcpy(value, v, sizeof *value);
    return rc;
}

// Asks twice: without a buffer for the length, then for the name itself. A failure also gives an
// empty string, so callers must judge by rc and not by the string.
std::string ContainerName(void* hContainer, unsigned long* rc)
{
    unsigned long len = 0;
    *rc = TQToken_GetContainerAttr(hContainer, kAttrName, nullptr, &len);
    if (*rc != TQ_OK)
        return std::string();
    // The extra byte keeps a NUL behind the name even when the kernel's length does not count one.
    std::vector<char> name(len + 1, '\0');
    *rc = TQToken_GetContainerAttr(hContainer, kAttrName,
                                   reinterpret_cast<unsigned char*>(name.data()), &len);
    return *rc == TQ_OK ? std::string(name.data(), strnlen(name.data(), name.size()))
                        : std::string();
}

// ---- the bank's keys ----

// The serial numbers of the present keys in enumeration order, each key
// opened and closed again before the next: 0, or 105 when a key cannot be
// opened or read.
int PresentSerials(const KeyEnumeration& keys, std::vector<std::string>* serials)
{
    for (size_t i = 0; i < keys.Count(); ++i)
    {
        // Declared inside the loop so that its destructor closes the key at the end of each round,
        // also on the early return.
        OpenKey key(keys.Handle(i));
        std::string serial;
        // One key that fails spoils the whole list: with three keys and the second unreadable, the
        // first serial number is already in the vector, but MediaList drops it and returns 105.
        if (!key.Opened() || ReadSerial(key.Handle(), &serial) != TQ_OK)
            return KFB_ERR_PARAM;
        serials->push_back(serial);
    }
    return KFB_OK;
}

// The list of the bank's serial numbers: 0, 101 without keys, 105.
int MediaList(const KeyEnumeration& keys, std::string* list, int* count)
{
    *count = 0;
    // Only the lack of any key is an error here. Keys that are all foreign still give 0, so
    // callers that need a bank key must look at the count as well.
    if (keys.Count() == 0)
        return KFB_ERR_NOT_LOADED;
    std::vector<std::string> serials;
    int rc = PresentSerials(keys, &serials);
    if (rc != KFB_OK)
        return rc;
    *list = kfbtext::BankSerialList(serials, BankSerialPrefix(), count);
    return KFB_OK;
}

// The number of the bank's keys; 0 when the search fails.
int BankKeyCount()
{
    // Makes an enumeration of its own, so this must not be called while another KeyEnumeration is
    // alive.
    KeyEnumeration keys;
    std::string list;
    int count = 0;
    return MediaList(keys, &list, &count) == KFB_OK ? count : 0;
}

// The key of that serial number opened (the last one enumerated for none or
// an empty one): 0, 101 without it, or the kernel's code of a key that could
// not be opened or read.
int Connect(const KeyEnumeration& keys, const char* serial, void** hDevice)
{
    *hDevice = nullptr;
    if (keys.Count() == 0)
        return KFB_ERR_NOT_LOADED;
    // Without a serial number the walk does not stop early: it goes through all keys and keeps the
    // latest one open.
    const bool any = serial == nullptr || serial[0] == '\0';
    void* last = nullptr;
    for (size_t i = 0; i < keys.Count(); ++i)
    {
        OpenKey key(keys.Handle(i));
        std::string s;
        // A key that did not open has no serial number to ask for, so its opening code stands in
        // for the read result and both failures share one path.
        unsigned long rc = key.Opened() ? ReadSerial(key.Handle(), &s) : key.Result();
        if (rc != TQ_OK)
        {
            // The kept key has left its OpenKey through Release(), so nothing else would close it
            // on this return.
            if (last != nullptr)
                TQToken_CloseDevice(last);
            return static_cast<int>(rc);
        }
        if (any)
        {
            // At most one earlier key is held open. With keys A, B and C, A is closed when B has
            // been read, B when C has been read, and C is handed to the caller.
            if (last != nullptr)
                TQToken_CloseDevice(last);
            last = key.Release();
        }
        else if (s == serial)
        {
            *hDevice = key.Release();
            return KFB_OK;
        }
    }
    *hDevice = last;
    // For a named serial number nothing was kept, so reaching this point means no match: the
    // handle is null and the result 101. Unreadable keys enumerated before the match have already
    // ended the call with the kernel's code.
    return last != nullptr ? KFB_OK : KFB_ERR_NOT_LOADED;
}

// The one bank key among the present ones, opened: 0, 101 for none, 105
// for several.
int ConnectSoleBankKey(const KeyEnumeration& keys, void** hDevice)
{
    *hDevice = nullptr;
    const std::string prefix = BankSerialPrefix();
    void* found = nullptr;
    for (size_t i = 0; i < keys.Count(); ++i)
    {
        OpenKey key(keys.Handle(i));
        std::string s;
        unsigned long rc = key.Opened() ? ReadSerial(key.Handle(), &s) : key.Result();
        // A foreign key is passed over, and its OpenKey closes it as the round ends.
        if (rc == TQ_OK && !kfbtext::IsBankSerial(s, prefix))
            continue;
        // The walk must see every key to prove that the bank key is the only one. With bank,
        // foreign, bank, the first is held, the second skipped, and the third closes the first and
        // gives 105. An unreadable key counts as a failure because it might be a bank key.
        if (rc != TQ_OK || found != nullptr)
        {
            if (found != nullptr)
                TQToken_CloseDevice(found);
            TQ_LOG(0x4000, rc != TQ_OK ? "a key cannot be read" : "more than one bank key");
            return KFB_ERR_PARAM;
        }
        found = key.Release();
    }
    *hDevice = found;
    return found != nullptr ? KFB_OK : KFB_ERR_NOT_LOADED;
}

// ---- the certificates of a key ----

struct KeyCert
{
    // The names inside the record are cut to its fixed areas. Comparing and listing use the whole
    // names kept beside it.
    common_cert_info record;
    std::string subject;  // whole common names
    std::string issuer;
};

// The certificates of an open key: the exchange certificate of a container
// before its signature certificate, containers in the kernel's order. 2001
// when the containers cannot be listed or hold none.
int KeyCerts(void* hDevice, std::vector<KeyCert>* certs)
{
    // The order of this table is the order of the results within a container, and it ties each
    // certificate attribute to the keySpec written into the record.
    const struct
    {
        unsigned long attr;
        uint8_t keySpec;
    } kinds[] = {{kAttrExchangeCert, 1}, {kAttrSignCert, 2}};
    // The position of the container walk. It is handed to every TQToken_EnumContainer call by
    // address and must not be reset between them.
    unsigned long index = 0;
    void* hContainer = nullptr;
    unsigned long rc = TQToken_EnumContainer(hDevice, kAllTypes, &index, &hContainer);
    if (rc != TQ_OK)
        return KFB_ERR_NO_CERT;
    // A failure ends the walk; what it found so far is listed.
    for (bool walking = true; walking;)
    {
        std::string name = ContainerName(hContainer, &rc);
        if (rc != TQ_OK)
            break;
        for (const auto& kind : kinds)
        {
            int64_t id = 0;
            rc = ReadNumber(hContainer, kind.attr, &id);
            // This code means that the container has no certificate of this kind, which is normal.
            // Any other failure goes on to the branch below that ends the walk.
            if (rc == TQ_ERROR_CONTAINER_ATTR)
                continue;
            // The entry is added before the read so that the certificate lands directly in its
            // record. Every path that gives up must therefore remove it again, or an empty
            // certificate would be listed.
            certs->emplace_back();
            KeyCert& c = certs->back();
            unsigned long len = sizeof c.record.certificate;
            if (rc == TQ_OK)
                rc = TQToken_ReadCert(hDevice, static_cast<unsigned long>(id), c.record.certificate,
                                      &len);
            // Also reached when the id could not be read, since the certificate read is skipped
            // then. The break leaves only the inner loop; clearing walking is what stops the outer
            // one.
            if (rc != TQ_OK || len > sizeof c.record.certificate)
            {
                certs->pop_back();
                walking = false;
                break;
            }
            // A certificate of length zero is treated as absent, and the walk goes on with the
            // next kind.
            if (len == 0)
            {
                certs->pop_back();
                continue;
            }
            c.record.certIndex = static_cast<uint64_t>(id);
            c.record.keySpec = kind.keySpec;
            c.record.certLength = len;
            CertCommonNames(c.record.certificate, len, &c.subject, &c.issuer);
            // The copies take size() + 1 bytes to include the terminating NUL. The container name
            // is cut to one byte less than its area to leave room for it.
            std::string cut = kfbtext::CutUtf8(c.subject, kNameOutMax);
            memcpy(c.record.subject, cut.c_str(), cut.size() + 1);
            cut = kfbtext::CutUtf8(name, sizeof c.record.containerName - 1);
            memcpy(c.record.containerName, cut.c_str(), cut.size() + 1);
        }
        // The test of walking comes first, so no further container is asked for after a failure.
        walking =
            walking && TQToken_EnumContainer(hDevice, kAllTypes, &index, &hContainer) == TQ_OK;
    }
    // Certificates found before a failure count as success, so a result of 0 does not prove that
    // every container was read.
    return certs->empty() ? KFB_ERR_NO_CERT : KFB_OK;
}

// "issuer|subject" per certificate, joined by "||".
std::string CertListText(const std::vector<KeyCert>& certs, size_t* lengthQuery)
{
    std::string text;
    *lengthQuery = 0;
    for (const KeyCert& c : certs)
    {
        // Tells the first entry from the later ones. It works even for certificates without names,
        // because each entry adds at least its "|".
        if (!text.empty())
            text += "||";
        // The length query counts three bytes per entry beside the names, two more than the joined
        // text has. "CA" and "Bob" give "CA|Bob", 6 bytes, and a query of 8; two such entries give
        // 14 and 16.
        text += c.issuer + "|" + c.subject;
        *lengthQuery += c.issuer.size() + c.subject.size() + 3;
    }
    return text;
}

// The list of the key of that serial number: 0, 101, 2001.
int AllCertDN(const char* serial, std::string* text, size_t* lengthQuery)
{
    KeyEnumeration keys;
    void* h = nullptr;
    // Every failure to connect becomes 101 here; a kernel code from Connect is not passed on.
    if (Connect(keys, serial, &h) != KFB_OK)
        return KFB_ERR_NOT_LOADED;
    std::vector<KeyCert> certs;
    int rc = KeyCerts(h, &certs);
    // Closed before the result is looked at, so that the failure path releases the key too. The
    // records hold copies and need no open key.
    TQToken_CloseDevice(h);
    if (rc != KFB_OK)
        return rc;
    *text = CertListText(certs, lengthQuery);
    return KFB_OK;
}

// The serial number of the first key with a certificate of the subject's
// common name: 0, 101 when a key cannot be opened or read, 1006.
int FindSubject(const KeyEnumeration& keys, const char* subject, std::string* serial)
{
    if (keys.Count() == 0)
        return KFB_ERR_NOT_LOADED;
    const std::string wanted = kfbtext::CommonNameOf(subject != nullptr ? subject : "");
    for (size_t i = 0; i < keys.Count(); ++i)
    {
        OpenKey key(keys.Handle(i));
        std::string s;
        // Unlike a key without certificates, which is skipped below, an unreadable key ends the
        // search, even if a later key holds the subject.
        if (!key.Opened() || ReadSerial(key.Handle(), &s) != TQ_OK)
            return KFB_ERR_NOT_LOADED;
        std::vector<KeyCert> certs;
        if (KeyCerts(key.Handle(), &certs) != KFB_OK)
            continue;
        for (const KeyCert& c : certs)
            if (kfbtext::SameCommonName(c.subject, wanted))
            {
                *serial = s;
                return KFB_OK;
            }
    }
    return KFB_ERR_NO_SUBJECT;
}

// ---- the certificate of a DN ----

struct Found
{
    // Filled by ContainerCert and meaningful only when that returns true. The container handle is
    // not owned here; CertByDN closes the containers or passes this one to its caller.
    void* hContainer = nullptr;
    unsigned long keyAttr = 0;
    std::vector<unsigned char> cert;
};

// The certificate of a container (its signature certificate, else its
// exchange certificate), from the slot's cache entry of that id when it has
// one, else from the key.
bool ContainerCert(void* hDevice, void* hContainer, Found* f)
{
    int64_t id = 0;
    // The signature certificate comes first here, the reverse of the order in KeyCerts. The choice
    // also fixes which key attribute CertByDN reads afterwards, so that key and certificate belong
    // together.
    if (ReadNumber(hContainer, kAttrSignCert, &id) == TQ_OK)
        f->keyAttr = kAttrSignKey;
    else if (ReadNumber(hContainer, kAttrExchangeCert, &id) == TQ_OK)
        f->keyAttr = kAttrExchangeKey;
    else
        return false;
    // The same Found serves one container after another, and a success shrinks the buffer to the
    // certificate's length. It is brought back to full size before each read.
    f->cert.assign(kCertArea, 0);
    unsigned long len = kCertArea;
    unsigned long rc = TQ_ERROR_FAILED;
    unsigned char slot[kNumberSize] = {0};
    unsigned long slotLen = sizeof slot;
    // Ids 1 to 16 try the cache, provided the slot can be read; 0 or 17 leaves rc at its failure
    // value and goes to the key directly.
    if (id >= 1 && static_cast<uint64_t>(id) <= kCacheEntries &&
        TQToken_GetDeviceAttr(hDevice, kDeviceAttrSlot, slot, &slotLen) == TQ_OK)
    {
        int64_t s = 0;
        memcpy(&s, slot, sizeof s);
        rc = s >= 0
                 ? TQToken_ReadMemCertByIndex(static_cast<unsigned long>(s),
                                              static_cast<unsigned long>(id), f->cert.data(), &len)
                 : TQ_ERROR_FAILED;
    }
    // A cache answer that failed, is empty or claims more than the buffer falls back to the key.
    // The length is set again because the cache call may have changed it.
    if (rc != TQ_OK || len == 0 || len > kCertArea)
    {
        len = kCertArea;
        rc = TQToken_ReadCert(hDevice, static_cast<unsigned long>(id), f->cert.data(), &len);
    }
    if (rc != TQ_OK || len == 0 || len > kCertArea)
        return false;
    f->cert.resize(len);
    f->hContainer = hContainer;
    return true;
}

// Every container of the type on an open key, until one holds a certificate
// of that common name.
bool KeyCertOf(void* hDevice, unsigned long type, const std::string& cn, Found* f)
{
    unsigned long index = 0;
    void* hContainer = nullptr;
    while (TQToken_EnumContainer(hDevice, type, &index, &hContainer) == TQ_OK)
    {
        // A container without a readable certificate does not end the walk, unlike a failed read
        // in KeyCerts.
        if (!ContainerCert(hDevice, hContainer, f))
            continue;
        std::string subject;
        CertCommonNames(f->cert.data(), f->cert.size(), &subject, nullptr);
        if (kfbtext::SameCommonName(cn, subject))
            return true;
    }
    return false;
}

// On entry certLen holds the capacity of cert, on success the certificate's length. The outputs
// are written only on success; then the caller owns the open device, and its containers are left
// open so that the returned one stays usable.
int CertByDN(const char* dn, void** hDevice, void** hContainer, void** hKey, kfb_u64* containerType,
             kfb_u64* keyAttrId, unsigned char* cert, kfb_u64* certLen)
{
    if (dn == nullptr || hDevice == nullptr || hContainer == nullptr || hKey == nullptr ||
        containerType == nullptr || keyAttrId == nullptr || cert == nullptr || certLen == nullptr ||
        *certLen == 0)
        return KFB_ERR_CERT_NOT_FOUND;
    // The whole DN is tested: a title attribute may stand past any fixed area.
    const unsigned long type = kfbtext::IsSm2Dn(dn) ? 2 : 1;
    const std::string cn = kfbtext::CommonNameOf(dn);
    KeyEnumeration keys;
    for (size_t i = 0; i < keys.Count(); ++i)
    {
        OpenKey key(keys.Handle(i));
        // A key that cannot be opened is passed over, so it does not hide a match on a later one.
        if (!key.Opened())
            continue;
        Found f;
        if (!KeyCertOf(key.Handle(), type, cn, &f))
        {
            // The walk's containers are closed while the device is still open; the OpenKey closes
            // the device itself as the round ends.
            TQToken_CloseAllContainer(key.Handle());
            continue;
        }
        int64_t value = 0;
        // A match that cannot be delivered ends the search with 105 instead of trying the next
        // key: a 1500-byte certificate for a 1024-byte area stops here, with certLen unchanged.
        if (f.cert.size() > *certLen || ReadNumber(f.hContainer, f.keyAttr, &value) != TQ_OK)
        {
            TQToken_CloseAllContainer(key.Handle());
            return KFB_ERR_PARAM;
        }
        // Nothing can fail from here on, which keeps the outputs from being half written. The
        // number read from the key attribute is handed out as the key handle.
        memcpy(cert, f.cert.data(), f.cert.size());
        *certLen = f.cert.size();
        *containerType = type;
        *keyAttrId = f.keyAttr;
        *hKey = reinterpret_cast<void*>(static_cast<intptr_t>(value));
        *hContainer = f.hContainer;
        *hDevice = key.Release();
        return KFB_OK;
    }
    return KFB_ERR_CERT_NOT_FOUND;
}

}  // namespace

int ConnectNamedOrSoleBankKey(const char* serial, void** hDevice)
{
    // One enumeration serves both branches, so callers must not hold one of their own. The opened
    // key outlives it and is the caller's to close.
    KeyEnumeration keys;
    // No serial number means the sole bank key here, whereas Connect by itself would open the last
    // key of any kind.
    if (serial != nullptr && serial[0] != '\0')
        return Connect(keys, serial, hDevice);
    return ConnectSoleBankKey(keys, hDevice);
}

namespace method
{
int checkDevice(const Args&, unsigned int, Data* data)
{
    // Without a successful start-up the keys are not enumerated. The answer "0" is set along with
    // the error code.
    bool yes = LazyStartup() && BankKeyCount() > 0;
    data->Set(yes ? "1" : "0", 1);
    return yes ? KFB_OK : KFB_ERR_REQUEST;
}

int checkWorkStatus(const Args&, unsigned int, Data* data)
{
    // The exported call does its own locking and start-up, so neither is repeated here.
    bool yes = CheckWorkStatus() == 1;
    data->Set(yes ? "1" : "0", 1);
    return yes ? KFB_OK : KFB_ERR_REQUEST;
}

int getMediaID(const Args&, unsigned int, Data* data)
{
    if (!LazyStartup())
        return KFB_ERR_NOT_LOADED;
    KeyEnumeration keys;
    std::string list;
    int count = 0;
    int rc = MediaList(keys, &list, &count);
    if (rc == KFB_OK)
        data->Set(list);
    return rc;
}

int getMediaIDCounts(const Args&, unsigned int, Data* data)
{
    if (!LazyStartup())
        return KFB_ERR_NOT_LOADED;
    int count = BankKeyCount();
    // One character: '0' plus the count (10 keys give ':').
    char c = static_cast<char>('0' + count);
    // The length is given because the character has no NUL behind it. A count of 0 still sets "0",
    // together with the error code.
    data->Set(&c, 1);
    return count > 0 ? KFB_OK : KFB_ERR_REQUEST;
}

int getCSPName(const Args& args, unsigned int, Data* data)
{
    if (!LazyStartup())
        return KFB_ERR_NOT_LOADED;
    KeyEnumeration keys;
    std::string serial;
    // The name returned is a constant; the search only decides whether a present key holds the
    // subject's certificate.
    int rc = FindSubject(keys, args.Text(1), &serial);
    if (rc == KFB_OK)
        data->Set(kCspName, strlen(kCspName));
    return rc;
}

int getDeviceID(const Args& args, unsigned int, Data* data)
{
    if (!LazyStartup())
        return KFB_ERR_NOT_LOADED;
    // Set before the search so that the data is empty, not left over, when no key matches.
    data->Set("", 0);
    KeyEnumeration keys;
    std::string serial;
    int rc = FindSubject(keys, args.Text(1), &serial);
    if (rc == KFB_OK)
        data->Set(serial);
    return rc;
}

int GetAllCertDN(const Args& args, unsigned int, Data* data)
{
    if (!LazyStartup())
        return KFB_ERR_NOT_LOADED;
    std::string text;
    size_t query = 0;
    int rc = AllCertDN(args.Text(1), &text, &query);
    if (rc == KFB_OK)
        data->Set(text);
    return rc;
}
}  // namespace method
}  // namespace kfb

using namespace kfb;

extern "C" {
// IN_GetMediaID enters Locked again from inside this call, so the lock must allow the same thread
// to take it twice.
TQ_EXPORT int GetMediaID(char* out, int* outLen)
{
    return Locked(KFB_ERR_PARAM,
                  [&]
                  {
                      if (!LazyStartup())
                          return KFB_ERR_NOT_LOADED;
                      // The whole area is cleared before the search, so a failure leaves no old
                      // text in it. A null outLen is turned down by the inner call.
                      if (out != nullptr && outLen != nullptr && *outLen > 0)
                          memset(out, 0, static_cast<size_t>(*outLen));
                      int count = 0;
                      return IN_GetMediaID(out, outLen, &count);
                  });
}

// Returns a number and not a result code, so a failure cannot be told from having no bank key.
TQ_EXPORT int GetListNum(void)
{
    return Locked(0, [] { return LazyStartup() ? BankKeyCount() : 0; });
}

TQ_EXPORT int CheckDevice(void)
{
    return Locked(0, [] { return LazyStartup() && BankKeyCount() > 0 ? 1 : 0; });
}

TQ_EXPORT int CheckWorkStatus(void)
{
    return Locked(0,
                  []
                  {
                      if (!LazyStartup())
                          return 0;
                      // The first bank key of the list, opened again by its serial
                      // number within the same enumeration.
                      KeyEnumeration keys;
                      std::string list;
                      int count = 0;
                      if (MediaList(keys, &list, &count) != KFB_OK || count == 0)
                          return 0;
                      void* h = nullptr;
                      // Takes the text before the first "|", or the whole list when there is only
                      // one entry. The temporary string lives until Connect returns, so its
                      // pointer holds for the call.
                      if (Connect(keys, list.substr(0, list.find('|')).c_str(), &h) != KFB_OK)
                          return 0;
                      // Opening and reading the key was the whole test, so the handle is not kept.
                      TQToken_CloseDevice(h);
                      return 1;
                  });
}

TQ_EXPORT int getAllCertDN(char* serial, char* out, int* outLen)
{
    return IN_GetAllCertDN(serial, out, outLen);
}

TQ_EXPORT int GetDeviceSN(char* subject, char* out, int* outLen)
{
    return Locked(KFB_ERR_PARAM,
                  [&]
                  {
                      if (!LazyStartup())
                          return KFB_ERR_NOT_LOADED;
                      if (outLen == nullptr)
                          return KFB_ERR_PARAM;
                      // Cleared up to the given capacity before the search, so an unknown subject
                      // leaves the area empty.
                      if (out != nullptr && *outLen > 0)
                          memset(out, 0, static_cast<size_t>(*outLen));
                      KeyEnumeration keys;
                      std::string serial;
                      int rc = FindSubject(keys, subject, &serial);
                      if (rc != KFB_OK)
                          return rc;
                      return PutOut(serial.data(), serial.size(), out, outLen);
                  });
}

TQ_EXPORT int GetCSPName(char* subject, char* out, int* outLen)
{
    return Locked(KFB_ERR_PARAM,
                  [&]
                  {
                      if (!LazyStartup())
                          return KFB_ERR_NOT_LOADED;
                      if (outLen == nullptr)
                          return KFB_ERR_PARAM;
                      KeyEnumeration keys;
                      std::string serial;
                      int rc = FindSubject(keys, subject, &serial);
                      if (rc != KFB_OK)
                          return rc;
                      // Counts the terminating NUL, which the copy below includes.
                      const int needed = static_cast<int>(strlen(kCspName)) + 1;
                      // Saved before outLen is overwritten with the needed size, which the caller
                      // gets for a length query and for too small an area alike. Both come after
                      // the search, so even a length query needs a known subject.
                      const int room = *outLen;
                      *outLen = needed;
                      if (out == nullptr)
                          return KFB_OK;
                      if (room < needed)
                          return KFB_ERR_OUT_TOO_SMALL;
                      memcpy(out, kCspName, static_cast<size_t>(needed));
                      return KFB_OK;
                  });
}

TQ_EXPORT int IN_GetMediaID(char* out, int* outLen, int* count)
{
    return Locked(KFB_ERR_PARAM,
                  [&]
                  {
                      // Zeroed before the other checks so that every failure up to the listing
                      // leaves a count of 0.
                      if (count != nullptr)
                          *count = 0;
                      if (outLen == nullptr)
                          return KFB_ERR_PARAM;
                      if (!LazyStartup())
                          return KFB_ERR_NOT_LOADED;
                      KeyEnumeration keys;
                      std::string list;
                      int n = 0;
                      int rc = MediaList(keys, &list, &n);
                      if (rc != KFB_OK)
                          return rc;
                      // Set before the text is delivered, so the caller learns the count even when
                      // PutOut reports a failure.
                      if (count != nullptr)
                          *count = n;
                      return PutOut(list.data(), list.size(), out, outLen);
                  });
}

// A null or empty serial number opens the last key enumerated, whether or not it is the bank's.
// The caller closes the handle.
TQ_EXPORT int IN_ConnectbyKeyID(char* serial, void** hDevice)
{
    return Locked(KFB_ERR_PARAM,
                  [&]
                  {
                      if (hDevice == nullptr)
                          return KFB_ERR_PARAM;
                      *hDevice = nullptr;
                      if (!LazyStartup())
                          return KFB_ERR_NOT_LOADED;
                      KeyEnumeration keys;
                      return Connect(keys, serial, hDevice);
                  });
}

TQ_EXPORT int IN_GetAllCertDN(char* serial, char* out, int* outLen)
{
    return Locked(KFB_ERR_PARAM,
                  [&]
                  {
                      if (!LazyStartup())
                          return KFB_ERR_NOT_LOADED;
                      if (outLen == nullptr)
                          return KFB_ERR_PARAM;
                      std::string text;
                      size_t query = 0;
                      int rc = AllCertDN(serial, &text, &query);
                      if (rc != KFB_OK)
                          return rc;
                      // The length query answers what the entries' names take.
                      if (out == nullptr)
                      {
                          *outLen = static_cast<int>(query);
                          return KFB_OK;
                      }
                      // Delivers the joined text by its real length, which is smaller than the
                      // length query's answer, so an area of the queried size holds it.
                      return PutOut(text.data(), text.size(), out, outLen);
                  });
}

TQ_EXPORT int IN_GetCertByDN(char* dn, void** hDevice, void** hContainer, void** hKey,
                             kfb_u64* containerType, kfb_u64* keyAttrId, unsigned char* cert,
                             kfb_u64* certLen)
{
    return Locked(KFB_ERR_PARAM,
                  [&]
                  {
                      if (!LazyStartup())
                          return KFB_ERR_NOT_LOADED;
                      return CertByDN(dn, hDevice, hContainer, hKey, containerType, keyAttrId, cert,
                                      certLen);
                  });
}
}
