// The bank interface through a real browser: Debian's chromium, headless,
// runs the test extension, which carries requests to the staged kfbhost over
// native messaging; the staged kfbdaemon makes the kernel's segments and the
// slot table (BankKeyDaemon.h) and a simulated key of program 1001 sits
// behind the private PC/SC daemon. What the page would see is what
// Chromium hands to the extension; the transaction package a page assembles
// is read back through OpenSSL's Base64.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "BankChain.h"
#include "BankKeyDaemon.h"
#include "BankRequests.h"
#include "E2eSupport.h"
#include "KernelTestRoot.h"
#include "KfbResultCodes.h"
#include "Utf8Reference.h"
#include "tq_paths.h"

namespace
{
const std::string kWork = DEVICE_E2E_WORK;

std::string Openssl(const std::string& command)
{
    return tqtest::CommandLine(command);
}

std::string WriteFile(const std::string& name, const std::string& bytes)
{
    return tqtest::WriteWorkFile(kWork, name, bytes);
}

// One browser, one host connection and one simulated key serve the whole suite, so whatever the
// host remembers between requests carries over from step to step. Tests go through AskAndCheck,
// which sends the request and then proves with a second one that the host still answers.
class BankBrowserE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        // release() hands the process to the raw static s_key, so TearDownTestSuite has to delete
        // it. The key is started before the launcher so that WaitForKeys(1) has a key to find.
        s_key = tqtest::StartSim("bk01", {"--unit", "bk01", "--program-id", "1001"}).release();
        ASSERT_NE(s_key, nullptr);
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        StartKeyDaemon();
        ASSERT_TRUE(s_chain.StartBrowser(kWork + "/browser"));
    }
    static void TearDownTestSuite()
    {
        // The browser chain stops first, then the PC/SC daemon, and the simulated key goes last,
        // so nothing is still using a key when it disappears.
        s_chain.Stop();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        delete s_key;
        s_key = nullptr;
        ktest::removeNames();
    }
    static void StartKeyDaemon() { ASSERT_TRUE(s_chain.StartDaemon()); }
    static Json::Value Ask(const std::string& request)
    {
        Json::Value reply;
        // A failed exchange is reported here and not by the caller: the reply then stays a null
        // JSON value, which reads as error 0 and data "", and could pass for a success with no
        // data.
        EXPECT_TRUE(s_chain.browser != nullptr && s_chain.browser->Ask(request, &reply))
            << request.substr(0, 80);
        return reply;
    }
    // The reply, and that the host still answers the next request.
    static Json::Value AskAndCheck(const std::string& request)
    {
        Json::Value reply = Ask(request);
        Json::Value next = Ask(R"({"Method":"checkDriver"})");
        EXPECT_EQ(next["data"].asString(), "1") << "no answer after " << request.substr(0, 80);
        std::string why;
        EXPECT_FALSE(s_chain.browser->Disconnected(&why)) << why;
        return reply;
    }
    static tqtest::BankChain s_chain;
    static keysim::SimProcess* s_key;
};
tqtest::BankChain BankBrowserE2e::s_chain;
keysim::SimProcess* BankBrowserE2e::s_key = nullptr;
}  // namespace

TEST_F(BankBrowserE2e, TheExtensionHasItsFixedIdAndReachesTheHost)
{
    // Chromium lets an extension talk to a native messaging host only if the host's manifest lists
    // its id, so a changed id would cut every test off from kfbhost.
    EXPECT_EQ(s_chain.browser->ExtensionId(), "oekofodijighpijoencenoehfekokaoc");
    // The request's name carries a "|x" tail, while the reply must name plain "checkDriver".
    Json::Value reply = AskAndCheck(R"({"Method":"checkDriver|x"})");
    EXPECT_EQ(reply["Method"].asString(), "checkDriver");
    EXPECT_EQ(reply["error"].asInt(), 0);
    EXPECT_EQ(reply["data"].asString(), "1");
    EXPECT_EQ(reply.getMemberNames().size(), 3u);
}

