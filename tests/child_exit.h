// Runs a piece of code in a child process, for code that ends the program: what it wrote to
// standard error and how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct ChildExit {
    bool exited = false;  // ended through exit, not a signal
    int status = -1;
    std::string stderrText;
    std::string stdoutText;
};

inline ChildExit RunInChild(const std::function<void()>& body) {
    ChildExit result;
    int pipeFds[2];
    int outFds[2];
    if (::pipe(pipeFds) != 0) {
        return result;
    }
    if (::pipe(outFds) != 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return result;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::close(outFds[0]);
        ::dup2(pipeFds[1], 2);
        ::dup2(outFds[1], 1);
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ::close(outFds[1]);
    // What the code writes is small: a pipe holds the one while the other is read.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        result.stderrText.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    while ((n = ::read(outFds[0], buffer, sizeof buffer)) > 0) {
        result.stdoutText.append(buffer, static_cast<size_t>(n));
    }
    ::close(outFds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
    return result;
}
