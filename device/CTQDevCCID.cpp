/*
 * Drives a smart-card reader through PC/SC: opening checks that the reader shows a card and
 * connects to it, commands then go over that card handle, and closing gives up the card before the
 * context. The context and card handles are the state the methods share, with 0 meaning none.
 * Connect, the start of a transaction and a reset can block on another connection, so they run
 * through m_wait, which takes a deadline and may leave a call outstanding. Results that mean a
 * lost reader drop both handles but leave the device marked open until it is closed.
 */
#include "CTQDevCCID.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PlatformApi.h"
#include "TQDevFilter.h"
#include "TQLog.h"
#include "TQResultCodes.h"

static_assert(TQ_DEVICE_READER_HELD == static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION),
              "the kernel knows the code of a reader held past the deadline");

// SCARD_E_SHARING_VIOLATION is not in this set, so a wait that ran out on a held reader leaves the
// card handle in place for the next call.
bool TQPcscReaderLost(LONG rv)
{
    // SCARD_F_COMM_ERROR: the daemon ended in the middle of an exchange.
    return rv == SCARD_E_NOT_TRANSACTED || rv == SCARD_E_READER_UNAVAILABLE ||
           rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_F_COMM_ERROR;
}

// m_wait is built from m_pApi, which works because the header declares m_pApi first; members are
// initialized in declaration order.
CTQDevCCID::CTQDevCCID()
    : m_pApi(TQPcscPrivateApi()), m_pStart(TQPcscDefaultStart()), m_wait(m_pApi)
{
    Init();
}

CTQDevCCID::CTQDevCCID(const TQPcscApi* api, const TQPcscDaemonStart* start)
    : m_pApi(api), m_pStart(start), m_wait(api)
{
    Init();
}

void CTQDevCCID::Init()
{
    m_ulDevType = TQ_DEVTYPE_PCSC;
    m_lSlotID = -1;
    m_dwOpened = 0;
    m_hContext = 0;
    m_hCard = 0;
    m_ulProtocol = SCARD_PROTOCOL_T0;
}

CTQDevCCID::~CTQDevCCID()
{
    if (m_pApi != nullptr)
    {
        // The card goes first, while the context it was connected in still exists.
        DropCard();
        ReleaseContext();
    }
}

// The result is a point in time, not a duration. With no deadline given it moves forward on each
// call, so open and listing read it once and use the same value for both of their waits.
uint64_t CTQDevCCID::Deadline() const
{
    const uint64_t given = m_ulKernelData[TQ_DEV_WORD_DEADLINE];
    return given != 0 ? given : TQPcscNowMs() + TQ_DEV_DEFAULT_WAIT_MS;
}

// When HandOver() returns true, an outstanding call disconnects the card as it ends, and doing it
// here as well would end the handle twice. m_hCard is zeroed either way, so a second call does
// nothing.
void CTQDevCCID::DropCard()
{
    if (m_hCard != 0 && !m_wait.HandOver(0, m_hCard))
        m_pApi->Disconnect(m_hCard, SCARD_LEAVE_CARD);
    m_hCard = 0;
}

// The connect can outlive this method, so it touches nothing of the caller's: the reader name is
// copied into a string and the results go to a shared block. The card handle counts only when the
// result is SCARD_S_SUCCESS.
LONG CTQDevCCID::ConnectBounded(const char* szReader, SCARDHANDLE* card, DWORD* active,
                                uint64_t deadline)
{
    struct Got
    {
        SCARDHANDLE card = 0;
        DWORD active = 0;
    };
    std::shared_ptr<Got> got = std::make_shared<Got>();
    const TQPcscApi* api = m_pApi;
    const SCARDCONTEXT context = m_hContext;
    const std::string reader = szReader;
    LONG rv = m_wait.Run(
        [api, context, reader, got]
        {
            return api->Connect(context, reader.c_str(), SCARD_SHARE_SHARED,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &got->card, &got->active);
        },
        [api, got](LONG r)
        {
            // A connect that succeeds after the caller gave up has no owner for its card, so the
            // card is let go here.
            if (r == SCARD_S_SUCCESS)
                api->Disconnect(got->card, SCARD_LEAVE_CARD);
        },
        deadline);
    *card = got->card;
    *active = got->active;
    return rv;
}

