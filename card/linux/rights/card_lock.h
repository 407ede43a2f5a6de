// One program at a time on a real card: an advisory lock (flock) on a file for each of the
// card's eight ports, held for the program's life. Two programs stepping one card would
// interleave their control words, and each would see faults that are not there; a card named
// by a base a few ports off (0x304 beside 0x300) is the same chips, and its ports' locks meet.
//
// The files live in a folder that only root and the group iocard may write (made at boot by the
// package, or by a run as root), sticky so that a member cannot delete another's lock file. A
// folder or file that anyone else could change is refused: a lock that another user can hold,
// remove or fake is no lock, and the card is not used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/card_access.h"
#include "card/linux/card_host.h"
#include "card/result.h"

class CardLock : public CardHold {
  public:
    CardLock(std::vector<int> fds, std::function<int(int)> close)
        : fds_(std::move(fds)), close_(std::move(close)) {}
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;
    ~CardLock() override {
        for (int fd : fds_) {
            close_(fd);
        }
    }

  private:
    std::vector<int> fds_;
    std::function<int(int)> close_;
};

// Why this user could not take a card's lock, if it could not: for a look that makes nothing
// (the card list), before anything is opened. Root may always; another user only as a member of
// the trusted folder's group.
std::optional<Failure> LockOutOfReach(const CardHost& host);

// The lock file of one port, e.g. /run/lock/dio-loopback/port-0x300.lock.
std::string PortLockPath(const CardHost& host, uint16_t port);

// Takes the locks of the card's eight ports from `base` without waiting, and writes this
// program's PID and name into each for a second program to name. Another program holding one is
// a failure: "the card is in use by PID N (name) ...". So is a lock that cannot be taken or
// trusted (the folder missing, or writable by others than root and its group), with the reason
// and what root can do about it. Root makes the folder when it is missing.
Result<std::unique_ptr<CardLock>> LockCard(const CardHost& host, uint16_t base);
