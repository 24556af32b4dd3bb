// The built library's certificate calls that need no key, over certificates
// OpenSSL makes: the DER field splitter (fields against `openssl asn1parse`
// slices, the key usage against its -strparse, dates against `openssl x509
// -startdate -enddate`, the readers against OpenSSL's ASN1_get_object,
// malformed inputs at the end of a page that is followed by an unreadable
// one) and the names of a certificate and a DN (against OpenSSL's names).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <openssl/asn1.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "BankRequests.h"
#include "TestDer.h"
#include "TestFiles.h"
#include "UserCerts.h"

namespace
{
// The type of the lengths in the library's record and calls.
typedef unsigned long long u64;

// kfb_cert_der_info
struct Record
{
    unsigned char* serial;
    u64 serialLen;
    unsigned char* alg;
    u64 algLen;
    unsigned char* issuer;
    u64 issuerLen;
    unsigned char* validity;
    u64 validityLen;
    unsigned char* subject;
    u64 subjectLen;
    unsigned char* keyUsage;
    u64 keyUsageLen;
};
// Six pairs of an eight-byte pointer and an eight-byte length: 6 * 16 = 96. A change here would
// make the library write past or between the fields.
static_assert(sizeof(Record) == 96, "the library's record");

void* Lib()
{
    static void* lib = dlopen(KFB_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return lib;
}

template <typename T>
T Fn(const char* name)
{
    // The cast is unchecked, so T has to match the library's function. Tests assert Lib() first; a
    // missing name gives a null pointer.
    return reinterpret_cast<T>(dlsym(Lib(), name));
}

// These are lambdas and not plain pointers, so the lookup happens at the call and not while the
// program starts, before a test could report that loading failed. Hence the two pairs of brackets
// in a call: the first finds the function, the second calls it.
const auto GetLength = [] { return Fn<int (*)(unsigned char**, int*, u64*)>("asn1_get_length"); };
const auto GetObject = []
{ return Fn<int (*)(unsigned char**, u64*, int*, int*)>("TQASN1_get_object"); };
const auto CertDerInfo = []
{ return Fn<int (*)(unsigned char*, void*, Record*)>("getCertDerInfo"); };
const auto X509Name = [] { return Fn<int (*)(unsigned char*, char**, int*, int*)>("getX509Name"); };
const auto X509Time = [] { return Fn<int (*)(unsigned char*, char*, int)>("getX509time"); };
const auto FreeInfo = [] { return Fn<void (*)(Record*)>("freeCertInfo"); };

typedef std::vector<unsigned char> Bytes;

// Bytes placed at the very end of a readable page that an unreadable page
// follows: a read past them faults.
class AtPageEnd
{
public:
    explicit AtPageEnd(const Bytes& b)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The size is rounded up to whole pages plus one for the guard. With 4096-byte pages, 1000
        // bytes take two pages: the guard starts at 4096 and the data at 8192 - 4096 - 1000 =
        // 3096, so its last byte is at 4095.
        m_size = ((b.size() + page - 1) / page + 1) * page;
        m_base = static_cast<unsigned char*>(
            mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(m_base + m_size - page, page, PROT_NONE);
        m_data = m_base + m_size - page - b.size();
        memcpy(m_data, b.data(), b.size());
    }
    // The object owns the mapping, so a pointer from Data() is good only while the object lives.
    ~AtPageEnd() { munmap(m_base, m_size); }
    unsigned char* Data() { return m_data; }

private:
    unsigned char* m_base = nullptr;
    unsigned char* m_data = nullptr;
    size_t m_size = 0;
};

std::string WorkDir()
{
    std::string d = KFB_TEST_WORK "/certs";
    tqtest::mkdirs(d);
    return d;
}

std::string WriteDer(const std::string& name, const Bytes& der)
{
    std::string path = WorkDir() + "/" + name;
    tqtest::writeFile(path, std::string(der.begin(), der.end()));
    return path;
}

struct Asn1Line
{
    // Offset of the element in the file, nesting depth, header length and content length; what is
    // the text after the colon. The whole element is the hl + len bytes from offset.
    long offset;
    int depth, hl;
    long len;
    std::string what;
};

// `openssl asn1parse` of a DER file, line by line.
std::vector<Asn1Line> Asn1Parse(const std::string& file)
{
    std::vector<Asn1Line> lines;
    std::istringstream out(tqtest::CommandOutput("openssl asn1parse -inform DER -in " + file));
    for (std::string l; std::getline(out, l);)
    {
        Asn1Line a;
        char kind[8] = {0};
        int used = 0;
        // Five values must be read: offset, depth, header length, content length and the word prim
        // or cons. %n is not counted in the result; it notes where the description starts. Lines
        // of another form are left out.
        if (sscanf(l.c_str(), " %ld:d=%d hl=%d l=%ld %4[a-z]: %n", &a.offset, &a.depth, &a.hl,
                   &a.len, kind, &used) >= 5)
        {
            a.what = l.substr(static_cast<size_t>(used));
            lines.push_back(a);
        }
    }
    return lines;
}

Bytes Slice(const Bytes& der, const Asn1Line& a)
{
    // Header and contents together: offset 4, hl 4 and len 600 give bytes 4 to 607.
    return Bytes(der.begin() + a.offset, der.begin() + a.offset + a.hl + a.len);
}

// The six fields as OpenSSL's listing cuts them out of the certificate, and
// the content of the key usage's OCTET STRING as -strparse gives it.
struct Expected
{
    // In the order that PtrOf and FieldOf use: serial, algorithm, issuer, validity, subject, key
    // usage. A field the certificate lacks stays empty.
    Bytes fields[6];
    Bytes keyUsageInner;
};

Expected FromAsn1Parse(const Bytes& der, const std::string& file)
{
    Expected e;
    std::vector<Asn1Line> lines = Asn1Parse(file);
    std::vector<Asn1Line> tbs;
    for (const Asn1Line& a : lines)
        if (a.depth == 2 && a.offset < lines.at(1).offset + lines.at(1).hl + lines.at(1).len)
            tbs.push_back(a);
    // A version 3 certificate starts with the [0] version, which the record does not have; a
    // version 1 certificate starts with the serial. Either way the next five members are the first
    // five fields.
    size_t first = !tbs.empty() && tbs[0].what.find("cont [ 0 ]") != std::string::npos ? 1 : 0;
    for (size_t i = 0; i < 5 && first + i < tbs.size(); ++i)
        e.fields[i] = Slice(der, tbs[first + i]);
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i].what.find("X509v3 Key Usage") == std::string::npos)
            continue;
        // The value follows the extension's object identifier, with the BOOLEAN of the critical
        // flag between them when it is present.
        size_t v = i + 1;
        if (v < lines.size() && lines[v].what.find("BOOLEAN") != std::string::npos)
            ++v;
        e.fields[5] = Slice(der, lines.at(v));
        std::string inner = WorkDir() + "/strparse.der";
        // The old file goes first: if the command fails, the bytes of an earlier certificate must
        // not pass for this one's.
        unlink(inner.c_str());
        tqtest::CommandOutput("openssl asn1parse -inform DER -in " + file + " -strparse " +
                              std::to_string(lines.at(v).offset) + " -noout -out " + inner);
        std::string b = tqtest::readFile(inner);
        e.keyUsageInner.assign(b.begin(), b.end());
    }
    return e;
}

