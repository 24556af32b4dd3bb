/*
 * Drives the simulated key from lines of text. Control splits a line into words, checks them and
 * passes the request to the card (m_card) or the USB side (m_usb); its reply starts with "ok" or
 * "error: ". Unplug and Plug reset both sides together and keep m_plugged, and Plug draws a new
 * m_plugId each time the key goes in. The parse helpers return false on bad input, and Control
 * hands settings on only after the whole line has been read.
 */
#include "SimKey.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace keysim
{
namespace
{
const char kHelp[] =
    "info\n"
    "button [press|refuse|timeout|none]\n"
    "confirm 20|5E|46|48 on|off\n"
    "file FID\n"
    "unplug | plug | replug\n"
    "busy N | wait N | notready N | senddone N | badtag N | stall in|out N | delay MS\n"
    "inject SW [skip N] [count N] [cla XX] [ins XX] [p1 XX] [outer] | inject clear\n"
    "channel off | channel more K [filter] | channel wronglen [filter] | channel busy N [filter]\n"
    "channel busyfor MS [filter]\n"
    "log [N] | log clear\n"
    "session [clear]\n"
    "tamper echo|signature|length|padding [N] | tamper clear\n"
    "devcert HEX | devcert default\n"
    "reset\n"
    "quit\n";

// Joins eight random bytes, the first one highest. Zero is replaced by 1, so the id is never 0.
uint64_t NewPlugId()
{
    Bytes r = CardCrypto::Random(8);
    uint64_t id = 0;
    for (uint8_t b : r)
        id = id << 8 | b;
    return id ? id : 1;
}

// Takes digits only, so a sign makes it fail. The limit of six digits keeps the value at 999999 or
// less, which atoi can return in an int; on failure out stays as it was.
bool ParseCount(const std::string& text, int& out)
{
    if (text.empty() || text.size() > 6)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    out = atoi(text.c_str());
    return true;
}

// The text must have exactly `digits` characters: with 4, 6A82 gives 0x6A82 and 6A8 is refused.
// The first byte ends up highest.
bool ParseHex(const std::string& text, size_t digits, int& out)
{
    Bytes b;
    if (text.size() != digits || !FromHex(text, b))
        return false;
    out = 0;
    for (uint8_t x : b)
        out = out << 8 | x;
    return true;
}

// "cla XX", "ins XX", "p1 XX" pairs from position `at` on; false on anything else.
bool ParseFilter(const std::vector<std::string>& w, size_t at, CommandFilter& f, bool* outer)
{
    for (size_t i = at; i < w.size(); ++i)
    {
        // This word stands alone, without a value. When the caller passes null, it falls to the
        // pair checks below and is refused.
        if (w[i] == "outer" && outer)
        {
            *outer = true;
            continue;
        }
        if (i + 1 >= w.size())
            return false;
        int v = 0;
        if (!ParseHex(w[i + 1], 2, v))
            return false;
        // A name given twice keeps its last value. Fields set before a bad word stay set, so
        // callers must drop the filter on false, as Control does.
        if (w[i] == "cla")
            f.cla = v;
        else if (w[i] == "ins")
            f.ins = v;
        else if (w[i] == "p1")
            f.p1 = v;
        else
            return false;
        ++i;
    }
    return true;
}

const char* ButtonName(Button b)
{
    switch (b)
    {
        case Button::Press:
            return "press";
        case Button::Refuse:
            return "refuse";
        case Button::Timeout:
            return "timeout";
        case Button::None:
            break;
    }
    return "none";
}

std::string Error(const std::string& why)
{
    return "error: " + why + "\n";
}
}  // namespace

bool SimKey::Init(const CardConfig& config, const UsbIdentity& usb, std::string& error)
{
    m_usbIdentity = usb;
    m_plugId = NewPlugId();
    return m_card.Init(config, error);
}

void SimKey::Unplug()
{
    m_plugged = false;
    m_usb.Reset();
    m_card.PowerLoss();
}

// Plugging in a key that is already in changes nothing, not even its id. Otherwise m_plugged turns
// true last, after both sides are reset and the new id is drawn.
void SimKey::Plug()
{
    if (m_plugged)
        return;
    m_usb.Reset();
    m_card.PowerLoss();
    m_plugId = NewPlugId();
    m_plugged = true;
}

// The PIN records, security state and key-pair summary each take the card's lock in their own
// call, so the lines are not one snapshot: a command that runs in between can change the later
// values.
std::string SimKey::Info()
{
    char ids[64];
    snprintf(ids, sizeof(ids), "vid=%04x\npid=%04x\n", m_usbIdentity.vendorId,
             m_usbIdentity.productId);
    char plug[40];
    snprintf(plug, sizeof(plug), "plug=%016llx\n", static_cast<unsigned long long>(m_plugId));
    const KeyIdentity& id = m_card.Identity();
    std::ostringstream out;
    out << "process=" << getpid() << "\n"
        << "plugged=" << (m_plugged ? 1 : 0) << "\n"
        << plug << ids << "manufacturer=" << m_usbIdentity.manufacturer << "\n"
        << "product=" << m_usbIdentity.product << "\n"
        << "serial=" << id.prefix << id.unit << "\n"
        << "attribute=" << ToHex(m_card.AttributeRecord()) << "\n"
        << "serialtext=" << ToHex(m_card.SerialText()) << "\n"
        << "session=" << (m_card.HasSessionKey() ? "active" : "none") << "\n"
        << "button=" << ButtonName(m_card.GetButton()) << "\n"
        << "officerpin=" << ToHex(m_card.PinRecord(kOfficerPin)) << "\n"
        << "userpin=" << ToHex(m_card.PinRecord(kUserPin)) << "\n"
        << "security=" << static_cast<int>(m_card.CurrentSecurityState()) << "\n"
        << "keypairs=" << m_card.KeyPairSummary() << "\n"
        << "transaction=" << m_card.TransactionPhase() << "\n"
        << "display=" << m_card.TransactionDisplay() << "\n";
    return out.str();
}

// Runs one line and returns its full reply. quit is only ever set to true, so the caller must
// start it as false. Where a branch tests the word count, extra words make it miss: "info x" ends
// as an unknown command.
std::string SimKey::Control(const std::string& line, bool& quit)
{
    std::vector<std::string> w;
    std::istringstream words(line);
    for (std::string s; words >> s;)
        w.push_back(s);
    if (w.empty())
        return Error("empty command");
    const std::string& cmd = w[0];
    int n = 0;

    if (cmd == "help")
        return "ok\n" + std::string(kHelp);
    if (cmd == "info" && w.size() == 1)
        return "ok\n" + Info();
    if (cmd == "quit" && w.size() == 1)
    {
        quit = true;
        return "ok\n";
    }
    if (cmd == "reset" && w.size() == 1)
    {
        m_card.WarmReset();
        m_usb.Reset();
        return "ok\n";
    }
    if (cmd == "unplug" && w.size() == 1)
    {
        Unplug();
        return "ok\n";
    }
    if ((cmd == "plug" || cmd == "replug") && w.size() == 1)
    {
        // Plug ignores a key that is already in, so replug must unplug first to get the resets and
        // a new id.
        if (cmd == "replug")
            Unplug();
        Plug();
        return "ok\n";
    }
    if (cmd == "button")
    {
        if (w.size() == 1)
            return "ok\n" + std::string(ButtonName(m_card.GetButton())) + "\n";
        static const struct
        {
            const char* name;
            Button b;
        } actions[] = {{"press", Button::Press},
                       {"refuse", Button::Refuse},
                       {"timeout", Button::Timeout},
                       {"none", Button::None}};
        for (const auto& a : actions)
            if (w.size() == 2 && w[1] == a.name)
            {
                // The action is set ahead of the poll that uses it. Card::PollConfirmation puts
                // the button back to none when it acts on one, so a second confirmation needs
                // another button line.
                m_card.SetButton(a.b);
                return "ok\n";
            }
        return Error("button press|refuse|timeout|none");
    }
    if (cmd == "file")
    {
        int fid = 0;
        if (w.size() != 2 || !ParseHex(w[1], 4, fid))
            return Error("file FID (4 hex digits)");
        Bytes content = m_card.FileContent(static_cast<uint16_t>(fid));
        // Empty content is the sign for no such file, so a file with no bytes would get this error
        // too.
        if (content.empty())
            return Error("no elementary file " + w[1]);
        return "ok\n" + ToHex(content) + "\n";
    }
    if (cmd == "confirm")
    {
        int ins = 0;
        // SetConfirm comes last in the chain, so it runs only for a well-formed line. It returns
        // false for a command that cannot wait for the button, such as 24, and the same error
        // serves both cases.
        if (w.size() == 3 && ParseHex(w[1], 2, ins) && (w[2] == "on" || w[2] == "off") &&
            m_card.SetConfirm(static_cast<uint8_t>(ins), w[2] == "on"))
            return "ok\n";
        return Error("confirm 20|5E|46|48 on|off");
    }
    if (cmd == "busy" || cmd == "wait" || cmd == "notready" || cmd == "senddone" || cmd == "badtag")
    {
        if (w.size() != 2 || !ParseCount(w[1], n))
            return Error(cmd + " needs a count");
        if (cmd == "busy")
            m_usb.SetBusy(n);
        else if (cmd == "wait")
            m_usb.SetWait(n);
        else if (cmd == "notready")
            m_usb.SetNotReady(n);
        else if (cmd == "senddone")
            m_usb.SetSendDone(n);
        else
            m_usb.SetBadTag(n);
        return "ok\n";
    }
    if (cmd == "delay")
    {
        if (w.size() != 2 || !ParseCount(w[1], n))
            return Error("delay MS");
        m_usb.SetDelay(n);
        return "ok\n";
    }
    if (cmd == "stall")
    {
        if (w.size() != 3 || (w[1] != "in" && w[1] != "out") || !ParseCount(w[2], n))
            return Error("stall in|out N");
        m_usb.SetStall(w[1] == "in" ? UsbEndpoint::kBulkIn : UsbEndpoint::kBulkOut, n);
        return "ok\n";
    }
    if (cmd == "inject")
    {
        if (w.size() == 2 && w[1] == "clear")
        {
            m_card.ClearInjections();
            return "ok\n";
        }
        Injection inj;
        int sw = 0;
        if (w.size() < 2 || !ParseHex(w[1], 4, sw))
            return Error(
                "inject SW (4 hex digits) [skip N] [count N] [cla XX] [ins XX] [p1 XX] [outer]");
        inj.sw = static_cast<uint16_t>(sw);
        // Marks the next unread word. For "inject 6A82 skip 1 count 2 ins 86" it goes from 2 to 4
        // to 6, and ParseFilter reads from ins on. The order is fixed: a skip after count reaches
        // ParseFilter, which refuses it.
        size_t at = 2;
        if (w.size() >= at + 2 && w[at] == "skip")
        {
            if (!ParseCount(w[at + 1], inj.skip) || inj.skip < 0)
                return Error("skip must be a number");
            at += 2;
        }
        if (w.size() >= at + 2 && w[at] == "count")
        {
            if (!ParseCount(w[at + 1], inj.count) || inj.count < 1)
                return Error("count must be a number from 1");
            at += 2;
        }
        if (!ParseFilter(w, at, inj.filter, &inj.outer))
            return Error("filter words are cla XX, ins XX, p1 XX and outer");
        m_card.Inject(inj);
        return "ok\n";
    }
    if (cmd == "channel")
    {
        ChannelMode mode;
        size_t at = 2;
        if (w.size() == 2 && w[1] == "off")
        {
            m_card.SetChannelMode(mode);
            return "ok\n";
        }
        // Each condition parses its number straight into mode, so a bad number fails the condition
        // and ends in the usage error. The filter starts at word 3 after a form with a number, and
        // at 2 after wronglen, which has none.
        if (w.size() >= 3 && w[1] == "more" && ParseCount(w[2], mode.chunk))
        {
            mode.kind = ChannelCase::MoreData;
            at = 3;
        }
        else if (w.size() >= 2 && w[1] == "wronglen")
        {
            mode.kind = ChannelCase::WrongLength;
        }
        else if (w.size() >= 3 && w[1] == "busy" && ParseCount(w[2], mode.polls) && mode.polls >= 1)
        {
            mode.kind = ChannelCase::Busy;
            at = 3;
        }
        else if (w.size() >= 3 && w[1] == "busyfor" && ParseCount(w[2], mode.busyMs) &&
                 mode.busyMs >= 1)
        {
            // busy and busyfor share this kind; the field they fill, polls or busyMs, tells them
            // apart.
            mode.kind = ChannelCase::Busy;
            at = 3;
        }
        else
        {
            return Error(
                "channel off | more K | wronglen | busy N | busyfor MS, then cla/ins/p1 XX");
        }
        if (!ParseFilter(w, at, mode.filter, nullptr))
            return Error("filter words are cla XX, ins XX and p1 XX");
        m_card.SetChannelMode(mode);
        return "ok\n";
    }
    if (cmd == "log")
    {
        if (w.size() == 2 && w[1] == "clear")
        {
            m_card.ClearLog();
            return "ok\n";
        }
        size_t last = Card::kLogLimit;
        if (w.size() == 2 && ParseCount(w[1], n))
            last = static_cast<size_t>(n);
        else if (w.size() != 1)
            return Error("log [N] | log clear");
        std::vector<LogEntry> log = m_card.Log();
        // With 10 entries and N = 3, from is 7. The comparison guards the unsigned subtraction,
        // which would wrap when N is larger than the log; N = 0 leaves just the ok line.
        size_t from = log.size() > last ? log.size() - last : 0;
        std::ostringstream out;
        out << "ok\n";
        for (size_t i = from; i < log.size(); ++i)
        {
            const LogEntry& e = log[i];
            out << e.seq << " " << e.source << " " << (e.secure ? "sm" : "plain") << " "
                << ToHex(e.command) << " " << ToHex(e.answer) << (e.injected ? " injected" : "")
                << "\n";
        }
        return out.str();
    }
    if (cmd == "session")
    {
        if (w.size() == 2 && w[1] == "clear")
        {
            m_card.ClearSessionKey();
            return "ok\n";
        }
        if (w.size() == 1)
            return std::string("ok\n") + (m_card.HasSessionKey() ? "active" : "none") + "\n";
        return Error("session [clear]");
    }
    if (cmd == "tamper")
    {
        if (w.size() == 2 && w[1] == "clear")
        {
            m_card.ClearTampers();
            return "ok\n";
        }
        static const struct
        {
            const char* name;
            Tamper kind;
        } kinds[] = {{"echo", Tamper::Echo},
                     {"signature", Tamper::Signature},
                     {"length", Tamper::Length},
                     {"padding", Tamper::Padding}};
        // Without a number the count is 1. The number is checked before the name, so a line with
        // both wrong reports the count.
        n = 1;
        if (w.size() == 3 && !ParseCount(w[2], n))
            return Error("tamper count must be a number");
        for (const auto& k : kinds)
            if ((w.size() == 2 || w.size() == 3) && w[1] == k.name)
            {
                m_card.SetTamper(k.kind, n);
                return "ok\n";
            }
        return Error("tamper echo|signature|length|padding [N] | tamper clear");
    }
    if (cmd == "devcert")
    {
        Bytes content;
        if (w.size() == 2 && w[1] == "default")
        {
            // content is still empty here, which stands for the default object; the HEX form
            // therefore refuses an empty value.
            m_card.SetDeviceObject(content);
            return "ok\n";
        }
        if (w.size() != 2 || !FromHex(w[1], content) || content.empty() || content.size() > 2048)
            return Error("devcert HEX (1 to 2048 bytes) | devcert default");
        m_card.SetDeviceObject(content);
        return "ok\n";
    }
    return Error("unknown command \"" + cmd + "\"; try help");
}
}  // namespace keysim
