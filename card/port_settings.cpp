/*
 * Copies three environment variables into optional strings and maps the port setting to a method
 * by exact, case-sensitive comparison.
 */
#include "card/port_settings.h"

#include <cstdlib>

#include "card/messages.h"

namespace {

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied because a later change to the environment may invalidate getenv's pointer. A variable
    // set to nothing gives an empty string, distinct from an unset one.
    return std::string(value);
}

}  // namespace

PortSettings ReadPortSettings() {
    return PortSettings{Env("KIVLIB_CARD"), Env("KIVLIB_PORTS"), Env("KIVLIB_TRACE")};
}

Result<PortMethod> ParsePortMethod(const std::optional<std::string>& setting) {
    if (!setting || setting->empty()) {
        return PortMethod::Automatic;
    }
    if (*setting == "ioperm") {
        return PortMethod::Ioperm;
    }
    if (*setting == "devport") {
        return PortMethod::DevPort;
    }
    return Failure{"KIVLIB_PORTS=" + ShownSetting(*setting) +
                   " is not understood; valid forms: " + std::string(kPortMethodForms)};
}
