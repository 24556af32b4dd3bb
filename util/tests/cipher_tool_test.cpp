// The encipher/decipher tool keeps the text byte for byte and writes the
// enciphered form the store reads.
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "CU8Ini.h"
#include "RefRC4.h"
#include "TestFiles.h"
#include "WorkDir.h"

namespace
{
// The arguments go through the shell as they are, so paths must not contain spaces. A tool that
// ends by a signal gives -1, distinct from its exit codes.
int runTool(const std::string& args)
{
    std::string cmd = std::string(TQ_INI_CIPHER_TOOL) + " " + args + " 2>/dev/null";
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(IniCipherTool, EnciphersAndDeciphersKeepingTheText)
{
    std::string dir = caseDir();
    // A comment, a blank line and uneven spaces: what would be lost if the tool parsed the entries
    // and wrote them out again.
    std::string text = kBom + "; comment kept\n[PIN]\nMinPINLen=6\n\n[A]\nk =  spaced  \n";
    tqtest::writeFile(dir + "/plain.ini", text);

    ASSERT_EQ(runTool("encipher " + dir + "/plain.ini " + dir + "/enc.ini"), 0);
    EXPECT_EQ(tqtest::readFile(dir + "/enc.ini"), refEnciphered(text));
    // Enciphering an enciphered file changes nothing.
    ASSERT_EQ(runTool("encipher " + dir + "/enc.ini " + dir + "/enc2.ini"), 0);
    EXPECT_EQ(tqtest::readFile(dir + "/enc2.ini"), refEnciphered(text));

    // Reading the result through the store shows that the tool's form is also the one it loads.
    CU8Ini ini;
    ASSERT_EQ(ini.LoadFile((dir + "/enc.ini").c_str(), nullptr), 0u);
    EXPECT_EQ(ini.IsEnciphered(), 1);
    char value[16];
    ini.GetString("PIN", "MinPINLen", value, sizeof value, "");
    EXPECT_STREQ(value, "6");

    ASSERT_EQ(runTool("decipher " + dir + "/enc.ini " + dir + "/back.ini"), 0);
    EXPECT_EQ(tqtest::readFile(dir + "/back.ini"), text);
}

TEST(IniCipherTool, RefusesWhatIsNotASettingsFile)
{
    std::string dir = caseDir();
    tqtest::writeFile(dir + "/nobom.ini", "[PIN]\nMinPINLen=6\n");
    // Exit code 1 stands for input that cannot be used, 2 further down for a wrong command line.
    // Neither failed run may leave an output file.
    EXPECT_EQ(runTool("encipher " + dir + "/nobom.ini " + dir + "/out.ini"), 1);
    EXPECT_EQ(runTool("encipher " + dir + "/missing.ini " + dir + "/out.ini"), 1);
    EXPECT_FALSE(tqtest::exists(dir + "/out.ini"));
    EXPECT_EQ(runTool("scramble " + dir + "/nobom.ini " + dir + "/out.ini"), 2);
    EXPECT_EQ(runTool(""), 2);
}
