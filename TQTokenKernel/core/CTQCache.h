// The kernel's persistent data cache, switched off in this system: it reports
// itself unsupported and every operation answers without any effect.
#ifndef TQ_CTQCACHE_H
#define TQ_CTQCACHE_H

#include "TQResultCodes.h"

// Stateless, with static members only, so there is nothing to set up or release and no order of
// calls to keep.
class CTQCache
{
public:
    // Here 0 means "no", unlike the calls below, where a result other than 0 is the refusal.
    static unsigned long IsSupportCache() { return 0; }

    static unsigned long InitTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long FreeTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long CreateTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long DeleteTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long OpenTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long CloseTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long GetTQCacheHead() { return TQ_ERROR_NOT_SUPPORTED; }
    // Takes no buffer and hands back no data; a caller has to get the data from its source.
    static unsigned long ReadTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long ReadTQCacheEx() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long WriteTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long WriteTQCacheEx() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long ClearTQCache() { return TQ_ERROR_NOT_SUPPORTED; }
    // Excludes nobody: code that needs mutual exclusion must take another lock.
    static unsigned long Lock() { return TQ_ERROR_NOT_SUPPORTED; }
    static unsigned long Unlock() { return TQ_ERROR_NOT_SUPPORTED; }
};

#endif
