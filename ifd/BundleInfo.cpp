#include "BundleInfo.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <syslog.h>

#include "tq_paths.h"

namespace
{
const char kBundleName[] = "BN-QDL.bundle";

bool keyChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '\t';
}

bool stringChar(unsigned char c)
{
    return (c >= '!' && c <= '~') || c == ' ' || c == '\t';
}

bool startsAt(const std::string& line, size_t at, const char* text)
{
    return line.compare(at, strlen(text), text) == 0;
}

// Length of "<key>name</key>" at the position, 0 when none starts there.
size_t matchKey(const std::string& line, size_t at, std::string& name)
{
    static const char open[] = "<key>";
    static const char close[] = "</key>";
    if (!startsAt(line, at, open))
        return 0;
    size_t from = at + sizeof open - 1;
    size_t end = from;
    while (end < line.size() && keyChar(static_cast<unsigned char>(line[end])))
        ++end;
    if (end == from || !startsAt(line, end, close))
        return 0;
    name = line.substr(from, end - from);
    return end + sizeof close - 1 - at;
}

// The stretch of string characters a "<string>" element may span, and the
// last closing tag inside it. Kept per line, so that a line full of unclosed
// tags is read once, not once per tag.
struct StringRun
{
    size_t begin = 0;
    size_t end = 0;  // begin == end: nothing known yet
    size_t lastClose = std::string::npos;
};

// Length of the longest "<string>...</string>" at the position (its content
// may hold '<', so the last closing tag of the run wins), 0 when none.
size_t matchString(const std::string& line, size_t at, std::string& value, StringRun& run)
{
    static const char open[] = "<string>";
    static const char close[] = "</string>";
    const size_t closeLen = sizeof close - 1;
    if (!startsAt(line, at, open))
        return 0;
    const size_t from = at + sizeof open - 1;
    // The opening tag is made of allowed characters, so the run that holds its
    // content also holds the tag; positions only grow along the line.
    if (!(from >= run.begin && from < run.end))
    {
        run.begin = at;
        run.end = from;
        while (run.end < line.size() && stringChar(static_cast<unsigned char>(line[run.end])))
            ++run.end;
        run.lastClose = run.end - run.begin >= closeLen ? line.rfind(close, run.end - closeLen)
                                                        : std::string::npos;
        if (run.lastClose != std::string::npos && run.lastClose < run.begin)
            run.lastClose = std::string::npos;
    }
    // The content before the closing tag must not be empty.
    if (run.lastClose == std::string::npos || run.lastClose < from + 1)
        return 0;
    const size_t cut = line.find('<', from);
    value = line.substr(from, (cut < run.lastClose ? cut : run.lastClose) - from);
    return run.lastClose + closeLen - at;
}
}  // namespace

void ifdLogMsg(int priority, const char* format, ...)
{
    typedef void (*LogFn)(const int, const char*, ...);
    static LogFn daemonLog = reinterpret_cast<LogFn>(dlsym(RTLD_DEFAULT, "log_msg"));
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (daemonLog != nullptr)
        daemonLog(priority, "%s", line);
    else
        syslog(LOG_CRIT, "%s", line);
}

int GetBundleInfoPath(char* buffer, size_t size)
{
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr(reinterpret_cast<void*>(&GetBundleInfoPath), &info) != 0 &&
        info.dli_fname != nullptr)
    {
        std::string self = info.dli_fname;
        size_t cut = self.find("/Contents/");
        if (cut != std::string::npos)
        {
            snprintf(buffer, size, "%s/Contents/Info.plist", self.substr(0, cut).c_str());
            return 1;
        }
    }
    std::string drivers = TQ_PATH_IFD_DRIVERS_DIR;
    while (drivers.size() > 1 && drivers.back() == '/')
        drivers.pop_back();
    snprintf(buffer, size, "%s/%s/Contents/Info.plist", drivers.c_str(), kBundleName);
    return 0;
}

void bundleParseText(const std::string& text, BundleInfo& out)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '#')
            continue;
        size_t at = 0;
        StringRun run;
        while (at < line.size())
        {
            std::string token;
            size_t len = matchKey(line, at, token);
            if (len != 0)
            {
                out.push_back(BundleKey{token, {}});
                at += len;
                continue;
            }
            len = matchString(line, at, token, run);
            if (len != 0)
            {
                if (!out.empty())
                    out.back().values.push_back(token);
                at += len;
                continue;
            }
            ++at;
        }
    }
}

int bundleParse(const char* path, BundleInfo& out)
{
    out.clear();
    std::ifstream file(path ? path : "", std::ios::binary);
    if (!file)
    {
        ifdLogMsg(3, "%s:%d:%s() Could not open bundle file %s: %s", __FILE__, __LINE__,
                  "bundleParse", path ? path : "", strerror(errno));
        return 1;
    }
    std::ostringstream text;
    text << file.rdbuf();
    bundleParseText(text.str(), out);
    return 0;
}

int bundleFind(const BundleInfo& info, const char* key, const std::vector<std::string>** values)
{
    for (auto it = info.rbegin(); it != info.rend(); ++it)
    {
        if (it->name == key)
        {
            if (values != nullptr)
                *values = &it->values;
            return 0;
        }
    }
    return 1;
}

unsigned long bundleNumber(const std::string& text)
{
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    return (end == text.c_str()) ? 0 : v;
}
