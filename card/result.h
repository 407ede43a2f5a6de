// The outcome of a step that can fail: a value, or the reason it could not be had, and any
// warnings either way. Reasons are texts for the user; an errno is turned into text where it
// is read, and kept beside the text for a caller whose advice depends on it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a failed step returns: `return Failure{"why"};`, or `std::optional<Failure>` from a step
// that has no value to give.
struct Failure {
    std::string error;
    int errnum = 0;  // the system's error number behind it, when there is one
};

template <typename T>
struct Result {
    Result(T taken) : value(std::move(taken)) {}      // NOLINT(google-explicit-constructor)
    Result(Failure why) : failure(std::move(why)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return value.has_value(); }

    std::optional<T> value;             // set when the step succeeded
    Failure failure;                    // why it did not, when `value` is empty
    std::vector<std::string> warnings;  // allowed, but worth a word
};
