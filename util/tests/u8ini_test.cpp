// The U8Ini store: RC4 and the enciphered form against the mbed TLS peer and
// RFC 6229, result codes from fixtures, the reading and writing rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CU8Ini.h"
#include "IniRC4.h"
#include "RefRC4.h"
#include "TQResultCodes.h"
#include "TestFiles.h"
#include "TestHex.h"
#include "WorkDir.h"

namespace
{
// Checks the store from three sides: the cipher against published and peer keystreams, files
// written as fixtures and loaded for their result codes, and edits saved and then read back as raw
// bytes. The helpers turn keys, store content, folder listings and inodes into values that compare
// directly. Most tests follow the same path: write a fixture, load it into a CU8Ini, change or
// query it, save, and inspect the disk. Enciphered expectations come from the peer cipher, so an
// error made alike in both directions of the store would still show.
std::string fromHex(const std::string& hex)
{
    const std::vector<unsigned char> b = tqtest::fromHex(hex);
    return std::string(b.begin(), b.end());
}

// Returns as many bytes as it is given. RC4 XORs a keystream onto the data, so the same call both
// enciphers and deciphers.
std::string iniRC4(const std::string& key, const std::string& data)
{
    std::string out(data.size(), '\0');
    IniRC4(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

// Uses the stored length rather than a terminator, because enciphered content may hold zero bytes
// anywhere.
std::string contentOf(const CU8Ini& ini)
{
    return std::string(reinterpret_cast<const char*>(ini.Content()),
                       static_cast<size_t>(ini.ContentLength()));
}

// Lists a folder without the two dot entries, to show whether a save left a temporary file.
// readdir gives no fixed order, so a comparison with several names would need sorting. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> entriesOf(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Follows symbolic links and gives 0 when the file cannot be examined. Comparing the number before
// and after a save tells a replaced file from one rewritten in place.
ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const std::string kText = kBom +
                          "; settings\n"
                          "[TQTokenInfo]\n"
                          "CSPName = Test CSP\n"
                          "\n"
                          "[PIN]\n"
                          "MinPINLen = 6\n";
}  // namespace

// RFC 6229 keystreams (zero plaintext) at offsets 0, 16, 240 and 256.
TEST(IniRC4, MatchesRfc6229Vectors)
{
    struct Vector
    {
        const char* key;
        size_t offset;
        const char* stream;
    } vectors[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
         "eaa6bd25880bf93d3f5d1e4ca2611d91"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 16,
         "cfa45c9f7e714b54bdfa80027cb14380"},
    };
    for (const Vector& v : vectors)
    {
        // Enciphering zeros yields the bare keystream. For offset 240, 256 zero bytes go in and
        // the last 16 are compared. Offsets 240 and 256 lie on either side of the point where
        // RC4's 8-bit index wraps.
        std::string stream = iniRC4(fromHex(v.key), std::string(v.offset + 16, '\0'));
        EXPECT_EQ(stream.substr(v.offset), fromHex(v.stream)) << v.key << " @" << v.offset;
    }
}

TEST(IniRC4, AgreesWithThePeerOverALongStream)
{
    // At 5000 bytes the 8-bit index wraps 19 times, which the short vectors do not reach.
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    EXPECT_EQ(iniRC4(iniKey(), data), refRC4(iniKey(), data));
    CU8Ini ini;
    std::string viaStore(data.size(), '\0');
    // EncData gives the bare cipher stream over the store's own key, with no marker in front; the
    // marker belongs to the file form.
    ASSERT_EQ(ini.EncData(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                          reinterpret_cast<unsigned char*>(&viaStore[0])),
              0u);
    EXPECT_EQ(viaStore, refRC4(iniKey(), data));
    std::string back(data.size(), '\0');
    ini.DecData(reinterpret_cast<const unsigned char*>(viaStore.data()), viaStore.size(),
                reinterpret_cast<unsigned char*>(&back[0]));
    EXPECT_EQ(back, data);
}

#ifdef TQ_INI_RC4_KEY_IS_DEFAULT
// Twenty characters of text and twelve spaces make a key of 32 bytes, so the padding is part of
// the key.
TEST(IniRC4, DefaultKeyIsTheBuiltInText)
{
    EXPECT_EQ(iniKey(), std::string("marble kite outposts") + std::string(12, ' '));
}
#endif

TEST(U8IniForm, MarkerIsRC4OfConfigIniAndBodyIsRC4OfThePlainForm)
{
    std::string dir = caseDir();
    tqtest::writeFile(dir + "/in.ini", kText);
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile((dir + "/in.ini").c_str(), nullptr), 0u);
    // The second argument picks the form, 0 for plain and 1 for enciphered, whatever form was
    // loaded. One loaded store can therefore write both files from the same content.
    ASSERT_EQ(ini.SaveFile((dir + "/plain.ini").c_str(), 0), 0u);
    ASSERT_EQ(ini.SaveFile((dir + "/enc.ini").c_str(), 1), 0u);

