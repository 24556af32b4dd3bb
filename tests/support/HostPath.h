// The two paths of the host SHA and AES code, for tests that run every case
// on both: the processor's instructions and the portable code, which
// crypto-sm's test switch forces on any processor.
#ifndef TQ_TEST_HOST_PATH_H
#define TQ_TEST_HOST_PATH_H

#include <ostream>

#include "cpu_features.h"

namespace tqtest
{
enum class HostPath
{
    Instructions,
    Portable
};

inline void PrintTo(HostPath p, std::ostream* os)
{
    *os << (p == HostPath::Instructions ? "Instructions" : "Portable");
}

inline const char* PathName(HostPath p)
{
    return p == HostPath::Instructions ? "Instructions" : "Portable";
}

// Selects a path for its lifetime. ok() is false when the instructions were
// asked for and this processor lacks them (a test then skips).
class HostPathScope
{
public:
    enum Unit
    {
        Sha,
        Aes
    };
    HostPathScope(HostPath p, Unit unit)
    {
        cpu_features_force_portable(p == HostPath::Portable);
        bool has = unit == Sha ? cpu_has_sha_ext() != 0 : cpu_has_aes_ext() != 0;
        m_ok = (p == HostPath::Instructions) == has;
    }
    ~HostPathScope() { cpu_features_force_portable(0); }
    bool ok() const { return m_ok; }

private:
    HostPathScope(const HostPathScope&) = delete;
    HostPathScope& operator=(const HostPathScope&) = delete;
    bool m_ok;
};
}  // namespace tqtest

#endif
