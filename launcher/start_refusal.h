// Why the window program could not be started for this user, said so that a bench user who
// started it from the desktop menu knows what to do. The launcher asks only after the exec
// itself has failed: the exec is the test, these facts only explain it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The window program as the failed exec found it.
struct ProgramFile {
    std::string path;
    int execError = 0;  // errno of the failed exec
    bool exists = false;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string groupName;  // the file's group's name, or its number when it has none
};

// Who asked.
struct Caller {
    uid_t uid = 0;
    std::string name;
    std::vector<gid_t> sessionGroups;  // the groups this process holds (its session's)
    std::vector<gid_t> accountGroups;  // the groups the group database gives the user now
};

// One or two sentences: what is in the way and how to clear it.
std::string StartRefusal(const ProgramFile& program, const Caller& caller);
