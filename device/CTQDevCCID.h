// The PC/SC reader device: each key is a reader of the private PC/SC daemon,
// and every APDU is one transmission inside its own PC/SC transaction. The
// waits for a reader that another connection holds end at the caller's
// deadline (PcscWait.h).
#ifndef TQ_CTQDEVCCID_H
#define TQ_CTQDEVCCID_H

#include "CTQDevice.h"
#include "PcscClient.h"
#include "PcscWait.h"

#include <reader.h>

#include <vector>

class CTQDevCCID : public CTQDevice
{
public:
    // Over the private daemon.
    CTQDevCCID();
    // Over another client (tests); a null api fails every call.
    CTQDevCCID(const TQPcscApi* api, const TQPcscDaemonStart* start);
    ~CTQDevCCID() override;

    unsigned long TQOpenDevice(const char* szDevName) override;
    unsigned long TQCloseDevice() override;
    unsigned long TQTransmitAPDU(const unsigned char* pbCmd, unsigned long ulCmdLen,
                                 unsigned char* pbResp, unsigned long* pulRespLen) override;
    unsigned long TQResetDevice(unsigned char* pbATR, unsigned long* pulATRLen) override;
    unsigned long TQEnumDevice(const char* const* ppszFilters, unsigned long ulFilterNum,
                               char (*pszNames)[TQ_DEV_NAME_LEN], unsigned long* pulCount) override;

    SCARDCONTEXT m_hContext;
    uint64_t m_ulProtocol;
    SCARDHANDLE m_hCard;

private:
    void Init();
    LONG MakeContext();
    LONG ReleaseContext();
    // The daemon says the reader (or the daemon) is gone: release the context,
    // so that later calls fail cleanly and the next open starts anew.
    void DropAfterLoss();
    void ClearOpenState();
    unsigned long EnumDevice(const char* const* ppszFilters, unsigned long ulFilterNum,
                             char (*pszNames)[TQ_DEV_NAME_LEN], unsigned long* pulCount);
    // The readers of a multi-string that show a card, as a multi-string.
    std::vector<char> PresentReaders(const char* mszReaders, unsigned long ulLength, LONG& rv);

    // The deadline of this operation (TQ_DEV_WORD_DEADLINE).
    uint64_t Deadline() const;
    // Connects to the reader within the deadline: 0 with the card and its
    // protocol, or the code (SCARD_E_SHARING_VIOLATION when the reader stays
    // held by another connection).
    LONG ConnectBounded(const char* szReader, SCARDHANDLE* card, DWORD* active, uint64_t deadline);
    // Lets go of the card: disconnected here, or by a call still outstanding.
    void DropCard();

    const TQPcscApi* m_pApi;
    const TQPcscDaemonStart* m_pStart;
    TQPcscWait m_wait;
};

// True for the results after which the reader or the daemon is gone.
bool TQPcscReaderLost(LONG rv);

#endif