unsigned char* PtrOf(const Record& r, int i)
{
    unsigned char* const p[] = {r.serial, r.alg, r.issuer, r.validity, r.subject, r.keyUsage};
    return p[i];
}

Bytes FieldOf(const Record& r, int i)
{
    const u64 n[] = {r.serialLen,   r.algLen,     r.issuerLen,
                     r.validityLen, r.subjectLen, r.keyUsageLen};
    // A null pointer reads as no bytes, and its length is then not looked at.
    return PtrOf(r, i) == nullptr ? Bytes() : Bytes(PtrOf(r, i), PtrOf(r, i) + n[i]);
}

bool AllNone(const Record& r)
{
    // An element of length zero would also read as empty, so the pointers are tested as well.
    for (int i = 0; i < 6; ++i)
        if (!FieldOf(r, i).empty())
            return false;
    return r.serial == nullptr && r.alg == nullptr && r.issuer == nullptr &&
           r.validity == nullptr && r.subject == nullptr && r.keyUsage == nullptr;
}

// "notBefore=Dec 31 23:59:59 1999 GMT" as YYYY/MM/DD.
std::string OpensslDate(const std::string& file, const char* which)
{
    std::string out = tqtest::CommandLine(std::string("openssl x509 -inform DER -noout -") + which +
                                          " -in " + file);
    size_t eq = out.find('=');
    // strptime fills only the fields its format names, so the rest is cleared first. It reads the
    // English month names that openssl prints, which needs a locale that has them.
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // The failure text carries openssl's output, so that the comparison in the test fails and
    // shows it.
    if (eq == std::string::npos ||
        strptime(out.c_str() + eq + 1, "%b %d %H:%M:%S %Y GMT", &tm) == nullptr)
        return "unreadable: " + out;
    char text[16];
    strftime(text, sizeof text, "%Y/%m/%d", &tm);
    return text;
}

// OpenSSL's first commonName of a name: its string type and bytes.
bool OpensslCommonName(X509_NAME* name, int* type, std::string* value)
{
    // Starting from -1 searches from the first entry; a negative result means that there is none.
    // The entry and its string belong to the name and are not freed here.
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0)
        return false;
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    *type = ASN1_STRING_type(s);
    value->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<size_t>(ASN1_STRING_length(s)));
    return true;
}

// Two characters of three UTF-8 bytes each, six bytes per text, so that byte counts and character
// counts differ.
const std::string kZhang = "\xe5\xbc\xa0\xe4\xb8\x89";
const std::string kBank = "\xe9\x93\xb6\xe8\xa1\x8c";

// One certificate to make. sm2 picks the key and the digest, and keyUsage says whether the
// splitter has to find that field.
struct Made
{
    const char* what;
    tqtest::CertSpec spec;
    bool sm2;
    bool keyUsage;
};

std::vector<Made> Certificates()
{
    using tqtest::NameEntry;
    std::vector<Made> m(4);
    // The key usage is the second extension and critical, so the splitter has to step over a whole
    // extension and then over the BOOLEAN before the value.
    m[0] = {"v3 RSA, critical key usage, UTCTime 1999 and 2025",
            {{{"C", "CN"}, {"ST", "Shanghai"}, {"O", kBank}, {"CN", kZhang}},
             false,
             "991231235959Z",
             "250101000000Z",
             {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature,nonRepudiation"}}},
            false,
            true};
    // Here the value follows the identifier directly, with no BOOLEAN, and the key usage comes
    // first.
    m[1] = {"v3 SM2, key usage not critical, GeneralizedTime 2049 and 2051",
            {{{"C", "CN"}, {"title", "SM2 user"}, {"CN", "A10"}},
             false,
             "20491231000000Z",
             "20510101120000Z",
             {{NID_key_usage, "keyAgreement"}, {NID_basic_constraints, "CA:FALSE"}}},
            true,
            true};
    // Version 1 has no [0] element and no extensions, so the serial is the first member and the
    // key usage stays absent.
    m[2] = {"v1, PrintableString common name, no extensions",
            {{{"C", "CN"}, {"O", "Bank"}, {"CN", "A1", V_ASN1_PRINTABLESTRING}},
             true,
             "250101000000Z",
             "20500101000000Z",
             {}},
            false,
            false};
    // Having extensions is not enough: the key usage must come out null, and getX509Name must
    // leave its outputs alone for both names.
    m[3] = {"v3 with extensions but no key usage, a name without a common name",
            {{{"C", "CN"}, {"O", "Bank"}},
             false,
             "",
             "",
             {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_key_identifier, "hash"}}},
            false,
            false};
    return m;
}
}  // namespace

