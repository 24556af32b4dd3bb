// kfbhost: the native-messaging host of the bank's browser extension. It
// carries each length-prefixed JSON request to the bank interface's
// CallFunction and writes one length-prefixed reply back.
//
// Standard output carries replies only: the host writes them to a duplicate
// of descriptor 1 and points 1 at standard error before it binds anything,
// since the common runtime prints diagnostics there and the browser would
// read them as a frame length.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "FrameLoop.h"
#include "KfbBankApi.h"
#include "KfbResultCodes.h"
#include "tq_paths.h"

namespace
{
struct Bank
{
    void* library = nullptr;
    PFN_CallFunction call = nullptr;
    PFN_InitTQCtrl init = nullptr;
    PFN_FreeTQCtrl release = nullptr;
};

template <typename T>
bool Look(void* library, const char* name, T* fn)
{
    dlerror();
    void* p = dlsym(library, name);
    if (dlerror() != nullptr || p == nullptr)
        return false;
    *fn = reinterpret_cast<T>(p);
    return true;
}

bool Bind(Bank* bank)
{
    bank->library = dlopen(TQ_PATH_BANK_LIBRARY, RTLD_LAZY);
    if (bank->library == nullptr)
        return false;
    if (Look(bank->library, "CallFunction", &bank->call) &&
        Look(bank->library, "InitTQCtrl", &bank->init) &&
        Look(bank->library, "FreeTQCtrl", &bank->release))
        return true;
    dlclose(bank->library);
    bank->library = nullptr;
    return false;
}

}  // namespace

int main()
{
    // A browser that went away is end of input, not a signal.
    signal(SIGPIPE, SIG_IGN);
    int replyFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (replyFd < 0 || dup2(2, 1) < 0)
        return 1;
    Bank bank;
    if (!Bind(&bank))
        return 1;
    // The methods bind what they need themselves when this fails.
    bank.init();
    kfbhost::ServeFrames(0, replyFd, bank.call);
    // Right away: the browser ends the host soon after closing its input.
    bank.release();
    dlclose(bank.library);
    return 0;
}
