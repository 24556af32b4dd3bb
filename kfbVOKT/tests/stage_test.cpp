// The staged bank interface library in processes of its own, as kfbhost
// meets it: the start-up with and without the slot table and the kernel's
// segments (made by a worker bound as the key daemon, module 1), the Base64
// and digest methods against OpenSSL, the identity calls, the version from
// the settings, the bindings released by FreeTQCtrl, and a stage without
// libTQSoftAlg.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "BankRequests.h"
#include "HostPipes.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "KfbBankApi.h"
#include "KfbResultCodes.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "ShmNames.h"
#include "SharedMemory.h"
#include "StageCopy.h"
#include "TestHex.h"
#include "tq_paths.h"

namespace
{
// The tests write their input files here and hand the workers the paths, so the folder has to be
// reachable from the worker processes as well.
const std::string kWork = KFB_TEST_WORK;

// ---- the bank worker: the staged library, one process per test ----
void* g_bank = nullptr;

// The library is loaded at the first command that needs it and the handle is kept for the life of
// the process. T must be the export's real signature, as nothing checks it. An export that is not
// there gives null, which decode and decode2 look for.
template <typename T>
T Fn(const char* name)
{
    if (g_bank == nullptr)
        g_bank = dlopen(TQ_PATH_BANK_LIBRARY, RTLD_LAZY);
    return g_bank != nullptr ? reinterpret_cast<T>(dlsym(g_bank, name)) : nullptr;
}

// The loop takes unsigned bytes: a signed char of 80 or above would shift to a negative index.
std::string Hex(const std::string& s)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s)
    {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

std::string Unhex(const std::string& hex)
{
    std::vector<unsigned char> b = tqtest::fromHex(hex);
    return std::string(b.begin(), b.end());
}

// Searches the memory map of the process it runs in, so it has to run in the bank worker to tell
// anything about the library. Any part of a path will do, such as a library's file name or a
// segment under /dev/shm.
bool Mapped(const std::string& what)
{
    std::ifstream maps("/proc/self/maps");
    std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return all.find(what) != std::string::npos;
}

// Carries out one command inside the worker and answers with text. The worker keeps its state
// between commands, so a test can start, use and release the library step by step.
std::string BankWork(const std::string& line)
{
    // Only the first space separates, so a JSON request keeps its own spaces. A command without an
    // argument, or with a space and nothing after it, gets an empty one.
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "init")
        return std::to_string(Fn<int (*)()>("InitTQCtrl")());
    if (cmd == "free")
        return std::to_string(Fn<int (*)()>("FreeTQCtrl")());
    if (cmd == "sharemem")
        return std::to_string(Fn<int (*)()>("CheckShareMem")());
    if (cmd == "sharelibs")
        return std::to_string(Fn<int (*)()>("CheckShareLibs")());
    if (cmd == "call")
    {
        // The area is filled with 01 beforehand, so a call that wrote nothing can be told from one
        // that wrote an empty text: the first answers "-", the second nothing after the space.
        std::string out(KFB_MESSAGE_AREA, '\x01');
        int code = Fn<PFN_CallFunction>("CallFunction")(arg.c_str(), &out[0], KFB_MESSAGE_AREA);
        // The result goes back as hex, since it may hold bytes that do not fit an answer of plain
        // text. It is read up to its first NUL.
        return std::to_string(code) + " " + (out[0] == '\x01' ? "-" : Hex(out.c_str()));
    }
    if (cmd == "callfile")
    {
        std::ifstream in(arg, std::ios::binary);
        std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return BankWork("call " + request);
    }
    if (cmd == "csplen")
    {
        int n = 0;
        int rc = Fn<int (*)(char*, int*)>("CSPName")(nullptr, &n);
        return std::to_string(rc) + " " + std::to_string(n);
    }
    if (cmd == "cspname")
    {
        // Zeroed, so that a refused call, which writes no name, still leaves a terminated empty
        // text to print.
        char name[64] = {0};
        int n = std::stoi(arg);
        int rc = Fn<int (*)(char*, int*)>("CSPName")(name, &n);
        return std::to_string(rc) + " " + std::to_string(n) + " " + name;
    }
    if (cmd == "edition")
    {
        char text[260] = {0};
        int rc = Fn<int (*)(char*)>("CheckDriverEdition")(text);
        return std::to_string(rc) + " " + text;
    }
    if (cmd == "mapped")
        return Mapped(arg) ? "yes" : "no";
    if (cmd == "settingsdir")
    {
        // This process alone sees another settings folder (a file written by
        // renaming needs its folder).
        std::string folder = TQ_PATH_CONFIG_FILE;
        // Cuts the settings file's path at its last slash, which leaves the folder to mount over.
        folder.erase(folder.rfind('/'));
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(arg.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "no";
        return "0";
    }
    // The answers are "1" when the PIN dialog is due and "0" when it is not.
    if (cmd == "isverifypin")
        return Fn<bool (*)()>("IN_IsVerifyPin")() ? "1" : "0";
    if (cmd == "writetime")
        return std::to_string(Fn<int (*)()>("IN_WriteLastVerifyPinTime")());
    if (cmd == "out")
    {
        // out NAME ROOM ("-": no area): rc, the length, what was written
        // ("-" for nothing; the byte after the result shown as |t for a
        // terminator, |x for none).
        const std::string name = arg.substr(0, arg.find(' '));
        const std::string room = arg.substr(arg.find(' ') + 1);
        // The filler shows which bytes the call wrote. After a refusal the length may be that of
        // the needed area, so the first byte decides whether there is a result to show.
        std::string area(64, 'x');
        int n = room == "-" ? 0 : std::stoi(room);
        int rc = Fn<int (*)(char*, int*)>(name.c_str())(room == "-" ? nullptr : &area[0], &n);
        std::string shown = "-";
        // The bounds come before area[n] is read, since n is whatever length the library answered.
        if (area[0] != 'x' && n >= 0 && static_cast<size_t>(n) < area.size())
            shown = Hex(area.substr(0, static_cast<size_t>(n))) + (area[n] == '\0' ? "|t" : "|x");
        return std::to_string(rc) + " " + std::to_string(n) + " " + shown;
    }
    if (cmd == "decode" || cmd == "decode2")
    {
        // decode TEXT: rc, the count and each part; decode2 TEXT: rc and the
        // two entries ("-" for one left empty).
        struct Entry
        {
            // The library fills this table through a void pointer, so the layout here, 4096 bytes
            // and then a 64-bit length, has to be the one it writes.
            unsigned char data[4096];
            unsigned long long len;
        };
        // Three entries with a length of 99 beforehand. The form without a count may fill two, so
        // a third length other than 99 shows a write beyond them.
        std::vector<Entry> table(3);
        for (Entry& e : table)
            e.len = 99;
        int count = static_cast<int>(table.size());
        auto withCount = Fn<int (*)(char*, int, void*, int*)>("IN_DecodeBase64Cert");
        // The overload without a count is a C++ function, so dlsym needs its mangled name: a char
        // pointer, an int and a void pointer.
        auto firstTwo = Fn<int (*)(char*, int, void*)>("_Z19IN_DecodeBase64CertPciPv");
        if ((cmd == "decode" ? reinterpret_cast<void*>(withCount)
                             : reinterpret_cast<void*>(firstTwo)) == nullptr)
            return "not exported";
        int rc = cmd == "decode"
                     ? withCount(&arg[0], static_cast<int>(arg.size()), table.data(), &count)
                     : firstTwo(&arg[0], static_cast<int>(arg.size()), table.data());
        if (rc != 0)
            return std::to_string(rc);
        std::string out = "0";
        if (cmd == "decode")
            out += " " + std::to_string(count);
        else
            count = 2;
        // An entry with no length, or one larger than its data, is shown as "-", which also keeps
        // the copy inside the entry.
        for (int i = 0; i < count; ++i)
            out += " " +
                   (table[i].len == 0 || table[i].len > sizeof table[i].data
                        ? std::string("-")
                        : Hex(std::string(reinterpret_cast<char*>(table[i].data), table[i].len)));
        return cmd == "decode2" && table[2].len != 99 ? out + " third entry written" : out;
    }
    if (cmd == "addfile")
        return std::to_string(
            Fn<int (*)(char*, int)>("EXT_AddFile")(&arg[0], static_cast<int>(arg.size())));
    if (cmd == "fileblock")
    {
        // The length goes in as the room of the area and comes back as the size of the block,
        // which may hold NULs and is therefore cut by that size.
        std::string out(4096, '\0');
        int n = static_cast<int>(out.size());
        int rc = Fn<int (*)(char*, int*)>("IN_PackageFile")(&out[0], &n);
        return rc == 0 ? Hex(out.substr(0, static_cast<size_t>(n))) : std::to_string(rc);
    }
    // The steps depend on their order: a mount namespace of its own, then every mount made private
    // so that nothing spreads to the host, then the file bound over the staged one. A file bound
    // this way can be read but not replaced by renaming, which the PIN test relies on.
    if (cmd == "settings")
    {
        // This process alone sees the other settings file.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(arg.c_str(), TQ_PATH_CONFIG_FILE, nullptr, MS_BIND, nullptr) != 0)
            return "no";
        return "0";
    }
    // An unknown command gets an answer no test expects, so a misspelt one fails its comparison.
    return "?";
}

// ---- the key daemon's part: the kernel's segments and the slot table ----
std::string DaemonWork(const std::string& line)
{
    if (line == "bind")
        return std::to_string(LoadTQTokenLib(1));
    if (line == "unbind")
        return std::to_string(FreeTQTokenLib(1));
    // Makes the slot table and answers with the segment's name, which the fixture needs to look
    // for it in the bank's memory map.
    if (line == "slottable")
    {
        char name[300] = {0};
        // The utility library has to be loaded before the two calls to its right, and the short
        // circuit keeps that order. A failure of any of the three answers "no".
        if (!LoadTQUtilLib() || GetP11ShmName(name) != 0 || CreateSharedMemory() != 0)
            return "no";
        return name;
    }
    if (line == "noslottable")
        return std::to_string(DestroySharedMemory());
    return "?";
}

struct Call
{
    int code;
    std::string data;  // "-": the output area untouched
};

std::string WriteFile(const std::string& name, const std::string& bytes);

// Requests longer than a worker's command line go through a file.
Call Ask(ktest::Worker& bank, const std::string& request)
{
    // The limit is on the whole request, JSON included. The worker reads the file and runs the
    // same call, so both ways give the same answer.
    std::string a = request.size() < 4000
                        ? bank.Ask("call " + request)
                        : bank.Ask("callfile " + WriteFile("request.json", request));
    // The answer is the code, a space and the hex data. Nothing after the space is an empty result
    // and stays one.
    size_t sp = a.find(' ');
    Call c{std::stoi(a.substr(0, sp)), a.substr(sp + 1)};
    if (c.data != "-")
    {
        std::vector<unsigned char> b = tqtest::fromHex(c.data);
        c.data.assign(b.begin(), b.end());
    }
    return c;
}

std::string WriteFile(const std::string& name, const std::string& bytes)
{
    return tqtest::WriteWorkFile(kWork, name, bytes);
}

std::string Openssl(const std::string& pipeline)
{
    return tqtest::CommandLine(pipeline);
}

// Six bytes of UTF-8, two characters of three each, and then a quote, a backslash, the byte 01 and
// a tab, all of which JSON has to escape. The first six bytes are also used alone.
const std::string kChinese = "\xe4\xb8\xad\xe6\x96\x87 \"quoted\" back\\slash\x01\tend";

// Each test gets a bank worker of its own and, if it asks for one, a key daemon beside it. The
// bank sees only segments that exist when it starts up, so KeyDaemon comes before the bank's init.
class BankStage : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { mkdir(KFB_TEST_WORK, 0755); }
    // The staged kernel's segments and lock are this test's while it holds
    // their lock: none is left from before, none after.
    void SetUp() override { ktest::removeNames(); }
    void TearDown() override
    {
        if (m_daemon)
        {
            // The daemon gives up the slot table and then its binding while it still runs. The two
            // processes end after that, and the names are removed last, when nobody uses them.
            if (!m_slotTable.empty())
                m_daemon->Ask("noslottable");
            m_daemon->Ask("unbind");
        }
        m_bank.reset();
        m_daemon.reset();
        ktest::removeNames();
    }
    // Starts a new worker in place of an earlier one. The library is not loaded yet, so a test can
    // still change the settings or look at the memory map before it is.
    ktest::Worker& Bank()
    {
        m_bank.reset(new ktest::Worker(BankWork));
        return *m_bank;
    }
    // The slot table is made before the daemon binds, and a test chooses whether there is one. The
    // bind is successful when it answers 1.
    void KeyDaemon(bool slotTable)
    {
        m_daemon.reset(new ktest::Worker(DaemonWork));
        if (slotTable)
        {
            m_slotTable = m_daemon->Ask("slottable");
            ASSERT_NE(m_slotTable, "no");
        }
        ASSERT_EQ(m_daemon->Ask("bind"), "1");
    }
    std::unique_ptr<ktest::Worker> m_bank, m_daemon;
    std::string m_slotTable;
};
}  // namespace