    std::string plain = tqtest::readFile(dir + "/plain.ini");
    std::string enc = tqtest::readFile(dir + "/enc.ini");
    ASSERT_EQ(plain.compare(0, 3, kBom), 0);
    // The ten extra bytes are the marker, as long as the text "Config.ini".
    ASSERT_EQ(enc.size(), plain.size() + 10);
    EXPECT_EQ(enc.substr(0, 10), refRC4(iniKey(), "Config.ini"));
    // The keystream starts afresh for the body. If it ran on from the marker, the first body byte
    // would use keystream byte 10 instead of byte 0 and this would fail.
    EXPECT_EQ(enc.substr(10), refRC4(iniKey(), plain));
}

TEST(U8IniForm, EachFormSurvivesAWriteInItsOwnForm)
{
    // Runs the same edit on both forms. Saving without a form argument must keep the form found at
    // load time.
    for (short enciphered : {0, 1})
    {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        std::string dir = caseDir();
        std::string path = dir + "/Config.ini";
        tqtest::writeFile(path, enciphered ? refEnciphered(kText) : kText);

        CU8Ini ini;
        ASSERT_EQ(ini.LoadFile(path.c_str(), nullptr), 0u);
        EXPECT_EQ(ini.IsEnciphered(), enciphered);
        // 2 means that the key was not there before.
        ASSERT_EQ(ini.WriteString("PIN", "MaxPINLen", "12"), 2);
        ASSERT_EQ(ini.SaveFile(path.c_str()), 0u);

        std::string stored = tqtest::readFile(path);
        if (enciphered)
        {
            EXPECT_EQ(stored.substr(0, 10), refRC4(iniKey(), "Config.ini"));
            // The peer deciphers the body here, so the check does not rest on the store reading
            // its own output.
            std::string body = refRC4(iniKey(), stored.substr(10));
            EXPECT_EQ(body.compare(0, 3, kBom), 0);
            EXPECT_NE(body.find("MaxPINLen = 12\n"), std::string::npos);
            // Comment lines must survive a load and save.
            EXPECT_NE(body.find("; settings\n"), std::string::npos);
        }
        else
        {
            EXPECT_EQ(stored.compare(0, 3, kBom), 0);
            EXPECT_NE(stored.find("MaxPINLen = 12\n"), std::string::npos);
        }

        // A second store reads from disk, so nothing held in memory by the first can satisfy these
        // checks.
        CU8Ini again;
        ASSERT_EQ(again.LoadFile(path.c_str(), nullptr), 0u);
        EXPECT_EQ(again.IsEnciphered(), enciphered);
        char value[64];
        // Section and key are asked for in lower case though the file has mixed case.
        again.GetString("pin", "maxpinlen", value, sizeof value, "");
        EXPECT_STREQ(value, "12");
        again.GetString("TQTokenInfo", "CSPName", value, sizeof value, "");
        EXPECT_STREQ(value, "Test CSP");
    }
}

