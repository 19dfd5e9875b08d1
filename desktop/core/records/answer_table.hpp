#pragma once
// Which parser and which status rule an answer goes through, by the service,
// the method and the path (the query selects where it does, as for
// /api/panes with or without a window): for tools and tests that hold a
// status and a body and want the call's outcome.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/records/calls.hpp"

namespace varlith::core::answers {

enum class Service { Agent, Control, Identity, Download };

// The call's outcome as compact JSON, or its error; nullopt when no call of
// the service has that method and path.
std::optional<Call<std::string>> answer_as_json(Service service, std::string_view method, std::string_view target,
                                                long status, std::string_view body);

}  // namespace varlith::core::answers
