/*
 * Matches Comedi nodes with devices, in either direction, by following sysfs links to their
 * resolved paths and comparing those. Filesystem errors are collected in error codes, and a failed
 * lookup gives an empty answer.
 */
#include "card/comedi/comedi_sysfs.h"

#include <filesystem>
#include <system_error>

#include "card/comedi_setting.h"

ComediNodeOfDevice FindComediNodeOfDevice(const std::string& classDir,
                                          const std::string& deviceDir) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path device = fs::canonical(deviceDir, error);
    if (error) {
        return {};
    }
    // In order of minor number, so that the answer does not depend on the folder's order.
    for (int minor = 0; minor < kComediMinors; ++minor) {
        const std::string name = "comedi" + std::to_string(minor);
        // A minor without a node sets `error` and is passed over; a later success clears it, so
        // gaps do no harm.
        const fs::path runs = fs::canonical(fs::path(classDir) / name / "device", error);
        if (!error && runs == device) {
            // The link's last part is the driver's name: a target ending in drivers/8255_pci gives
            // "8255_pci".
            const fs::path driver = fs::read_symlink(device / "driver", error);
            return {"/dev/" + name, error ? std::string("(unknown)") : driver.filename().string()};
        }
    }
    return {};
}

std::string PciSlotOfComediNode(const std::string& classDir, const std::string& devicesDir,
                                int minor) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path device =
        fs::canonical(fs::path(classDir) / ("comedi" + std::to_string(minor)) / "device", error);
    if (error) {
        return {};
    }
    const std::string slot = device.filename().string();
    // A folder name alone proves nothing, so it must also lead back from `devicesDir` to the same
    // device.
    const fs::path listed = fs::canonical(fs::path(devicesDir) / slot, error);
    return !error && listed == device ? slot : std::string();
}
