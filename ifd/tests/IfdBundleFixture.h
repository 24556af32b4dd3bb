// Installs a copy of the built reader driver into a bundle folder of its own
// under the test's build folder, with a given Info.plist, and binds its entry
// points: every copy is a fresh driver with its own state.
#ifndef TQ_IFD_BUNDLE_FIXTURE_H
#define TQ_IFD_BUNDLE_FIXTURE_H

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <dlfcn.h>

extern "C" {
#include <ifdhandler.h>
}

// Signatures repeated by hand from the handler interface. dlsym knows no types, so a mistake here
// still compiles and shows up as a bad call; keep them equal to the driver's definitions.
struct IfdEntryPoints
{
    RESPONSECODE (*CreateChannelByName)(DWORD, LPSTR);
    RESPONSECODE (*CreateChannel)(DWORD, DWORD);
    RESPONSECODE (*CloseChannel)(DWORD);
    RESPONSECODE (*GetCapabilities)(DWORD, DWORD, PDWORD, PUCHAR);
    RESPONSECODE (*SetCapabilities)(DWORD, DWORD, DWORD, PUCHAR);
    RESPONSECODE (*SetProtocolParameters)(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR);
    RESPONSECODE (*PowerICC)(DWORD, DWORD, PUCHAR, PDWORD);
    RESPONSECODE(*TransmitToICC)
    (DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR, PDWORD, PSCARD_IO_HEADER);
    RESPONSECODE (*Control)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD);
    RESPONSECODE (*ICCPresence)(DWORD);
    int (*GetDeviceType)(void);
};

// An Info.plist for the key's ids, with short waits; extra lines go before </dict>.
inline std::string MakeInfoPlist(const std::string& vendors, const std::string& products,
                                 const std::string& names, const std::string& extra = "",
                                 bool withCopyright = true)
{
    // The three lists must already be made of PlistString lines and are parallel: the first vendor
    // belongs to the first product and the first name.
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    t += "\t<key>ifdLogLevel</key>\n\t<string>0x0003</string>\n";
    t += "\t<key>ifdDriverOptions</key>\n\t<string>0x0000</string>\n";
    t += "\t<key>ifdManufacturerString</key>\n\t<string>Test maker</string>\n";
    t += "\t<key>ifdProductString</key>\n\t<string>Test key</string>\n";
    t += "\t<key>ifdVendorID</key>\n\t<array>\n" + vendors + "\t</array>\n";
    t += "\t<key>ifdProductID</key>\n\t<array>\n" + products + "\t</array>\n";
    t += "\t<key>ifdFriendlyName</key>\n\t<array>\n" + names + "\t</array>\n";
    if (withCopyright)
        t += "\t<key>Copyright</key>\n\t<string>Test</string>\n";
    // One millisecond each, so that tests with busy or still-working answers stay quick.
    t += "\t<key>ifdRetryDelayMs</key>\n\t<string>1</string>\n";
    t += "\t<key>ifdPollDelayMs</key>\n\t<string>1</string>\n";
    // Placed after the other keys on purpose: the bundle reader takes the last occurrence of a
    // key, so extra can also replace a value set above.
    t += extra;
    t += "</dict>\n</plist>\n";
    return t;
}

// One element per line, because the bundle reader takes just the first of two strings on one line.
// The value is not escaped and would end at a '<'.
inline std::string PlistString(const std::string& v)
{
    return "\t\t<string>" + v + "</string>\n";
}

// Owns a bundle folder and the driver loaded from it. Install comes first and must succeed before
// ep is called.
class IfdBundle
{
public:
    // plist empty: the bundle has no Info.plist at all.
    bool Install(const std::string& name, const std::string& plist)
    {
        namespace fs = std::filesystem;
        m_root = fs::path(IFD_TEST_BUNDLES) / (name + ".bundle");
        // Clears what an earlier run left, as copy_file fails when its target exists. Two bundles
        // in use at the same time therefore need different names.
        fs::remove_all(m_root);
        fs::create_directories(m_root / "Contents" / "Linux");
        if (!plist.empty())
            std::ofstream(m_root / "Contents" / "Info.plist") << plist;
        fs::path lib = m_root / "Contents" / "Linux" / "libifdbn.so";
        fs::copy_file(IFDBN_PATH, lib);
        // The loader tells libraries apart by file, so each copy gets its own globals, and
        // RTLD_LOCAL keeps its symbols away from the other copies. RTLD_NOW makes an unresolved
        // symbol fail here and not in the middle of a test.
        m_handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
        {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            return false;
        }
        bool ok = true;
        // Bind stands before "&& ok", so the remaining entry points are still bound after one was
        // not found.
        ok = Bind(ep.CreateChannelByName, "IFDHCreateChannelByName") && ok;
        ok = Bind(ep.CreateChannel, "IFDHCreateChannel") && ok;
        ok = Bind(ep.CloseChannel, "IFDHCloseChannel") && ok;
        ok = Bind(ep.GetCapabilities, "IFDHGetCapabilities") && ok;
        ok = Bind(ep.SetCapabilities, "IFDHSetCapabilities") && ok;
        ok = Bind(ep.SetProtocolParameters, "IFDHSetProtocolParameters") && ok;
        ok = Bind(ep.PowerICC, "IFDHPowerICC") && ok;
        ok = Bind(ep.TransmitToICC, "IFDHTransmitToICC") && ok;
        ok = Bind(ep.Control, "IFDHControl") && ok;
        ok = Bind(ep.ICCPresence, "IFDHICCPresence") && ok;
        ok = Bind(ep.GetDeviceType, "GetDeviceType") && ok;
        return ok;
    }

    // Unloads the driver before its file is deleted. The error_code form of remove_all reports
    // through ec, so a failed deletion does not throw out of the destructor.
    ~IfdBundle()
    {
        if (m_handle != nullptr)
            dlclose(m_handle);
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    std::string InfoPlistPath() const { return (m_root / "Contents" / "Info.plist").string(); }

    // The pointers lead into the loaded library and are dead once this object is destroyed.
    IfdEntryPoints ep{};

private:
    // T is deduced from the slot, so the cast always yields that slot's own type.
    template <typename T>
    bool Bind(T& slot, const char* name)
    {
        slot = reinterpret_cast<T>(dlsym(m_handle, name));
        return slot != nullptr;
    }

    std::filesystem::path m_root;
    void* m_handle = nullptr;
};

#endif
