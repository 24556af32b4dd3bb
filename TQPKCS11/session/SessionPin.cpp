/*
 * Applies the PIN-length rule, recognises a request for the PIN dialog, reads the officer PIN's
 * retry state and signals the key manager's process, which it finds through /proc. The loaded
 * library entry points may be null, and then a setting reads as 0 and the officer's PIN as not
 * locked. The length test reads no configuration itself: the caller fetches the limits and passes
 * them in.
 */
#include "SessionPin.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "TokenInfo.h"
#include "tq_paths.h"

namespace
{
constexpr CK_ULONG kPinMin = 6;
constexpr CK_ULONG kPinMax = 32;
// The bytes 0x01 0x08 and eight digits: "ask the holder".
const CK_UTF8CHAR kMarkerPin[10] = {0x01, 0x08, '4', '0', '9', '1', '7', '2', '6', '3'};

CK_ULONG pinSetting(const char* key)
{
    return TQUtil_GetIniUIntA != nullptr ? TQUtil_GetIniUIntA("PIN", key, 0, TQ_PATH_CONFIG_FILE)
                                         : 0;
}
}  // namespace

bool p11_so_pin_locked(void* device)
{
    if (TQToken_GetPinInfo == nullptr)
        return false;
    unsigned char record[P11_PIN_RECORD_LEN] = {0};
    unsigned long len = sizeof record;
    // A failed call or a record under two bytes counts as not locked; the length test comes before
    // the second byte is read.
    return TQToken_GetPinInfo(device, 0, record, &len) == 0 && len >= 2 && record[1] == 0;
}

void p11_pin_lengths(CK_ULONG* minLen, CK_ULONG* maxLen)
{
    *minLen = pinSetting("MinPinLen");
    *maxLen = pinSetting("MaxPinLen");
}

bool p11_pin_length_ok(CK_ULONG len, CK_ULONG minLen, CK_ULONG maxLen)
{
    // Limits of 8 and 4 are replaced by 6 and 32, while 0 and 16 stay as given.
    if (maxLen == 0 || maxLen < minLen)
    {
        minLen = kPinMin;
        maxLen = kPinMax;
    }
    return len >= minLen && len <= maxLen;
}

bool p11_pin_asks_dialog(const CK_UTF8CHAR* pin, CK_ULONG len)
{
    // For length 0 the pointer is never read, and memcmp runs just when the length is exactly ten.
    return len == 0 || (len == sizeof kMarkerPin && memcmp(pin, kMarkerPin, len) == 0);
}

int p11_signal_key_manager(const char* path)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    const uid_t me = getuid();
    const pid_t self = getpid();
    int found = 0;
    pid_t target = 0;
    for (dirent* e = readdir(proc); e != nullptr; e = readdir(proc))
    {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // A name without digits leaves end at its start, and one with a trailing rest stops before
        // the terminator: "self" is skipped, "1234" goes on.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        std::string dir = std::string("/proc/") + e->d_name;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != me)
            continue;
        char exe[4096];
        ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            continue;
        // readlink writes no terminator, which is why it was offered one byte less than the buffer
        // holds.
        exe[n] = '\0';
        if (strcmp(exe, path) != 0)
            continue;
        ++found;
        target = static_cast<pid_t>(pid);
    }
    closedir(proc);
    // With two or more matches target is merely the last one seen, so nobody is signalled.
    if (found == 1)
        kill(target, SIGWINCH);
    return found;
}
