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
// (a built-in port, a pty).
std::string DfDeviceIdentity(const char *aPath);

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
