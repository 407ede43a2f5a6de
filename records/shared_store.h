// The shared history: one PostgreSQL database that every bench of a site sends its records to,
// named by a libpq connection string in a file root keeps. The local store stays each record's
// first copy; this only copies records to the server and reads them back from it.
//
// Secrets stay with libpq: the password comes from its password file or service file, never from
// the connection string, and no message quotes the connection string.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/result.h"
#include "records/bench_record.h"
#include "records/history_store.h"  // the listing's filter and entries

struct pg_conn;

// The bench's own connection file, which the package ships as a commented template.
inline constexpr const char* kBenchSharedHistoryFile = "/etc/dio-loopback/history.conf";
// The group whose members may read the bench's connection file.
inline constexpr const char* kSharedHistoryGroup = "iocard";
// The version of the server-side tables this program writes and reads.
inline constexpr int kSharedSchemaVersion = 1;
// Seconds libpq waits for a server that does not answer, unless the connection string says.
inline constexpr int kSharedConnectTimeoutSeconds = 5;

// A connection file and the connection string read from it. `connection` is never shown: it
// names the server, the database and the role.
struct SharedHistoryTarget {
    std::string file;
    std::string connection;
};

// What fstat says of a connection file, for the check of who may have written or read it.
struct ConnectionFileFacts {
    bool regular = true;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

// Whether a connection file may be used by the user `user`: a bench's file is root's, written by
// root alone and readable by no one but root and `benchGroup` (root:iocard 0640, or 0600); a
// file `namedByUser` (KIVLIB_HISTORY_SHARED) may also be the user's own, readable by that user
// alone (0600). `benchGroup` is unset where the group does not exist.
std::optional<Failure> CheckConnectionFile(const std::string& path,
                                           const ConnectionFileFacts& facts, uid_t user,
                                           std::optional<gid_t> benchGroup, bool namedByUser);

// The connection string of a connection file's text: its lines joined by spaces, leaving out
// blank lines and comment lines (a first non-blank character #). Empty when there is none.
std::string ConnectionStringOfFile(const std::string& text);

// Where this run's records go besides the local store. `setting` is KIVLIB_HISTORY_SHARED: a
// file, or "off" for none; unset or empty, the bench's file, whose absence (or a file of
// comments alone, as shipped) means no shared history. A named file that is missing, a file that
// fails CheckConnectionFile or that cannot be read, is refused with the reason.
Result<std::optional<SharedHistoryTarget>> FindSharedHistory(
    const std::optional<std::string>& setting,
    const std::string& benchFile = kBenchSharedHistoryFile);

// The keywords and values libpq is given for `connection`: its own, with a connect timeout and
// the program's name added where it sets none. A connection string that libpq cannot read, or
// that carries a password, is refused; the reason quotes nothing of it.
struct ConnectionParameters {
    std::vector<std::string> keywords;
    std::vector<std::string> values;
};
Result<ConnectionParameters> SharedConnectionParameters(const std::string& connection);

// An open connection to the shared history, its tables checked (and made on a first use).
class SharedHistory {
  public:
    SharedHistory(SharedHistory&&) noexcept = default;
    SharedHistory& operator=(SharedHistory&&) noexcept = default;
    SharedHistory(const SharedHistory&) = delete;
    SharedHistory& operator=(const SharedHistory&) = delete;
    ~SharedHistory() = default;

    pg_conn* connection() const { return connection_.get(); }
    const std::string& file() const { return file_; }

  private:
    friend Result<SharedHistory> OpenSharedHistory(const SharedHistoryTarget& target);
    SharedHistory(pg_conn* connection, std::string file);
    std::unique_ptr<pg_conn, void (*)(pg_conn*)> connection_;
    std::string file_;
};

// Connects, and makes the tables on a first use of the database. A server that cannot be
// reached, refuses the role, or holds tables of a newer version than kSharedSchemaVersion, is a
// failure with libpq's or the server's reason in one line.
Result<SharedHistory> OpenSharedHistory(const SharedHistoryTarget& target);

// Each record is sent on its own: one that is on the server already (sent before, by this bench
// or a copy of its store) is kept once and counts as sent. `sent` holds the ids now on the
// server, `added` how many of them were not there before; `failure` the first reason one was
// not sent, after which the rest are tried unless the connection was lost.
struct SendOutcome {
    std::vector<std::string> sent;
    size_t added = 0;
    std::optional<Failure> failure;
};
SendOutcome SendRecords(SharedHistory& history, const std::vector<BenchRecord>& records);

// The records that match `filter`, one at a time in `order`, until `each` returns false: as the
// local history's ForEach gives them, every one sent, and every field read whatever `detail`
// asks (the report only for HistoryDetail::Report). Streamed, so that a long history is never
// held whole.
std::optional<Failure> ReadSharedHistory(SharedHistory& history, const HistoryFilter& filter,
                                         HistoryOrder order, HistoryDetail detail,
                                         const std::function<bool(const HistoryEntry&)>& each);

// One record whole, by its id or an unambiguous start of it; nothing when none matches.
Result<std::optional<BenchRecord>> FindSharedRecord(SharedHistory& history,
                                                    std::string_view idOrPrefix);
