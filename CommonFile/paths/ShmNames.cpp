/*
 * Forms the names by which processes find the same segments and locks. The builders share one
 * path: buildName reads the configured CSP name into the caller's buffer, simpleCSPName normalizes
 * it there, and the suffix is appended. A failure on the way is returned before the suffix is
 * added, so the buffer is a usable name only after 0.
 */
#include "ShmNames.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

#include "LoadTQUtil.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace
{
// Half of TQ_SHM_NAME_BUFFER: at most 259 characters of name remain, which leaves room for the
// suffix that strcat adds without a check.
const unsigned long kCspNameCapacity = 260;

unsigned long buildName(char* buffer, const char* suffix)
{
    unsigned long length = kCspNameCapacity;
    unsigned long result = TQUtil_GetIniStringA("TQTokenInfo", "CSPName", TQ_DEFAULT_CSP_NAME,
                                                buffer, &length, TQ_PATH_CONFIG_FILE);
    if (result != 0)
        return result;
    buffer[kCspNameCapacity - 1] = '\0';
    result = simpleCSPName(buffer, strlen(buffer));
    if (result != 0)
        return result;
    strcat(buffer, suffix);
    return 0;
}
}  // namespace

unsigned long simpleCSPName(char* text, unsigned long length)
{
    try
    {
        // Built apart from text, which is wiped before the result goes back. With the suffix
        // "P11SHMLOCK", "My CSP v1.0" ends as "MYCSPV10P11SHMLOCK".
        std::string simple;
        simple.reserve(length);
        for (unsigned long i = 0; i < length && text[i] != '\0'; ++i)
        {
            char c = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
            if (c != ' ' && c != '.')
                simple.push_back(c);
        }
        // Clears what a shorter result leaves behind. When nothing was dropped, the terminator is
        // the byte after length, which stays untouched.
        memset(text, 0, length);
        memcpy(text, simple.data(), simple.size());
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
}

unsigned long GetP11ShmName(char* buffer)
{
    return buildName(buffer, TQ_SUFFIX_P11_SHM);
}

unsigned long GetP11ShmLockName(char* buffer)
{
    return buildName(buffer, TQ_SUFFIX_P11_SHM_LOCK);
}

unsigned long GetTokenKenelShmName(char* buffer)
{
    return buildName(buffer, TQ_SUFFIX_TOKEN_KERNEL_SHM);
}

unsigned long GetSessionKeyShmName(char* buffer)
{
    // The same name as GetTokenKenelShmName gives, as both suffixes are "CSPX86".
    return buildName(buffer, TQ_SUFFIX_SESSION_KEY_SHM);
}

unsigned long GetTokenShmLockName(char* buffer)
{
    return buildName(buffer, TQ_SUFFIX_TOKEN_SHM_LOCK);
}

unsigned long GetDaemonLockName(char* buffer)
{
    return buildName(buffer, TQ_SUFFIX_DAEMON_LOCK);
}

unsigned long GetDaemonRecordName(char* buffer)
{
    return buildName(buffer, TQ_SUFFIX_DAEMON_RECORD);
}

unsigned long GetUserIDString(char* buffer)
{
    sprintf(buffer, "%d", static_cast<int>(getuid()));
    return 0;
}
