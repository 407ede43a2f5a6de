// dio-loopback-launch, what the desktop entry starts. It becomes the window program at once
// (exec, with the same arguments and environment). Only when that is refused does it stay, to
// say why on standard error and in a dialog: the package lets only root and the group iocard
// run the window program, and a bench user outside it who starts the test from the menu would
// otherwise see nothing at all. It holds no privilege and needs none.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "display_check.h"
#include "launcher/start_refusal.h"

namespace {

// The window program beside this one in the installation (bin/ from libexec/dio-loopback/),
// whatever the prefix it was installed under.
std::string WindowProgram() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder = error ? std::filesystem::path(".") : self.parent_path();
    return (folder / DIO_WINDOW_FROM_LAUNCHER).lexically_normal().string();
}

ProgramFile Inspect(const std::string& path, int execError) {
    ProgramFile program;
    program.path = path;
    program.execError = execError;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return program;
    }
    program.exists = true;
    program.owner = status.st_uid;
    program.group = status.st_gid;
    program.mode = status.st_mode;
    const struct group* entry = ::getgrgid(status.st_gid);
    program.groupName = entry ? entry->gr_name : std::to_string(status.st_gid);
    return program;
}

Caller WhoAsks() {
    Caller caller;
    caller.uid = ::getuid();
    const struct passwd* account = ::getpwuid(caller.uid);
    caller.name = account ? account->pw_name : std::to_string(caller.uid);
    const int held = ::getgroups(0, nullptr);
    if (held > 0) {
        caller.sessionGroups.resize(static_cast<size_t>(held));
        const int got = ::getgroups(held, caller.sessionGroups.data());
        caller.sessionGroups.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    caller.sessionGroups.push_back(::getegid());
    if (account) {
        int count = 32;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        while (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
        }
        groups.resize(static_cast<size_t>(count));
        caller.accountGroups = groups;
    }
    return caller;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string window = WindowProgram();
    std::vector<char*> arguments(argv, argv + argc);
    std::string name = "dio-loopback";
    arguments[0] = name.data();
    arguments.push_back(nullptr);
    ::execv(window.c_str(), arguments.data());
    const int execError = errno;

    const std::string reason = StartRefusal(Inspect(window, execError), WhoAsks());
    std::fprintf(stderr, "dio-loopback-launch: %s\n", reason.c_str());
    if (MissingDisplay(argc, argv)) {
        return 1;
    }
    QApplication application(argc, argv);
    ReleaseDisplayProbe();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("DIO loop-back test"),
                    QStringLiteral("The DIO loop-back test cannot start: %1.")
                        .arg(QString::fromStdString(reason)),
                    QMessageBox::Close);
    box.exec();
    return 1;
}
