// keysim: one simulated key per process, reached over a Unix socket (and, if
// asked, as the virtual card of a vpcd reader driver).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CardCrypto.h"
#include "CardKeys.h"
#include "KeysimServer.h"
#include "SimKey.h"
#include "keysim_paths.h"

namespace
{
const char kUsage[] =
    "usage: keysim --socket PATH [options]\n"
    "  --socket PATH        Unix socket the key is reached at\n"
    "  --unit XXXX          4 characters after the serial prefix (default: from PATH)\n"
    "  --prefix XXXX        maker's serial prefix (default KSIM)\n"
    "  --program-id ID      program id in the serial text (default 1801)\n"
    "  --serial-value TEXT  stored serial value, 1 to 33 characters (default: prefix,\n"
    "                       unit and program id)\n"
    "  --device NAME        device credential of the test PKI (default dev01)\n"
    "  --device-cert DER --device-key PEM   device credential from files\n"
    "  --containers N       records of the container file (default 5)\n"
    "  --attribute-length N bytes of the attribute record, 32 to 255 (default 32)\n"
    "  --state FILE         keep the card state (files, PINs) in FILE across runs\n"
    "  --user-pin PIN       the new key's user PIN (default 907352)\n"
    "  --pin-changed        the user PIN counts as changed from its initial value\n"
    "  --uninitialised      the user PIN is not set\n"
    "  --settings FILE      the system's settings with the maker's values (default:\n"
    "                       the staged Config.ini when it exists)\n"
    "  --birth-id HEX       the factory identity record (default: none)\n"
    "  --button-timeout S   seconds a confirmation waits for the button (default 60)\n"
    "  --vpcd HOST:PORT     also serve a vpcd reader driver listening there\n"
    "  --usb-vid HEX --usb-pid HEX          USB ids (default " KEYSIM_USB_VID_TEXT
    ":" KEYSIM_USB_PID_TEXT ")\n";

bool ParseHex16(const char* text, uint16_t& out)
{
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 16);
    if (!*text || *end || v > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// Seconds, fractions allowed, up to a day.
bool ParseSeconds(const char* text, int& ms)
{
    char* end = nullptr;
    double s = strtod(text, &end);
    if (!*text || *end || !(s >= 0 && s <= 86400))
        return false;
    ms = static_cast<int>(s * 1000 + 0.5);
    return true;
}

std::string UnitFromPath(const std::string& path)
{
    keysim::Bytes d = keysim::CardCrypto::Sha1(keysim::Bytes(path.begin(), path.end()));
    return keysim::ToHex(d.data(), 2);
}
}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath, vpcd, device = "dev01", cert, key;
    keysim::CardConfig config;
    keysim::UsbIdentity usb;
    usb.vendorId = KEYSIM_USB_VID;
    usb.productId = KEYSIM_USB_PID;
    bool unitGiven = false, settingsGiven = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--help" || a == "-h")
        {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--pin-changed" || a == "--uninitialised")
        {
            (a == "--pin-changed" ? config.pins.userChanged : config.pins.initialised) =
                a == "--pin-changed";
            continue;
        }
        if (i + 1 >= argc)
        {
            fprintf(stderr, "keysim: %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--socket")
            socketPath = v;
        else if (a == "--unit")
        {
            config.identity.unit = v;
            unitGiven = true;
        }
        else if (a == "--prefix")
            config.identity.prefix = v;
        else if (a == "--program-id")
            config.identity.programId = v;
        else if (a == "--serial-value")
        {
            config.identity.storedSerial = v;
            if (config.identity.storedSerial.empty())
            {
                fprintf(stderr, "keysim: --serial-value needs 1 to 33 characters\n%s", kUsage);
                return 2;
            }
        }
        else if (a == "--device")
            device = v;
        else if (a == "--device-cert")
            cert = v;
        else if (a == "--device-key")
            key = v;
        else if (a == "--containers")
            config.containerRecords = atoi(v);
        else if (a == "--attribute-length")
            config.attributeLength = atoi(v);
        else if (a == "--state")
            config.stateFile = v;
        else if (a == "--vpcd")
            vpcd = v;
        else if (a == "--user-pin" && *v)
            config.pins.userPin = v;
        else if (a == "--settings")
        {
            config.settingsFile = v;
            settingsGiven = true;
        }
        else if (a == "--birth-id" && keysim::FromHex(v, config.birthId) &&
                 !config.birthId.empty() && config.birthId.size() <= 0xFFFF)
            continue;
        else if (a == "--button-timeout" && ParseSeconds(v, config.buttonTimeoutMs))
            continue;
        else if (a == "--usb-vid" && ParseHex16(v, usb.vendorId))
            continue;
        else if (a == "--usb-pid" && ParseHex16(v, usb.productId))
            continue;
        else
        {
            fprintf(stderr, "keysim: bad option %s %s\n%s", a.c_str(), v, kUsage);
            return 2;
        }
    }
    if (socketPath.empty() && vpcd.empty())
    {
        fprintf(stderr, "keysim: --socket or --vpcd is needed\n%s", kUsage);
        return 2;
    }
    if (!unitGiven)
        config.identity.unit = UnitFromPath(socketPath.empty() ? vpcd : socketPath);
    if (cert.empty() != key.empty())
    {
        fprintf(stderr, "keysim: --device-cert and --device-key go together\n");
        return 2;
    }
    if (cert.empty())
    {
        if (device.find('/') != std::string::npos)
        {
            fprintf(stderr, "keysim: --device takes a name of the test PKI\n");
            return 2;
        }
        cert = std::string(KEYSIM_PKI_DEVICE_DIR) + "/" + device + ".cert.der";
        key = std::string(KEYSIM_PKI_DEVICE_DIR) + "/" + device + ".key.pem";
    }
    // The staged settings serve when they can; a key without them has no unblocking key.
    keysim::MakerSettings staged;
    std::string ignored;
    if (!settingsGiven && staged.Load(KEYSIM_DEFAULT_SETTINGS, ignored))
        config.settingsFile = KEYSIM_DEFAULT_SETTINGS;
    config.deviceCert = cert;
    config.deviceKey = key;

    keysim::SimKey sim;
    std::string error;
    if (!sim.Init(config, usb, error))
    {
        fprintf(stderr, "keysim: %s\n", error.c_str());
        return 1;
    }
    keysim::KeysimServer server(sim);
    if ((!socketPath.empty() && !server.Listen(socketPath, error)) ||
        (!vpcd.empty() && !server.SetVpcd(vpcd, error)))
    {
        fprintf(stderr, "keysim: %s\n", error.c_str());
        return 1;
    }
    return server.Run();
}