TEST_F(BankBrowserE2e, DecodedBytesArriveAsExactlyTheirCharacters)
{
    std::vector<std::string> chosen = {
        "say \"hi\"",
        "back\\slash \\\" \\u0041",
        std::string("\x01\x02\x07\x08\t\n\x0b\x0c\r\x1b\x1f\x7f", 12),
        "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6 \xe7\xb9\x81\xe9\xab\x94",
        "\xff\xfe\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe4\xb8",
        "\xf0\x9f\x98\x80 mixed \xe4\xb8\xad\xff\"\\\x01",
    };
    // The fixed seed yields the same 3000 bytes on each run, so a failure can be repeated. 1 +
    // gen() % 255 gives 1 to 255, which leaves out the NUL byte.
    std::mt19937 gen(49);
    std::string random(3000, '\0');
    for (char& c : random)
        c = static_cast<char>(1 + gen() % 255);
    chosen.push_back(random);
    for (const std::string& bytes : chosen)
    {
        std::string b64 = Openssl("openssl base64 -A -in " + WriteFile("chosen.bin", bytes));
        Json::Value reply = AskAndCheck(tqtest::BankRequest("Base64Decode", {b64}));
        EXPECT_EQ(reply["error"].asInt(), KFB_OK);
        // Bytes that are not valid UTF-8 cannot travel as themselves in a JSON string, so the
        // expected text comes from ReplyCharacters and not from the raw input.
        EXPECT_EQ(reply["data"].asString(), tqtest::ReplyCharacters(bytes)) << b64;
    }
}

TEST_F(BankBrowserE2e, TextsAndMethodNamesWithQuotesComeBackWhole)
{
    const std::string text = "\xe4\xb8\xad\xe6\x96\x87 \"q\" \\ \x01\t\n end";
    Json::Value enc = AskAndCheck(tqtest::BankRequest("Base64Encode", {text}));
    EXPECT_EQ(enc["error"].asInt(), KFB_OK);
    // OpenSSL encodes the text's UTF-8 bytes, so a host that converted the text to another
    // character set first would fail here.
    EXPECT_EQ(enc["data"].asString(),
              Openssl("openssl base64 -A -in " + WriteFile("text.bin", text)));

    // The raw literal leaves the escapes for the JSON parser to resolve. An unknown method is
    // refused, yet its name must still be echoed with the quote, backslash, control character and
    // Chinese character intact.
    Json::Value odd = AskAndCheck(R"({"Method":"a\"b\\c\u0001\u4e2d"})");
    EXPECT_EQ(odd["Method"].asString(), "a\"b\\c\x01\xe4\xb8\xad");
    EXPECT_EQ(odd["error"].asInt(), KFB_ERR_REQUEST);
}

TEST_F(BankBrowserE2e, TheDigestGoesThroughTheKernel)
{
    for (const std::string& text :
         {std::string("abc"), std::string("\xe4\xb8\xad\xe6\x96\x87\"x\"")})
    {
        Json::Value h = AskAndCheck(tqtest::BankRequest("HashAndBase64Encode", {text}));
        EXPECT_EQ(h["error"].asInt(), KFB_OK);
        // The expected value is the Base64 of the 20 raw SHA-1 bytes, not of their hex text.
        EXPECT_EQ(h["data"].asString(),
                  Openssl("openssl sha1 -binary " + WriteFile("hash.bin", text) +
                          " | openssl base64 -A"));
    }
    Json::Value v = AskAndCheck(R"({"Method":"getVersion"})");
    EXPECT_EQ(v["error"].asInt(), KFB_OK);
    EXPECT_EQ(v["data"].asString(), "3.10.8.5");
}

TEST_F(BankBrowserE2e, RequestsTheHostCannotUseLeaveThePortOpen)
{
    // Param is a string that itself holds a JSON array. Here its one element is a number where
    // Base64Encode takes a text.
    Json::Value r = AskAndCheck(R"({"Method":"Base64Encode","Param":"[17]"})");
    EXPECT_EQ(r["Method"].asString(), "Base64Encode");
    EXPECT_EQ(r["error"].asInt(), KFB_ERR_REQUEST);
    // ChangePIN takes a serial number, the old PIN and the new PIN; with two elements it is
    // refused as a malformed request (KFB_ERR_REQUEST), not as a wrong parameter.
    Json::Value none = AskAndCheck(R"({"Method":"ChangePIN","Param":"[\"a\",\"b\"]"})");
    EXPECT_EQ(none["error"].asInt(), KFB_ERR_REQUEST);
}