// Each certificate goes through the splitter, its fields are compared with openssl's slices, and
// the validity and names found are then fed to the date and name calls. Every input lies at the
// end of a page, so a field read too far faults and does not merely compare unequal.
TEST(CertFieldSplitter, FieldsAreTheSlicesOpensslCutsAndDatesItsDates)
{
    ASSERT_NE(Lib(), nullptr) << dlerror();
    int n = 0;
    for (const Made& m : Certificates())
    {
        SCOPED_TRACE(m.what);
        tqtest::PkeyPtr key = m.sm2 ? tqtest::NewKey("SM2", 0) : tqtest::NewKey("RSA", 2048);
        ASSERT_TRUE(key);
        tqtest::Der der =
            tqtest::IssueCert(m.spec, key.get(), nullptr, m.sm2 ? EVP_sm3() : EVP_sha256());
        ASSERT_FALSE(der.empty());
        std::string file = WriteDer("cert" + std::to_string(n++) + ".der", der);
        Expected e = FromAsn1Parse(der, file);
        ASSERT_FALSE(e.fields[0].empty()) << "openssl asn1parse listed the certificate";

        AtPageEnd in(der);
        Record r;
        // Filled with garbage, so that a field the library does not set shows up; a missing key
        // usage has to be set to null by the call.
        memset(&r, 0xAB, sizeof r);
        ASSERT_EQ(CertDerInfo()(in.Data(), nullptr, &r), 0);
        const char* names[] = {"serial", "algorithm", "issuer", "validity", "subject", "key usage"};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(FieldOf(r, i), e.fields[i]) << names[i];
        EXPECT_EQ(e.fields[5].empty(), !m.keyUsage) << "openssl asn1parse's key usage";
        if (!e.fields[5].empty())
        {
            Bytes usage = FieldOf(r, 5);
            ASSERT_GT(usage.size(), 2u);
            EXPECT_EQ(usage[0], 0x04) << "the OCTET STRING, not the critical flag";
            // A short content has a two-byte header, tag and length, which is skipped here.
            // digitalSignature and nonRepudiation give 04 04 03 02 06 C0, and -strparse gives the
            // last four bytes.
            EXPECT_EQ(Bytes(usage.begin() + 2, usage.end()), e.keyUsageInner) << "-strparse";
        }
        // Each field is a NUL-ended heap block.
        for (int i = 0; i < 6; ++i)
        {
            if (PtrOf(r, i) != nullptr)
            {
                EXPECT_EQ(PtrOf(r, i)[FieldOf(r, i).size()], 0) << names[i];
            }
        }

        // The validity field through the date formatter.
        AtPageEnd validity(FieldOf(r, 3));
        // Ten characters of YYYY/MM/DD and the terminator. The last argument picks the date: 0 the
        // first, 1 the second.
        char date[11];
        memset(date, 'x', sizeof date);
        ASSERT_EQ(X509Time()(validity.Data(), date, 0), 0);
        EXPECT_EQ(std::string(date), OpensslDate(file, "startdate"));
        ASSERT_EQ(X509Time()(validity.Data(), date, 1), 0);
        EXPECT_EQ(std::string(date), OpensslDate(file, "enddate"));

        // The names' first common names, as OpenSSL reads them.
        tqtest::X509Ptr x = tqtest::CertOf(der);
        ASSERT_TRUE(x);
        // The indexes of issuer and subject in the record.
        for (int which : {2, 4})
        {
            AtPageEnd name(FieldOf(r, which));
            // Values that no successful call would give. The pointer is only compared, not
            // followed, unless a common name was found.
            char* value = reinterpret_cast<char*>(1);
            int length = -7, tag = -7;
            ASSERT_EQ(X509Name()(name.Data(), &value, &length, &tag), 0);
            int type = 0;
            std::string cn;
            X509_NAME* xn =
                which == 2 ? X509_get_issuer_name(x.get()) : X509_get_subject_name(x.get());
            if (OpensslCommonName(xn, &type, &cn))
            {
                EXPECT_EQ(tag, type);
                EXPECT_EQ(length, static_cast<int>(cn.size()));
                // The value may be followed only when OpenSSL found a name too. It is a heap block
                // with a terminator beyond its length, and the caller frees it.
                EXPECT_EQ(std::string(value, static_cast<size_t>(length)), cn);
                EXPECT_EQ(value[length], '\0');
                free(value);
            }
            else
            {
                EXPECT_EQ(value, reinterpret_cast<char*>(1)) << "untouched without a common name";
                EXPECT_EQ(length, -7);
                EXPECT_EQ(tag, -7);
            }
        }
        // FieldOf made copies, so the record can go now. The call also has to set the pointers to
        // null.
        FreeInfo()(&r);
        EXPECT_TRUE(AllNone(r));
    }
}

