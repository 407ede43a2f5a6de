/*
 * Makes, reads and checks the text forms of a bench record's fields: ids, times, card labels,
 * result names and typed text. The functions keep no state of their own between calls. ResultName
 * and OutcomeOfResult are each other's inverse over two tables matched by index. CheckTypedText
 * and PrintableText walk text through the same UTF-8 decoder, the first refusing what is invalid
 * or a control character, the second replacing it.
 */
#include "records/record_fields.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// Matched by index with kOutcomes: a new outcome needs its name and its value at the same place in
// both, as the two lookups walk them together.
constexpr std::string_view kResultNames[] = {"PASS", "FAIL", "NO-CARD-ANSWERS", "CARD-LOST",
                                             "STOPPED"};
constexpr RunOutcome kOutcomes[] = {RunOutcome::Pass, RunOutcome::Fail, RunOutcome::NoCardAnswers,
                                    RunOutcome::CardLost, RunOutcome::Stopped};

// The code point of the UTF-8 sequence at the start of `text` and its length, or length 0 when
// the sequence is not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view text) {
    // The cast keeps bytes from 0x80 up positive where char is signed. Byte 0 is read unchecked,
    // so text must not be empty, which both callers' loops ensure.
    auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    // Checked before the loop reads on, so a sequence cut off by the end of the text is refused,
    // not read past.
    if (length == 0 || length > text.size()) {
        return {0, 0};
    }
    // The mask drops the lead byte's length bits. For C3 A9 the length is 2 and the mask 0x1F, so
    // 0xC3 gives 3, and 3 << 6 | 0x29 is U+00E9.
    char32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {0, 0};
        }
        code = code << 6 | (byte(i) & 0x3Fu);
    }
    // The least code point that needs each length, indexed by length: C0 AF decodes to 0x2F, below
    // 0x80, and is refused as overlong.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return {0, 0};
    }
    return {code, length};
}

// C0, DEL and C1: a terminal acts on them.
bool IsControl(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// A number of exactly `digits` decimal digits at `text[at]`, or nothing.
std::optional<int> Digits(std::string_view text, size_t at, size_t digits) {
    if (at + digits > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string NewRecordId() {
    std::array<unsigned char, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may give fewer bytes than asked, so the loop goes on from where it stopped. An
        // error ends it with an empty id.
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0) {
            return {};
        }
        got += static_cast<size_t>(n);
    }
    // Only the top bits are fixed here and below: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
    // becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string id;
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        id += kHex[bytes[i] >> 4];
        id += kHex[bytes[i] & 0x0F];
    }
    return id;
}

std::string ThisHostName() {
    // Zeroed and one byte longer than gethostname may fill, so the name ends in a null even when
    // cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string ThisLoginName() {
    const uid_t uid = ::getuid();
    if (const passwd* entry = ::getpwuid(uid); entry != nullptr) {
        return entry->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
    // By hand rather than through gmtime and printf: a listing formats one per record.
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time of day is never negative: 1 ms
    // before 1970 is 1969-12-31T23:59:59.999Z.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{millis - day};
    std::string text = "0000-00-00T00:00:00.000Z";
    // Fills a field from its last digit leftwards and pads with zeros, so put(20, 3, 7) writes
    // 007.
    auto put = [&text](size_t at, size_t digits, long long value) {
        for (size_t i = digits; i > 0; --i) {
            text[at + i - 1] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, 4, static_cast<int>(date.year()));
    put(5, 2, static_cast<unsigned>(date.month()));
    put(8, 2, static_cast<unsigned>(date.day()));
    put(11, 2, clock.hours().count());
    put(14, 2, clock.minutes().count());
    put(17, 2, clock.seconds().count());
    put(20, 3, clock.subseconds().count());
    return text;
}

Result<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text, bool endOfDay) {
    const Failure refused{
        "a time is YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS in UTC, "
        "not \"" +
        std::string(text.substr(0, 40)) + "\""};
    std::string_view rest = text;
    if (rest.ends_with('Z')) {
        rest.remove_suffix(1);
    }
    const std::optional<int> year = Digits(rest, 0, 4);
    const std::optional<int> month = Digits(rest, 5, 2);
    // Once the day is found, the text has at least 10 characters, so the separators at 4 and 7 can
    // be read. In the same way, rest[13] is read further down only after the minutes behind it
    // were found.
    const std::optional<int> day = Digits(rest, 8, 2);
    if (!year || !month || !day || rest[4] != '-' || rest[7] != '-') {
        return refused;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool dateOnly = rest.size() == 10;
    if (!dateOnly) {
        std::optional<int> h = Digits(rest, 11, 2);
        std::optional<int> m = Digits(rest, 14, 2);
        if ((rest[10] != 'T' && rest[10] != ' ') || !h || !m || rest[13] != ':' ||
            (rest.size() != 16 && rest.size() != 19)) {
            return refused;
        }
        hour = *h;
        minute = *m;
        if (rest.size() == 19) {
            std::optional<int> s = Digits(rest, 17, 2);
            if (!s || rest[16] != ':') {
                return refused;
            }
            second = *s;
        }
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year),
                              std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // Digits checks only the form; a day such as 2023-02-30 is turned away here.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return refused;
    }
    system_clock::time_point time =
        sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    // Makes a bare date an upper bound that takes in its whole day: 2024-03-05 becomes
    // 23:59:59.999 of that day. A text with a time of day is left as it is.
    if (dateOnly && endOfDay) {
        time += days(1) - milliseconds(1);
    }
    return time;
}

// The first field that is set decides, in the order setting, comedi node, PCI slot, base address;
// the description is the last resort. A base of 768 reads as 0x300.
std::string CardLabel(const RecordedCard& card) {
    if (!card.setting.empty()) {
        return card.setting;
    }
    if (!card.comediNode.empty()) {
        return "comedi:" + card.comediNode;
    }
    if (!card.pciSlot.empty()) {
        return "pci:" + card.pciSlot;
    }
    if (card.base) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(*card.base));
        return text;
    }
    return card.description;
}

