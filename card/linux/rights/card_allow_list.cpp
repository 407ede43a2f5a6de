/*
 * Reads the root-owned list of cards and decides from it whether a user may reach a given card.
 * Text passes through ReadTrustedList, which checks the folder, then the opened file, before any
 * of it is read. ReadCardListEntries splits that text into raw-access cards and `attach` lines,
 * holding the latter back for CheckAttachLines because overlaps can be judged only once the whole
 * file is known. CardListRefusal takes the result, including a failed read, and turns it into
 * permission or a message saying what root has to change. ParseAttachedRecord stands apart: it
 * parses text its caller already has and checks no file.
 */
#include "card/linux/rights/card_allow_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "card/card_io.h"
#include "card/comedi_setting.h"
#include "card/messages.h"

namespace {

constexpr size_t kLongestList = 64 * 1024;

// A bare name gives ".", "/list" gives "/" and "/a/b/list" gives "/a/b", so there is a folder to
// examine for each form of path.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a file or folder of the list could be changed by someone other than root, if it could.
std::optional<Failure> Untrusted(const std::string& what, const std::string& path,
                                 const struct stat& info) {
    // The owner is tested whatever the mode says, since an owner can give itself write permission
    // at any time.
    if (info.st_uid != 0) {
        return Failure{what + " " + path + " is owned by user " + std::to_string(info.st_uid) +
                       ", not root; as root: chown root:root " + path};
    }
    // Either bit is enough to refuse. Mode 0664 is reported as the group's and 0666 as everyone's,
    // the wider of the two.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Failure{what + " " + path + " is writable by " +
                       ((info.st_mode & S_IWOTH) != 0 ? "everyone" : "its group") + " (mode " +
                       OctalMode(info.st_mode) + "); as root: chmod go-w " + path};
    }
    return std::nullopt;
}

// The result is a view into `text`, not a copy, so it lives only as long as the caller's buffer.
// Counting "\r" as blank lets a file with CRLF line ends parse like any other.
std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r";
    size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

// Only the field belonging to the kind is compared; the other says nothing about the card and must
// not affect the match.
bool SameCard(const CardAddress& a, const CardAddress& b) {
    if (a.kind != b.kind) {
        return false;
    }
    return a.kind == CardAddress::Kind::IoBase ? a.base == b.base : a.pciSlot == b.pciSlot;
}

// The open list's text, when it is a regular file of root's alone, at most 64 KiB.
Result<std::string> OpenListText(const SystemCalls& calls, int fd, const std::string& path) {
    struct stat info {};
    // Examining the descriptor rather than the path means the file checked is the file read, even
    // if the name is pointed at another file in between.
    if (calls.fstat(fd, &info) != 0) {
        return Failure{"cannot examine " + path + " (" + std::strerror(errno) + ")"};
    }
    if (!S_ISREG(info.st_mode)) {
        return Failure{path + " is not a regular file"};
    }
    if (std::optional<Failure> why = Untrusted("the file", path, info)) {
        return *why;
    }
    // The extra byte tells a file that just fits from one that is too long: 65536 bytes pass the
    // test below and 65537 do not. With the bare limit, a longer file could pass as its first 64
    // KiB.
    Result<std::string> text = ReadOpenFile(calls, fd, kLongestList + 1);
    if (!text.ok()) {
        return Failure{"cannot read " + path + " (" + text.failure.error + ")"};
    }
    if (text.value->size() > kLongestList) {
        return Failure{path + " is longer than 64 KiB; it is not a list of cards"};
    }
    return text;
}