LONG CTQDevCCID::MakeContext()
{
    if (m_pApi == nullptr)
        return SCARD_E_NO_SERVICE;
    if (m_hContext != 0)
    {
        // A context the daemon no longer accepts is released and replaced; if establishing a new
        // one fails, m_hContext stays 0.
        if (m_pApi->IsValidContext(m_hContext) == SCARD_S_SUCCESS)
            return SCARD_S_SUCCESS;
        m_pApi->ReleaseContext(m_hContext);
        m_hContext = 0;
    }
    SCARDCONTEXT context = 0;
    LONG rv = TQPcscEstablish(m_pApi, m_pStart, &context);
    if (rv == SCARD_S_SUCCESS)
        m_hContext = context;
    return rv;
}

// The card handle is not touched here, so TQCloseDevice() drops the card first and DropAfterLoss()
// zeroes it afterwards.
LONG CTQDevCCID::ReleaseContext()
{
    LONG rv = SCARD_S_SUCCESS;
    // A call still outstanding on the context releases it when it ends.
    if (m_hContext != 0 && m_pApi != nullptr && !m_wait.HandOver(m_hContext, 0))
        rv = m_pApi->ReleaseContext(m_hContext);
    m_hContext = 0;
    return rv;
}

void CTQDevCCID::ClearOpenState()
{
    // This only forgets the handle, so the card must have been dropped before. The context and the
    // device name are left as they are.
    m_hCard = 0;
    memset(m_bAttr, 0, sizeof m_bAttr);
    m_ulAttrLen = 0;
    memset(m_szText, 0, sizeof m_szText);
    m_dwOpened = 0;
    m_lSlotID = -1;
}

void CTQDevCCID::DropAfterLoss()
{
    // The context goes, and the card handle with it; the slot number, the
    // attribute record and the opened flag stay for the kernel until it
    // closes the device.
    ReleaseContext();
    m_hCard = 0;
}

