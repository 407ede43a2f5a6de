// Libraries that only some runs of the diagnosis need (libpq for a shared history, cairo for a
// report page), opened by name the first time a run needs one instead of linked. Linked, each
// run would load, relocate and start them and the dozens of libraries behind them (Kerberos,
// LDAP, TLS, X11), some 12 ms and 8 MB on every bench, whether it names a shared history or
// draws a page or not.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "card/result.h"

// The library `soname` opened (once for the process: the same handle every time), or why not.
Result<void*> OpenLibrary(const std::string& soname);

// The address of `name` in `library`, or why there is none.
Result<void*> FindSymbol(void* library, const std::string& soname, const char* name);

// `function` set to `name` of `library` (opened as `soname`); the reason when it has no such
// function.
template <typename Function>
std::optional<Failure> BindFunction(void* library, const std::string& soname, const char* name,
                                    Function*& function) {
    Result<void*> address = FindSymbol(library, soname, name);
    if (!address.ok()) {
        return address.failure;
    }
    // POSIX makes a function's address from dlsym usable through a function pointer.
    function = reinterpret_cast<Function*>(*address.value);
    return std::nullopt;
}

// Binds a library's functions one after the other, keeping the first one it lacks.
class FunctionBinder {
  public:
    FunctionBinder(void* library, std::string soname)
        : library_(library), soname_(std::move(soname)) {}

    template <typename Function>
    void operator()(const char* name, Function*& function) {
        if (!missing_) {
            missing_ = BindFunction(library_, soname_, name, function);
        }
    }
    const std::optional<Failure>& missing() const { return missing_; }

  private:
    void* library_;
    std::string soname_;
    std::optional<Failure> missing_;
};

// The calls of the library `soname`, which `bindAll(bind, calls)` binds one by one; a library
// that cannot be opened gives its reason after `need` ("a report page needs cairo: ").
template <typename Calls, typename BindAll>
Result<Calls> LoadCalls(const std::string& soname, const std::string& need, BindAll bindAll) {
    Result<void*> library = OpenLibrary(soname);
    if (!library.ok()) {
        return Failure{need + library.failure.error};
    }
    Calls calls;
    FunctionBinder bind(*library.value, soname);
    bindAll(bind, calls);
    if (bind.missing()) {
        return *bind.missing();
    }
    return calls;
}
