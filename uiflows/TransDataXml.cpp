#include "TransDataXml.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "TQResultCodes.h"

namespace tqflows
{
namespace
{
// TinyXML parses elements by recursion, one level per nesting: a deep
// document overflows the caller's stack. The scan below walks the text as
// TinyXML 2.6 does (its node kinds, end tags, attribute values, entities and
// UTF-8 sequences) to find the depth before TinyXML sees it. Where TinyXML's
// way is obscure (a numeric entity holding other characters, bytes that are
// not UTF-8 in a UTF-8 text, an entity in the declared encoding), the scan
// refuses the text rather than guess.
typedef const unsigned char* Ptr;

enum class Encoding
{
    Unknown,
    Utf8,
    Legacy
};

bool isWhite(unsigned char c)
{
    return isspace(c) || c == '\n' || c == '\r';
}
bool isNameStart(unsigned char c)
{
    return c >= 127 || isalpha(c) || c == '_';
}
bool isNameChar(unsigned char c)
{
    return c >= 127 || isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
}
bool startsWith(Ptr p, const char* tag, bool ignoreCase)
{
    for (; *tag != '\0'; ++p, ++tag)
    {
        const unsigned char t = static_cast<unsigned char>(*tag);
        if (*p == 0 || (ignoreCase ? tolower(*p) != tolower(t) : *p != t))
            return false;
    }
    return true;
}

class Scan
{
public:
    explicit Scan(size_t limit) : m_limit(limit) {}

    bool document(Ptr p, size_t* depth)
    {
        if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
            m_encoding = Encoding::Utf8;
        p = skipWhite(p);
        // TinyXML: an empty document is an error.
        if (p == nullptr)
            return finish(false, depth);
        while (p != nullptr && *p != 0 && *p == '<')
        {
            const bool declaration = startsWith(p, "<?xml", true);
            p = node(p, 1);
            if (p == nullptr || m_refused)
                return finish(false, depth);
            if (declaration && m_encoding == Encoding::Unknown)
                m_encoding = declaredEncoding();
            p = skipWhite(p);
        }
        return finish(true, depth);
    }

private:
    bool finish(bool whole, size_t* depth)
    {
        *depth = m_deepest;
        return whole && !m_refused;
    }

    Ptr fail()
    {
        m_refused = true;
        return nullptr;
    }

    // TinyXML's SkipWhiteSpace: null at the end of the text; in UTF-8 the
    // byte-order marks count as white space too.
    Ptr skipWhite(Ptr p) const
    {
        if (p == nullptr || *p == 0)
            return nullptr;
        while (*p != 0)
        {
            if (m_encoding == Encoding::Utf8 && p[0] == 0xEF &&
                ((p[1] == 0xBB && p[2] == 0xBF) ||
                 (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))))
            {
                p += 3;
                continue;
            }
            if (!isWhite(*p))
                break;
            ++p;
        }
        return p;
    }

    // One character of text or of an attribute value as TinyXML reads it:
    // an entity, a UTF-8 sequence or a byte. Null where the scan refuses.
    Ptr character(Ptr p)
    {
        if (*p == '&')
            return entity(p);
        if (m_encoding != Encoding::Utf8 || *p < 0x80)
            return p + 1;
        const size_t length = *p >= 0xC2 && *p <= 0xDF   ? 2
                              : *p >= 0xE0 && *p <= 0xEF ? 3
                              : *p >= 0xF0 && *p <= 0xF4 ? 4
                                                         : 0;
        if (length == 0)
            return fail();
        for (size_t i = 1; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF)
                return fail();
        return p + length;
    }

    Ptr entity(Ptr p)
    {
        if (p[1] != '#' || p[2] == 0)
            return p + 1;  // a named entity or a plain '&': no further byte
        const bool hex = p[2] == 'x';
        Ptr digits = p + (hex ? 3 : 2);
        if (*digits == 0 && hex)
            return fail();
        Ptr end = reinterpret_cast<Ptr>(strchr(reinterpret_cast<const char*>(digits), ';'));
        if (end == nullptr)
            return fail();
        for (Ptr d = digits; d < end; ++d)
            if (!(hex ? isxdigit(*d) : isdigit(*d)))
                return fail();
        return end + 1;
    }

