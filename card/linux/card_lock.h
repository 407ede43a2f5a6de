// One program at a time on a real card: an advisory lock (flock) on a file named after the
// card's base, held for the program's life. Two programs stepping one card would interleave
// their control words, and each would see faults that are not there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "card/card_access.h"
#include "card/linux/card_host.h"
#include "card/result.h"

class CardLock : public CardHold {
  public:
    CardLock(int fd, std::function<int(int)> close) : fd_(fd), close_(std::move(close)) {}
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;
    ~CardLock() override { close_(fd_); }

  private:
    int fd_;
    std::function<int(int)> close_;
};

// The lock file of the card at `base`, e.g. /run/lock/dio-loopback-card-0x300.lock.
std::string CardLockPath(const CardHost& host, uint16_t base);

// Takes the card's lock without waiting, and writes this program's PID and name into the file
// for a second program to name. Another program holding it is a failure: "the card is in use by
// PID N (name) ...". No lock at all when none could be made (the file cannot be opened or
// locked): the program goes on without one, with a warning.
Result<std::unique_ptr<CardLock>> LockCard(const CardHost& host, uint16_t base);
