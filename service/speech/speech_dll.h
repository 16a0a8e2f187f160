// Binding of the outside speech libraries by name: each library is loaded
// from the program folder at its first call, and each function is looked up
// at its first use. A missing library or function raises a numbered
// run-time error at the call, as an absent DLL does.
#pragma once

#include <QString>
#include <exception>

#include "service/foundation/errors.h"

namespace speechdll {

// Errors of a library call are run-time errors: 53 file not found, 48 error
// in loading the library, 453 entry point not found.
using RunError = rt::VbError;

// The address of `function` in the library `dllName` ("msc.dll"), which is
// the file "lib<name>.so" in the program folder. Throws RunError.
void* Resolve(const char* dllName, const char* function);

template <typename F>
F* Fn(const char* dllName, const char* function) {
    return reinterpret_cast<F*>(Resolve(dllName, function));
}

// The number of a caught error: the run-time number where it has one.
int ErrorNumber(const std::exception& e);

}  // namespace speechdll
