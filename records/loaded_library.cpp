#include "records/loaded_library.h"

#include <dlfcn.h>

namespace {

std::string LoaderError() {
    const char* why = ::dlerror();
    return why != nullptr ? why : "unknown reason";
}

}  // namespace

Result<void*> OpenLibrary(const std::string& soname) {
    // RTLD_NOW: a library without a function this program calls fails here, not mid-run;
    // RTLD_LOCAL: its symbols stay its own.
    void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return Failure{"cannot load " + soname + ": " + LoaderError()};
    }
    return library;
}

Result<void*> FindSymbol(void* library, const std::string& soname, const char* name) {
    ::dlerror();
    void* address = ::dlsym(library, name);
    if (address == nullptr) {
        return Failure{soname + " has no " + name + ": " + LoaderError()};
    }
    return address;
}
