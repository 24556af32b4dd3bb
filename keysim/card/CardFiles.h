// The key's file system: the master file, the application 3F01 and the
// elementary files in it, with the sizes the kernel reads and writes them in.
#ifndef KEYSIM_CARD_FILES_H
#define KEYSIM_CARD_FILES_H

#include <map>
#include <string>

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

    static bool IsDirectory(uint16_t fid) { return fid == kMasterFile || fid == kApplication; }
    // The elementary file of that id, or null.
    Bytes* Find(uint16_t fid);
    const std::map<uint16_t, Bytes>& All() const { return m_files; }

    // Text form of the state file: a header line, then "file FID HEX" per file.
    std::string Serialize() const;
    // Takes the contents of a state file; every file must exist with its size.
    bool Deserialize(const std::string& text, std::string& error);

private:
    std::map<uint16_t, Bytes> m_files;
};
}  // namespace keysim

#endif
