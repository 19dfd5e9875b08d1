#pragma once
// `kelm set`: the machine settings kept in the kelm home.

#include <string>

#include "kelm/cli/words.hpp"

namespace kelm::cli {

int setCommand(const Args& args);
int settings();
void printSetting(const std::string& key, const std::string& shown);
// Eight bullets and the last 4 bytes, or one bullet per byte when shorter.
std::string mask(const std::string& token);
int setRelayField(const std::string& key, const std::string& value, bool reset);
int setUploadsKeep(const std::string& value, bool reset);
std::string uploadSettings();
// "forever", "1 day", "7 days".
std::string keepWord(int days);

}  // namespace kelm::cli
