#include "card/comedi/comedi_sysfs.h"

#include <filesystem>
#include <system_error>

#include "card/comedi/comedi_setting.h"

std::string FindComediNodeOfDevice(const std::string& classDir, const std::string& deviceDir) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path device = fs::canonical(deviceDir, error);
    if (error) {
        return {};
    }
    // In order of minor number, so that the answer does not depend on the directory's order.
    for (int minor = 0; minor < kComediMinors; ++minor) {
        std::string name = "comedi" + std::to_string(minor);
        fs::path runs = fs::canonical(fs::path(classDir) / name / "device", error);
        if (!error && runs == device) {
            return "/dev/" + name;
        }
    }
    return {};
}
