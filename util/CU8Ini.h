// One U8Ini settings file in memory: UTF-8 text with its signature, stored
// plain or enciphered whole with RC4 under the build's settings-file key.
#ifndef TQ_CU8INI_H
#define TQ_CU8INI_H

#include <cstddef>
#include <cstdint>

// Debian's SimpleIni keeps the template bodies behind SI_IMPLEMENTATION and
// ships default-visibility instances in its shared library; the store takes
// its own hidden instances so that nothing of it binds to, or is bound by,
// another copy in the process.
#define SI_CONVERT_ICU
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "TQUtilApi.h"

#define TQ_INI_KEY_LENGTH    32
#define TQ_INI_MARKER        "Config.ini"
#define TQ_INI_MARKER_LENGTH 10

class CU8Ini
{
public:
    CU8Ini();
    virtual ~CU8Ini();
    CU8Ini(const CU8Ini&) = delete;
    CU8Ini& operator=(const CU8Ini&) = delete;

    unsigned long LoadFile(const char* path, void* owner);
    unsigned long SaveFile(const char* path);
    unsigned long SaveFile(const char* path, short enciphered);
    unsigned long ReLoad(const char* path, void* owner);

    unsigned long GetString(const char* section, const char* key, char* buffer,
                            unsigned long capacity, const char* defaultValue);
    long WriteString(const char* section, const char* key, const char* value);
    unsigned int GetUInt(const char* section, const char* key, unsigned int defaultValue);
    long WriteUInt(const char* section, const char* key, unsigned int value);
    unsigned long GetKeyNames(const char* section, char* buffer, unsigned long capacity);

    // Content transfer and cipher operations on the content in memory.
    unsigned long IsCryptoFile(short* enciphered);
    unsigned long DecodeFileContent();
    unsigned long EncodeFileContent();
    unsigned long SaveFileContent(const char* path);
    unsigned long EncData(const unsigned char* in, unsigned long length, unsigned char* out);
    unsigned long DecData(const unsigned char* in, unsigned long length, unsigned char* out);
    unsigned long GetFileData(uint32_t* buffer, unsigned long* length);
    unsigned long SetFileData(const uint32_t* text);

    short IsEnciphered() const { return m_sEnciphered; }
    const unsigned char* Content() const { return m_pContent; }
    uint64_t ContentLength() const { return m_u64ContentLength; }

private:
    void FreeContent();
    bool TakeContent(const unsigned char* data, size_t length);
    unsigned long ParseContent();
    unsigned long WriteBytes(const char* path, const unsigned char* data, size_t length);

    short m_sEnciphered;
    unsigned char m_key[TQ_INI_KEY_LENGTH];
    unsigned char* m_pContent;
    uint64_t m_u64ContentLength;
    CSimpleIniA m_ini;
    void* m_pOwner;
};

#endif