// The list's text, read only when it and its folder are root's alone; otherwise why not, with
// errnum ENOENT when the file or its folder does not exist.
Result<std::string> ReadTrustedList(const SystemCalls& calls, const std::string& folder,
                                    const std::string& path) {
    struct stat info {};
    // lstat, not stat, so that a symbolic link shows as a link and fails the S_ISDIR test instead
    // of being followed.
    if (calls.lstat(folder.c_str(), &info) != 0) {
        // Saved at once, because building the message may change errno. CardListRefusal later uses
        // the number to tell a missing list from a refused one.
        const int error = errno;
        return Failure{"cannot read the folder " + folder + " (" + std::strerror(error) + ")",
                       error};
    }
    if (!S_ISDIR(info.st_mode)) {
        return Failure{folder + " is not a folder (a symbolic link is not trusted)"};
    }
    // Write permission on the folder is enough to rename another file over the list, whatever the
    // list's own mode, so the folder is held to the same rule as the file.
    if (std::optional<Failure> why = Untrusted("its folder", folder, info)) {
        return *why;
    }
    // O_NOFOLLOW makes a link in the last part of the path fail with ELOOP. O_NONBLOCK keeps the
    // open from waiting for a writer if the path is a FIFO, which OpenListText then refuses as not
    // regular.
    int fd =
        calls.openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        const int error = errno;
        return Failure{error == ELOOP ? path + " is a symbolic link, which is not trusted"
                                      : "cannot open " + path + " (" + std::strerror(error) + ")",
                       error};
    }
    // OpenListText leaves the descriptor open on success and failure alike; closing it is this
    // function's job.
    Result<std::string> text = OpenListText(calls, fd, path);
    calls.close(fd);
    return text;
}

// The `attach` lines (their base's text and line number), checked against each other and against
// every line naming a base, into `entries`: each taken, or refused with the reason.
void CheckAttachLines(const std::string& path,
                      const std::vector<std::pair<std::string_view, int>>& attachTexts,
                      const std::vector<std::pair<uint32_t, int>>& ioBases,
                      CardListEntries& entries, std::vector<std::string>& warnings) {
    // Holds accepted lines only, so a refused `attach` does not cause a later one to be refused
    // for overlapping it.
    std::vector<std::pair<uint32_t, int>> attached;
    for (const auto& [baseText, number] : attachTexts) {
        const std::string where = path + " line " + std::to_string(number) + ": ";
        if (baseText.empty()) {
            entries.refusedAttach.push_back(where +
                                            "attach needs the card's I/O base, as in attach 0x300");
            continue;
        }
        Result<CardAddress> parsed = ParseCardAddress(baseText);
        // The order matters: `value` is looked at only once parsing is known to have succeeded.
        if (!parsed.ok() || parsed.value->kind != CardAddress::Kind::IoBase) {
            entries.refusedAttach.push_back(
                where + "\"attach " + ShownSetting(baseText) + "\" is refused: " +
                (parsed.ok() ? std::string("attach takes an ISA card's I/O base; a PCI card is "
                                           "attached by its Comedi driver when it binds")
                             : parsed.failure.error));
            continue;
        }
        const uint32_t base = parsed.value->base;
        std::string overlap;
        // An equal base does not count as an overlap: it is the same card named twice, dealt with
        // further down. With eight ports a card, 0x304 clashes with 0x300 (0x300-0x307), while
        // 0x308 does not.
        auto overlaps = [base](uint32_t other) {
            return other != base && TouchesCard(other, other + kCardPortCount - 1u, base);
        };
        // Neither loop stops at a match, so the message names the last overlapping line found, and
        // a raw-access line takes precedence over an `attach` line.
        for (const auto& [other, otherLine] : attached) {
            if (overlaps(other)) {
                overlap = "line " + std::to_string(otherLine) + " (attach " + HexPort(other) + ")";
            }
        }
        for (const auto& [other, otherLine] : ioBases) {
            if (overlaps(other)) {
                overlap = "line " + std::to_string(otherLine) + " (" + HexPort(other) + ")";
            }
        }
        if (!overlap.empty()) {
            std::string refused = where + "attach " + HexPort(base) + " is refused: its ports ";
            refused += HexPort(base) + "-" + HexPort(base + kCardPortCount - 1u);
            refused += " overlap the card of " + overlap;
            entries.refusedAttach.push_back(std::move(refused));
            continue;
        }
        for (const auto& warning : parsed.warnings) {
            warnings.push_back(where + warning);
        }
        // A repeated base is dropped without a message, and the first line's number is the one
        // kept for later messages.
        bool again = false;
        for (const AttachLine& earlier : entries.attach) {
            again = again || earlier.base == base;
        }
        if (!again) {
            entries.attach.push_back({base, number});
            attached.emplace_back(base, number);
        }
    }
    // Trimming waits until the checks are over, so duplicates and refused lines use up none of the
    // places. Taking from the back while inserting at the front keeps file order: of 18 good
    // lines, the 18th is moved first, then the 17th goes in ahead of it.
    while (entries.attach.size() > static_cast<size_t>(kComediMinors)) {
        const AttachLine beyond = entries.attach.back();
        entries.attach.pop_back();
        std::string refused = path + " line " + std::to_string(beyond.line) + ": attach ";
        refused += HexPort(beyond.base) + " is refused: at most " + std::to_string(kComediMinors);
        refused += " cards are attached (/dev/comedi0 to /dev/comedi" +
                   std::to_string(kComediMinors - 1) + ", the nodes KIVLIB_CARD can name)";
        entries.attachOverLimit.insert(entries.attachOverLimit.begin(), std::move(refused));
    }
}

}  // namespace

