// RC4 of the reference peer (mbed TLS's own implementation), and the
// settings-file key as the build configured it.
#ifndef TQ_TEST_REF_RC4_H
#define TQ_TEST_REF_RC4_H

#include <string>

#include <mbedtls/arc4.h>

#include "TQIniKey.h"

inline std::string refRC4(const std::string& key, const std::string& data)
{
    std::string out(data.size(), '\0');
    mbedtls_arc4_context ctx;
    mbedtls_arc4_init(&ctx);
    mbedtls_arc4_setup(&ctx, reinterpret_cast<const unsigned char*>(key.data()),
                       static_cast<unsigned int>(key.size()));
    mbedtls_arc4_crypt(&ctx, data.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       reinterpret_cast<unsigned char*>(&out[0]));
    mbedtls_arc4_free(&ctx);
    return out;
}

inline std::string iniKey()
{
    static const unsigned char key[32] = {TQ_INI_RC4_KEY_BYTES};
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

// An enciphered U8Ini file made by the peer: RC4("Config.ini") || RC4(text).
inline std::string refEnciphered(const std::string& plain)
{
    return refRC4(iniKey(), "Config.ini") + refRC4(iniKey(), plain);
}

#endif