TEST(CertFieldSplitter, ThePartsEdgeCasesAndOpensslsHeaderReader)
{
    ASSERT_NE(Lib(), nullptr) << dlerror();
    // Validities built by hand: UTCTime both sides of 2050, GeneralizedTime.
    struct Date
    {
        // UTCTime (tag 17) has a two-digit year: 00 to 49 mean 20YY and 50 to 99 mean 19YY, so 49
        // gives 2049 and 50 gives 1950. Years from 2050 on need the four digits of GeneralizedTime
        // (tag 18).
        Bytes time;
        const char* text;
    } dates[] = {
        {tqtest::Tlv(0x17, {'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
         "2025/01/01"},
        {tqtest::Tlv(0x17, {'9', '9', '1', '2', '3', '1', '2', '3', '5', '9', '5', '9', 'Z'}),
         "1999/12/31"},
        {tqtest::Tlv(0x17, {'4', '9', '0', '6', '3', '0', '0', '0', '0', '0', '0', '0', 'Z'}),
         "2049/06/30"},
        {tqtest::Tlv(0x17, {'5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
         "1950/01/01"},
        {tqtest::Tlv(0x18,
                     {'2', '0', '5', '0', '0', '3', '0', '4', '0', '0', '0', '0', '0', '0', 'Z'}),
         "2050/03/04"},
    };
    for (const Date& d : dates)
    {
        // The same time stands twice and the second is asked for, so the call has to step over the
        // first one correctly.
        AtPageEnd v(tqtest::Tlv(0x30, tqtest::Cat({d.time, d.time})));
        char out[11];
        EXPECT_EQ(X509Time()(v.Data(), out, 1), 0);
        EXPECT_EQ(std::string(out), d.text);
    }
    // Malformed validities: -1 and an empty text.
    for (const Bytes& bad : {tqtest::Tlv(0x30, tqtest::Tlv(0x17, {'2', '5', '0', '1', '0'})),
                             tqtest::Tlv(0x30, tqtest::Tlv(0x17, {'2', '5', 'x', '1', '0', '1'})),
                             tqtest::Tlv(0x30, tqtest::Tlv(0x02, {'2', '5', '0', '1', '0', '1'})),
                             tqtest::Tlv(0x31, {}), Bytes{0x30, 0x03, 0x17, 0x09, '2'}})
    {
        AtPageEnd v(bad);
        // The text is there beforehand, so an empty result shows that the call cleared it. The
        // inputs are a time that is too short, a letter among the digits, an INTEGER, a SET
        // outside, and a time that claims nine bytes where one is left.
        char out[11] = "unchanged";
        EXPECT_EQ(X509Time()(v.Data(), out, 0), -1);
        EXPECT_STREQ(out, "");
    }

    // Worked rows: in BF 87 68 00 the first byte gives class 0x80 and the constructed bit 0x20,
    // and the tag continues in groups of seven bits, 7 * 128 + 0x68 = 1000. In 30 82 01 00 two
    // length bytes give 256.
    struct Header
    {
        Bytes bytes;
        int ret;  // ours: the constructed bit | 1 for indefinite, or 0x80
        u64 length;
        int tag, cls;
    } headers[] = {
        {{0x02, 0x01}, 0x00, 1, 2, 0x00},
        {{0x30, 0x82, 0x01, 0x00}, 0x20, 256, 16, 0x00},
        {{0x30, 0x80}, 0x21, 0, 16, 0x00},
        {{0x04, 0x80}, 0x80, 0, 0, 0},  // indefinite belongs to constructed elements
        {{0xA3, 0x81, 0x05}, 0x20, 5, 3, 0x80},
        {{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, 0x20, 0x7FFFFFFF, 16, 0},
        {{0x30, 0x84, 0x80, 0x00, 0x00, 0x00}, 0x80, 0, 0, 0},  // 2^31
        {{0x30, 0x88, 0, 0, 0, 0, 0, 0, 0, 5}, 0x20, 5, 16, 0},
        {{0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0x80, 0, 0, 0},  // more than 8 length bytes
        {{0x1F, 0x81, 0x00, 0x01}, 0x00, 1, 128, 0x00},
        {{0xBF, 0x87, 0x68, 0x00}, 0x20, 0, 1000, 0x80},
        {{0x5F, 0x1F, 0x02}, 0x00, 2, 31, 0x40},
        {{0xDF, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0x00, 0, 0x7FFFFFFF, 0xC0},
        {{0xDF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0x80, 0, 0, 0},  // above INT_MAX
    };
    for (const Header& h : headers)
    {
        SCOPED_TRACE(::testing::PrintToString(h.bytes));
        Bytes padded = h.bytes;
        // Zeros behind the header give both readers room, as most rows have no contents after it.
        padded.resize(h.bytes.size() + 16, 0);
        unsigned char* p = padded.data();
        u64 length = 99;
        int tag = -1, cls = -1;
        int ret = GetObject()(&p, &length, &tag, &cls);
        EXPECT_EQ(ret, h.ret);
        // OpenSSL's reader on the same bytes, its "too long" flag aside.
        const unsigned char* q = padded.data();
        long olen = 0;
        int otag = 0, ocls = 0;
        // The limit is far above every length in the table; with the real size OpenSSL would flag
        // contents that are not there.
        int oret = ASN1_get_object(&q, &olen, &otag, &ocls, 1L << 40);
        if (h.ret == 0x80)
        {
            // On failure only the cursor is compared: a caller can count on it not having moved.
            EXPECT_EQ(p, padded.data()) << "the cursor stays";
            continue;
        }
        EXPECT_EQ(oret & 0x80, 0);
        // 0x20 is the constructed bit and 1 the indefinite mark; the rest of OpenSSL's result is
        // not compared.
        EXPECT_EQ(ret, oret & 0x21);
        EXPECT_EQ(length, h.length);
        EXPECT_EQ(static_cast<long>(length), olen);
        EXPECT_EQ(tag, h.tag);
        EXPECT_EQ(tag, otag);
        EXPECT_EQ(cls, h.cls);
        EXPECT_EQ(cls, ocls);
        EXPECT_EQ(p, q) << "both cursors at the contents";
    }
    // The length bytes alone, without a tag. used is how far the cursor moves: 82 01 00 takes
    // three bytes and gives 256. On failure it stays where it was and the outputs are not
    // compared.
    struct Length
    {
        Bytes bytes;
        int ret, indefinite;
        u64 length;
        size_t used;
    } lengths[] = {
        {{0x82, 0x01, 0x00}, 1, 0, 256, 3},
        {{0x80}, 1, 1, 0, 1},
        {{0x7F}, 1, 0, 127, 1},
        {{0x81, 0x80}, 1, 0, 128, 2},
        {{0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0, 0, 0},
        {{0xFF}, 0, 0, 0, 0},
    };
    for (const Length& l : lengths)
    {
        unsigned char* p = const_cast<unsigned char*>(l.bytes.data());
        int indefinite = -1;
        u64 length = 99;
        EXPECT_EQ(GetLength()(&p, &indefinite, &length), l.ret);
        if (l.ret == 1)
        {
            EXPECT_EQ(indefinite, l.indefinite);
            EXPECT_EQ(length, l.length);
        }
        EXPECT_EQ(static_cast<size_t>(p - l.bytes.data()), l.used);
    }
    // Missing arguments count as failure for both readers, each in its own code: 0x80 for the one,
    // 0 for the other.
    EXPECT_EQ(GetObject()(nullptr, nullptr, nullptr, nullptr), 0x80);
    EXPECT_EQ(GetLength()(nullptr, nullptr, nullptr), 0);
}

TEST(CertFieldSplitter, MalformedCertificatesAnswerMinusOneAndNoField)
{
    ASSERT_NE(Lib(), nullptr) << dlerror();
    tqtest::PkeyPtr key = tqtest::NewKey("RSA", 2048);
    tqtest::CertSpec spec;
    spec.subject = {{"CN", "cut"}};
    spec.extensions = {{NID_key_usage, "critical,digitalSignature"}};
    tqtest::Der der = tqtest::IssueCert(spec, key.get(), nullptr, EVP_sha256());
    ASSERT_GT(der.size(), 300u);
    // 82 means that two length bytes follow, so the outer header has four bytes and the loop below
    // can patch bytes 2 and 3.
    ASSERT_EQ(der[1], 0x82);
    std::vector<Asn1Line> lines = Asn1Parse(WriteDer("cut.der", der));
    // The first offset after the TBSCertificate, counted from the start of the file: the shortest
    // cut that still holds all the fields.
    const size_t tbsEnd =
        static_cast<size_t>(lines.at(1).offset + lines.at(1).hl + lines.at(1).len);

    // The certificate cut after k bytes, its outer length made to say so:
    // only an outer element that still holds the whole TBSCertificate reads.
    for (size_t k = 5; k <= der.size(); ++k)
    {
        Bytes cut(der.begin(), der.begin() + static_cast<long>(k));
        // The new length leaves out the four header bytes: for k = 300 it is 296, or 0x0128, so
        // the bytes are 01 and 28.
        cut[2] = static_cast<unsigned char>((k - 4) >> 8);
        cut[3] = static_cast<unsigned char>(k - 4);
        AtPageEnd in(cut);
        Record r;
        memset(&r, 0xAB, sizeof r);
        int rc = CertDerInfo()(in.Data(), nullptr, &r);
        ASSERT_EQ(rc, k >= tbsEnd ? 0 : -1) << k;
        if (rc == 0)
            FreeInfo()(&r);
        // Checked on both paths: after a failure the call itself must have left nothing to free,
        // and after success freeCertInfo has cleared the record.
        ASSERT_TRUE(AllNone(r)) << k;
    }
    // Elements of the wrong kind, and an extension without its value.
    using tqtest::Cat;
    using tqtest::Tlv;
    const Bytes name =
        Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x04, 0x03}), Tlv(0x0C, {'x'})}))));
    const Bytes alg = Tlv(0x30, Tlv(0x06, {0x2A, 0x03}));
    const Bytes val = Tlv(0x30, Cat({Tlv(0x17, Bytes(13, '1')), Tlv(0x17, Bytes(13, '2'))}));
    // Builds a version 3 certificate around the two parts that vary, the serial and the
    // extensions. The public key is an empty SEQUENCE and the signature a bare BIT STRING; the
    // splitter has no field for either.
    auto cert = [&](const Bytes& serial, const Bytes& ext)
    {
        return Tlv(0x30, Cat({Tlv(0x30, Cat({Tlv(0xA0, Tlv(0x02, {2})), serial, alg, name, val,
                                             name, Tlv(0x30, {}), ext})),
                              alg, Tlv(0x03, {0})}));
    };
    const Bytes ku = Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x0F}), Tlv(0x04, {0x03, 0x01, 0x00})}));
    struct Bad
    {
        // The first row is well formed. It shows that the builder's certificates are accepted, so
        // a failure in the rows after it comes from the element that was changed.
        const char* what;
        Bytes der;
        int rc;
    } bads[] = {
        {"built well", cert(Tlv(0x02, {1}), Tlv(0xA3, Tlv(0x30, ku))), 0},
        {"a serial that is no INTEGER", cert(Tlv(0x03, {1}), Tlv(0xA3, Tlv(0x30, ku))), -1},
        {"an extension without its OCTET STRING",
         cert(Tlv(0x02, {1}), Tlv(0xA3, Tlv(0x30, Tlv(0x30, Tlv(0x06, {0x55, 0x1D, 0x0F}))))), -1},
        {"an extension whose value is a BOOLEAN alone",
         cert(Tlv(0x02, {1}), Tlv(0xA3, Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x0F}),
                                                                 Tlv(0x01, {0xFF})}))))),
         -1},
        {"an indefinite length inside", cert(Tlv(0x02, {1}), Bytes{0xA3, 0x80, 0x00, 0x00}), -1},
        {"no SEQUENCE outside", Tlv(0x31, {}), -1},
        {"an empty SEQUENCE", Tlv(0x30, {}), -1},
    };
    for (const Bad& b : bads)
    {
        AtPageEnd in(b.der);
        Record r;
        memset(&r, 0xAB, sizeof r);
        EXPECT_EQ(CertDerInfo()(in.Data(), nullptr, &r), b.rc) << b.what;
        if (b.rc == 0)
        {
            EXPECT_EQ(FieldOf(r, 5), Tlv(0x04, {0x03, 0x01, 0x00})) << b.what;
            FreeInfo()(&r);
        }
        EXPECT_TRUE(AllNone(r)) << b.what;
    }
    EXPECT_EQ(CertDerInfo()(nullptr, nullptr, nullptr), -1);
    // A Name whose attribute runs past its set.
    AtPageEnd badName(Bytes{0x30, 0x06, 0x31, 0x04, 0x30, 0x09, 0x06, 0x03});
    // The inner SEQUENCE claims nine bytes where the set has two left. The answer is -1, and no
    // block is handed out.
    char* value = nullptr;
    int length = 0, tag = 0;
    EXPECT_EQ(X509Name()(badName.Data(), &value, &length, &tag), -1);
    EXPECT_EQ(value, nullptr);
}

