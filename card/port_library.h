// Setting up the process's port library, and what it can tell about the card it reaches.
// The four operations themselves are declared in card/card_io.h.
#pragma once

#include <string>

#include "card/card_access.h"

// Makes `access` the process's port library. Every later OpenKivPort, GetDevicePortAddress,
// inportb and outportb answers from it. With a non-empty `tracePath`, every port access that is
// performed is appended to that file.
void InstallPortLibrary(CardAccess access, const std::string& tracePath = {});

// The start without privilege: the card and trace file named by the settings. The privileged
// start, PrepareProcessForCard (card/privileges.h), does the same in two steps: the card while
// it holds its capabilities, the trace once they are gone.
void OpenPortLibraryFromSettings(const PortSettings& settings,
                                 const CardHost& host = RealCardHost());

// Opens the installed port library's trace file (nothing for an empty path). A file that cannot
// be opened is reported on standard error and the program goes on without it.
void OpenPortTrace(const std::string& path, const CardHost& host);

// Forgets the installed port library; the next call of an operation sets one up again from the
// environment (the simulated card only: a real card is reached only through the program's
// privileged first step). For tests.
void ResetPortLibrary();

// The port library's last word for the user: why OpenKivPort or GetDevicePortAddress failed,
// or which card was found and how it is reached.
std::string PortLibraryMessage();

// True while the card in use is the built-in simulation rather than hardware.
bool PortLibraryIsSimulated();
