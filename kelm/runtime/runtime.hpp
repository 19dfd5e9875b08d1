#pragma once
// The runtime cache: the programs and pages kelm carries in its pack, unpacked
// once per build into <kelm home>/runtime/<id>/ and exported as environment
// variables for this process and every child it starts.
//
// The program entry calls ApplyForEntry() once, before any command runs (and
// never for the hook, status-line and ttyd-guard entries, which must not wait
// for an unpacking).

#include <optional>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"

namespace kelm::runtime {

// One unpacked runtime; every field a path except ID.
struct Runtime {
  std::string ID;  // 16 lower-case hex digits
  std::string Dir;
  std::string Ttyd;
  std::string Zellij;
  std::string Tmux;
  std::string Psmux;  // empty: only other systems carry psmux
  std::string ZellijConfig;
  std::string Dist;

  // Exports the paths, overwriting inherited values: VARLITH_RUNTIME_ID,
  // VARLITH_TTYD_BIN, VARLITH_TMUX_BIN (when Tmux is set), VARLITH_PSMUX_BIN
  // (when Psmux is set and exists), VARLITH_ZELLIJ_BIN, VARLITH_ZELLIJ_CONFIG,
  // VARLITH_DIST.
  void Apply() const;
};

// The pack this program was built with; empty in a development build. Nothing
// is decoded or hashed until a caller asks Ensure for it.
struct Embedded {
  std::string_view pack;  // zstd-compressed archive
  std::string_view id;    // recorded runtime id; may be empty
};
Embedded embedded();

// <kelm home>/runtime
std::string Cache();

// The runtime id of a compressed pack: the first 16 hex digits of its SHA-256.
std::string PackID(std::string_view compressed);

// Makes sure the runtime of this build is unpacked and gives its record; no
// record and no error for a build without a pack.
Result<std::optional<Runtime>> Ensure();
// The same for a given pack and recorded id (empty: computed with PackID).
// When unpacked is given, it says whether this call decoded and wrote the pack.
Result<std::optional<Runtime>> Ensure(std::string_view pack, std::string_view id, bool* unpacked = nullptr);

// Removes every runtime but keep (and the one a running share uses) from the
// cache. Errors are ignored.
void Prune(std::string_view keep);

// For a build without a pack: exports the programs of a source checkout at
// VARLITH_DEV_ROOT (or the working folder) -- third_party/bin/{ttyd,tmux,zellij},
// assets/zellij.kdl, web/dist -- each only when the variable is not already set
// and the path exists. VARLITH_RUNTIME_ID stays unset.
void ApplyDev();

// The entry's whole runtime step. With a pack: Ensure, Apply, then
// VARLITH_SELF = this program's own path (left as inherited when that cannot be
// learned). Without one: VARLITH_SELF removed, then ApplyDev. Gives the record
// (none for a development build) or Ensure's error, which the entry prints as
// "could not unpack the runtime: %v" before exiting with 1.
Result<std::optional<Runtime>> ApplyForEntry();

}  // namespace kelm::runtime