    // TinyXML's ReadText to a one-character end: the text after the end, null
    // when the text ends there or before it.
    Ptr readTo(Ptr p, unsigned char end, std::string* value = nullptr)
    {
        while (p != nullptr && *p != 0 && *p != end)
        {
            Ptr next = character(p);
            if (next != nullptr && value != nullptr)
                value->append(reinterpret_cast<const char*>(p), next - p);
            p = next;
        }
        if (p == nullptr || *p == 0)
            return nullptr;
        ++p;
        return *p != 0 ? p : nullptr;
    }

    Ptr node(Ptr p, size_t depth)
    {
        if (startsWith(p, "<?xml", true))
            return declaration(p + 5);
        if (startsWith(p, "<!--", false))
        {
            Ptr end = reinterpret_cast<Ptr>(strstr(reinterpret_cast<const char*>(p + 4), "-->"));
            return end != nullptr ? end + 3 : p + strlen(reinterpret_cast<const char*>(p));
        }
        if (startsWith(p, "<![CDATA[", false))
        {
            Ptr end = reinterpret_cast<Ptr>(strstr(reinterpret_cast<const char*>(p + 9), "]]>"));
            return end != nullptr && end[3] != 0 ? end + 3 : nullptr;
        }
        if (!startsWith(p, "<!", false) && isNameStart(p[1]))
            return element(p, depth);
        // Anything else up to the next '>'.
        Ptr end = reinterpret_cast<Ptr>(strchr(reinterpret_cast<const char*>(p + 1), '>'));
        return end != nullptr ? end + 1 : p + strlen(reinterpret_cast<const char*>(p));
    }

    Ptr declaration(Ptr p)
    {
        m_declaredEncoding.clear();
        while (p != nullptr && *p != 0)
        {
            if (*p == '>')
                return p + 1;
            p = skipWhite(p);
            if (p == nullptr)
                break;
            if (startsWith(p, "version", true) || startsWith(p, "standalone", true))
                p = attribute(p, nullptr);
            else if (startsWith(p, "encoding", true))
            {
                m_declaredEncoding.clear();
                p = attribute(p, &m_declaredEncoding);
                if (m_declaredEncoding.find('&') != std::string::npos)
                    return fail();
            }
            else
                while (*p != 0 && *p != '>' && !isWhite(*p))
                    ++p;
        }
        return nullptr;
    }

    Encoding declaredEncoding() const
    {
        const Ptr e = reinterpret_cast<Ptr>(m_declaredEncoding.c_str());
        return *e == 0 || startsWith(e, "UTF-8", true) || startsWith(e, "UTF8", true)
                   ? Encoding::Utf8
                   : Encoding::Legacy;
    }

    // An attribute (name, '=', value); the value's bytes into value.
    Ptr attribute(Ptr p, std::string* value)
    {
        p = skipWhite(p);
        if (p == nullptr || !isNameStart(*p) || *p == 0)
            return nullptr;
        while (*p != 0 && isNameChar(*p))
            ++p;
        p = skipWhite(p);
        if (p == nullptr || *p != '=')
            return nullptr;
        p = skipWhite(p + 1);
        if (p == nullptr)
            return nullptr;
        if (*p == '"' || *p == '\'')
            return readTo(p + 1, *p, value);
        for (; *p != 0 && !isWhite(*p) && *p != '/' && *p != '>'; ++p)
        {
            if (*p == '"' || *p == '\'')
                return nullptr;
            if (value != nullptr)
                value->push_back(static_cast<char>(*p));
        }
        return p;
    }

    Ptr element(Ptr p, size_t depth)
    {
        if (depth > m_deepest)
            m_deepest = depth;
        if (depth > m_limit)
            return fail();
        p = skipWhite(p + 1);
        if (p == nullptr || !isNameStart(*p))
            return nullptr;
        Ptr name = p;
        while (*p != 0 && isNameChar(*p))
            ++p;
        if (*p == 0)
            return nullptr;
        const std::string endTag = "</" + std::string(name, p);
        for (;;)
        {
            p = skipWhite(p);
            if (p == nullptr)
                return nullptr;
            if (*p == '/')
                return p[1] == '>' ? p + 2 : nullptr;
            if (*p == '>')
            {
                p = content(p + 1, depth);
                if (p == nullptr || !startsWith(p, endTag.c_str(), false))
                    return nullptr;
                p = skipWhite(p + endTag.size());
                return p != nullptr && *p == '>' ? p + 1 : nullptr;
            }
            p = attribute(p, nullptr);
            if (p == nullptr || *p == 0)
                return nullptr;
        }
    }

