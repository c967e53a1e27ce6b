/*
 * Builds repository file paths from the compiled-in QUILLOR_SOURCE_DIR folder.
 */
#include "tests/support/source_tree.h"

namespace quillor::testing {

std::string repoFile(const std::string& rel) { return std::string(QUILLOR_SOURCE_DIR) + "/" + rel; }

}  // namespace quillor::testing
