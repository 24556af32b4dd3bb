// The bank's pages' side of the demonstration: the staged kfbhost started as
// a browser starts its native-messaging host, one framed request written to
// it per line of REQUESTS and its reply read back, both printed. Once the
// host has answered the first request (it has bound the token kernel, and
// each binding clears the PINs processes cached), the key's user PIN is
// cached for its slot, as a program of the system caches a PIN its holder
// entered there, so that no later request needs the PIN dialog; the cached
// PIN goes when this program ends.
//   tq_bank_demo SERIAL PIN REQUESTS OUT
// A line of REQUESTS is a method and its Param elements, separated by tabs.
// The data of reply N (from 1) is written to OUT/N.data. Exit status 0 when
// every request was answered with error 0 and the host ended with status 0.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "HostPipes.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "tq_paths.h"

namespace
{
const unsigned long kModuleKeyManager = 2;
const size_t kShown = 120;

// Long texts (Base64 certificates and signed data) shown by their start and
// length.
std::string Shown(const std::string& text)
{
    if (text.size() <= kShown)
        return text;
    return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The request of one line: {"Method": name, "Param": the elements' array
// as text}.
std::string RequestOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');)
        fields.push_back(f);
    Json::Value request(Json::objectValue);
    request["Method"] = fields.empty() ? "" : fields[0];
    if (fields.size() > 1)
    {
        Json::Value param(Json::arrayValue);
        for (size_t i = 1; i < fields.size(); ++i)
            param.append(fields[i]);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        request["Param"] = Json::writeString(w, param);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, request);
}

// The key of the serial number, opened: null without it.
void* OpenKey(const std::string& serial)
{
    void* handles[10] = {nullptr};
    unsigned long n = 10;
    if (TQToken_EnumDevice(&n, handles) != 0)
        return nullptr;
    for (unsigned long i = 0; i < n && i < 10; ++i)
    {
        char s[260] = {0};
        unsigned long len = sizeof s;
        if (TQToken_OpenDeviceByHandle(handles[i]) != 0)
            continue;
        if (TQToken_GetDeviceSerialNumber(handles[i], s, &len) == 0 && serial == s)
            return handles[i];
        TQToken_CloseDevice(handles[i]);
    }
    return nullptr;
}

int Fail(const char* what)
{
    printf("FAILED: %s\n", what);
    return 1;
}

// The PIN cached for the key's slot in this process's record.
bool CachePin(void* key, const std::string& serial, const std::string& pin)
{
    if (TQToken_WriteShmPin(key, pin.c_str(), pin.size()) != 0)
        return Fail("caching the PIN") == 0;
    printf("  the user PIN of %s cached for its slot\n", serial.c_str());
    return true;
}

int Serve(const std::vector<std::string>& lines, const std::string& outDir, void* key,
          const std::string& serial, const std::string& pin)
{
    tqtest::HostPipes host({TQ_PATH_BIN_DIR "kfbhost"});
    if (!host.Started())
        return Fail("starting kfbhost");
    int status = 0;
    int n = 0;
    for (const std::string& line : lines)
    {
        if (n == 1 && !CachePin(key, serial, pin))
        {
            status = 1;
            break;
        }
        const std::string request = RequestOf(line);
        printf("  -> %s\n", Shown(request).c_str());
        std::string reply;
        if (!host.Write(tqtest::Frame(request)) || !host.Reply(&reply, 120000))
        {
            status = Fail("no reply");
            break;
        }
        printf("  <- %s\n", Shown(reply).c_str());
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string why;
        std::istringstream in(reply);
        if (!Json::parseFromStream(b, in, &v, &why) || !v["error"].isInt() ||
            v["error"].asInt() != 0)
            status = 1;
        std::ofstream(outDir + "/" + std::to_string(++n) + ".data", std::ios::binary)
            << v["data"].asString();
    }
    host.CloseInput();
    const int exit = host.Wait(30000);
    printf("  kfbhost ended with status %d\n", exit);
    return exit == 0 ? status : 1;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        fprintf(stderr, "usage: %s SERIAL PIN REQUESTS OUT\n", argv[0]);
        return 2;
    }
    std::vector<std::string> lines;
    std::ifstream in(argv[3]);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    if (!LoadTQUtilLib() || !LoadTQTokenLib(kModuleKeyManager))
        return Fail("binding the token kernel");
    void* key = OpenKey(argv[1]);
    if (key == nullptr)
        return Fail("opening the key");
    const int status = Serve(lines, argv[4], key, argv[1], argv[2]);
    TQToken_WriteShmPin(key, nullptr, 0);
    TQToken_CloseDevice(key);
    FreeTQTokenLib(kModuleKeyManager);
    FreeTQUtilLib();
    return status;
}
