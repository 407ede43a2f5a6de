/*
 * Moves single bytes to and from the card by reading and writing the port device at the file
 * position equal to the port number. OpenDevPort supplies the descriptor and DevPortPorts then
 * owns it. Read and Write report failures to the caller, while In and Out wrap them and end the
 * program instead.
 */
#include "card/linux/ports/devport_ports.h"

#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "card/card_io.h"
#include "card/messages.h"

namespace {

// The error counts only when done is negative; after a transfer of 0 bytes errno says nothing, so
// the count is reported.
std::string TransferFailed(const char* what, uint16_t port, ssize_t done, int error) {
    std::string text = std::string(what) + " port " + HexPort(port) + " through /dev/port failed: ";
    if (done < 0) {
        return text + std::strerror(error);
    }
    return text + "transferred " + std::to_string(done) + " bytes instead of 1";
}

}  // namespace

Result<int> OpenDevPort(const SystemCalls& calls, const std::string& path) {
    int fd = calls.open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return Failure{std::strerror(error), error};
    }
    return fd;
}

DevPortPorts::DevPortPorts(SystemCalls calls, int fd, uint16_t base)
    : calls_(std::move(calls)), fd_(fd), base_(base) {}

DevPortPorts::~DevPortPorts() {
    if (fd_ >= 0) {
        calls_.close(fd_);
    }
}

Result<uint8_t> DevPortPorts::Read(int offset) {
    assert(offset >= 0 && offset < kCardPortCount);
    // Base 0x300 with offset 3 gives port 0x303, which is also the file position.
    const auto port = static_cast<uint16_t>(base_ + offset);
    uint8_t value = 0;
    ssize_t done;
    // A signal can interrupt the call before the byte moves; only then is it repeated.
    do {
        done = calls_.pread(fd_, &value, 1, static_cast<off_t>(port));
    } while (done < 0 && errno == EINTR);
    if (done != 1) {
        return Failure{TransferFailed("reading", port, done, errno)};
    }
    return value;
}

std::optional<Failure> DevPortPorts::Write(int offset, uint8_t value) {
    assert(offset >= 0 && offset < kCardPortCount);
    const auto port = static_cast<uint16_t>(base_ + offset);
    ssize_t done;
    do {
        done = calls_.pwrite(fd_, &value, 1, static_cast<off_t>(port));
    } while (done < 0 && errno == EINTR);
    if (done != 1) {
        return Failure{TransferFailed("writing", port, done, errno)};
    }
    return std::nullopt;
}

uint8_t DevPortPorts::In(int offset) {
    Result<uint8_t> read = Read(offset);
    if (!read.ok()) {
        EndOnPortFailure(read.failure.error);
    }
    // Reached only with a value, as EndOnPortFailure does not return.
    return *read.value;
}

void DevPortPorts::Out(int offset, uint8_t value) {
    if (std::optional<Failure> failed = Write(offset, value)) {
        EndOnPortFailure(failed->error);
    }
}