TEST(U8IniLoad, ResultCodesFromFixtures)
{
    std::string dir = caseDir();
    // A file of no bytes is an error, while one holding only the signature is a valid empty store.
    // The marker alone counts as enciphered with an empty body, which lacks the signature. The
    // signature plus "[a]" is six bytes, fewer than the ten of the marker, and must still load as
    // plain.
    struct Case
    {
        // Serves as both the file name and the failure label, so each name must be distinct and
        // free of slashes.
        const char* name;
        std::string content;
        unsigned long expected;
    } cases[] = {
        {"empty", "", TQ_ERROR_INI_EMPTY},
        {"plain without signature", "[PIN]\nMinPINLen = 6\n", TQ_ERROR_INI_NOT_UTF8},
        {"enciphered body without signature", refEnciphered("[PIN]\nMinPINLen = 6\n"),
         TQ_ERROR_INI_NOT_UTF8},
        {"marker alone", refRC4(iniKey(), "Config.ini"), TQ_ERROR_INI_NOT_UTF8},
        {"signature only", kBom, 0},
        {"shorter than the marker", kBom + "[a]", 0},
        {"plain", kText, 0},
        {"enciphered", refEnciphered(kText), 0},
    };
    for (const Case& c : cases)
    {
        std::string path = dir + "/" + c.name;
        tqtest::writeFile(path, c.content);
        CU8Ini ini;
        EXPECT_EQ(ini.LoadFile(path.c_str(), nullptr), c.expected) << c.name;
        if (c.expected)
        {
            EXPECT_EQ(ini.ContentLength(), 0u) << c.name << ": a failed load leaves it empty";
        }
    }
    // A missing file, a folder and a null path all give the same code, as does saving into a
    // folder that does not exist.
    CU8Ini ini;
    EXPECT_EQ(ini.LoadFile((dir + "/missing.ini").c_str(), nullptr), TQ_ERROR_INI_OPEN);
    EXPECT_EQ(ini.LoadFile(dir.c_str(), nullptr), TQ_ERROR_INI_OPEN) << "a folder";
    EXPECT_EQ(ini.LoadFile(nullptr, nullptr), TQ_ERROR_INI_OPEN);
    EXPECT_EQ(ini.SaveFile((dir + "/no/such/folder/x.ini").c_str()), TQ_ERROR_INI_OPEN);
}

// A file size limit makes the write come up short: 0x8003, and the old file
// is left whole with no temporary file behind.
TEST(U8IniSave, ShortWriteGives8003AndKeepsTheOldFile)
{
    std::string dir = caseDir();
    std::string path = dir + "/Config.ini";
    tqtest::writeFile(path, kText);
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile(path.c_str(), nullptr), 0u);
    // This value alone is larger than the 1024-byte limit set below, while the original text fits
    // well within it.
    ini.WriteString("PIN", "Long", std::string(4096, 'x').c_str());

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    low.rlim_cur = 1024;
    // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
    // write() report the failure to the store instead.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    unsigned long rc = ini.SaveFile(path.c_str());
    // The limit and the handler are restored before any check, so that neither the checks nor
    // later tests run under them.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, TQ_ERROR_INI_WRITE);
    EXPECT_EQ(tqtest::readFile(path), kText);
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"Config.ini"});
}

