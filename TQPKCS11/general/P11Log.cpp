#include "P11Log.h"

#include <cstdarg>

#include <unistd.h>

#include "TQLog.h"
#include "tq_paths.h"

void OCK_LOG_DEBUG(const char* format, ...)
{
    if (access(TQ_PATH_P11_LOG_DIR, F_OK) != 0)
        return;
    va_list args;
    va_start(args, format);
    TQLog::WriteTaggedLineTo(TQ_PATH_P11_LOG_FILE, "TQPKCS11", format, args);
    va_end(args);
}
