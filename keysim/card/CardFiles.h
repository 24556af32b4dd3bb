// The key's file system: the master file, the application 3F01 and the
// elementary files in it, with the sizes the kernel reads and writes them in.
#ifndef KEYSIM_CARD_FILES_H
#define KEYSIM_CARD_FILES_H

#include <map>
#include <string>
#include <vector>

#include "Bytes.h"
#include "KeyIdentity.h"

namespace keysim
{
class CardFiles
{
public:
    static constexpr uint16_t kMasterFile = 0x3F00;
    static constexpr uint16_t kApplication = 0x3F01;
    static constexpr uint16_t kTokenInfo = 0x0001;         // 160-byte token information record
    static constexpr uint16_t kContainers = 0x0003;        // container records of 280 bytes
    static constexpr uint16_t kObjectInfo = 0x0004;        // 31 object-info records of 136 bytes
    static constexpr uint16_t kValidity = 0x0005;          // 43-byte certificate validity record
    static constexpr uint16_t kLongLabel = 0x000B;         // label extension from offset 8
    static constexpr uint16_t kFirstCertificate = 0x8000;  // 0x8000 + n, n = 0 to 30
    static constexpr int kCertificateFiles = 31;
    static constexpr size_t kCertificateFileSize = 2048;
    static constexpr size_t kContainerRecordSize = 280;

    // The files as personalisation leaves them.
    void Personalise(const KeyIdentity& identity, int containerRecords);
    // What an initialisation of the key empties: containers, object-info and
    // validity records, certificates. The token information and label stay.
    void EmptyApplicationData();

    static bool IsDirectory(uint16_t fid) { return fid == kMasterFile || fid == kApplication; }
    // The elementary file of that id, or null.
    Bytes* Find(uint16_t fid);
    const std::map<uint16_t, Bytes>& All() const { return m_files; }

    // State file lines: "file FID HEX", one per file.
    static const char* Kind() { return "file"; }
    void Write(std::vector<std::string>& lines) const;
    // One line's words; the file must exist and keep its size.
    bool Read(const std::vector<std::string>& words, std::string& error);

private:
    std::map<uint16_t, Bytes> m_files;
};
}  // namespace keysim

#endif
