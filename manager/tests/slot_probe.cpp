// The key daemon's side of the slot table for the key manager's tests: one
// process that creates the table of the test root (its CSP name from the
// root's Config.ini through the root's libTQUtil) and runs the commands it
// reads on standard input, one a line. Answers are the lines that begin with
// "= " (the slot manager prints lines of its own):
//   init                                       = init <rc>
//   add <slot> <name> <serial> <label> <flags>  = add <rc>   (name, serial, label in hex)
//   event <kind> <slot>                        = event <rc>
//   clear                                      = clear <rc>  (no event)
//   take <n>                                   = take <n>    (records held by this process)
//   records                                    = records <pid> ...  (the records in use)
//   word <pid>                                 = word <event word of that pid's record>
//   destroy                                    = destroy
//   quit
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "TQLockPath.h"
#include "CTQMutex.h"
#include "LoadTQUtil.h"
#include "SharedMemory.h"
#include "ShmNames.h"
#include "SlotManager.h"
#include "TestHex.h"
#include "WinProcLock.h"

namespace
{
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

std::string unhex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = tqtest::fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

TQ_SLOT_TABLE* table()
{
    return static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
}

void destroy()
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    if (GetP11ShmLockName(name) == 0)
    {
        unlink(TQNamedLockPath(name).c_str());
    }
    SlotManagerFinalize();
    DestroySharedMemory();
}
}  // namespace

int main()
{
    if (!LoadTQUtilLib())
    {
        answer("error no utility library");
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        std::string c;
        in >> c;
        if (c == "init")
            answer("init %lu", SlotManagerInitialize());
        else if (c == "add")
        {
            unsigned long slot = 0;
            std::string name, serial, label, flags;
            in >> slot >> name >> serial >> label >> flags;
            unsigned char info[TQ_SLOT_TOKENINFO_LEN] = {0};
            const std::string s = unhex(serial);
            memcpy(info + 80, s.data(), s.size() < 16 ? s.size() : 16);
            const uint64_t f = std::stoull(flags, nullptr, 16);
            memcpy(info + 96, &f, sizeof f);
            unsigned char l[TQ_SLOT_LABEL_LEN] = {0};
            const std::string lb = unhex(label);
            memcpy(l, lb.data(), lb.size() < sizeof l ? lb.size() : sizeof l);
            memcpy(info, l, 32);
            answer("add %lu", SlotManagerAddSlotInfo(slot, unhex(name).c_str(), info,
                                                     reinterpret_cast<void*>(0x1000 + slot), l));
        }
        else if (c == "event")
        {
            unsigned long kind = 0, slot = 0;
            in >> kind >> slot;
            answer("event %lu", SlotManagerSetSlotChanged(kind, slot));
        }
        else if (c == "clear")
            answer("clear %lu", SlotManagerClearSlotInfo());
        else if (c == "take")
        {
            int n = 0;
            in >> n;
            WinProcLock();
            for (int i = 0; i < n && i < TQ_SLOT_PROCESS_COUNT; ++i)
            {
                TQ_SLOT_PROCESS_RECORD& r = table()->processes[i];
                memset(&r, 0, sizeof r);
                r.inUse = 1;
                r.pid = getpid();
                r.slotmap = -1;
                r.registerTime = time(nullptr);
            }
            WinProcUnLock();
            answer("take %d", n);
        }
        else if (c == "records")
        {
            std::string pids;
            WinProcLock();
            for (const TQ_SLOT_PROCESS_RECORD& r : table()->processes)
                if (r.inUse)
                    pids += " " + std::to_string(r.pid);
            WinProcUnLock();
            answer("records%s", pids.c_str());
        }
        else if (c == "word")
        {
            long pid = 0;
            in >> pid;
            long word = -2;
            WinProcLock();
            for (const TQ_SLOT_PROCESS_RECORD& r : table()->processes)
                if (r.inUse && r.pid == pid)
                    word = r.slotmap;
            WinProcUnLock();
            answer("word %ld", word);
        }
        else if (c == "destroy")
        {
            destroy();
            answer("destroy");
        }
        else if (c == "quit")
            break;
        else
            answer("error unknown command %s", c.c_str());
    }
    return 0;
}
