/*
 * Turns the facts gathered after a failed exec into a message, trying the specific causes before
 * the general one. It works only from the two structures it is given.
 */
#include "launcher/start_refusal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool Holds(const std::vector<gid_t>& groups, gid_t group) {
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Executable by its group alone, and this user neither its owner nor in that group: the
// package's root:iocard 0750.
bool LeftOutOfTheGroup(const ProgramFile& program, const Caller& caller) {
    // EACCES alone does not prove this cause, since a folder that may not be searched gives it
    // too; hence the mode and membership tests. A 0755 file fails them and gets the general
    // message.
    return program.execError == EACCES && (program.mode & S_IXGRP) != 0 &&
           (program.mode & S_IXOTH) == 0 && caller.uid != program.owner &&
           !Holds(caller.sessionGroups, program.group);
}

}  // namespace

std::string StartRefusal(const ProgramFile& program, const Caller& caller) {
    // Comes first because a file that was not found has only default owner, group and mode.
    if (!program.exists) {
        return "there is no " + program.path + " (" + std::strerror(program.execError) +
               "): install dio-loopback again";
    }
    if (LeftOutOfTheGroup(program, caller)) {
        // Listed for the account but not held by the session: a new login is enough.
        if (Holds(caller.accountGroups, program.group)) {
            return caller.name + " was added to the group " + program.groupName +
                   " after this session began, so the session does not hold it yet: log out "
                   "and in again, then start the test again";
        }
        return "only root and the members of the group " + program.groupName + " may run " +
               program.path + ", and " + caller.name +
               " is not one of them. An administrator adds this user with: sudo adduser " +
               caller.name + " " + program.groupName + " (then log out and in again)";
    }
    return "cannot start " + program.path + ": " + std::strerror(program.execError);
}
