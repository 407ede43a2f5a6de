// Where the history is and whether it may be trusted, before SQLite opens it.
//
// The history is written as the user who ran the diagnosis, after the program has given up its
// capabilities, but a bench's history sits in a folder several users write: no link planted
// there by another user is followed (root follows only root's own), and a folder or file that
// anyone may write is refused, since whoever can write it can change or remove the records.
#pragma once

#include <optional>
#include <string>

#include "card/result.h"

// The bench-wide history's folder, made by the package (root:iocard, mode 2770).
inline constexpr const char* kBenchHistoryFolder = "/var/lib/dio-loopback";
inline constexpr const char* kHistoryFileName = "history.db";
inline constexpr const char* kHistoryGroup = "iocard";

// The environment the history's place depends on, read once at the start.
struct HistorySettings {
    std::optional<std::string> history;      // KIVLIB_HISTORY: a path, or "off"
    std::optional<std::string> xdgDataHome;  // XDG_DATA_HOME
    std::optional<std::string> home;         // HOME
    // KIVLIB_HISTORY_SHARED: the file naming the shared history, or "off"
    std::optional<std::string> shared;
};
HistorySettings ReadHistorySettings();

// The history file as the settings name it.
struct HistoryPlace {
    std::string path;          // empty when recording is off
    bool userDefault = false;  // under XDG_DATA_HOME: its folder is made when missing
    bool off() const { return path.empty(); }
};

// KIVLIB_HISTORY's path, nothing for KIVLIB_HISTORY=off, or by default the bench's history when
// its folder exists, else $XDG_DATA_HOME/dio-loopback/history.db (~/.local/share/...). Refused:
// a relative path, and no home to put the user's history in.
Result<HistoryPlace> ChooseHistoryPlace(const HistorySettings& settings, bool benchFolderExists);

// For root, before it gives up its capabilities: makes the bench's folder (root:iocard, 2770)
// and an empty history in it (root:iocard, 0660), so that every member of the group can record
// and root's own runs keep the file they made. Nothing when the group does not exist or the
// folder is there already; a failure is a warning, the run goes on.
std::optional<Failure> MakeBenchHistoryFolder();

// For root, before it gives up its capabilities: joins the group that shares the bench's
// history, so that root's runs still reach the history's files that members made (its log
// and shared memory beside it, 0660), as its capabilities let it. Nothing for another user,
// when the group or the folder is missing, or when root is in the group already.
std::optional<Failure> JoinBenchHistoryGroup();

enum class HistoryUse { Write, Read };

// The path SQLite is to open after the checks: `place`'s path, or the target of a link that
// this user (or root) made. For writing, a missing file is made (0660 in a setgid folder, where
// a group shares it, else 0600), and for the user's default place its folder too. For reading,
// nothing when there is no file yet. Every refusal says which path and why.
Result<std::optional<std::string>> PrepareHistoryFile(const HistoryPlace& place, HistoryUse use);
