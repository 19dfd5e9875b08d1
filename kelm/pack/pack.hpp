#pragma once
// The runtime pack: a zstd stream whose decoded form is an archive of the
// files kelm carries. Decoded layout, integers little-endian: a 32-bit header
// length H, H bytes of JSON (an array of {name, size, mode}, one per file),
// then the contents one after another in header order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::pack {

struct File {
  std::string Name;        // relative path with "/" between parts
  std::string_view Bytes;  // a view into the decoded buffer, not a copy
  std::uint32_t Mode = 0;  // Unix permission bits
};

// Decodes any valid zstd stream: several frames, skippable frames and frames
// without a recorded content size included. Empty input decodes to nothing.
Result<std::string> Decompress(std::string_view compressed);

// Splits decoded archive bytes into its files, refusing names that could
// leave the folder they are unpacked into. The views point into decoded,
// which must outlive them.
Result<std::vector<File>> Unpack(std::string_view decoded);

}  // namespace kelm::pack
