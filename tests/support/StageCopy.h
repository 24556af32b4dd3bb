// A variant of the staged install for one program: folders or files of the
// stage replaced by others (bind mounts in a mount namespace of the
// program's own), so that the stage itself stays as it is. Needs root and
// unshare(1); Available() tells.
#ifndef TQ_STAGE_COPY_H
#define TQ_STAGE_COPY_H

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tqtest
{
inline bool StageCopyAvailable()
{
    return system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

// argv run with each pair's first path mounted over its second.
inline std::vector<std::string> InStageCopy(
    const std::vector<std::pair<std::string, std::string>>& binds,
    const std::vector<std::string>& argv)
{
    std::string script;
    for (const auto& b : binds)
        script += "mount --bind '" + b.first + "' '" + b.second + "' && ";
    script += "exec \"$0\" \"$@\"";
    std::vector<std::string> all = {"unshare", "-m", "--propagation", "private",
                                    "sh",      "-c", script};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}
}  // namespace tqtest

#endif
