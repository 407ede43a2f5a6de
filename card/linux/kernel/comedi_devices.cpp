#include "card/linux/kernel/comedi_devices.h"

#include <charconv>
#include <string_view>

#include "card/messages.h"

namespace {

constexpr size_t kLongestProcFile = 64 * 1024;

// A count or a minor: digits alone (from_chars would take a sign too).
std::optional<int> Number(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || ec != std::errc() ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The attached devices, from lines such as " 0: 8255                 8255                    2"
// (minor, driver, board, number of subdevices); the rest of the file names the drivers loaded.
// The names are kept as messages show them (ShownSetting): they go into the listing, its JSON
// and the reasons a card is not used, and a driver's name with a terminal's escape in it must
// not garble them.
std::vector<ComediDevice> ParseProcComedi(std::string_view text) {
    std::vector<ComediDevice> devices;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        std::vector<std::string_view> words = BlankSeparatedWords(line);
        if (words.size() < 4 || words[0].size() < 2 || words[0].back() != ':') {
            continue;
        }
        std::optional<int> minor = Number(words[0].substr(0, words[0].size() - 1));
        std::optional<int> count = Number(words.back());
        if (!minor || !count) {
            continue;
        }
        ComediDevice device{*minor, ShownSetting(words[1]), {}, *count};
        // A board's name is one word in the drivers that matter here, but keep a longer one
        // whole.
        std::string board;
        for (size_t i = 2; i + 1 < words.size(); ++i) {
            if (i > 2) {
                board += ' ';
            }
            board += words[i];
        }
        device.board = ShownSetting(board);
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace

Result<std::vector<ComediDevice>> ReadComediDevices(const CardHost& host) {
    Result<std::string> proc = ReadKernelFile(host.calls, host.comediProcFile, kLongestProcFile);
    if (!proc.ok()) {
        return proc.failure;
    }
    return ParseProcComedi(*proc.value);
}

std::vector<ComediDevice> AttachedComediDevices(const CardHost& host) {
    return ReadComediDevices(host).value.value_or(std::vector<ComediDevice>());
}

std::vector<std::string> ComediNodesOfDriver(const CardHost& host, const std::string& driver) {
    std::vector<std::string> nodes;
    for (const ComediDevice& device : AttachedComediDevices(host)) {
        if (device.driver == driver) {
            nodes.push_back("/dev/comedi" + std::to_string(device.minor));
        }
    }
    return nodes;
}

bool IsChipDriver(const std::string& driver) {
    return driver == "8255" || driver == "8255_pci" || driver == "pcl724";
}
