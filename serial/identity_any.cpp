// identity_any.cpp - what both systems share of the check that a device is
// the printer's: where identities come from, the check itself, and what a
// Windows device instance ID tells.
#include "identity.h"

#include <ctype.h>

#include <atomic>

namespace {

std::atomic<DfIdentitySource> gSource{nullptr};

// The four hexadecimal digits after aKey ("VID_", "PID_") in aId, in lower
// case as sysfs gives them; "" when they are not there.
std::string hexAfter(const std::string &aId, const char *aKey) {
    size_t at = aId.find(aKey);
    if (at == std::string::npos) return "";
    std::string hex = aId.substr(at + 4, 4);
    if (hex.size() != 4) return "";
    for (char &c : hex) {
        if (!isxdigit((unsigned char)c)) return "";
        c = (char)tolower((unsigned char)c);
    }
    return hex;
}

}  // namespace

std::string DfDeviceIdentity(const char *aPath) {
    DfIdentitySource fn = gSource.load();
    return fn ? fn(aPath) : DfMachineIdentity(aPath);
}

void DfSetIdentitySource(DfIdentitySource aFn) { gSource.store(aFn); }

bool DfSameDevice(const std::string &aPath, bool aRetry, std::string &aKnown, std::string &aWhy) {
    std::string identity = DfDeviceIdentity(aPath.c_str());
    if (!aRetry) {
        aKnown = identity;
        return true;
    }
    if (aKnown.empty() || identity == aKnown) return true;
    aWhy = aPath + " is now another device (was " + aKnown + ", now " +
           (identity.empty() ? std::string("one that does not say what it is") : identity) + "); not taken";
    return false;
}

std::string DfComIdentity(const std::string &aInstanceId) {
    std::string up;
    for (char c : aInstanceId) up += (char)toupper((unsigned char)c);
    const std::string vendor = hexAfter(up, "VID_"), product = hexAfter(up, "PID_");
    if (vendor.empty() || product.empty()) return "";
    // the serial number: the part after the last separator of the hardware
    // IDs ("\\" on USB, "+" on an adapter driver's bus, whose last part is
    // the port's number)
    size_t first = aInstanceId.find('\\');
    size_t last = aInstanceId.rfind('\\');
    std::string serial;
    if (up.compare(0, 4, "USB\\") == 0 && last != first) {
        serial = aInstanceId.substr(last + 1);
    } else if (first != std::string::npos && last != first) {
        std::string ids = aInstanceId.substr(first + 1, last - first - 1);
        size_t plus = ids.rfind('+');
        if (plus != std::string::npos) serial = ids.substr(plus + 1);
    }
    // a number the system made up (no serial number on the device) has '&' in it
    if (serial.empty() || serial.find('&') != std::string::npos) serial = "none";
    return "USB " + vendor + ":" + product + " serial " + serial;
}
