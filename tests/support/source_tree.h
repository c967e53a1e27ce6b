// The repository's own files for tests: the phone simulator, fixtures,
// node_modules. They are found from the source folder the build was
// configured from (compiled in), never from the test binary's location or
// the working directory, so any build folder and any working directory work.
#pragma once

#include <string>

namespace quillor::testing {

/// The path of `rel` (e.g. "tools/phone-sim/phone-sim.js") in the source tree.
std::string repoFile(const std::string& rel);

}  // namespace quillor::testing