TEST_F(BankStage, WithoutTheKernelsSegmentsBase64WorksAndTheRestAnswersItsFailure)
{
    ktest::Worker& bank = Bank();
    // 0 says that the start-up did not succeed, for want of the kernel's segments. The Base64
    // calls below work all the same.
    EXPECT_EQ(bank.Ask("init"), "0");
    // The length is passed because the literal holds a NUL, which would otherwise end the string
    // after its first byte.
    std::string bytes = std::string("\xff\x00\x80 binary \"x\"", 13) + kChinese;
    std::string file = WriteFile("plain.bin", bytes);
    Call enc = Ask(bank, tqtest::BankRequest("Base64Encode", {kChinese}));
    EXPECT_EQ(enc.code, KFB_OK);
    EXPECT_EQ(enc.data, Openssl("openssl base64 -A -in " + WriteFile("chinese.txt", kChinese)));
    std::string b64 = Openssl("openssl base64 -A -in " + file);
    Call dec = Ask(bank, tqtest::BankRequest("Base64Decode", {b64}));
    EXPECT_EQ(dec.code, KFB_OK);
    // The data text ends at the first NUL of the decoded bytes.
    EXPECT_EQ(dec.data, bytes.substr(0, 1));
    Call dec2 =
        Ask(bank, tqtest::BankRequest("Base64Decode",
                                      {Openssl("openssl base64 -A -in " +
                                               WriteFile("six.txt", kChinese.substr(0, 6)))}));
    EXPECT_EQ(dec2.code, KFB_OK);
    EXPECT_EQ(dec2.data, kChinese.substr(0, 6));

    // The data tells how far a request got: "-" is an area nobody wrote to, "1" a text put there
    // along with the error, and the empty text of the last row a result that did not fit. Its
    // 60000 bytes would make 80000 characters of Base64.
    struct Case
    {
        std::string request;
        int code;
        std::string data;
    } cases[] = {
        {tqtest::BankRequest("Base64Encode", {""}), KFB_ERR_PARAM, "1"},
        {tqtest::BankRequest("Base64Decode", {""}), KFB_ERR_PARAM, "1"},
        {tqtest::BankRequest("Base64Decode", {"!!not base64!!"}), KFB_ERR_BASE64_DECODE, "1"},
        {tqtest::BankRequest("HashAndBase64Encode", {""}), KFB_ERR_PARAM, "1"},
        {tqtest::BankRequest("HashAndBase64Encode", {"abc"}), KFB_ERR_NOT_LOADED, "-"},
        {tqtest::BankRequest("getVersion", {}, false), KFB_ERR_REQUEST, "-"},
        {tqtest::BankRequest("checkDriverEdition", {}, false), KFB_ERR_REQUEST, "-"},
        {tqtest::BankRequest("CSPName", {}, false), KFB_ERR_NOT_LOADED, "-"},
        {tqtest::BankRequest("checkDriver", {}, false), KFB_OK, "1"},
        {tqtest::BankRequest("Base64Encode", {std::string(60000, 'a')}), KFB_ERR_OUT_TOO_SMALL, ""},
    };
    for (const Case& c : cases)
    {
        Call got = Ask(bank, c.request);
        EXPECT_EQ(got.code, c.code) << c.request.substr(0, 80);
        EXPECT_EQ(got.data, c.data) << c.request.substr(0, 80);
    }
    // Without the kernel there is no name, so even the length query fails and leaves the length at
    // 0.
    EXPECT_EQ(bank.Ask("csplen"), "101 0");
    // The last unloader's result: libTQSoftAlg's.
    EXPECT_EQ(bank.Ask("free"), "1");
}

