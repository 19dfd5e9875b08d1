#pragma once
// The product's wordmark in block characters, for wide terminals.

#include <string>
#include <vector>

namespace kelm::wordmark {

// Nine rows, each starting with two blanks; rows with nothing drawn are empty.
std::vector<std::string> Lines();

}  // namespace kelm::wordmark
