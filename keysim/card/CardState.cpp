// The state file: a header line "keysim-state N", then one line per piece of
// card state, its first word the kind. Version 1 held files only; version 2
// adds the PINs, version 3 the key pairs. A later kind gets a line of its own
// and a row below, so older files keep loading.
#include <sstream>

#include "Card.h"

namespace keysim
{
namespace
{
const char kHeader[] = "keysim-state ";
const int kVersion = 3;
}  // namespace

std::string Card::ComposeState() const
{
    std::vector<std::string> lines;
    m_files.Write(lines);
    m_pins.Write(lines);
    m_keyPairs.Write(lines);
    std::ostringstream out;
    out << kHeader << kVersion << "\n";
    for (const std::string& line : lines)
        out << line << "\n";
    return out.str();
}

bool Card::LoadState(const std::string& text, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    int version = 0;
    if (std::getline(in, line) && line.compare(0, sizeof kHeader - 1, kHeader) == 0)
    {
        std::string v = line.substr(sizeof kHeader - 1);
        if (v == "1" || v == "2" || v == "3")
            version = v[0] - '0';
    }
    if (version == 0)
    {
        error = "state file does not begin with \"" + std::string(kHeader) + "N\", N 1 to " +
                std::to_string(kVersion);
        return false;
    }
    // Read into copies, so that a broken file changes nothing.
    CardFiles files = m_files;
    CardPins pins = m_pins;
    CardKeyPairs keyPairs;
    int lineNo = 1;
    while (std::getline(in, line))
    {
        ++lineNo;
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string w; split >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        std::string why;
        bool ok = false;
        if (words[0] == CardFiles::Kind())
            ok = files.Read(words, why);
        else if (version >= 2 && words[0] == CardPins::Kind())
            ok = pins.Read(words, why);
        else if (version >= 3 && words[0] == CardKeyPairs::Kind())
            ok = keyPairs.Read(words, why);
        else
            why = "unknown kind \"" + words[0] + "\"";
        if (!ok)
        {
            error = "state file line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    m_files = files;
    m_pins = pins;
    m_keyPairs = keyPairs;
    return true;
}
}  // namespace keysim
