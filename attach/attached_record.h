// What dio-loopback-attach keeps between its runs: the record of the cards it attached (one
// "BASE /dev/comediN" a line, which the programs read to know which node is which listed card),
// the folder that holds it, and the lock that lets one run at a time change either. And how a
// run checks the record against the kernel before it believes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card/card_io.h"
#include "card/linux/card_host.h"
#include "card/linux/kernel/comedi_devices.h"
#include "card/linux/kernel/ioports.h"
#include "card/result.h"

// The second 8255 of a card sits where channel 2 begins, four ports above the first.
inline constexpr auto kSecondChip = static_cast<uint32_t>(kChannel2Offset);

// An open folder, closed with it. Every file in it is reached relative to it, through the
// calls it was opened with, so no later step walks the path again.
class OpenFolder {
  public:
    OpenFolder(const SystemCalls& calls, int fd, std::string path)
        : calls_(calls), fd_(fd), path_(std::move(path)) {}
    OpenFolder(OpenFolder&& other) noexcept
        : calls_(other.calls_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    OpenFolder& operator=(OpenFolder&&) = delete;
    ~OpenFolder();

    const SystemCalls& calls() const { return calls_; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    const SystemCalls& calls_;
    int fd_;
    std::string path_;
};

// The folder at the absolute `path`, made (mode 0755) when it is missing, checked at every step
// from / as systemd-tmpfiles checks a path: no symbolic link is followed, every folder on the way
// is owned by root or `owner` and writable by nobody else (unless sticky, as /tmp is), and the
// folder itself is owned by `owner` and writable by it alone. Otherwise why not, with what root
// can do about it. `owner` is root, but for tests.
Result<OpenFolder> OpenOwnFolder(const SystemCalls& calls, const std::string& path, uid_t owner);

// Takes the lock of one run (the file `name` in the folder, the run's PID in it), waiting for
// another run that holds it to end; `waiting` is told whom it waits for. The lock is held until
// the program ends.
std::optional<Failure> LockRun(const OpenFolder& folder, const std::string& name,
                               const std::function<void(const std::string&)>& waiting);

// The text of the file `name` in the folder when it is a regular file owned by `owner` and
// writable by it alone, at most 64 KiB; otherwise why not, with errnum ENOENT when it is missing.
Result<std::string> ReadOwnFile(const OpenFolder& folder, const std::string& name, uid_t owner);

// Writes the record as the file `name` in the folder, through a temporary file renamed over it,
// so that a reader never sees half a record.
std::optional<Failure> WriteRecord(const OpenFolder& folder, const std::string& name,
                                   const std::map<uint32_t, std::string>& record);

// Whether the kernel's 8255 driver holds both chips' ports of the card at `base` (base to base+3
// and base+4 to base+7, as it requests them when attached there), as root reads /proc/ioports.
bool ChipsHeldAt(const std::vector<PortHolder>& holders, uint32_t base);

// The record as the kernel bears it out.
struct CheckedRecord {
    std::map<uint32_t, std::string> record;  // believed, and rebuilt
    std::vector<std::string> dropped;        // each entry the kernel contradicts, with why
    std::vector<std::string> rebuilt;        // each entry made from the kernel's state
    // Bases of this run whose chips the 8255 driver holds with no entry to say which node runs
    // them: the nodes it could be.
    std::map<uint32_t, std::vector<std::string>> unplaced;
};

// An entry is believed when /proc/comedi lists its node as attached to the 8255 driver and that
// driver holds both chips' ports at its base; one node named twice is believed for neither. A
// base of this run (`bases`) whose chips the driver holds with no entry is given the 8255
// device no entry names, when there is one such base and one such device; the kernel does not
// say which device holds which ports, so with more of either it is not guessed.
CheckedRecord CheckRecord(const std::map<uint32_t, std::string>& recorded,
                          const std::vector<ComediDevice>& devices,
                          const std::vector<PortHolder>& holders,
                          const std::vector<uint32_t>& bases);
