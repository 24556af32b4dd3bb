// Helper of the slot-table tests: one process that maps the table of the CSP
// name given as argv[1], as the key manager does, and runs the commands it
// reads on standard input, one a line. Its answers are the lines that begin
// with "= " (the slot manager prints lines of its own):
//   register        = reg <result> <index>
//   unregister      = unreg <rc> <index>
//   wait            = event <rc> <kind> <slot> <ms>   (kind and slot 99 when unchanged)
//   lock            = locked <rc>                      (held until the process ends)
//   name <slot>     = name <rc> <text>
//   quit
// SIGUSR1 sets the stop flag, as the programs' signal handlers do.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>

#include "CspNameStandIn.h"
#include "SharedMemory.h"
#include "SlotManager.h"
#include "WinProcLock.h"

namespace
{
void onStop(int)
{
    g_nThreadExit.store(1);
}

void answer(const char* format, ...) __attribute__((format(printf, 1, 2)));
void answer(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("= ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    tqtest::useCspName(argv[1]);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigaction(SIGUSR1, &sa, nullptr);

    unsigned long rc = OpenSharedMemory();
    if (rc == 0)
        rc = AttachToSharedMemeory();
    if (rc == 0)
        rc = CreateWinProcLock();
    answer("ready %#lx", rc);
    if (rc != 0)
        return 1;

    char line[512];
    while (fgets(line, sizeof line, stdin) != nullptr)
    {
        line[strcspn(line, "\r\n")] = '\0';
        if (strcmp(line, "register") == 0)
        {
            int result = SlotManagerRegisterProcess();
            answer("reg %d %d", result, g_MgrProcIndex);
        }
        else if (strcmp(line, "unregister") == 0)
        {
            unsigned long r = SlotManagerUnRegisterProcess();
            answer("unreg %#lx %d", r, g_MgrProcIndex);
        }
        else if (strcmp(line, "wait") == 0)
        {
            unsigned long kind = 99, slot = 99;
            auto start = std::chrono::steady_clock::now();
            unsigned long r = SlotManagerGetSlotChanged(&kind, &slot);
            long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
            answer("event %#lx %lu %lu %ld", r, kind, slot, ms);
        }
        else if (strcmp(line, "lock") == 0)
        {
            answer("locked %#lx", WinProcLock());
        }
        else if (strncmp(line, "name ", 5) == 0)
        {
            char name[TQ_SLOT_DEVNAME_LEN] = {0};
            unsigned long r = SlotManagerGetSlotName(strtoul(line + 5, nullptr, 10), name);
            answer("name %#lx %s", r, name);
        }
        else if (strcmp(line, "quit") == 0)
        {
            break;
        }
        else
        {
            answer("unknown %s", line);
        }
    }
    return 0;
}