TEST(U8IniSave, ReplacesTheFileWholeAndKeepsItsMode)
{
    std::string dir = caseDir();
    std::string path = dir + "/Config.ini";
    tqtest::writeFile(path, kText);
    // Set explicitly because the save creates a new file, which has to take over these bits from
    // the old one.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ino_t before = inodeOf(path);
    // A reader that opened the file before the write keeps seeing it whole.
    FILE* reader = fopen(path.c_str(), "rb");
    ASSERT_NE(reader, nullptr);

    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile(path.c_str(), nullptr), 0u);
    ini.WriteString("PIN", "MinPINLen", "4");
    ASSERT_EQ(ini.SaveFile(path.c_str()), 0u);

    std::string seen(4096, '\0');
    // fopen reads nothing yet, so these bytes are fetched after the save. They come from the old
    // inode, which the open stream keeps alive. The size passed to fread is the full 4096, and the
    // resize then cuts the string to what was read.
    seen.resize(fread(&seen[0], 1, seen.size(), reader));
    fclose(reader);
    EXPECT_EQ(seen, kText);
    // A different inode shows that a new file took the old one's place. The old number cannot be
    // reused while the reader holds it open.
    EXPECT_NE(inodeOf(path), before);
    EXPECT_NE(tqtest::readFile(path).find("MinPINLen = 4\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"Config.ini"});
}

TEST(U8IniSave, WritesTheFileASymlinkNamesAndKeepsTheLink)
{
    std::string dir = caseDir();
    tqtest::writeFile(dir + "/real/Config.ini", kText);
    // The target is relative, so it is resolved from the folder that holds the link.
    ASSERT_EQ(symlink("real/Config.ini", (dir + "/Config.ini").c_str()), 0);
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile((dir + "/Config.ini").c_str(), nullptr), 0u);
    ini.WriteString("PIN", "MinPINLen", "4");
    ASSERT_EQ(ini.SaveFile((dir + "/Config.ini").c_str()), 0u);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file. Renaming a
    // new file onto the link's own path would have destroyed the link.
    ASSERT_EQ(lstat((dir + "/Config.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(tqtest::readFile(dir + "/real/Config.ini").find("MinPINLen = 4\n"),
              std::string::npos);
}

// Where the folder forbids new files but the file itself is writable (the
// installed configuration folder), the file is rewritten in place. Run as an
// unprivileged user, since root may create files anywhere.
TEST(U8IniSave, WritesInPlaceWhereTheFolderForbidsNewFiles)
{
    std::string dir = caseDir();
    std::string locked = dir + "/locked";
    std::string path = locked + "/Config.ini";
    tqtest::writeFile(path, kText);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Without write permission on the folder no file can be created or renamed in it, but the 0666
    // file inside can still be opened for writing.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    ino_t before = inodeOf(path);

    // The work is done in a child because a process that gives up root cannot take it back, and
    // later tests would run without it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The group goes first, since after setuid the process may no longer change it. When not
        // started as root, the step is left out. Exit codes tell the parent where the child
        // stopped: 3 dropping privileges, 6 reaching the file, 4 loading, 5 saving.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        // A build folder inside a private folder (a 0700 clone) is out of reach.
        if (access(path.c_str(), R_OK | W_OK) != 0)
            _exit(6);
        CU8Ini ini;
        if (ini.LoadFile(path.c_str(), nullptr) != 0)
            _exit(4);
        ini.WriteString("PIN", "MinPINLen", "4");
        _exit(ini.SaveFile(path.c_str()) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Unlocks the folder before any check can end the test, so that its content can be removed
    // later.
    chmod(locked.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 6)
        GTEST_SKIP() << "the unprivileged user cannot reach the build folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The same inode means the existing file was rewritten, not replaced.
    EXPECT_EQ(inodeOf(path), before);
    EXPECT_NE(tqtest::readFile(path).find("MinPINLen = 4\n"), std::string::npos);
    EXPECT_EQ(entriesOf(locked), std::vector<std::string>{"Config.ini"});
}

TEST(U8IniRead, GetStringFitsOnlyBelowTheCapacity)
{
    std::string dir = caseDir();
    tqtest::writeFile(dir + "/a.ini", kBom + "[s]\nk = abcd\nk = second\n");
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile((dir + "/a.ini").c_str(), nullptr), 0u);
    // The capacity includes the terminator: "abcd" needs 5 bytes, and at 4 the result is empty
    // rather than cut to "abc". The default obeys the same rule, so "toolong" with its seven
    // characters does not fit in 7. A null default counts as empty.
    struct Case
    {
        const char* key;
        const char* defaultValue;
        unsigned long capacity;
        const char* expected;
    } cases[] = {
        {"k", "", 5, "abcd"},   // first of several values
        {"k", "", 4, ""},       // exactly the capacity: empty
        {"K", "", 64, "abcd"},  // names without regard to case
        {"missing", "dflt", 64, "dflt"},
        {"missing", nullptr, 64, ""},
        {"missing", "toolong", 7, ""},
    };
    for (const Case& c : cases)
    {
        // One byte more than the largest capacity used, which leaves a guard byte at
        // buffer[c.capacity] in each case.
        char buffer[65];
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(ini.GetString("S", c.key, buffer, c.capacity, c.defaultValue), 0u);
        EXPECT_STREQ(buffer, c.expected) << c.key << " / " << c.capacity;
        // Starts at the terminator and runs to the capacity, so leftover 'Z' bytes from the fill
        // would be caught.
        for (unsigned long i = strlen(c.expected); i < c.capacity; ++i)
            ASSERT_EQ(buffer[i], 0) << "cleared up to the capacity";
        EXPECT_EQ(buffer[c.capacity], 'Z') << "nothing past the capacity";
    }
}

TEST(U8IniWrite, WriteStringAnswersNewOrChangedAndLeavesOneValue)
{
    std::string dir = caseDir();
    std::string path = dir + "/a.ini";
    tqtest::writeFile(path, kBom + "[s]\nk = 1\nk = 2\nother = x\n");
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile(path.c_str(), nullptr), 0u);
    // 1 means an existing key was changed. Both old lines for k collapse into one.
    EXPECT_EQ(ini.WriteString("s", "K", "3"), 1);
    EXPECT_EQ(ini.WriteString("s", "new", "4"), 2);
    // The key k exists in section s but not in t, so this counts as new and creates the section.
    EXPECT_EQ(ini.WriteString("t", "k", "5"), 2);
    ASSERT_EQ(ini.SaveFile(path.c_str()), 0u);
    std::string text = tqtest::readFile(path);
    // The key keeps one line, in its old place, under the writer's spelling.
    EXPECT_EQ(text, kBom + "[s]\nK = 3\nother = x\nnew = 4\n\n\n[t]\nk = 5\n");
}

// Text that is not wholly a number gives the default, here 77, which none of the valid cases
// yields.
TEST(U8IniRead, GetUIntReadsNumbersAsTheStoreDoesCutTo32Bits)
{
    std::string dir = caseDir();
    struct Case
    {
        // Decimal and 0x forms are read, and a leading zero does not mean octal: "010" is ten.
        // Larger values keep their low 32 bits, so 4294967296 becomes 0 and 4294967297 becomes 1,
        // while "-1" wraps to 0xFFFFFFFF.
        const char* value;
        unsigned int expected;
    } cases[] = {
        {"10", 10},          {"010", 10},       {"0x1F", 31},      {"0X1f", 31},
        {"-1", 0xFFFFFFFFu}, {"4294967296", 0}, {"4294967297", 1}, {"", 77},
        {"12a", 77},         {"0x", 77},        {"abc", 77},       {"1.5", 77},
    };
    std::string text = kBom + "[n]\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        text += "k" + std::to_string(i) + " = " + cases[i].value + "\n";
    // 63 zeros and a 1 would read as 1, so getting the default shows that the length of the text
    // is what rules it out.
    text += "long = " + std::string(63, '0') + "1\n";
    tqtest::writeFile(dir + "/n.ini", text);
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile((dir + "/n.ini").c_str(), nullptr), 0u);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(ini.GetUInt("n", ("k" + std::to_string(i)).c_str(), 77), cases[i].expected)
            << "'" << cases[i].value << "'";
    EXPECT_EQ(ini.GetUInt("n", "long", 77), 77u) << "64 characters";
    EXPECT_EQ(ini.GetUInt("n", "missing", 77), 77u);
    EXPECT_EQ(ini.GetUInt("none", "k0", 77), 77u);
}

