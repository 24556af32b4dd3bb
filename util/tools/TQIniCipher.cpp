// Enciphers or deciphers a U8Ini settings file under the build's settings-file
// key, keeping its text byte for byte. Used to make fixtures and to edit an
// enciphered Config.ini.
#include <cstdio>
#include <cstring>

#include "CU8Ini.h"

namespace
{
int usage()
{
    fprintf(stderr,
            "usage: tq-ini-cipher encipher|decipher INPUT OUTPUT\n"
            "  INPUT is a settings file (plain or enciphered, UTF-8 with signature);\n"
            "  OUTPUT receives the same text in the chosen form.\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return usage();
    bool encipher = strcmp(argv[1], "encipher") == 0;
    if (!encipher && strcmp(argv[1], "decipher") != 0)
        return usage();

    CU8Ini ini;
    unsigned long rc = ini.LoadFile(argv[2], nullptr);
    if (rc)
    {
        fprintf(stderr, "tq-ini-cipher: cannot read %s (0x%lX)\n", argv[2], rc);
        return 1;
    }
    // The loaded content is the plain text; only its form changes.
    if (encipher)
        rc = ini.EncodeFileContent();
    if (!rc)
        rc = ini.SaveFileContent(argv[3]);
    if (rc)
    {
        fprintf(stderr, "tq-ini-cipher: cannot write %s (0x%lX)\n", argv[3], rc);
        return 1;
    }
    return 0;
}
