// The outcome of a step that can fail: a value, or the reason it could not be had, and any
// warnings either way. Reasons are texts for the user; an errno is turned into text where it
// is read.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a failed step returns: `return Failure{"why"};`.
struct Failure {
    std::string error;
};

template <typename T>
struct Result {
    Result(T taken) : value(std::move(taken)) {}  // NOLINT(google-explicit-constructor)
    Result(Failure failure) : error(std::move(failure.error)) {}

    bool ok() const { return value.has_value(); }

    std::optional<T> value;             // set when the step succeeded
    std::string error;                  // why it did not, when `value` is empty
    std::vector<std::string> warnings;  // allowed, but worth a word
};
