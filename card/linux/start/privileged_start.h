// The program's privileged first step, in main() before anything of Qt exists: refuse to run
// set-user-ID or set-group-ID, resolve the card and take the way to its ports, then give up
// every capability for good, and only then open the access trace. Qt starts threads and loads
// plugins from paths a user can set; none of that may run with privilege, and capabilities and
// port permission belong to each thread.
#pragma once

#include "card/linux/card_host.h"
#include "card/port_settings.h"

// 0 when the program may go on; otherwise the exit status, the reason on standard error. The
// outcome for the card (found, refused, no port access) is the port library's to report later,
// through OpenKivPort and GetDevicePortAddress; it does not stop the program.
int PrepareProcessForCard();
int PrepareProcessForCard(const PortSettings& settings, const CardHost& host);
