// identity_win.cpp - Windows: what the device behind a port COMn is. The
// system's list of present ports (SetupAPI, the Ports class) gives each
// port's name (its PortName) and the instance ID of its device, which for a
// USB adapter holds its vendor, product and serial number. A port the list
// does not have (a built-in one, one that Wine maps to a Unix device) does
// not say what it is: "".
#include "identity.h"
#include "line.h"
#include "win_compat.h"

#include <devguid.h>
#include <setupapi.h>
#include <stdio.h>
#include <string.h>

#include <string>

std::string DfMachineIdentity(const char *aPath) {
    const int com = DfComNumber(aPath);
    if (com == 0) return "";
    char want[16];
    snprintf(want, sizeof want, "COM%d", com);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, NULL, NULL, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return "";
    std::string found;
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[32] = "";
        DWORD size = sizeof name - 1, type = 0;
        LONG r = RegQueryValueExA(key, "PortName", NULL, &type, (BYTE *)name, &size);
        RegCloseKey(key);
        if (r != ERROR_SUCCESS || type != REG_SZ || _stricmp(name, want) != 0) continue;
        char id[512];
        if (SetupDiGetDeviceInstanceIdA(set, &dev, id, sizeof id, NULL)) found = DfComIdentity(id);
        if (found.empty()) break;  // the port is there and does not say what it is
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}
