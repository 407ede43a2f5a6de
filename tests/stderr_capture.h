// Captures what the code under test writes to standard error.
#pragma once

#include <unistd.h>

#include <QTemporaryFile>
#include <cstdio>
#include <string>

// Points descriptor 2 at a temporary file for the object's lifetime, so direct writes are caught
// as well as stdio output; Text() reads the file back and the destructor restores the saved
// descriptor.
class StderrCapture {
  public:
    StderrCapture() {
        file_.open();
        // Text still buffered from before the capture goes to the old descriptor, not into the
        // file.
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(file_.handle(), 2);
    }
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string Text() {
        std::fflush(stderr);
        file_.seek(0);
        return file_.readAll().toStdString();
    }

  private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    QTemporaryFile file_;
    int saved_ = -1;
};