bool CardListApplies(const CardHost& host) {
    // Root of a user namespace (unshare -r) holds every capability there, and none outside:
    // it is a user like any other, whom the list limits.
    const bool machineRoot = host.calls.getuid() == 0 && host.calls.inInitialUserNamespace();
    // Without the capability the answer is false for whoever runs the program.
    return host.calls.hasRawIoCapability() && !machineRoot;
}

Result<std::string> ReadRootOwnedFile(const CardHost& host, const std::string& path) {
    return ReadTrustedList(host.calls, FolderOf(path), path);
}

Result<CardListEntries> ReadCardListEntries(const CardHost& host) {
    const std::string& path = host.cardListFile;
    Result<std::string> text = ReadRootOwnedFile(host, path);
    if (!text.ok()) {
        // Passed on whole, so that errnum survives for CardListRefusal.
        return text.failure;
    }

    Result<CardListEntries> list{CardListEntries()};
    CardListEntries& entries = *list.value;
    // The lines naming an I/O base, for the overlap check of `attach` lines: base, line number.
    std::vector<std::pair<uint32_t, int>> ioBases;
    // These views point into `text`, which therefore has to stay alive and unchanged until
    // CheckAttachLines has returned.
    std::vector<std::pair<std::string_view, int>> attachTexts;
    std::string_view rest = *text.value;
    // The count advances on blank and comment lines too, so the numbers in messages match what an
    // editor shows.
    for (int number = 1; !rest.empty(); ++number) {
        size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // The comment is cut off before trimming, so "0x300  # spare" leaves "0x300" and a line
        // holding just a comment leaves nothing.
        std::string_view entry = Trimmed(line.substr(0, line.find('#')));
        if (entry.empty()) {
            continue;
        }
        const std::string where = path + " line " + std::to_string(number) + ": ";
        constexpr std::string_view kAttach = "attach";
        // The keyword has to be a whole word: "attach0x300" goes on to ParseCardAddress as a card.
        // "attach" alone is accepted here with an empty base, which CheckAttachLines refuses with
        // a hint.
        if (entry.substr(0, kAttach.size()) == kAttach &&
            (entry.size() == kAttach.size() || entry[kAttach.size()] == ' ' ||
             entry[kAttach.size()] == '\t')) {
            attachTexts.emplace_back(Trimmed(entry.substr(kAttach.size())), number);
            continue;
        }
        Result<CardAddress> parsed = ParseCardAddress(entry);
        if (parsed.ok()) {
            entries.cards.push_back(*parsed.value);
            if (parsed.value->kind == CardAddress::Kind::IoBase) {
                // Kept beside `cards` because the overlap message needs the line number, which is
                // not stored there.
                ioBases.emplace_back(parsed.value->base, number);
            }
        } else {
            list.warnings.push_back(where + "\"" + ShownSetting(entry) +
                                    "\" is ignored: " + parsed.failure.error);
        }
    }

    // `attach` lines last, so that each is checked against every line naming a base.
    CheckAttachLines(path, attachTexts, ioBases, entries, list.warnings);
    return list;
}