    // TinyXML's ReadValue: text and nodes up to an end tag ("</").
    Ptr content(Ptr p, size_t depth)
    {
        p = skipWhite(p);
        while (p != nullptr && *p != 0)
        {
            if (*p != '<')
            {
                Ptr after = readTo(p, '<');
                p = after != nullptr ? after - 1 : nullptr;
            }
            else if (p[1] == '/')
                return p;
            else
                p = node(p, depth + 1);
            if (m_refused)
                return nullptr;
            p = skipWhite(p);
        }
        return nullptr;
    }

    const size_t m_limit;
    size_t m_deepest = 0;
    bool m_refused = false;
    Encoding m_encoding = Encoding::Unknown;
    std::string m_declaredEncoding;
};

// The text of at most len bytes, terminated, with room after the end for
// the bytes a UTF-8 lead byte makes TinyXML step over.
std::vector<char> boundedCopy(const char* data, unsigned long len)
{
    const size_t n = strnlen(data, len);
    std::vector<char> text(n + 8, '\0');
    memcpy(text.data(), data, n);
    return text;
}

// The document parsed, or null: a text not XML, nested too deep, or parsed
// only in part.
bool parse(const char* data, unsigned long len, TiXmlDocument* doc)
{
    if (data == nullptr)
        return false;
    const std::vector<char> text = boundedCopy(data, len);
    size_t depth = 0;
    if (!transXmlDepth(text.data(), kTransXmlMaxDepth, &depth))
        return false;
    doc->Parse(text.data(), nullptr, TIXML_DEFAULT_ENCODING);
    return !doc->Error() && doc->RootElement() != nullptr;
}

bool named(const TiXmlElement* e, const char* name)
{
    return strcmp(e->Value(), name) == 0;
}

unsigned long countNamed(const TiXmlElement* parent, const char* name)
{
    unsigned long n = 0;
    for (const TiXmlElement* c = parent->FirstChildElement(); c != nullptr;
         c = c->NextSiblingElement())
        n += named(c, name) ? 1 : 0;
    return n;
}

enum class GroupCheck
{
    Passed,
    Failed,
    AcceptAll  // a child of another name: the document is accepted as it is
};

GroupCheck checkGroup(const TiXmlElement* group)
{
    unsigned long items = 0, values = 0;
    for (const TiXmlElement* c = group->FirstChildElement(); c != nullptr;
         c = c->NextSiblingElement())
    {
        if (named(c, "I"))
        {
            ++items;
            if (countNamed(c, "D") != 1)
                return GroupCheck::Failed;
        }
        else if (named(c, "V"))
        {
            ++values;
            if (countNamed(c, "D") > 1)
                return GroupCheck::Failed;
        }
        else
            return GroupCheck::AcceptAll;
    }
    return items == 3 && values == 4 ? GroupCheck::Passed : GroupCheck::Failed;
}
}  // namespace

bool transXmlDepth(const char* text, size_t limit, size_t* depth)
{
    return Scan(limit).document(reinterpret_cast<Ptr>(text), depth);
}
}  // namespace tqflows

unsigned long TQParseTransData(const char* data, unsigned long len)
{
    TiXmlDocument doc;
    if (!tqflows::parse(data, len, &doc))
        return TQ_ERROR_FAILED;
    unsigned long groupsS = 0;
    for (const TiXmlElement* g = doc.RootElement()->FirstChildElement(); g != nullptr;
         g = g->NextSiblingElement())
    {
        switch (tqflows::checkGroup(g))
        {
            case tqflows::GroupCheck::AcceptAll:
                return TQ_OK;
            case tqflows::GroupCheck::Failed:
                return TQ_ERROR_FAILED;
            case tqflows::GroupCheck::Passed:
                break;
        }
        groupsS += tqflows::named(g, "S") ? 1 : 0;
    }
    return groupsS > 0 ? TQ_OK : TQ_ERROR_FAILED;
}

unsigned long TQGetTransDataDisplayLang(const char* data, unsigned long len, unsigned long* langOut)
{
    TiXmlDocument doc;
    if (langOut == nullptr || !tqflows::parse(data, len, &doc))
        return TQ_ERROR_FAILED;
    const TiXmlElement* root = doc.RootElement();
    if (!tqflows::named(root, "R"))
        return TQ_ERROR_FAILED;
    const char* lang = root->Attribute("xml:lang");
    if (lang != nullptr)
        *langOut = strcmp(lang, "zh") == 0 ? 2052 : strcmp(lang, "en") == 0 ? 2057 : 3;
    return TQ_OK;
}
