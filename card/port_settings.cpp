#include "card/port_settings.h"

#include <cstdlib>

namespace {

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

PortSettings ReadPortSettings() {
    return PortSettings{Env("KIVLIB_CARD"), Env("KIVLIB_PORTS"), Env("KIVLIB_TRACE")};
}