TEST(U8IniWrite, WriteUIntWritesDecimalText)
{
    std::string dir = caseDir();
    std::string path = dir + "/a.ini";
    tqtest::writeFile(path, kBom + "[s]\nk = 1\n");
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile(path.c_str(), nullptr), 0u);
    // The largest 32-bit value would come out as -1 if it were formatted as signed. Success is 0
    // for changed and new keys alike, unlike the 1 and 2 of WriteString.
    EXPECT_EQ(ini.WriteUInt("s", "k", 4294967295u), 0);
    EXPECT_EQ(ini.WriteUInt("s", "n", 7), 0);
    // A null section or key is refused with -1.
    EXPECT_EQ(ini.WriteUInt(nullptr, "k", 1), -1);
    EXPECT_EQ(ini.WriteUInt("s", nullptr, 1), -1);
    ASSERT_EQ(ini.SaveFile(path.c_str()), 0u);
    std::string text = tqtest::readFile(path);
    EXPECT_NE(text.find("k = 4294967295\n"), std::string::npos);
    EXPECT_NE(text.find("n = 7\n"), std::string::npos);
}

TEST(U8IniKeys, NamesInTheStoreOrderWithinTheCapacity)
{
    std::string dir = caseDir();
    tqtest::writeFile(dir + "/k.ini",
                      kBom +
                          "[two]\nb = 1\nA = 2\n[three]\nZeta = 1\nalpha = 2\nBeta = 3\n"
                          "alpha = again\n[empty]\n");
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile((dir + "/k.ini").c_str(), nullptr), 0u);
    // The terminator is not counted here, unlike in GetString: "A;b;" fits a capacity of 4. When
    // space runs out, whole names already written stay: in "THREE" at 10, "alpha;" takes 6 and
    // "Beta;" would make 11. A repeated key is listed once, and a missing section is an empty
    // list, not an error.
    struct Case
    {
        const char* section;
        unsigned long capacity;
        unsigned long rc;
        const char* written;
    } cases[] = {
        {"two", 64, 0, "A;b;"},
        {"two", 4, 0, "A;b;"},
        {"two", 3, TQ_ERROR_BUFFER_TOO_SMALL, "A;"},
        {"three", 64, 0, "alpha;Beta;Zeta;"},
        {"THREE", 10, TQ_ERROR_BUFFER_TOO_SMALL, "alpha;"},
        {"empty", 64, 0, ""},
        {"missing", 64, 0, ""},
    };
    for (const Case& c : cases)
    {
        // The zeroed buffer ends the text even when the names fill the whole capacity.
        char buffer[65] = {0};
        EXPECT_EQ(ini.GetKeyNames(c.section, buffer, c.capacity), c.rc) << c.section;
        EXPECT_STREQ(buffer, c.written) << c.section << " / " << c.capacity;
    }
}

