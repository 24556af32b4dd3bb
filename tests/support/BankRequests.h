// Bank requests as a page's script makes them: {"Method": name, "Param":
// the JSON text of an array of the elements}, written by JsonCpp.
#ifndef TQ_BANK_REQUESTS_H
#define TQ_BANK_REQUESTS_H

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tqtest
{
inline std::string JsonText(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

inline std::string BankRequest(const std::string& method, const std::vector<Json::Value>& elements,
                               bool withParam = true)
{
    Json::Value req(Json::objectValue);
    req["Method"] = method;
    if (withParam)
    {
        Json::Value array(Json::arrayValue);
        for (const Json::Value& e : elements)
            array.append(e);
        req["Param"] = JsonText(array);
    }
    return JsonText(req);
}

// A command's standard output (the shell runs it).
inline std::string CommandOutput(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}
// The same without its trailing line breaks.
inline std::string CommandLine(const std::string& command)
{
    std::string out = CommandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Writes the bytes into dir/name; the path.
inline std::string WriteWorkFile(const std::string& dir, const std::string& name,
                                 const std::string& bytes)
{
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}
}  // namespace tqtest

#endif
