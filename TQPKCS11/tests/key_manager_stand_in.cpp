// Stands in for the key manager: appends a line to the file named by its
// argument on every SIGWINCH, until it is ended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace
{
volatile sig_atomic_t g_signals = 0;

void onWinch(int)
{
    g_signals = g_signals + 1;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    struct sigaction sa = {};
    sa.sa_handler = onWinch;
    sigaction(SIGWINCH, &sa, nullptr);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return 1;
    if (write(fd, "ready\n", 6) != 6)
        return 1;
    sig_atomic_t seen = 0;
    for (;;)
    {
        pause();
        while (seen < g_signals)
        {
            ++seen;
            if (write(fd, "winch\n", 6) != 6)
                return 1;
        }
    }
}