TEST_F(BankStage, WithTheKernelsSegmentsAndNoSlotTableEverythingStarts)
{
    KeyDaemon(false);
    ktest::Worker& bank = Bank();
    EXPECT_EQ(bank.Ask("init"), "1");
    // A second start-up answers like the first, so callers need not know whether one has been
    // done.
    EXPECT_EQ(bank.Ask("init"), "1");
    EXPECT_EQ(bank.Ask("sharemem"), "1");
    EXPECT_EQ(bank.Ask("sharelibs"), "1");
    // A short text, one with escapes and one of 40000 bytes. The last is over the limit in Ask and
    // reaches the worker through a file.
    for (const std::string& text : {std::string("abc"), kChinese, std::string(40000, 'z')})
    {
        std::string file = WriteFile("hash.bin", text);
        Call h = Ask(bank, tqtest::BankRequest("HashAndBase64Encode", {text}));
        EXPECT_EQ(h.code, KFB_OK);
        // The digest is SHA-1 over the text's bytes, and its 20 raw bytes are encoded, not their
        // hex form. That gives 28 characters.
        EXPECT_EQ(h.data, Openssl("openssl sha1 -binary " + file + " | openssl base64 -A"));
    }
    // The name has 26 characters and the length counts its terminator. CSPName answers 27 after
    // writing the name as well, unlike the calls tested at the end, which then answer the length
    // without it.
    EXPECT_EQ(bank.Ask("csplen"), "0 27");
    EXPECT_EQ(bank.Ask("cspname 27"), "0 27 Korvel Orvato CSP KFB V2.0");
    // One byte short: the code is 1004, the length is corrected to the 27 needed, and the area
    // stays empty.
    EXPECT_EQ(bank.Ask("cspname 26"), "1004 27 ");
    Call name = Ask(bank, tqtest::BankRequest("CSPName", {}, false));
    EXPECT_EQ(name.code, KFB_OK);
    EXPECT_EQ(name.data, "Korvel Orvato CSP KFB V2.0");
    // Two methods with one answer, and the edition export below gives the same text, so all three
    // have to change together.
    for (const char* m : {"getVersion", "checkDriverEdition"})
    {
        Call v = Ask(bank, tqtest::BankRequest(m, {}, false));
        EXPECT_EQ(v.code, KFB_OK);
        EXPECT_EQ(v.data, "3.10.8.5");
    }
    EXPECT_EQ(bank.Ask("edition"), "0 3.10.8.5");
}

