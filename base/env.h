// Environment look-ups shared by the bridge's start-up code.
//
// Reads the process environment only; safe to call from any thread as long
// as nobody changes the environment at the same time (the bridge never does
// after start-up).
#pragma once

#include <initializer_list>
#include <string>

namespace quillor {

/// The value of `primary` when it is set and not empty, else the value of
/// `fallback` (which may be empty). A variable set to "" counts as unset.
std::string envWithFallback(const std::string& primary, const std::string& fallback);

/// The value of `name`, or "" when it is unset.
std::string envOrEmpty(const std::string& name);

/// The value of the first of `names` that is set and not empty; empty when
/// none is.
std::string firstNonEmptyEnv(std::initializer_list<const char*> names);

}  // namespace quillor
