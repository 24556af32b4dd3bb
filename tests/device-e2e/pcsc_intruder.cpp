// Another local user's own PC/SC client, pointed at the private daemon's
// socket (PCSCLITE_CSOCK_NAME), as an attacker would use it:
//   pcsc_intruder verify N
//     connects to the first reader with a key and sends N wrong user PINs
//     (a challenge, then a verify with a cryptogram of zeros); prints
//     "establish <rv>", then "verify <SW>" per try.
//   pcsc_intruder hold MS
//     takes a PC/SC transaction on the first reader with a key, prints
//     "held", holds it MS milliseconds (or until SIGTERM), ends it and
//     prints "ended". A client killed while it holds a transaction has the
//     daemon reset the card.
//   pcsc_intruder exclusive MS
//     connects to the first reader with a key exclusively, prints "held",
//     keeps the connection MS milliseconds (or until SIGTERM), prints "ended".
//   pcsc_intruder contexts MS
//     establishes contexts until the daemon gives no more (at most 1000),
//     prints "held N" with their number, keeps them MS milliseconds (or
//     until SIGTERM), prints "ended".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>
#include <winscard.h>

namespace
{
SCARDCONTEXT g_context = 0;
volatile sig_atomic_t g_stop = 0;

void stop(int)
{
    g_stop = 1;
}

// Until SIGTERM or ms have passed.
void holdFor(long ms)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = stop;
    sigaction(SIGTERM, &sa, nullptr);
    for (long left = ms; left > 0 && g_stop == 0; left -= 10)
        usleep(10 * 1000);
}

// The first reader that holds a key, connected shared (or exclusively).
bool connectFirst(SCARDHANDLE* card, DWORD* protocol, DWORD share = SCARD_SHARE_SHARED)
{
    char names[4096];
    DWORD len = sizeof names;
    if (SCardListReaders(g_context, nullptr, names, &len) != SCARD_S_SUCCESS)
        return false;
    for (const char* n = names; *n != '\0'; n += strlen(n) + 1)
        if (SCardConnect(g_context, n, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card,
                         protocol) == SCARD_S_SUCCESS)
            return true;
    return false;
}

std::string exchange(SCARDHANDLE card, DWORD protocol, const BYTE* cmd, DWORD cmdLen)
{
    BYTE resp[300];
    DWORD respLen = sizeof resp;
    LONG rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, cmd,
                            cmdLen, nullptr, resp, &respLen);
    char text[32];
    if (rv != SCARD_S_SUCCESS || respLen < 2)
        snprintf(text, sizeof text, "rv%lx", static_cast<unsigned long>(rv));
    else
        snprintf(text, sizeof text, "%02X%02X", resp[respLen - 2], resp[respLen - 1]);
    return text;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &g_context);
    printf("establish %lx\n", static_cast<unsigned long>(rv));
    if (rv != SCARD_S_SUCCESS)
        return 0;
    const long n = atol(argv[2]);
    if (strcmp(argv[1], "contexts") == 0)
    {
        std::vector<SCARDCONTEXT> more;
        for (SCARDCONTEXT c = 0;
             more.size() < 1000 &&
             SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) == SCARD_S_SUCCESS;)
            more.push_back(c);
        printf("held %zu\n", more.size() + 1);
        holdFor(n);
        for (SCARDCONTEXT c : more)
            SCardReleaseContext(c);
        SCardReleaseContext(g_context);
        printf("ended\n");
        return 0;
    }
    const bool exclusive = strcmp(argv[1], "exclusive") == 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (!connectFirst(&card, &protocol, exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED))
    {
        printf("connect -\n");
        return 0;
    }
    if (exclusive)
    {
        printf("held\n");
        holdFor(n);
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(g_context);
        printf("ended\n");
        return 0;
    }
    if (strcmp(argv[1], "verify") == 0)
    {
        for (long i = 0; i < n; ++i)
        {
            const BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
            exchange(card, protocol, challenge, sizeof challenge);
            BYTE verify[5 + 24] = {0xC0, 0x20, 0x01, 0x02, 0x18};
            printf("verify %s\n", exchange(card, protocol, verify, sizeof verify).c_str());
        }
    }
    else if (strcmp(argv[1], "hold") == 0)
    {
        rv = SCardBeginTransaction(card);
        if (rv != SCARD_S_SUCCESS)
        {
            printf("begin %lx\n", static_cast<unsigned long>(rv));
            return 0;
        }
        printf("held\n");
        holdFor(n);
        SCardEndTransaction(card, SCARD_LEAVE_CARD);
        printf("ended\n");
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(g_context);
    return 0;
}
