#include "CardFiles.h"

#include <algorithm>
#include <cstring>

#include "TQTokenInfo.h"

namespace keysim
{
namespace
{
void PutText(uint8_t* field, size_t size, const std::string& text)
{
    memset(field, ' ', size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

// The label as the host's callers write it: UTF-16LE (the text here is ASCII).
std::string Utf16Le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
    {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}
}  // namespace

void CardFiles::Personalise(const KeyIdentity& identity, int containerRecords)
{
    m_files.clear();

    TQ_TOKEN_INFO32 info;
    memset(&info, 0, sizeof(info));
    PutText(info.label, sizeof(info.label), Utf16Le("KEYSIM " + identity.unit));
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
    m_files[kLongLabel] = Bytes(64, ' ');
    EmptyApplicationData();
}

void CardFiles::EmptyApplicationData()
{
    Bytes& containers = m_files[kContainers];
    std::fill(containers.begin(), containers.end(), 0xFF);
    m_files[kObjectInfo] = Bytes(31 * 136, 0);
    m_files[kValidity] = Bytes(43, 0);
    for (int n = 0; n < kCertificateFiles; ++n)
        m_files[static_cast<uint16_t>(kFirstCertificate + n)] = Bytes(kCertificateFileSize, 0);
}

Bytes* CardFiles::Find(uint16_t fid)
{
    auto it = m_files.find(fid);
    return it == m_files.end() ? nullptr : &it->second;
}

void CardFiles::Write(std::vector<std::string>& lines) const
{
    for (const auto& f : m_files)
    {
        char fid[8];
        snprintf(fid, sizeof(fid), "%04X", f.first);
        lines.push_back(std::string(Kind()) + " " + fid + " " + ToHex(f.second));
    }
}

bool CardFiles::Read(const std::vector<std::string>& words, std::string& error)
{
    Bytes fidBytes, content;
    if (words.size() != 3 || words[1].size() != 4 || !FromHex(words[1], fidBytes) ||
        !FromHex(words[2], content))
    {
        error = "is not \"file FID HEX\"";
        return false;
    }
    uint16_t fid = static_cast<uint16_t>(fidBytes[0] << 8 | fidBytes[1]);
    auto it = m_files.find(fid);
    if (it == m_files.end() || it->second.size() != content.size())
    {
        error = "file " + words[1] + " is unknown or has another size";
        return false;
    }
    it->second.swap(content);
    return true;
}
}  // namespace keysim
