// A library of the exit host whose destructor runs the host's hook: it is
// loaded before the module, so its destructor runs after the module's own
// static objects are gone.
extern "C" {
__attribute__((visibility("default"))) void (*p11_exit_fini_hook)(void) = nullptr;
}

namespace
{
__attribute__((destructor)) void runHook()
{
    if (p11_exit_fini_hook != nullptr)
        p11_exit_fini_hook();
}
}  // namespace