std::vector<std::string> FaultyLineNames(const BenchRecord& record) {
    std::vector<std::string> faulty;
    for (const RecordedLine& line : record.lines) {
        // Every verdict other than good counts as faulty, also one this program does not know.
        if (line.verdict != "good") {
            faulty.push_back(line.name);
        }
    }
    return faulty;
}

std::string AmbiguousIdStart(const std::string& start, const std::string& first,
                             const std::string& second) {
    return "\"" + start + "\" starts more than one record's id (" + first + ", " + second +
           "); give more of it";
}

std::string_view ResultName(RunOutcome outcome) {
    for (size_t i = 0; i < std::size(kOutcomes); ++i) {
        if (kOutcomes[i] == outcome) {
            return kResultNames[i];
        }
    }
    return {};
}

std::optional<RunOutcome> OutcomeOfResult(std::string_view result) {
    for (size_t i = 0; i < std::size(kOutcomes); ++i) {
        if (kResultNames[i] == result) {
            return kOutcomes[i];
        }
    }
    return std::nullopt;
}

std::optional<Failure> CheckTypedText(std::string_view option, std::string_view text,
                                      size_t maxCharacters) {
    // Counts code points, not bytes, so a letter of two bytes is one character; the message about
    // invalid UTF-8 gives a byte position instead.
    size_t characters = 0;
    for (size_t i = 0; i < text.size();) {
        const auto [code, length] = DecodeUtf8(text.substr(i));
        if (length == 0) {
            return Failure{std::string(option) + " is not UTF-8 text (byte " +
                           std::to_string(i + 1) + "); type it in a UTF-8 terminal"};
        }
        if (IsControl(code)) {
            char shown[16];
            std::snprintf(shown, sizeof shown, "U+%04X", static_cast<unsigned>(code));
            return Failure{std::string(option) + " holds a control character (" + shown +
                           " at character " + std::to_string(characters + 1) +
                           "); it takes printable text only"};
        }
        i += length;
        ++characters;
    }
    // The length is judged last, so bad text is reported for what is wrong in it, however long it
    // is. Exactly maxCharacters passes.
    if (characters > maxCharacters) {
        return Failure{std::string(option) + " takes at most " + std::to_string(maxCharacters) +
                       " characters, not " + std::to_string(characters)};
    }
    return std::nullopt;
}

std::string PrintableText(std::string_view text, bool keepLines) {
    // Most text is printable ASCII, as it stands.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        return std::string(text);
    }
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto [code, length] = DecodeUtf8(text.substr(i));
        // Of the control characters only the newline can stay, and only with keepLines; tab and
        // carriage return are replaced too.
        if (length == 0 || (IsControl(code) && !(keepLines && code == '\n'))) {
            // The replacement character U+FFFD in UTF-8, three bytes, so the result can be longer
            // than the text.
            shown += "\xEF\xBF\xBD";
            // An invalid byte is stepped over alone, so a valid character right after it still
            // shows; a control character goes whole, as a C1 one takes two bytes.
            i += length == 0 ? 1 : length;
            continue;
        }
        shown.append(text.substr(i, length));
        i += length;
    }
    return shown;
}