TEST_F(BankStage, TheSlotTableIsMappedWhenTheDaemonMadeIt)
{
    KeyDaemon(true);
    // Linux shows a POSIX shared memory object as a file under /dev/shm, and a mapping of it
    // appears in the memory map by that path.
    std::string segment = "/dev/shm/" + m_slotTable;
    ktest::Worker& bank = Bank();
    // Asking for the map loads nothing, so this is the state before the library has run at all.
    EXPECT_EQ(bank.Ask("mapped " + segment), "no");
    EXPECT_EQ(bank.Ask("init"), "1");
    EXPECT_EQ(bank.Ask("mapped " + segment), "yes");
    EXPECT_EQ(bank.Ask("sharemem"), "1");
}

TEST_F(BankStage, FreeTQCtrlReleasesEveryBindingButTheUtilityLibrarys)
{
    KeyDaemon(false);
    ktest::Worker& bank = Bank();
    EXPECT_EQ(bank.Ask("init"), "1");
    // The lazy start-up of a bank operation binds nothing a second time.
    EXPECT_EQ(Ask(bank, tqtest::BankRequest("getVersion", {}, false)).code, KFB_OK);
    // getVersion and CSPName go through the start-up again. dlopen counts its openings, so a
    // second binding here would keep a library mapped after the single release below.
    EXPECT_EQ(Ask(bank, tqtest::BankRequest("CSPName", {}, false)).code, KFB_OK);
    for (const char* lib :
         {"libTQTokenKernel.so", "libTQSoftAlg.so", "libTQUIExtend.so", "libTQUtil.so"})
        EXPECT_EQ(bank.Ask(std::string("mapped ") + lib), "yes") << lib;
    // Only that there is an answer is checked. What the release did is read from the memory map.
    EXPECT_NE(bank.Ask("free"), "");
    // (The kernel keeps its own binding of libTQSoftAlg.)
    for (const char* lib : {"libTQTokenKernel.so", "libTQUIExtend.so"})
        EXPECT_EQ(bank.Ask(std::string("mapped ") + lib), "no") << lib << " is still bound";
    // The utility library stays mapped, so the release must not be taken for a complete unload.
    EXPECT_EQ(bank.Ask("mapped libTQUtil.so"), "yes");
    // A call after it binds what it needs again.
    EXPECT_EQ(Ask(bank, tqtest::BankRequest("Base64Encode", {"x"})).data, "eA==");
}

