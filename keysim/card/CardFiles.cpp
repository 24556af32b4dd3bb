#include "CardFiles.h"

#include <cstring>
#include <sstream>

#include "TQTokenInfo.h"

namespace keysim
{
namespace
{
const char kStateHeader[] = "keysim-state 1";

void PutText(uint8_t* field, size_t size, const std::string& text)
{
    memset(field, ' ', size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size);
}
}  // namespace

void CardFiles::Personalise(const KeyIdentity& identity, int containerRecords)
{
    m_files.clear();

    TQ_TOKEN_INFO32 info;
    memset(&info, 0, sizeof(info));
    PutText(info.label, sizeof(info.label), "KEYSIM " + identity.unit);
    PutText(info.manufacturerID, sizeof(info.manufacturerID), "Keysim");
    PutText(info.model, sizeof(info.model), "KSIM-1");
    Bytes serial = identity.StoredSerial();
    PutText(info.serialNumber, sizeof(info.serialNumber),
            std::string(serial.begin(), serial.end()));
    info.flags = 0x40C;
    info.ulMaxPinLen = 8;
    info.ulMinPinLen = 6;
    info.ulTotalPublicMemory = info.ulFreePublicMemory = 65536;
    info.ulTotalPrivateMemory = info.ulFreePrivateMemory = 65536;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    PutText(info.utcTime, sizeof(info.utcTime), "");
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&info);
    m_files[kTokenInfo] = Bytes(raw, raw + sizeof(info));

    m_files[kContainers] =
        Bytes(kContainerRecordSize * static_cast<size_t>(containerRecords), 0xFF);
    m_files[kObjectInfo] = Bytes(31 * 136, 0);
    m_files[kValidity] = Bytes(43, 0);
    m_files[kLongLabel] = Bytes(64, ' ');
    for (int n = 0; n < kCertificateFiles; ++n)
        m_files[static_cast<uint16_t>(kFirstCertificate + n)] = Bytes(kCertificateFileSize, 0);
}

Bytes* CardFiles::Find(uint16_t fid)
{
    auto it = m_files.find(fid);
    return it == m_files.end() ? nullptr : &it->second;
}

std::string CardFiles::Serialize() const
{
    std::ostringstream out;
    out << kStateHeader << "\n";
    for (const auto& f : m_files)
    {
        char fid[8];
        snprintf(fid, sizeof(fid), "%04X", f.first);
        out << "file " << fid << " " << ToHex(f.second) << "\n";
    }
    return out.str();
}

bool CardFiles::Deserialize(const std::string& text, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kStateHeader)
    {
        error = "state file does not begin with \"" + std::string(kStateHeader) + "\"";
        return false;
    }
    std::map<uint16_t, Bytes> files = m_files;
    int lineNo = 1;
    while (std::getline(in, line))
    {
        ++lineNo;
        if (line.empty())
            continue;
        std::istringstream words(line);
        std::string kind, fidText, hex;
        words >> kind >> fidText >> hex;
        Bytes fidBytes, content;
        if (kind != "file" || fidText.size() != 4 || !FromHex(fidText, fidBytes) ||
            !FromHex(hex, content))
        {
            error = "state file line " + std::to_string(lineNo) + " is not \"file FID HEX\"";
            return false;
        }
        uint16_t fid = static_cast<uint16_t>(fidBytes[0] << 8 | fidBytes[1]);
        auto it = files.find(fid);
        if (it == files.end() || it->second.size() != content.size())
        {
            error = "state file line " + std::to_string(lineNo) + ": file " + fidText +
                    " is unknown or has another size";
            return false;
        }
        it->second.swap(content);
    }
    m_files.swap(files);
    return true;
}
}  // namespace keysim