unsigned long CTQDevCCID::TQOpenDevice(const char* szDevName)
{
    try
    {
        // The length must stay below the buffer size to leave room for the terminator; the strcpy
        // further down relies on it.
        if (szDevName == nullptr || szDevName[0] == '\0' || strlen(szDevName) >= sizeof m_szDevName)
            return static_cast<unsigned long>(SCARD_E_INVALID_PARAMETER);
        const uint64_t deadline = Deadline();
        // An earlier operation may have given up on a call that still runs. If that call does not
        // end by the deadline, the open is refused like one on a held reader.
        if (m_pApi != nullptr && !m_wait.Settle(deadline))
            return static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION);
        LONG rv = MakeContext();
        if (rv != SCARD_S_SUCCESS)
        {
            ReleaseContext();
            return static_cast<unsigned long>(rv);
        }
        // An open device is opened again (the kernel reconnects that way):
        // its old card handle must not leak in the daemon.
        DropCard();

        SCARD_READERSTATE state;
        memset(&state, 0, sizeof state);
        state.szReader = szDevName;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        // With SCARD_STATE_UNAWARE as the known state, PC/SC answers at once with the current one,
        // so INFINITE does not wait for a card to arrive.
        rv = m_pApi->GetStatusChange(m_hContext, INFINITE, &state, 1);
        if (rv != SCARD_S_SUCCESS)
        {
            ReleaseContext();
            return static_cast<unsigned long>(rv);
        }
        if ((state.dwEventState & SCARD_STATE_PRESENT) == 0)
        {
            ReleaseContext();
            return static_cast<unsigned long>(SCARD_E_READER_UNAVAILABLE);
        }

        SCARDHANDLE card = 0;
        DWORD active = 0;
        rv = ConnectBounded(szDevName, &card, &active, deadline);
        if (rv != SCARD_S_SUCCESS)
        {
            ReleaseContext();
            // A held reader has already used up the deadline, so only the other failures pause.
            if (rv != SCARD_E_SHARING_VIOLATION)
                Sleep(10);
            return static_cast<unsigned long>(rv);
        }
        m_hCard = card;
        m_ulProtocol = active;
        m_dwOpened = 1;
        // The name of the first open is kept when the device is opened again.
        if (m_szDevName[0] == '\0')
            strcpy(m_szDevName, szDevName);
        return TQ_OK;
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

unsigned long CTQDevCCID::TQCloseDevice()
{
    if (m_hCard == 0)
    {
        // A device lost in an exchange keeps its open state until now.
        if (m_dwOpened != 0)
            ClearOpenState();
        return TQ_OK;
    }
    DropCard();
    ClearOpenState();
    return static_cast<unsigned long>(ReleaseContext());
}

// On entry *pulRespLen is the capacity of pbResp. It becomes the received length on success and
// stays unchanged on failure.
unsigned long CTQDevCCID::TQTransmitAPDU(const unsigned char* pbCmd, unsigned long ulCmdLen,
                                         unsigned char* pbResp, unsigned long* pulRespLen)
{
    if (m_hCard == 0)
        return static_cast<unsigned long>(SCARD_E_INVALID_HANDLE);
    if (pbCmd == nullptr || ulCmdLen == 0 || pbResp == nullptr || pulRespLen == nullptr)
        return static_cast<unsigned long>(SCARD_E_INVALID_PARAMETER);

    const SCARDHANDLE card = m_hCard;
    const TQPcscApi* api = m_pApi;
    // This is the step that blocks while another connection holds the reader. If it succeeds after
    // this method gave up, the second function ends the transaction, or the reader would stay
    // locked.
    LONG rv = m_wait.Run([api, card] { return api->BeginTransaction(card); },
                         [api, card](LONG r)
                         {
                             if (r == SCARD_S_SUCCESS)
                                 api->EndTransaction(card, SCARD_LEAVE_CARD);
                         },
                         Deadline());
    if (rv != SCARD_S_SUCCESS)
    {
        if (TQPcscReaderLost(rv))
            DropAfterLoss();
        return static_cast<unsigned long>(rv);
    }

    SCARD_IO_REQUEST pci;
    pci.dwProtocol = (m_ulProtocol == SCARD_PROTOCOL_T0) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    pci.cbPciLength = sizeof pci;
    DWORD respLen = static_cast<DWORD>(*pulRespLen);
    rv = m_pApi->Transmit(m_hCard, &pci, pbCmd, static_cast<DWORD>(ulCmdLen), nullptr, pbResp,
                          &respLen);
    if (rv == SCARD_S_SUCCESS)
        *pulRespLen = respLen;

    if (rv == SCARD_E_NOT_TRANSACTED || rv == SCARD_E_READER_UNAVAILABLE)
        TQ_LOG(1, "&&&&&&2&&&&&&&dwReturn %x&&&&&&&&&&&&&", static_cast<unsigned int>(rv));
    // The transaction is ended after a failed transmit too. It has to happen before
    // DropAfterLoss(), which zeroes m_hCard and releases the context.
    m_pApi->EndTransaction(m_hCard, SCARD_LEAVE_CARD);
    if (TQPcscReaderLost(rv))
        DropAfterLoss();
    return static_cast<unsigned long>(rv);
}

unsigned long CTQDevCCID::TQResetDevice(unsigned char* pbATR, unsigned long* pulATRLen)
{
    if (m_hCard == 0)
        return static_cast<unsigned long>(SCARD_E_INVALID_HANDLE);
    if (pbATR == nullptr || pulATRLen == nullptr)
        return static_cast<unsigned long>(SCARD_E_INVALID_PARAMETER);

    // A reset waits for another connection's transaction too. One that
    // ends after its caller gave up still resets the card then.
    std::shared_ptr<DWORD> active = std::make_shared<DWORD>(0);
    const SCARDHANDLE card = m_hCard;
    const TQPcscApi* api = m_pApi;
    // A late call still writes the protocol, hence the shared block. It opens no new handle, so
    // there is nothing to clean up and nullptr is passed.
    LONG rv = m_wait.Run(
        [api, card, active]
        {
            return api->Reconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                  SCARD_RESET_CARD, active.get());
        },
        nullptr, Deadline());
    if (rv != SCARD_S_SUCCESS)
    {
        if (TQPcscReaderLost(rv))
            DropAfterLoss();
        return static_cast<unsigned long>(rv);
    }
    // The reconnect may settle on the other protocol, and the next TQTransmitAPDU() builds its
    // header from this value.
    m_ulProtocol = *active;

    // The PC/SC client refuses a capacity above its message size outright, so a
    // roomy caller buffer is offered as that size (an ATR is at most 33 bytes).
    const unsigned long kClientMax = 264;
    // A capacity of 1024 is offered as 264, while one of 40 stays 40.
    DWORD len = static_cast<DWORD>(*pulATRLen < kClientMax ? *pulATRLen : kClientMax);
    rv = m_pApi->GetAttrib(m_hCard, SCARD_ATTR_ATR_STRING, pbATR, &len);
    if (rv != SCARD_S_SUCCESS)
    {
        if (TQPcscReaderLost(rv))
            DropAfterLoss();
        return static_cast<unsigned long>(rv);
    }
    *pulATRLen = len;
    m_ulAttrLen = len;
    memset(m_bAttr, 0, sizeof m_bAttr);
    memcpy(m_bAttr, pbATR, len < TQ_DEV_ATR_KEPT ? len : TQ_DEV_ATR_KEPT);
    return TQ_OK;
}

