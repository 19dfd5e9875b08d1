#pragma once
// `kelm hooks`, the first-start hooks offer and the start-up hook notes.

#include <chrono>
#include <cstdio>
#include <string>

#include "kelm/cli/common.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/hooks/hooks.hpp"

namespace kelm::cli {

int hooksCommand(const Args& args);
void offerHooks();
std::string partialHooksNotice();
std::string hooksNotice(std::chrono::system_clock::time_point now, const hooks::Env& env);
bool askHooks(std::FILE* in, std::FILE* out, const std::vector<hooks::Agent>& agents);
std::string andList(const std::vector<std::string>& names);
std::string hookOfferMarker();
bool offeredHooks();
void markHooksOffered();

}  // namespace kelm::cli