// ---- the names of certificates and DNs ----
namespace
{
// The three areas receive the subject's name, the issuer's and the subject's again, as the test
// below checks.
const auto GetCertName = []
{ return Fn<int (*)(const unsigned char*, u64, char*, char*, char*)>("IN_GetCertName"); };
const auto GetValue = [] { return Fn<int (*)(char*, char*, char*)>("IN_GetValue"); };
const auto DnCompare = [] { return Fn<int (*)(char*, char*)>("IN_CertDNCompare"); };
const auto IsSm2 = [] { return Fn<int (*)(char*)>("IN_isSM2DN"); };
const auto MatchCert = []
{ return Fn<int (*)(char*, const unsigned char*, u64)>("IN_DNMatchCert"); };
const auto CertProperty = []
{ return Fn<int (*)(void*, char*, char*, char*, char*)>("IN_GetCertProPerty"); };

// A 300-byte area: the call may use 260 of them.
struct Area
{
    char b[300];
    Area() { memset(b, 'x', sizeof b); }
    // Holds when a terminator lies within the first 260 bytes and the 40 after them still have the
    // constructor's fill, 260 + 40 being the whole area.
    bool Bounded() const
    {
        return memchr(b, '\0', 260) != nullptr && std::string(b + 260, 40) == std::string(40, 'x');
    }
};

std::string Text(const char* s)
{
    return std::string(s);
}
}  // namespace

