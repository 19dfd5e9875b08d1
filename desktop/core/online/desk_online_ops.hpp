#pragma once
// desk-core's operations of the sign-in, the control plane and the pure
// functions of the account and texts (`call NAME` over a JSON array of the
// arguments on standard input). Tokens and cookies are never printed: a
// token shows as the first 16 hexadecimal digits of its SHA-256.

#include <optional>
#include <string>
#include <vector>

namespace varlith::core::desk {

// None when the operation is not one of these.
std::optional<int> online_op(const std::string& op, const std::vector<std::string>& args);

}  // namespace varlith::core::desk