TEST(U8IniContent, EncodeAndDecodeKeepTheTextByteForByte)
{
    std::string dir = caseDir();
    std::string path = dir + "/a.ini";
    tqtest::writeFile(path, kText);
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile(path.c_str(), nullptr), 0u);
    // Starts at 1 so that the 0 checked next must have been written by the call.
    short flag = 1;
    ASSERT_EQ(ini.IsCryptoFile(&flag), 0u);
    EXPECT_EQ(flag, 0);

    // Changes the content held in memory to the enciphered form, marker included. SaveFileContent
    // then writes those bytes as they stand.
    ASSERT_EQ(ini.EncodeFileContent(), 0u);
    ASSERT_EQ(ini.IsCryptoFile(&flag), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(contentOf(ini), refEnciphered(kText));
    ASSERT_EQ(ini.SaveFileContent((dir + "/enc.ini").c_str()), 0u);
    EXPECT_EQ(tqtest::readFile(dir + "/enc.ini"), refEnciphered(kText));

    ASSERT_EQ(ini.DecodeFileContent(), 0u);
    EXPECT_EQ(contentOf(ini), kText);

    CU8Ini reloaded;
    ASSERT_EQ(reloaded.ReLoad((dir + "/enc.ini").c_str(), nullptr), 0u);
    // After loading an enciphered file the content is held as plain text, and only the flag
    // remembers the form on disk.
    EXPECT_EQ(reloaded.IsEnciphered(), 1);
    EXPECT_EQ(contentOf(reloaded), kText);
}