unsigned long CTQDevCCID::TQEnumDevice(const char* const* ppszFilters, unsigned long ulFilterNum,
                                       char (*pszNames)[TQ_DEV_NAME_LEN], unsigned long* pulCount)
{
    unsigned long rv;
    try
    {
        // EnumDevice() can return from many places without releasing anything, because each return
        // and exception ends up at the release below.
        rv = EnumDevice(ppszFilters, ulFilterNum, pszNames, pulCount);
    }
    catch (...)
    {
        rv = TQ_ERROR_GENERAL;
    }
    // Listing always ends with the context released.
    ReleaseContext();
    return rv;
}

unsigned long CTQDevCCID::EnumDevice(const char* const* ppszFilters, unsigned long ulFilterNum,
                                     char (*pszNames)[TQ_DEV_NAME_LEN], unsigned long* pulCount)
{
    TQ_LOG(1, "CTQDevCCID TQEnumDevice");
    if (pulCount == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const uint64_t deadline = Deadline();
    if (m_pApi != nullptr && !m_wait.Settle(deadline))
        return static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION);
    LONG rv = MakeContext();
    if (rv != SCARD_S_SUCCESS)
        return static_cast<unsigned long>(rv);

    DWORD size = 0;
    // Without a buffer the call only reports the size needed; the second call fills the list.
    rv = m_pApi->ListReaders(m_hContext, nullptr, nullptr, &size);
    if (rv != SCARD_S_SUCCESS)
        return static_cast<unsigned long>(rv);
    // The shortest list that names a reader has one character, its terminator and the closing
    // terminator, so 3 bytes.
    if (size < 3)
        return static_cast<unsigned long>(SCARD_E_NO_SMARTCARD);

    std::vector<char> list(size + 1, '\0');
    rv = m_pApi->ListReaders(m_hContext, nullptr, list.data(), &size);
    // The reported size may have grown since the first call. It is held to the buffer without its
    // spare last byte, so the scan below stays inside.
    if (size > list.size() - 1)
        size = static_cast<DWORD>(list.size() - 1);
    TQ_LOG(1, "TQEnumDevice SCardListReaders  dwReturn 0x%x dwSize 0x%x szNameList %s",
           static_cast<unsigned int>(rv), static_cast<unsigned int>(size), list.data());
    if (rv != SCARD_S_SUCCESS)
        return static_cast<unsigned long>(rv);

    // Only readers with a key count: where there is no USB bus the daemon
    // keeps its fixed readers while they have none.
    std::vector<char> present = PresentReaders(list.data(), size, rv);
    if (rv != SCARD_S_SUCCESS)
        return static_cast<unsigned long>(rv);
    // With no card in any reader, only the closing terminator comes back, a size of 1.
    if (present.size() < 2)
        return static_cast<unsigned long>(SCARD_E_NO_SMARTCARD);
    size = static_cast<DWORD>(present.size());

    // The first of them must take a connection before anything is listed.
    SCARDHANDLE card = 0;
    DWORD active = 0;
    rv = ConnectBounded(present.data(), &card, &active, deadline);
    TQ_LOG(1, "TQEnumDevice SCardConnect  dwReturn %x", static_cast<unsigned int>(rv));
    if (rv != SCARD_S_SUCCESS)
        return static_cast<unsigned long>(rv);
    rv = m_pApi->Disconnect(card, SCARD_LEAVE_CARD);
    TQ_LOG(1, "TQEnumDevice SCardDisconnect  dwReturn %x", static_cast<unsigned int>(rv));

    if (pszNames == nullptr)
    {
        *pulCount += TQDevCountNames(present.data(), size, ppszFilters, ulFilterNum);
    }
    else
    {
        // A count of 0 on entry does not mean no room; it stands for TQ_DEV_ENUM_NAMES entries.
        unsigned long capacity = *pulCount != 0 ? *pulCount : TQ_DEV_ENUM_NAMES;
        *pulCount = TQDevFillNames(present.data(), size, ppszFilters, ulFilterNum, &pszNames[0][0],
                                   TQ_DEV_NAME_LEN, capacity);
    }
    return static_cast<unsigned long>(rv);
}

