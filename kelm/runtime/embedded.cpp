// The pack of a build made with KELM_EMBED_PACK: bytes and id placed in the
// program by the assembler file that kelm-packer generates. Plain data, so
// nothing runs at start-up: the pack is looked at only when Ensure asks.

#include <cstdint>

#include "kelm/runtime/runtime.hpp"

extern "C" {
__attribute__((visibility("hidden"))) extern const char kelm_pack_data[];
__attribute__((visibility("hidden"))) extern const std::uint64_t kelm_pack_size;
__attribute__((visibility("hidden"))) extern const char kelm_pack_id[];
}

namespace kelm::runtime {

Embedded embedded() { return {std::string_view(kelm_pack_data, std::size_t(kelm_pack_size)), kelm_pack_id}; }

}  // namespace kelm::runtime
