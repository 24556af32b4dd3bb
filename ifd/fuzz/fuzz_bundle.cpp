// libFuzzer target: the driver bundle reader on any Info.plist text, and what
// the driver asks of the keys it finds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BundleInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BundleInfo info;
    bundleParseText(std::string(reinterpret_cast<const char*>(data), size), info);
    for (const char* key : {"ifdVendorID", "ifdProductID", "ifdFriendlyName", "ifdLogLevel",
                            "ifdDriverOptions", "Copyright", "ifdExchangeDelayUs"})
    {
        const std::vector<std::string>* values = nullptr;
        if (bundleFind(info, key, &values) == 0)
        {
            for (const std::string& v : *values)
                bundleNumber(v);
        }
    }
    // Names that the file itself uses are found again.
    if (!info.empty())
        bundleFind(info, info.front().name.c_str(), nullptr);
    return 0;
}
