// Where the file of a named machine-wide lock lies (TQLockFile.h): beside the
// shared-memory segments (TQ_PATH_SHM_DIR), "lock." followed by the name.
#ifndef TQ_LOCK_PATH_H
#define TQ_LOCK_PATH_H

#include <string>

#include "tq_paths.h"

inline std::string TQNamedLockPath(const std::string& name)
{
    return std::string(TQ_PATH_SHM_DIR) + "lock." + name;
}

#endif
