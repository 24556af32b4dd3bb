// Reader of the driver bundle's Info.plist: keys in file order, each with its
// string values in file order.
#ifndef TQ_IFD_BUNDLE_INFO_H
#define TQ_IFD_BUNDLE_INFO_H

#include <cstddef>
#include <string>
#include <vector>

struct BundleKey
{
    std::string name;
    std::vector<std::string> values;
};

typedef std::vector<BundleKey> BundleInfo;

// The Info.plist beside the driver: cut the driver's own path at "/Contents/"
// and append "/Contents/Info.plist"; without that part, the built-in bundle.
// 1 when derived from the driver's location, 0 for the built-in path.
int GetBundleInfoPath(char* buffer, size_t size);

// Parses the file: 0, or 1 when it cannot be opened (logged through the
// daemon's logging call).
int bundleParse(const char* path, BundleInfo& out);

// Parses text already read (the file's content).
void bundleParseText(const std::string& text, BundleInfo& out);

// The values of the key's last occurrence (names compared exactly): 0, or 1
// when the key is missing.
int bundleFind(const BundleInfo& info, const char* key, const std::vector<std::string>** values);

// Reads a number as the bundle writes them: decimal, hexadecimal after "0x",
// octal after a leading 0. 0 for text that is not a number.
unsigned long bundleNumber(const std::string& text);

// Writes a line through the daemon's logging call log_msg(priority, format,
// ...) when the daemon offers it, else to syslog.
void ifdLogMsg(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