TEST(U8IniContent, Utf32TransferAndItsConversionFailures)
{
    std::string dir = caseDir();
    std::string text = kBom + "[s]\nk = \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";
    tqtest::writeFile(dir + "/u.ini", text);
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile((dir + "/u.ini").c_str(), nullptr), 0u);

    // One unit per byte is enough, since each code point takes at least one byte in UTF-8.
    std::vector<uint32_t> wide(text.size());
    // The text is 21 bytes but only 13 code points. A capacity of 20 is still refused, so the room
    // is measured against the byte count and not the converted length.
    unsigned long length = static_cast<unsigned long>(text.size() - 1);
    EXPECT_EQ(ini.GetFileData(wide.data(), &length), TQ_ERROR_BUFFER_TOO_SMALL);
    length = static_cast<unsigned long>(wide.size());
    ASSERT_EQ(ini.GetFileData(wide.data(), &length), 0u);
    std::vector<uint32_t> expected = {0xFEFF, '[', 's',  ']',    '\n',    'k', ' ',
                                      '=',    ' ', 0xE9, 0x20AC, 0x1F600, '\n'};
    // The call has replaced the capacity in length with the number of units written.
    EXPECT_EQ(std::vector<uint32_t>(wide.begin(), wide.begin() + length), expected);

    // Replace the content from UTF-32; a lone surrogate becomes U+FFFD.
    std::vector<uint32_t> replacement = {0xFEFF, '[', 'n', ']', '\n', 'v', '=', 0xD800, 0};
    // The input ends at the zero unit, which is not stored. The text is kept as given, with no
    // spaces put around '=' and no newline added.
    ASSERT_EQ(ini.SetFileData(replacement.data()), 0u);
    EXPECT_EQ(contentOf(ini), kBom + "[n]\nv=\xEF\xBF\xBD");
    char value[16];
    ini.GetString("n", "v", value, sizeof value, "");
    EXPECT_STREQ(value, "\xEF\xBF\xBD");

    // 0x110000 is one past the highest code point, 0x10FFFF. It fails the conversion, where a lone
    // surrogate is replaced.
    std::vector<uint32_t> illegal = {0xFEFF, 'a', 0x110000, 0};
    EXPECT_EQ(ini.SetFileData(illegal.data()), TQ_ERROR_INI_CONVERT);

    // ED A0 80 would decode to the surrogate U+D800, C0 AF spends two bytes on '/', and E2 82 is
    // the euro sign without its third byte.
    struct Bad
    {
        const char* name;
        std::string bytes;
    } bad[] = {{"stray byte", "k = \xFF\n"},
               {"encoded surrogate", "k = \xED\xA0\x80\n"},
               {"overlong", "k = \xC0\xAF\n"},
               {"cut sequence", "k = \xE2\x82"}};
    for (const Bad& b : bad)
    {
        tqtest::writeFile(dir + "/bad.ini", kBom + "[s]\n" + b.bytes);
        CU8Ini broken;
        // Loading accepts malformed bytes after the signature; the conversion to UTF-32 is what
        // reports them.
        ASSERT_EQ(broken.LoadFile((dir + "/bad.ini").c_str(), nullptr), 0u) << b.name;
        // Set again for each round, because GetFileData uses length for both capacity and result.
        length = static_cast<unsigned long>(wide.size());
        EXPECT_EQ(broken.GetFileData(wide.data(), &length), TQ_ERROR_INI_CONVERT) << b.name;
    }
}
