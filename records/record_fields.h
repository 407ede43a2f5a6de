// The small texts a record is made of and read back by: its id, its time, the card as a listing
// names it, and what the operator may type.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/messages.h"  // Joined, for "1A.5 2A.5"
#include "card/result.h"
#include "records/bench_record.h"

// A random (version 4) UUID in its usual form, "0f8c2d4e-...": copies of a record on two
// stores never clash. Empty when the system has no randomness to give.
std::string NewRecordId();

// The bench as a record names it: the host's name, and the login of the user who ran the
// program (its real user, whatever the environment says).
std::string ThisHostName();
std::string ThisLoginName();

// "2026-12-25T18:14:37.123Z": ISO 8601 in UTC, to the millisecond.
std::string IsoTime(std::chrono::system_clock::time_point time);

// A time as --since and --until take it, in UTC: "2026-12-25", "2026-12-25T18:14",
// "2026-12-25T18:14:37" or "2026-12-25 18:14:37", each optionally ending in "Z"; or why not.
// `endOfDay` makes a date alone mean the end of that day (for --until).
Result<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text, bool endOfDay);

// The card as one word for a listing: its setting ("comedi:/dev/comedi0", "0x300"), or when
// it was found with none set, its Comedi node, PCI slot, base or description.
std::string CardLabel(const RecordedCard& card);

// The names of the line tests whose verdict is not "good", in the record's order.
std::vector<std::string> FaultyLineNames(const BenchRecord& record);

// Why a start of an id (for --show) names no one record: it starts both `first` and `second`.
std::string AmbiguousIdStart(const std::string& start, const std::string& first,
                             const std::string& second);

// The run's result names, as its JSON document's "result" says them.
std::string_view ResultName(RunOutcome outcome);
std::optional<RunOutcome> OutcomeOfResult(std::string_view result);

// `text` as a terminal may show it: UTF-8 as it stands, each control character and each
// sequence that is not UTF-8 as U+FFFD. What was typed here was checked, but a history may
// come from elsewhere.
// `keepLines`: newlines stay, for a report of many lines.
std::string PrintableText(std::string_view text, bool keepLines = false);

// What an operator types for --serial, --cable and --note: refused with a reason when it is
// longer than `maxCharacters`, is not UTF-8, or holds a control character (a terminal would act
// on it where the history is listed).
std::optional<Failure> CheckTypedText(std::string_view option, std::string_view text,
                                      size_t maxCharacters);
inline constexpr size_t kMaxSerialCharacters = 100;
inline constexpr size_t kMaxNoteCharacters = 1000;