std::vector<char> CTQDevCCID::PresentReaders(const char* mszReaders, unsigned long ulLength,
                                             LONG& rv)
{
    std::vector<std::string> names;
    for (unsigned long at = 0; at < ulLength && mszReaders[at] != '\0';)
    {
        // The list A 0 B C 0 0 has length 6: A is taken at 0, BC at 2, and the zero at 5 ends the
        // loop. A last name without a terminator is dropped.
        const void* end = memchr(mszReaders + at, '\0', ulLength - at);
        if (end == nullptr)
            break;
        names.emplace_back(mszReaders + at);
        at += static_cast<unsigned long>(names.back().size()) + 1;
    }
    std::vector<SCARD_READERSTATE> states(names.size());
    for (size_t i = 0; i < names.size(); ++i)
    {
        memset(&states[i], 0, sizeof states[i]);
        // These pointers lead into names, which must not change while the states are in use.
        states[i].szReader = names[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    rv = SCARD_S_SUCCESS;
    // A timeout of 0 takes the current states without waiting. With no readers the call is skipped
    // and rv stays a success.
    if (!states.empty())
        rv = m_pApi->GetStatusChange(m_hContext, 0, states.data(),
                                     static_cast<DWORD>(states.size()));
    std::vector<char> present;
    for (size_t i = 0; rv == SCARD_S_SUCCESS && i < names.size(); ++i)
    {
        // The + 1 takes the name's own terminator along. Readers A and B, both with a card, give A
        // 0 B 0 and then the closing 0, 5 bytes in all.
        if ((states[i].dwEventState & SCARD_STATE_PRESENT) != 0)
            present.insert(present.end(), names[i].c_str(), names[i].c_str() + names[i].size() + 1);
    }
    present.push_back('\0');
    return present;
}
