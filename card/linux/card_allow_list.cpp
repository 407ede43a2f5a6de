/*
 * Decides whether a card may be reached by looking it up in a list file that only root can change.
 * The folder is checked first, then the file is opened and checked through its descriptor, and
 * only then is its text read and split into addresses. A problem with the folder or file refuses
 * the whole list, while a bad line costs only that line and leaves a warning. The refusal text is
 * built from the same result, so an empty string is the one answer that lets a card through.
 */
#include "card/linux/card_allow_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "card/messages.h"
#include "card/stderr_report.h"

namespace {

// The length is tested before each read, so the text can pass this by at most one buffer; exactly
// 65536 bytes are accepted and 65537 are refused.
constexpr size_t kLongestList = 64 * 1024;

// Keeps the permission bits and drops the file type: 0100664 is shown as "0664".
std::string Mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// "/etc/dio-loopback/cards" gives "/etc/dio-loopback", "/cards" gives "/", and a bare "cards"
// gives ".", so the result is never empty and can be passed to lstat.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a file or folder of the list could be changed by someone other than root, or empty.
std::string Untrusted(const std::string& what, const std::string& path, const struct stat& info) {
    // Ownership matters even when the mode forbids writing, because an owner can change the mode
    // back.
    if (info.st_uid != 0) {
        return what + " " + path + " is owned by user " + std::to_string(info.st_uid) +
               ", not root; as root: chown root:root " + path;
    }
    // Group write is refused whichever group it is, root's included. Mode 0664 has bit 0020 set
    // and is reported as writable by its group; 0666 is reported as writable by everyone.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return what + " " + path + " is writable by " +
               ((info.st_mode & S_IWOTH) != 0 ? "everyone" : "its group") + " (mode " +
               Mode(info.st_mode) + "); as root: chmod go-w " + path;
    }
    return {};
}

// The carriage return counts as blank so that lines ending in CR LF parse like the others. The
// result is a view into the caller's text and lives no longer than it.
std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r";
    size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

// Only the field that belongs to the kind is compared; the other one says nothing about the card.
bool SameCard(const CardAddress& a, const CardAddress& b) {
    if (a.kind != b.kind) {
        return false;
    }
    return a.kind == CardAddress::Kind::IoBase ? a.base == b.base : a.pciSlot == b.pciSlot;
}

// The list's text, read only when it and its folder are root's alone; otherwise why not.
// `absent`: the file or its folder does not exist.
std::string ReadTrustedList(const SystemCalls& calls, const std::string& folder,
                            const std::string& path, bool& absent, std::string& text) {
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link in the folder's place shows up as a link
    // and fails the directory test below.
    if (calls.lstat(folder.c_str(), &info) != 0) {
        absent = errno == ENOENT;
        return "cannot read the folder " + folder + " (" + std::strerror(errno) + ")";
    }
    if (!S_ISDIR(info.st_mode)) {
        return folder + " is not a folder (a symbolic link is not trusted)";
    }
    if (std::string why = Untrusted("its folder", folder, info); !why.empty()) {
        return why;
    }
    // O_NOFOLLOW makes a link in the last place fail with ELOOP, and O_NONBLOCK keeps a FIFO under
    // this name from blocking the open until a writer comes.
    int fd =
        calls.openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        const int error = errno;
        absent = error == ENOENT;
        return error == ELOOP ? path + " is a symbolic link, which is not trusted"
                              : "cannot open " + path + " (" + std::strerror(error) + ")";
    }
    std::string error;
    // The checks use the descriptor, not the path, so they describe the very file that is read
    // even if the name is replaced meanwhile.
    if (calls.fstat(fd, &info) != 0) {
        error = "cannot examine " + path + " (" + std::strerror(errno) + ")";
    } else if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
    } else if (std::string why = Untrusted("the file", path, info); !why.empty()) {
        error = why;
    } else {
        char buffer[4096];
        ssize_t n = 0;
        // The text's own length is the read offset, so the text must be empty on entry.
        while (text.size() <= kLongestList &&
               (n = calls.pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        if (n < 0) {
            error = "cannot read " + path + " (" + std::strerror(errno) + ")";
        } else if (text.size() > kLongestList) {
            error = path + " is longer than 64 KiB; it is not a list of cards";
        }
    }
    // Reached on every path after a successful open; the message has already taken what it needs
    // from errno.
    calls.close(fd);
    return error;
}

}  // namespace

bool CardListApplies(const CardHost& host) {
    // Root of a user namespace (unshare -r) holds every capability there, and none outside:
    // it is a user like any other, whom the list limits.
    const bool machineRoot = host.calls.getuid() == 0 && host.calls.inInitialUserNamespace();
    // Without the capability the list has no say, and root of the machine is exempt; root inside
    // another user namespace is not.
    return host.calls.hasRawIoCapability() && !machineRoot;
}

// Written to `missing` on success and failure alike, so a caller need not clear it first. A list
// with no entries is a success with an empty vector, not an error.
Result<std::vector<CardAddress>> ReadCardList(const CardHost& host, bool* missing) {
    const std::string& path = host.cardListFile;
    const SystemCalls& calls = host.calls;
    const std::string folder = FolderOf(path);
    bool absent = false;
    std::string text;
    std::string error = ReadTrustedList(calls, folder, path, absent, text);
    if (missing != nullptr) {
        *missing = absent;
    }
    if (!error.empty()) {
        return Failure{error};
    }

    Result<std::vector<CardAddress>> list{std::vector<CardAddress>()};
    std::string_view rest = text;
    // The number advances for blank and comment lines too, so warnings give the line as an editor
    // counts it.
    for (int number = 1; !rest.empty(); ++number) {
        size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // The comment is cut before trimming: "0x300  # spare" becomes "0x300". With no # the
        // search gives npos and the whole line is kept.
        std::string_view entry = Trimmed(line.substr(0, line.find('#')));
        if (entry.empty()) {
            continue;
        }
        Result<CardAddress> parsed = ParseCardAddress(entry);
        if (parsed.ok()) {
            list.value->push_back(*parsed.value);
        } else {
            list.warnings.push_back(path + " line " + std::to_string(number) + ": \"" +
                                    ShownSetting(entry) + "\" is ignored: " + parsed.error);
        }
    }
    return list;
}

std::string CardListLine(const CardAddress& card) {
    return card.kind == CardAddress::Kind::IoBase ? HexPort(card.base) : "pci:" + card.pciSlot;
}

// Reads the list afresh on each call, so an edit by root counts from the next attempt.
std::string CardListRefusal(const CardAddress& card, const CardHost& host) {
    const std::string& path = host.cardListFile;
    const std::string line = CardListLine(card);
    const std::string why =
        "users other than root reach only the cards that root lists in " + path + ", ";
    bool missing = false;
    Result<std::vector<CardAddress>> list = ReadCardList(host, &missing);
    for (const auto& warning : list.warnings) {
        ReportOnStderr("warning: " + warning);
    }
    // Must come before the general failure test: a missing list is a failure as well, but needs
    // advice to create the file instead of repairing it.
    if (missing) {
        return why + "and there is no such list (" + list.error +
               "); to allow this card, root creates it, owned by root and writable by nobody "
               "else, with the line: " +
               line;
    }
    if (!list.ok()) {
        return why + "and that list is refused: " + list.error +
               "; once it is root's alone, add the card to it with the line: " + line;
    }
    for (const auto& listed : *list.value) {
        if (SameCard(listed, card)) {
            return {};
        }
    }
    return why + "and this card is not one of them; to allow it, root adds the line: " + line;
}
