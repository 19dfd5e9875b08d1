#pragma once
// The download server's list of desktop features turned off, empty until
// the update check fills it; process-wide, read by every view.

#include <string>
#include <string_view>
#include <vector>

namespace varlith {

std::vector<std::string> disabled_features();
void set_disabled_features(std::vector<std::string> names);
bool feature_disabled(std::string_view name);

// Whether some machine's kelm has served the CI board; false until one has,
// then true for the rest of the run (the settings page offers the switch).
bool github_ci_served();
void set_github_ci_served();

}  // namespace varlith