TEST_F(BankStage, TheVersionComesFromTheSettings)
{
    // Mounting over the settings needs a namespace and root rights. Without them the test is
    // skipped, not failed.
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
    std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The new line goes right behind the section's header, so it belongs to that section whatever
    // the rest of the file holds.
    size_t at = ini.find("[TQTokenInfo]");
    ASSERT_NE(at, std::string::npos);
    at = ini.find('\n', at) + 1;
    std::string file =
        WriteFile("Config.ini", ini.substr(0, at) + "ProductVersion = 9.8.7.6\n" + ini.substr(at));
    KeyDaemon(false);
    ktest::Worker& bank = Bank();
    // The settings are swapped before any command loads the library, so it has no chance to read
    // the staged file first.
    ASSERT_EQ(bank.Ask("settings " + file), "0");
    // No init came before this call, so it also shows that a bank operation starts up what it
    // needs.
    Call v = Ask(bank, tqtest::BankRequest("getVersion", {}, false));
    EXPECT_EQ(v.code, KFB_OK);
    EXPECT_EQ(v.data, "9.8.7.6");
    EXPECT_EQ(bank.Ask("edition"), "0 9.8.7.6");
}

TEST_F(BankStage, WithoutTheSoftwareAlgorithmLibraryTheStreamStaysWellFormed)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    // A copy loses the library, and the stage itself stays whole for the other tests. The old copy
    // is removed first because cp -a would put the folder inside an existing one.
    std::string libs = kWork + "/Librarys-without-softalg";
    ASSERT_EQ(system(("rm -rf '" + libs + "' && cp -a '" TQ_PATH_LIBRARY_DIR "' '" + libs +
                      "' && rm '" + libs + "/libTQSoftAlg.so'")
                         .c_str()),
              0);
    tqtest::HostPipes host(
        tqtest::InStageCopy({{libs, TQ_PATH_LIBRARY_DIR}}, {TQ_PATH_BIN_DIR "kfbhost"}));
    ASSERT_TRUE(host.Started());
    // All three requests are in the pipe before a reply is read, so the replies also have to come
    // in the order of the requests.
    ASSERT_TRUE(host.Write(tqtest::Frame(tqtest::BankRequest("Base64Encode", {"abc"})) +
                           tqtest::Frame(tqtest::BankRequest("Base64Decode", {"YWJj"})) +
                           tqtest::Frame(R"({"Method":"checkDriver"})")));
    // The replies are compared as whole texts. The two Base64 methods fail with an empty data
    // member, and checkDriver still answers, so one failed request does not end the conversation.
    std::vector<std::string> expected = {R"({"Method":"Base64Encode","error":101,"data":""})",
                                         R"({"Method":"Base64Decode","error":101,"data":""})",
                                         R"({"Method":"checkDriver","error":0,"data":"1"})"};
    for (const std::string& e : expected)
    {
        std::string got;
        ASSERT_TRUE(host.Reply(&got));
        EXPECT_EQ(got, e);
    }
    // The end of its input is what makes the host finish. Nothing may be left on its output after
    // the three replies, since a stray line there would be taken for a frame.
    host.CloseInput();
    EXPECT_EQ(host.Rest(), "");
    EXPECT_EQ(host.Wait(), 0);
    // What the common runtime printed went to standard error.
    EXPECT_NE(host.Errors().find("+Debug LoadLibrary"), std::string::npos) << host.Errors();
}

