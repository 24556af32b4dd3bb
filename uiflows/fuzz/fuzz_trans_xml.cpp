// libFuzzer target: transaction XML as a caller hands it over (len bytes, no
// terminator), through the check and TinyXML, and the depth scan held to
// TinyXML's own tree: whenever the scan passes a text, TinyXML nests it no
// deeper than the scan found, so its recursion stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "TQResultCodes.h"
#include "TransDataXml.h"

namespace
{
// The depth of TinyXML's tree, walked without recursion.
size_t treeDepth(const TiXmlNode* top)
{
    size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, size_t>> todo = {{top, 0}};
    while (!todo.empty())
    {
        const auto [n, d] = todo.back();
        todo.pop_back();
        for (const TiXmlNode* c = n->FirstChild(); c != nullptr; c = c->NextSibling())
            if (c->ToElement() != nullptr)
            {
                deepest = d + 1 > deepest ? d + 1 : deepest;
                todo.push_back({c, d + 1});
            }
    }
    return deepest;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly size bytes, so that a read past them is the sanitizer's.
    std::vector<char> bytes(data, data + size);
    const unsigned long len = static_cast<unsigned long>(size);
    const unsigned long rc = TQParseTransData(bytes.data(), len);
    if (rc != TQ_OK && rc != TQ_ERROR_FAILED)
        abort();
    unsigned long lang = 7;
    const unsigned long langRc = TQGetTransDataDisplayLang(bytes.data(), len, &lang);
    if (langRc != TQ_OK && langRc != TQ_ERROR_FAILED)
        abort();
    if (langRc != TQ_OK && lang != 7)
        abort();
    if (lang != 7 && lang != 2052 && lang != 2057 && lang != 3)
        abort();

    // The scan against TinyXML, on texts short enough for TinyXML to nest
    // on this stack whatever they hold.
    if (size == 0 || size > 8192)
        return 0;
    // Terminated, with the check's room after the end for the bytes a UTF-8
    // lead byte makes TinyXML step over.
    const size_t n = strnlen(bytes.data(), size);
    std::vector<char> text(n + 8, '\0');
    memcpy(text.data(), bytes.data(), n);
    size_t depth = 0;
    if (!tqflows::transXmlDepth(text.data(), tqflows::kTransXmlMaxDepth, &depth))
        return 0;
    if (depth > tqflows::kTransXmlMaxDepth)
        abort();
    TiXmlDocument doc;
    doc.Parse(text.data(), nullptr, TIXML_DEFAULT_ENCODING);
    if (treeDepth(&doc) > depth)
        abort();
    return 0;
}
