// One simulated key as a process serves it: the card, its USB side, and whether
// it is plugged in. Every plug-in gets a new plug id, so handles opened before
// an unplug stay dead as they would on a real bus.
#ifndef KEYSIM_SIM_KEY_H
#define KEYSIM_SIM_KEY_H

#include <atomic>
#include <string>

#include "Card.h"
#include "UsbEndpoint.h"

namespace keysim
{
struct UsbIdentity
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer = "Keysim";
    std::string product = "Simulated key";
};

class SimKey
{
public:
    SimKey() : m_usb(m_card) {}

    bool Init(const CardConfig& config, const UsbIdentity& usb, std::string& error);

    Card& GetCard() { return m_card; }
    UsbEndpoint& Usb() { return m_usb; }
    const UsbIdentity& GetUsbIdentity() const { return m_usbIdentity; }

    bool Plugged() const { return m_plugged; }
    uint64_t PlugId() const { return m_plugId; }
    void Unplug();
    void Plug();

    // "key=value" lines: plug state, USB ids and strings, identity records.
    std::string Info();
    // One control command; the reply's first line is "ok" or "error: ...".
    std::string Control(const std::string& line, bool& quit);

private:
    Card m_card;
    UsbEndpoint m_usb;
    UsbIdentity m_usbIdentity;
    std::atomic<bool> m_plugged{true};
    std::atomic<uint64_t> m_plugId{0};
};
}  // namespace keysim

#endif
