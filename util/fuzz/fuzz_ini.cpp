// libFuzzer target: the INI store on any file, plain or enciphered (the first
// input byte chooses; an enciphered file is made of the rest under the
// build's settings-file key, so that the fuzzer reaches the text inside),
// and what callers then read, write and store again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "CU8Ini.h"

namespace
{
// The file lives in memory; the store opens it by its path.
struct MemoryFile
{
    MemoryFile() : fd(memfd_create("fuzz-ini", 0))
    {
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    bool Write(const std::vector<unsigned char>& bytes)
    {
        return ftruncate(fd, 0) == 0 &&
               pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    int fd;
    char path[64];
};

// The first "[section]" and "key=" of the text, so that reads hit entries.
void FirstNames(const std::string& text, std::string& section, std::string& key)
{
    size_t open = text.find('[');
    size_t close = open == std::string::npos ? open : text.find(']', open);
    if (close != std::string::npos)
        section = text.substr(open + 1, close - open - 1);
    size_t from = close == std::string::npos ? 0 : close + 1;
    size_t line = text.find('\n', from);
    size_t eq = line == std::string::npos ? line : text.find('=', line);
    if (eq != std::string::npos)
        key = text.substr(line + 1, eq - line - 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MemoryFile file;
    if (size < 1 || file.fd < 0)
        return 0;
    const bool enciphered = data[0] & 1;
    std::vector<unsigned char> bytes(data + 1, data + size);
    CU8Ini ini;
    if (enciphered)
    {
        std::vector<unsigned char> body = bytes;
        bytes.assign(TQ_INI_MARKER_LENGTH + body.size(), 0);
        ini.EncData(reinterpret_cast<const unsigned char*>(TQ_INI_MARKER), TQ_INI_MARKER_LENGTH,
                    bytes.data());
        ini.EncData(body.data(), body.size(), bytes.data() + TQ_INI_MARKER_LENGTH);
    }
    if (!file.Write(bytes) || ini.LoadFile(file.path, nullptr) != 0)
        return 0;

    std::string section = "DeviceInfo", key = "SupportDevType";
    FirstNames(std::string(data + 1, data + size), section, key);
    char text[64];
    char names[256];
    ini.GetString(section.c_str(), key.c_str(), text, sizeof text, "default");
    ini.GetString(section.c_str(), key.c_str(), text, 1, "");
    ini.GetUInt(section.c_str(), key.c_str(), 7);
    ini.GetKeyNames(section.c_str(), names, sizeof names);
    ini.GetKeyNames(section.c_str(), names, 2);
    std::vector<uint32_t> wide(size + 2);
    unsigned long length = static_cast<unsigned long>(wide.size());
    ini.GetFileData(wide.data(), &length);

    // Written and stored again, the file reads back with what was written.
    ini.WriteString(section.c_str(), key.c_str(), "value");
    names[0] = '\0';
    const bool fresh = ini.GetKeyNames("FuzzCheck", names, sizeof names) == 0 && names[0] == '\0';
    ini.WriteUInt("FuzzCheck", "Number", 42);
    if (ini.SaveFile(file.path) == 0)
    {
        CU8Ini again;
        if (again.LoadFile(file.path, nullptr) != 0 || again.IsEnciphered() != ini.IsEnciphered() ||
            (fresh && again.GetUInt("FuzzCheck", "Number", 0) != 42))
            __builtin_trap();
    }
    return 0;
}