// A local caller's files: only regular files, links not followed, pipes and
// devices not waited on, and what AddFile through CallFunction opens
// (nothing), seen by inotify.
TEST_F(BankStage, LocalFilesAreReadOnlyWhenRegularAndPagesOpenNone)
{
    ktest::Worker& bank = Bank();
    EXPECT_EQ(bank.Ask("init"), "0");
    const std::string dir = kWork + "/files";
    mkdir(dir.c_str(), 0755);
    const std::string regular = WriteFile("files/regular.txt", "HELLO");
    const std::string big = WriteFile("files/big.bin", std::string(1000, 'b'));
    const std::string link = dir + "/link.txt";
    const std::string fifo = dir + "/fifo";
    // A link or fifo left by an earlier run would make symlink and mkfifo fail, as neither
    // replaces an existing name.
    unlink(link.c_str());
    unlink(fifo.c_str());
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Non-blocking, so that reading without an event returns at once and counts as "not opened"
    // instead of hanging the test.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the file is written, so the test's own opening of it is not among the
    // events.
    ASSERT_GE(inotify_add_watch(watch, regular.c_str(), IN_OPEN), 0);
    // Reading takes the waiting events away, so each call tells of the openings since the one
    // before.
    auto opened = [&]
    {
        char events[4096];
        return read(watch, events, sizeof events) > 0;
    };
    EXPECT_FALSE(opened());
    EXPECT_EQ(Ask(bank, tqtest::BankRequest("AddFile", {regular})).code, KFB_ERR_FILE_OPEN);
    EXPECT_FALSE(opened()) << "a page's AddFile opens nothing";

    // The form item is accepted first, and the file is then added to the same package, whose block
    // is read below.
    ASSERT_EQ(Ask(bank, tqtest::BankRequest("AddFormItem", {"1", "1", "n", "v"})).code, KFB_OK);
    EXPECT_EQ(bank.Ask("addfile " + regular), std::to_string(KFB_OK));
    EXPECT_TRUE(opened()) << "the local caller's file is read";
    std::string block = Unhex(bank.Ask("fileblock"));
    // The block carries the path twice and then the file's bytes, with nothing between them.
    EXPECT_NE(block.find(regular + regular + "HELLO"), std::string::npos) << block;

    struct Case
    {
        std::string path;
        int code;
    } cases[] = {
        {link, KFB_ERR_FILE_OPEN},  // a link is not followed
        {fifo, KFB_ERR_FILE_OPEN},  // no wait for a writer
        {"/dev/zero", KFB_ERR_FILE_OPEN},
        {dir, KFB_ERR_FILE_OPEN},
        {dir + "/missing", KFB_ERR_FILE_OPEN},
        {big, KFB_ERR_TOO_LONG},  // the path and 1000 bytes pass 1024
        {"", KFB_ERR_PARAM},
    };
    for (const Case& c : cases)
    {
        // Opening a fifo for reading can wait for a writer without end, and /dev/zero has no end
        // to read to. The time limit shows that each of them is refused without either wait.
        long start = tqtest::HostNowMs();
        EXPECT_EQ(bank.Ask("addfile " + c.path, 10000), std::to_string(c.code)) << c.path;
        EXPECT_LT(tqtest::HostNowMs() - start, 5000) << c.path;
    }
    // The block is the same as before the seven refusals, so a refused file leaves no trace in the
    // package.
    EXPECT_EQ(Unhex(bank.Ask("fileblock")), block) << "nothing added";
    close(watch);
}