// Each subject is read through IN_GetCertName, through a record and through IN_DNMatchCert, and is
// first checked against OpenSSL, so that the table's own texts are known to be right.
TEST(CertNames, CommonNamesAreOpensslsAndCutAtWholeCharacters)
{
    ASSERT_NE(Lib(), nullptr) << dlerror();
    std::string longCn;
    for (int i = 0; i < 100; ++i)
        longCn += "\xe4\xb8\xad";  // 300 bytes
    tqtest::PkeyPtr caKey = tqtest::NewKey("RSA", 2048);
    tqtest::CertSpec caSpec;
    caSpec.subject = {{"C", "CN"}, {"O", kBank}, {"CN", "Test CA " + kBank}};
    tqtest::CertIssuer ca;
    ca.cert = tqtest::CertOf(tqtest::IssueCert(caSpec, caKey.get(), nullptr, EVP_sha256()));
    // caKey gives up its key here, so the CA's own certificate has to be issued before this.
    ca.key.reset(caKey.release());
    ca.md = EVP_sha256();
    ASSERT_TRUE(ca.cert);
    struct Case
    {
        std::vector<tqtest::NameEntry> subject;
        // For the long name: 259 bytes of text fit beside the terminator, and 259 / 3 is 86 whole
        // characters, which gives 258 bytes.
        std::string subjectName;  // what the calls give
    } cases[] = {
        {{{"C", "CN"}, {"ST", "Shanghai"}, {"CN", kZhang}}, kZhang},
        {{{"CN", "A1"}, {"O", "x"}}, "A1"},
        // Longer than the common name's upper bound: set as a UTF8String as it stands.
        {{{"CN", longCn, V_ASN1_UTF8STRING}}, longCn.substr(0, 258)},
        {{{"C", "CN"}, {"O", "Bank"}}, "C=CN, O=Bank"},  // no common name: the whole DN
    };
    for (const Case& c : cases)
    {
        tqtest::PkeyPtr key = tqtest::NewKey("RSA", 2048);
        tqtest::CertSpec spec;
        spec.subject = c.subject;
        tqtest::Der der = tqtest::IssueCert(spec, key.get(), &ca);
        ASSERT_FALSE(der.empty());
        tqtest::X509Ptr x = tqtest::CertOf(der);
        int type = 0;
        std::string cn;
        // Compared as a beginning, because the long name is cut. Without a common name cn stays
        // empty and the expected text is openssl's subject line less the eight characters of
        // "subject=".
        if (OpensslCommonName(X509_get_subject_name(x.get()), &type, &cn))
            EXPECT_EQ(cn.compare(0, c.subjectName.size(), c.subjectName), 0)
                << "OpenSSL's common name begins with what the calls give";
        else
            EXPECT_EQ(c.subjectName, tqtest::CommandLine("openssl x509 -inform DER -noout -subject "
                                                         "-nameopt utf8 -in " +
                                                         WriteDer("names.der", der))
                                         .substr(8));
        Area s, i, s2;
        EXPECT_EQ(GetCertName()(der.data(), der.size(), s.b, i.b, s2.b), 1);
        EXPECT_TRUE(s.Bounded() && i.Bounded() && s2.Bounded());
        EXPECT_EQ(Text(s.b), c.subjectName);
        EXPECT_EQ(Text(s2.b), c.subjectName);
        EXPECT_EQ(Text(i.b), "Test CA " + kBank);
        // Through a record.
        std::vector<unsigned char> record(4896, 0);
        // The record as the test builds it: the certificate from byte 10 and its length as eight
        // bytes at 4112.
        memcpy(record.data() + 10, der.data(), der.size());
        u64 len = der.size();
        memcpy(record.data() + 4112, &len, 8);
        Area rs;
        EXPECT_EQ(CertProperty()(record.data(), rs.b, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(Text(rs.b), c.subjectName);
        // The certificate bytes are unchanged; the length alone has to make the call answer 0.
        len = 4097;
        memcpy(record.data() + 4112, &len, 8);
        EXPECT_EQ(CertProperty()(record.data(), rs.b, nullptr, nullptr, nullptr), 0);
        // The certificate against DNs.
        std::string dn = "C=CN, CN=" + cn;
        // A DN is compared only when it has a common name that was not cut.
        if (!cn.empty() && cn.size() < 259)
        {
            EXPECT_EQ(MatchCert()(&dn[0], der.data(), der.size()), 0);
            // One more character at the end: a comparison that looked only at the beginning would
            // still match.
            std::string other = dn + "0";
            EXPECT_EQ(MatchCert()(&other[0], der.data(), der.size()), 105);
        }
    }
    Area s;
    EXPECT_EQ(GetCertName()(nullptr, 0, s.b, nullptr, nullptr), 0);
    // Well-formed DER, a SEQUENCE with one INTEGER, but no certificate. The call still answers 1,
    // so a caller has to look at the text.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(GetCertName()(junk, sizeof junk, s.b, nullptr, nullptr), 1);
    EXPECT_EQ(Text(s.b), "") << "a certificate that does not parse has empty names";
    char dn[] = "CN=x";
    EXPECT_EQ(MatchCert()(dn, nullptr, 0), 105);
}

TEST(CertNames, TheDnCallsReadAttributesAndCompareWholeNames)
{
    ASSERT_NE(Lib(), nullptr) << dlerror();
    std::string longValue = "CN=" + std::string(400, 'v');
    Area out;
    EXPECT_EQ(GetValue()(&longValue[0], const_cast<char*>("CN"), out.b), 0);
    EXPECT_TRUE(out.Bounded());
    // Of 400 characters 259 are kept, the 260 bytes less the terminator.
    EXPECT_EQ(Text(out.b), std::string(259, 'v'));
    char st[] = "C=CN, ST=Shanghai, CN= A10 ";
    EXPECT_EQ(GetValue()(st, const_cast<char*>("CN"), out.b), 0);
    EXPECT_EQ(Text(out.b), "A10");
    // "T" is the end of "ST" and must not find its value: attribute names count only as a whole.
    EXPECT_EQ(GetValue()(st, const_cast<char*>("T"), out.b), 105);
    EXPECT_EQ(GetValue()(st, const_cast<char*>(""), out.b), 105);
    EXPECT_EQ(GetValue()(nullptr, const_cast<char*>("CN"), out.b), 105);
    EXPECT_EQ(GetValue()(st, const_cast<char*>("CN"), nullptr), 105);

    // Either side may be a bare name or a DN, and the common names must be equal and not empty: A1
    // is not A10, and two empty names do not match. In "O=CNAPS, CN=y" the letters CN inside a
    // value must not be taken for the attribute.
    struct Compare
    {
        const char* name;
        const char* dn;
        int rc;
    } compares[] = {
        {"CN=A1", "C=CN, CN=A1", 0}, {"CN=A1", "C=CN, CN=A10", 105},
        {"A1", "A10", 105},          {"C=CN, CN=A10", "A10", 0},
        {"CN=", "C=CN, CN=A1", 105}, {"", "", 105},
        {"CN=", "CN=", 105},         {"CNx", "CNx", 0},
        {"O=CNAPS, CN=y", "y", 0},
    };
    for (const Compare& c : compares)
        EXPECT_EQ(DnCompare()(const_cast<char*>(c.name), const_cast<char*>(c.dn)), c.rc)
            << c.name << " / " << c.dn;
    EXPECT_EQ(DnCompare()(nullptr, st), 105);
    // The two DNs differ in the title: the one with "SM2 user" answers 1, the one without it 0.
    char sm2[] = "C=CN, title=SM2 user, CN=x";
    EXPECT_EQ(IsSm2()(sm2), 1);
    EXPECT_EQ(IsSm2()(st), 0);
    EXPECT_EQ(IsSm2()(nullptr), 0);
}

namespace
{
// The public key as AnalysisCert gives it, from OpenSSL: the RSA modulus in
// as many bytes as it takes, or SM2's X || Y.
Bytes OpensslPublicKey(EVP_PKEY* key)
{
    Bytes out;
    BIGNUM* n = nullptr;
    // Only an RSA key has the parameter "n", so its absence leads on to the point. OpenSSL
    // allocates the number, which is freed after the copy.
    if (EVP_PKEY_get_bn_param(key, "n", &n) == 1)
    {
        out.resize(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
        BN_free(n);
        return out;
    }
    // An uncompressed point is 04, then 32 bytes of X and 32 of Y. The leading byte is dropped,
    // leaving 64; any other form gives an empty result.
    unsigned char point[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &len) == 1 && len == 65 &&
        point[0] == 0x04)
        out.assign(point + 1, point + 65);
    return out;
}

// The subject as `openssl x509 -nameopt utf8` prints it.
std::string OpensslSubject(const Bytes& der)
{
    std::string line = tqtest::CommandOutput(
        "openssl x509 -inform DER -noout -subject -nameopt utf8 -in " + WriteDer("ac.der", der));
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    // rfind from position 0 tests for a prefix; the eight characters of "subject=" are then
    // removed.
    return line.rfind("subject=", 0) == 0 ? line.substr(8) : line;
}
}  // namespace

// A certificate's public key and subject DN, against OpenSSL's; the subject
// cut at a whole character to fit the record's 512-byte field.
TEST(CertNames, AnalysisCertGivesTheKeyAndSubjectOpensslReads)
{
    ASSERT_NE(Lib(), nullptr) << dlerror();
    auto analysis =
        Fn<int (*)(unsigned char*, u64, unsigned char*, u64*, unsigned char*)>("AnalysisCert");
    ASSERT_NE(analysis, nullptr);
    std::string longO;
    for (int i = 0; i < 200; ++i)
        longO += "\xe4\xb8\xad";  // 600 bytes
    // An elliptic curve key that is not SM2: the call has to refuse it with 8005.
    tqtest::PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(ec);
    struct Case
    {
        const char* name;
        tqtest::PkeyPtr key;
        const EVP_MD* md;
        std::vector<tqtest::NameEntry> subject;
        int code;
        size_t keyLen;
        bool v1 = false;  // without the [0] version
    };
    Case cases[] = {
        {"RSA-1024",
         tqtest::NewKey("RSA", 1024),
         EVP_sha256(),
         {{"C", "CN"}, {"CN", kZhang}},
         0,
         128},
        {"RSA-2048",
         tqtest::NewKey("RSA", 2048),
         EVP_sha1(),
         {{"C", "CN"}, {"ST", "Shanghai"}, {"O", kBank}, {"CN", kZhang}},
         0,
         256},
        {"SM2", tqtest::NewKey("SM2", 0), EVP_sm3(), {{"C", "CN"}, {"CN", kZhang + " SM2"}}, 0, 64},
        {"long subject",
         tqtest::NewKey("RSA", 2048),
         EVP_sha256(),
         {{"CN", "long"}, {"O", longO, V_ASN1_UTF8STRING}},
         0,
         256},
        {"P-256", std::move(ec), EVP_sha256(), {{"CN", "ec"}}, 8005, 0},
        {"RSA-2048 version 1",
         tqtest::NewKey("RSA", 2048),
         EVP_sha256(),
         {{"CN", "v1"}},
         0,
         256,
         true},
    };
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.key);
        tqtest::CertSpec spec;
        spec.subject = c.subject;
        spec.v1 = c.v1;
        Bytes der = tqtest::IssueCert(spec, c.key.get(), nullptr, c.md);
        ASSERT_FALSE(der.empty());
        Bytes key(1024, 0xEE);
        // Going in, the size of the key area; coming out, the size of the key.
        u64 keyLen = key.size();
        // Sixteen bytes more than the field, filled with EE, so that a write past byte 511 is
        // seen.
        std::vector<unsigned char> subject(512 + 16, 0xEE);
        EXPECT_EQ(analysis(der.data(), der.size(), key.data(), &keyLen, subject.data()), c.code);
        // A refused certificate has no key or subject to compare.
        if (c.code != 0)
            continue;
        const Bytes expected = OpensslPublicKey(c.key.get());
        ASSERT_EQ(expected.size(), c.keyLen);
        EXPECT_EQ(keyLen, c.keyLen);
        EXPECT_EQ(Bytes(key.begin(), key.begin() + static_cast<long>(keyLen)), expected);
        EXPECT_EQ(key[keyLen], 0xEE) << "nothing beyond the key";
        const char* s = reinterpret_cast<const char*>(subject.data());
        const size_t n = strnlen(s, 512);
        ASSERT_LT(n, 512u) << "terminated within the field";
        EXPECT_EQ(subject[512], 0xEE);
        const std::string openssl = OpensslSubject(der);
        if (openssl.size() < 512)
            EXPECT_EQ(std::string(s), openssl);
        else
        {
            EXPECT_EQ(openssl.compare(0, n, s), 0) << "a beginning of the subject";
            // At most 511 bytes fit beside the terminator, and a cut before a three-byte character
            // loses two at most, so at least 509 remain. Here the 11 bytes of "CN=long, O=" and
            // 166 characters make 11 + 498 = 509.
            EXPECT_GT(n, 508u) << "cut at a whole character";
            // The first byte left out must begin a character; continuation bytes have the form
            // 10xxxxxx.
            EXPECT_NE(static_cast<unsigned char>(openssl[n]) & 0xC0, 0x80);
        }
        // A key area too small: its size, nothing copied.
        u64 small = keyLen - 1;
        Bytes area(keyLen, 0xEE);
        EXPECT_EQ(analysis(der.data(), der.size(), area.data(), &small, nullptr), 1004);
        EXPECT_EQ(small, keyLen);
        EXPECT_EQ(area, Bytes(keyLen, 0xEE));
        // The subject alone.
        EXPECT_EQ(analysis(der.data(), der.size(), nullptr, nullptr, subject.data()), 0);
    }
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    Bytes key(1024);
    u64 keyLen = key.size();
    unsigned char subject[512];
    // DER that is no certificate, and no input at all, both give -1.
    EXPECT_EQ(analysis(const_cast<unsigned char*>(junk), sizeof junk, key.data(), &keyLen, subject),
              -1);
    EXPECT_EQ(analysis(nullptr, 0, key.data(), &keyLen, subject), -1);
}
