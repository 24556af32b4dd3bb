// kfbukey, the key manager.
#include "ManagerStart.h"
#include "SignalWake.h"

int main(int argc, char** argv)
{
    // First of all: a second start's SIGUSR2 must never end this one while it
    // starts; the signals wait in a pipe until the window is ready.
    SignalWake::install();
    return kfbukeyMain(argc, argv);
}