// The re-entry interval of the PIN dialog, from settings read afresh: minutes
// times 60 in 64 bits, the elapsed time unsigned (a clock set back asks).
TEST_F(BankStage, ThePinDialogIsDueOnceTheIntervalHasPassed)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
    std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The staged settings with the two values in their section.
    auto with = [&](const std::string& minutes, long long last)
    {
        // Works on a copy of the staged text, so each call starts without the values of the one
        // before.
        std::string text = ini;
        size_t at = text.find("[PIN]\n");
        EXPECT_NE(at, std::string::npos);
        // "[PIN]" and its line end are six bytes, so the two values become the first lines of the
        // section.
        text.insert(at + 6, "CachePINTime = " + minutes +
                                "\nLastVerifyPinTime = " + std::to_string(last) + "\n");
        return WriteFile("Config-pin.ini", text);
    };
    // The time is taken once for all rows. Five minutes are 300 seconds and the rows use 240 and
    // 360, so a slow run has 60 seconds before it changes an answer.
    const long long now = static_cast<long long>(time(nullptr));
    // An entry an hour ahead gives an elapsed time of -3600, which is huge when unsigned and so
    // past any interval. The large value makes 4294967295 * 60 = 257698037700 seconds, far more
    // than the day that has passed.
    struct Case
    {
        const char* what;
        std::string minutes;
        long long last;
        const char* due;
    } cases[] = {
        {"5 minutes, entered 4 ago", "5", now - 240, "0"},
        {"5 minutes, entered 6 ago", "5", now - 360, "1"},
        {"no interval", "0", now - 1, "1"},
        {"a clock set back", "5", now + 3600, "1"},
        {"minutes whose seconds pass 32 bits", "4294967295", now - 86400, "0"},
        {"never entered", "5", 0, "1"},
    };
    for (const Case& c : cases)
    {
        std::string file = with(c.minutes, c.last);
        // Each row has its own worker, because the mounted settings stay with a process until it
        // ends.
        ktest::Worker bank(BankWork);
        ASSERT_EQ(bank.Ask("settings " + file), "0");
        EXPECT_EQ(bank.Ask("isverifypin"), c.due) << c.what;
    }
    // The time written is now, in the settings file; a file this process
    // cannot replace keeps its time, and the dialog stays due.
    std::string file = with("5", 0);
    {
        ktest::Worker bound(BankWork);
        ASSERT_EQ(bound.Ask("settings " + file), "0");
        // The call answers 0 although the file bound over the settings cannot be replaced, so its
        // answer alone does not show that the time was stored. The next line does.
        EXPECT_EQ(bound.Ask("writetime"), "0");
        EXPECT_EQ(bound.Ask("isverifypin"), "1");
    }
    const std::string folder = kWork + "/pin-settings";
    mkdir(folder.c_str(), 0755);
    // The folder is mounted over the real one, so the file in it has to carry the settings file's
    // own name to be found.
    file = folder + "/" +
           std::string(TQ_PATH_CONFIG_FILE).substr(std::string(TQ_PATH_CONFIG_FILE).rfind('/') + 1);
    {
        std::ifstream src(with("5", 0), std::ios::binary);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the worker reads it.
        std::ofstream(file, std::ios::binary) << src.rdbuf();
    }
    ktest::Worker bank(BankWork);
    ASSERT_EQ(bank.Ask("settingsdir " + folder), "0");
    EXPECT_EQ(bank.Ask("isverifypin"), "1");
    // With the folder mounted the file can be replaced, and the answer turns from due to not due
    // within one process: the settings are read again at each call.
    EXPECT_EQ(bank.Ask("writetime"), "0");
    EXPECT_EQ(bank.Ask("isverifypin"), "0");
    // The mounted folder is the same one outside the worker's namespace, so the test can read what
    // the worker wrote.
    std::ifstream back(file, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    size_t at = written.find("LastVerifyPinTime = ");
    ASSERT_NE(at, std::string::npos);
    long long t = std::stoll(written.substr(at + strlen("LastVerifyPinTime = ")));
    // The written time may lie up to 60 seconds after the test's own, which leaves room for the
    // cases run in between.
    EXPECT_GE(t, now);
    EXPECT_LE(t, now + 60);

    // No interval: the dialog is due at once, in the very second a PIN was
    // entered there too.
    const std::string noInterval = kWork + "/pin-settings-0";
    mkdir(noInterval.c_str(), 0755);
    {
        std::ifstream src(with("0", 0), std::ios::binary);
        // The name is cut from the first folder's path with its slash, so both folders hold a file
        // of the same name.
        std::ofstream(noInterval + file.substr(file.rfind('/')), std::ios::binary) << src.rdbuf();
    }
    ktest::Worker at0(BankWork);
    ASSERT_EQ(at0.Ask("settingsdir " + noInterval), "0");
    // The check follows the write within the same second, so the elapsed time is 0 like the
    // interval. Due means that an elapsed time equal to the interval counts as passed.
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ(at0.Ask("writetime"), "0");
        EXPECT_EQ(at0.Ask("isverifypin"), "1") << "round " << round;
    }
}

