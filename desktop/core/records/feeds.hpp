/*
 * Describes the two feeds as plain records, with a Decl for each that maps JSON keys to members;
 * Feed holds Releases in feed order, and Nudge stands alone.
 */
#pragma once
// The download server's update nudge and changelog feeds.

#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::feeds {

struct Nudge {
  // A version is kept as text. Comparing two with < goes character by character and puts "1.10.0"
  // before "1.9.0", so an order by version needs the numbers parsed first.
  std::string minVersion;
  std::vector<std::string> disable;  // kept, not used
  std::string message;
};

struct Release {
  std::string version, date;
  std::vector<std::string> changes;
  std::string title, notes;
};

struct Feed {
  std::vector<Release> releases;
};

}  // namespace varlith::core::feeds

namespace varlith::core::json {

template <>
struct Decl<feeds::Nudge> {
  using N = feeds::Nudge;
  static constexpr std::string_view name = "Nudge";
  static constexpr auto fields =
      std::tuple{field("minVersion", &N::minVersion), field("disable", &N::disable), field("message", &N::message)};
};
template <>
struct Decl<feeds::Release> {
  using R = feeds::Release;
  static constexpr std::string_view name = "Release";
  static constexpr auto fields = std::tuple{field("version", &R::version), field("date", &R::date),
                                            field("changes", &R::changes), field("title", &R::title),
                                            field("notes", &R::notes)};
};
// The inner Release is declared above, before the list that needs it.
template <>
struct Decl<feeds::Feed> {
  static constexpr std::string_view name = "Feed";
  static constexpr auto fields = std::tuple{field("releases", &feeds::Feed::releases)};
};

}  // namespace varlith::core::json
