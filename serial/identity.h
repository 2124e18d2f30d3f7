// identity.h - whether a terminal device is the printer's to take. A name
// such as /dev/pts/3 or /dev/ttyUSB0 is given to another device once the
// printer's has gone (somebody's new terminal, a scale plugged in where the
// adapter was); the tty line checks both before it changes a setting or
// writes a byte, at the first open and at every reopen. Internal to the
// library.
#ifndef DF_IDENTITY_H
#define DF_IDENTITY_H

#include <string>

// What the device under aPath is, as far as the machine tells: for a USB
// adapter "USB vendor:product "product" serial S" from sysfs, else "by-id
// NAME" when a /dev/serial/by-id name points at it; "" when nothing tells
// (a built-in port, a pty). On Windows, of a port COMn: "USB vendor:product
// serial S" from the device's instance ID (DfComIdentity).
std::string DfDeviceIdentity(const char *aPath);

// The machine's own answer (sysfs and /dev/serial/by-id on Linux, the
// system's device list on Windows), which DfDeviceIdentity gives unless the
// tests have set a source of their own.
std::string DfMachineIdentity(const char *aPath);

// A Windows device instance ID as an identity: "USB\VID_0403&PID_6001\A1"
// (or an adapter driver's own bus, "FTDIBUS\VID_0403+PID_6001+A1A\0000")
// is "USB 0403:6001 serial A1" ("serial none" where Windows made the last
// part up, with '&' in it); any other device (a built-in port) is "".
std::string DfComIdentity(const std::string &aInstanceId);

// The check before a tty or a COM port is opened: at the first open
// (aRetry false) what the device under aPath is goes into aKnown; at a
// reopen, a device that is not the one of the first open is refused: false,
// with aWhy "PATH is now another device (was ..., now ...); not taken".
bool DfSameDevice(const std::string &aPath, bool aRetry, std::string &aKnown, std::string &aWhy);

// The name in aByIdDir (/dev/serial/by-id: udev's names of USB serial
// devices, made of their make, model and serial number) that points at the
// same device as aPath; "" when there is none.
std::string DfByIdName(const char *aPath, const char *aByIdDir = "/dev/serial/by-id");

// Where the identities come from: a function of the tests', or NULL for the
// machine's (sysfs and /dev/serial/by-id).
typedef std::string (*DfIdentitySource)(const char *aPath);
void DfSetIdentitySource(DfIdentitySource aFn);

// Whether the terminal open on aFd is the controlling terminal of a session:
// 0 of none, 1 of this program's own session, 2 of another session.
int DfTerminalOwner(int aFd);

#endif
