/*
 * Formats printf-style lines in a stack buffer and passes them to one process-wide sink.
 */
#include "util/P11Log.h"

#include <cstdarg>
#include <cstdio>

namespace
{
p11_log_sink_fn g_sink = nullptr;
}

void p11_log_set_sink(p11_log_sink_fn sink)
{
    g_sink = sink;
}

void p11_log(const char* format, ...)
{
    // Copied once, so the pointer tested is the pointer called.
    p11_log_sink_fn sink = g_sink;
    if (sink == nullptr || format == nullptr)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(line);
}