TEST_F(BankBrowserE2e, TheTransactionPackageIsAssembledItemByItem)
{
    struct Step
    {
        std::string request;
        int code;
        std::string data;
    };
    // The steps must run in the order given, because each one builds on the package state the
    // earlier ones left in the host.
    auto run = [](const std::vector<Step>& steps)
    {
        for (const Step& s : steps)
        {
            Json::Value r = AskAndCheck(s.request);
            EXPECT_EQ(r["error"].asInt(), s.code) << s.request;
            EXPECT_EQ(r["data"].asString(), s.data) << s.request;
        }
    };
    auto package = []
    {
        Json::Value r = AskAndCheck(R"({"Method":"GetDataToKey"})");
        EXPECT_EQ(r["error"].asInt(), KFB_OK);
        return Openssl("openssl base64 -d -A -in " +
                       WriteFile("package.b64", r["data"].asString()));
    };
    // The package for one form item, 86 characters long. The 16 digits before the items give their
    // total length: "SN" + "01" + "0006" + "Amount" is 14, "SV" + "01" + "0006" + "100.00" is 14
    // more, together 28. Each item is a tag, its two-digit number, a four-digit length and the
    // text.
    const std::string eightySix =
        "0200000000000000041001"
        "01" +
        std::string(16, '0') + "00" +
        "0000000000000028"
        "SN010006AmountSV010006100.00";
    // ClearData comes first so that the package starts empty; building it then answers
    // KFB_ERR_PACKAGE_INCOMPLETE.
    run({
        {R"({"Method":"ClearData"})", KFB_OK, ""},
        {R"({"Method":"GetDataToKey"})", KFB_ERR_PACKAGE_INCOMPLETE, ""},
        {tqtest::BankRequest("AddFormItem", {"1", "1", "Amount", "100.00"}), KFB_OK, "0"},
        {R"({"Method":"GetAttachFlags"})", KFB_OK, "0"},
        {R"({"Method":"getDNspliter"})", KFB_OK, "|"},
        {tqtest::BankRequest("setDNspliter", {"##"}), KFB_OK, "0"},
        {R"({"Method":"getDNspliter"})", KFB_OK, "##"},
    });
    EXPECT_EQ(package(), eightySix);

    // A page names a file of this machine: nothing is read from it.
    const std::string secret = "secret file bytes 7f3a9c";
    const std::string file = WriteFile("secret.txt", secret);
    run({{tqtest::BankRequest("AddFile", {file}), KFB_ERR_FILE_OPEN, "1"}});
    std::string after = package();
    // The refused AddFile leaves the package buildable and unchanged, unlike the refused form
    // items further down.
    EXPECT_EQ(after, eightySix);
    EXPECT_EQ(after.find("secret"), std::string::npos);
    EXPECT_EQ(after.find(file), std::string::npos);

    // Text codes outside the rule fail every build; a good one builds again.
    for (int code : {1004, 999, 10001, -1})
        run({{tqtest::BankRequest("SetTextCode", {code}), KFB_OK, "0"},
             {R"({"Method":"GetDataToKey"})", KFB_ERR_HASH_NAME, ""}});
    // SetTextCode answered KFB_OK even for the bad codes; only GetDataToKey rejects them. The form
    // item survives those failed builds, so a valid code is enough to recover.
    run({{tqtest::BankRequest("SetTextCode", {3001}), KFB_OK, "0"}});
    // The text code sits after the 2 leading digits and a 16-digit field, at offset 18, where the
    // first package had 1001.
    EXPECT_EQ(package().substr(18, 4), "3001");

    // A file item from two texts, then a refused form item.
    run({{tqtest::BankRequest("AddFileStr", {"n.txt", "abc"}), KFB_OK, "0"},
         {tqtest::BankRequest("AddFormItem", {"0", "100", "Payee", "x"}), KFB_ERR_PARAM, "1"},
         {tqtest::BankRequest("AddFormItem", {"1", "2", "Fee", ""}), KFB_ERR_PARAM, "1"},
         {R"({"Method":"GetAttachFlags"})", KFB_OK, "011"},
         {R"({"Method":"GetDataToKey"})", KFB_ERR_PACKAGE_INCOMPLETE, ""},
         {tqtest::BankRequest("AddFormItem", {"1", "3", "Fee", "1"}), KFB_ERR_PACKAGE_INCOMPLETE,
          "1"},
         {R"({"Method":"ClearData"})", KFB_OK, ""},
         {R"({"Method":"GetAttachFlags"})", KFB_OK, ""},
         {tqtest::BankRequest("AddFormItem", {"0", "7", "Payee", "x"}), KFB_OK, "0"},
         {tqtest::BankRequest("SetTextCode", {1001}), KFB_OK, "0"},
         {R"({"Method":"getDNspliter"})", KFB_OK, "##"}});
    // The refused form items had blocked even a well-formed AddFormItem until ClearData, which
    // keeps the "##" separator. A first argument of "0" gives the tags DN and DV instead of SN and
    // SV, and the length is 13 for "DN070005Payee" plus 9 for "DV070001x", so 22.
    EXPECT_EQ(package(),
              "0200000000000000041001"
              "01" +
                  std::string(16, '0') + "00" +
                  "0000000000000022"
                  "DN070005PayeeDV070001x");
    run({{R"({"Method":"ClearData"})", KFB_OK, ""}});
}