Result<std::vector<CardAddress>> ReadCardList(const CardHost& host) {
    Result<CardListEntries> entries = ReadCardListEntries(host);
    if (!entries.ok()) {
        return entries.failure;
    }
    // Accepted `attach` lines are left out, since those cards are not for raw access; refused and
    // surplus ones survive as warnings.
    Result<std::vector<CardAddress>> list(std::move(entries.value->cards));
    list.warnings = std::move(entries.warnings);
    for (const auto& refused : entries.value->refusedAttach) {
        list.warnings.push_back(refused);
    }
    for (const auto& beyond : entries.value->attachOverLimit) {
        list.warnings.push_back(beyond);
    }
    return list;
}

std::string CardListLine(const CardAddress& card) {
    return card.kind == CardAddress::Kind::IoBase ? HexPort(card.base) : "pci:" + card.pciSlot;
}

std::optional<Failure> CardListRefusal(const CardAddress& card, const Result<CardListEntries>& list,
                                       const CardHost& host) {
    const std::string& path = host.cardListFile;
    const std::string line = CardListLine(card);
    const std::string why =
        "users other than root reach only the cards that root lists in " + path + ", ";
    // Has to come before the general failure test, which would also catch a missing list and tell
    // root to repair a file that does not exist.
    if (!list.ok() && list.failure.errnum == ENOENT) {
        return Failure{why + "and there is no such list (" + list.failure.error +
                       "); to allow this card, root creates it, owned by root and writable by "
                       "nobody else, with the line: " +
                       line};
    }
    if (!list.ok()) {
        return Failure{why + "and that list is refused: " + list.failure.error +
                       "; once it is root's alone, add the card to it with the line: " + line};
    }
    // A base with an attach line is the card the Comedi driver runs, whatever other line names
    // it: raw access would fight the driver over its ports.
    if (card.kind == CardAddress::Kind::IoBase) {
        // Runs before the search of `cards`, so a base listed both as "0x300" and "attach 0x300"
        // is refused for raw access. Lines that were refused or over the limit are not in `attach`
        // and do not block anything here.
        for (const AttachLine& attach : list.value->attach) {
            if (attach.base == card.base) {
                std::string refused = path + " line " + std::to_string(attach.line);
                refused += " has the card at " + line;
                refused +=
                    " attached to the kernel's Comedi 8255 driver, so it is reached through "
                    "Comedi, not raw: leave KIVLIB_CARD unset to find it by itself, or set it to "
                    "its node (dio-loopback-diagnose --list names it)";
                return Failure{refused};
            }
        }
    }
    for (const auto& listed : list.value->cards) {
        if (SameCard(listed, card)) {
            return std::nullopt;
        }
    }
    return Failure{why +
                   "and this card is not one of them; to allow it, root adds the line: " + line};
}

// The map holds its own strings, so it may outlive `text`.
std::map<uint32_t, std::string> ParseAttachedRecord(std::string_view text) {
    std::map<uint32_t, std::string> attached;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        std::vector<std::string_view> words = BlankSeparatedWords(line.substr(0, line.find('#')));
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (words.size() != 2) {
            continue;
        }
        Result<CardAddress> base = ParseCardAddress(words[0]);
        // The record has the bare node, so the prefix is added to give ParseComediSetting a full
        // setting: "/dev/comedi0" is parsed as "comedi:/dev/comedi0".
        Result<ComediSetting> node = ParseComediSetting("comedi:" + std::string(words[1]));
        if (base.ok() && base.value->kind == CardAddress::Kind::IoBase && node.ok()) {
            // If a base appears twice, the later line wins.
            attached[base.value->base] = node.value->node;
        }
    }
    return attached;
}
