/*
 * Asks the kernel for the card's port range with ioperm, then serves single-byte reads and writes,
 * checking each port against the base before the instruction runs. The permission must be granted
 * first, as a port instruction without it faults.
 */
#include "card/linux/ioperm_ports.h"

#include <cerrno>

#include "card/card_address.h"
#include "card/card_io.h"

int TakeIopermPermission(const SystemCalls& calls, uint16_t base) {
    if (calls.ioperm(base, kCardPortCount, 1) == 0) {
        return 0;
    }
    return errno;
}

IopermPorts::IopermPorts(SystemCalls calls, uint16_t base)
    : calls_(std::move(calls)), base_(base) {}

uint8_t IopermPorts::In(uint16_t port) {
    if (!IsCardPort(base_, port)) {
        EndOnPortFailure("read of port " + HexPort(port) + " refused: not one of the card's ports");
    }
    return calls_.inb(port);
}

void IopermPorts::Out(uint16_t port, uint8_t value) {
    if (!IsCardPort(base_, port)) {
        EndOnPortFailure("write to port " + HexPort(port) +
                         " refused: not one of the card's ports");
    }
    calls_.outb(port, value);
}
