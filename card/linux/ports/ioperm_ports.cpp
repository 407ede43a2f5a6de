/*
 * Gets ioperm permission for the card's ports and then runs the port instructions at base plus
 * offset. Callers keep the offset within 0 to 7 and take the permission before the first access.
 */
#include "card/linux/ports/ioperm_ports.h"

#include <cerrno>
#include <cstring>

#include "card/card_io.h"

std::optional<Failure> TakeIopermPermission(const SystemCalls& calls, uint16_t base) {
    if (calls.ioperm(base, kCardPortCount, 1) == 0) {
        return std::nullopt;
    }
    const int error = errno;
    return Failure{std::strerror(error), error};
}

IopermPorts::IopermPorts(SystemCalls calls, uint16_t base)
    : calls_(std::move(calls)), base_(base) {}

uint8_t IopermPorts::In(int offset) {
    return calls_.inb(static_cast<uint16_t>(base_ + offset));
}

void IopermPorts::Out(int offset, uint8_t value) {
    calls_.outb(static_cast<uint16_t>(base_ + offset), value);
}
