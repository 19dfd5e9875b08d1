#pragma once
// Writing the runtime pack: the other half of pack.hpp, used by the build's
// packer and by tests that need packs of their own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::pack {

struct Input {
  std::string name;
  std::string bytes;
  std::uint32_t mode = 0644;
};

// The decoded archive of the files, in the order given. The header is compact
// JSON with the keys in the order name, size, mode, so equal inputs always
// give equal bytes.
std::string write_archive(const std::vector<Input>& files);

// One zstd frame with its content size and a checksum recorded.
Result<std::string> compress(std::string_view data, int level);

// Reads the file or folder at path into files under the archive name name. A
// folder's files come in byte order of their paths below it, each named
// name/<path below it>. A file is 0755 when any execute bit is set, else 0644,
// so the pack does not depend on the umask of the machine that built it.
Result<> collect(const std::string& name, const std::string& path, std::vector<Input>& files);

// The runtime id of a compressed pack: the first 16 lower-case hex digits of
// its SHA-256. Must agree with runtime::PackID, which a test checks.
std::string pack_id(std::string_view compressed);

}  // namespace kelm::pack
