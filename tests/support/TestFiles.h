// Small file helpers shared by the tests.
#ifndef TQ_TEST_FILES_H
#define TQ_TEST_FILES_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tqtest
{
inline void mkdirs(const std::string& path)
{
    for (size_t i = 0; i <= path.size(); ++i)
    {
        if (i == path.size() || (path[i] == '/' && i > 0))
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

inline std::string dirOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

inline void writeFile(const std::string& path, const std::string& content)
{
    mkdirs(dirOf(path));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A staged file that other tests' programs read while it changes: they see
// the old text or the new, never a part.
inline void replaceFile(const std::string& path, const std::string& content)
{
    const std::string temp = path + ".new." + std::to_string(getpid());
    writeFile(temp, content);
    rename(temp.c_str(), path.c_str());
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
}  // namespace tqtest

#endif