// The two forms of IN_DecodeBase64Cert: every part of a "||" list into the
// table of the count given, and without a count the first two parts at most;
// a part that is not Base64 answers 1008 in both.
TEST_F(BankStage, TheRequestDecoderWithoutACountTakesTheFirstTwoParts)
{
    ktest::Worker& bank = Bank();
    // The second part holds a NUL and a byte of FF, so it comes through only if parts are handled
    // by length. Its own length is passed for the same reason.
    const std::string a = "first part", b = std::string("\x30\x82\x00\x01\xff", 5), c = "third";
    auto b64 = [](const std::string& s)
    { return Openssl("openssl base64 -A -in " + WriteFile("decode.bin", s)); };
    const std::string three = b64(a) + "||" + b64(b) + "||" + b64(c);
    // The bad part decides by its place. As the third it is not looked at by the form without a
    // count, which answers 0 with two parts, while among the first two it refuses the whole list
    // and no part is shown.
    struct Case
    {
        std::string form, text, answer;
    } cases[] = {
        {"decode", three, "0 3 " + Hex(a) + " " + Hex(b) + " " + Hex(c)},
        {"decode2", three, "0 " + Hex(a) + " " + Hex(b)},
        {"decode2", b64(c), "0 " + Hex(c) + " -"},
        {"decode2", b64(a) + "||" + b64(b) + "||!!", "0 " + Hex(a) + " " + Hex(b)},
        {"decode", b64(a) + "||!!", "1008"},
        {"decode2", b64(a) + "||!!", "1008"},
        {"decode2", "!!||" + b64(a), "1008"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(bank.Ask(k.form + " " + k.text), k.answer) << k.form << " " << k.text;
}

// Every call that hands a result to a caller's area follows one rule: the
// length query answers the result's length with its terminator, an area of
// the result's length alone answers 1004 with that length, and one of that
// length takes the result and its terminator and answers the result's length.
TEST_F(BankStage, EveryResultAreaTakesTheResultAndItsTerminator)
{
    ktest::Worker& bank = Bank();
    // The package needs an item in it before its head is asked for. The second item is refused for
    // its parameters.
    ASSERT_EQ(Ask(bank, tqtest::BankRequest("AddFormItem", {"1", "1", "Amount", "100.00"})).code,
              KFB_OK);
    ASSERT_EQ(Ask(bank, tqtest::BankRequest("AddFormItem", {"0", "2", "Memo", ""})).code,
              KFB_ERR_PARAM);
    // 2 + 15 + 5 = 22 characters, so the length query for the head answers 23.
    const std::string head = "02" + std::string(15, '0') + "41001";
    struct Case
    {
        const char* call;
        std::string result;
    } cases[] = {
        {"EXT_getDNspliter", "|"},
        {"EXT_GetAttachFlags", "01"},
        {"IN_PackageHead", head},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        // For the one-character separator the three calls give "0 2 -" for the query, "1004 2 -"
        // for a room of 1, and "0 1 7c|t" for a room of 2, where |t is the terminator behind the
        // result.
        const std::string n = std::to_string(c.result.size());
        const std::string n1 = std::to_string(c.result.size() + 1);
        EXPECT_EQ(bank.Ask(std::string("out ") + c.call + " -"), "0 " + n1 + " -");
        EXPECT_EQ(bank.Ask(std::string("out ") + c.call + " " + n), "1004 " + n1 + " -");
        EXPECT_EQ(bank.Ask(std::string("out ") + c.call + " " + n1),
                  "0 " + n + " " + Hex(c.result) + "|t");
    }
}
