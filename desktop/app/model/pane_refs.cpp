/*
 * Splits pane references and turns them into display text through one static label table, which
 * the AgentLabels methods touch only under its mutex.
 */
#include "desktop/app/model/pane_refs.hpp"

#include <fmt/format.h>

#include <mutex>

namespace varlith {

namespace {

struct LabelTable {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> labels;
};
LabelTable& label_table() {
  static LabelTable t;
  return t;
}

}  // namespace

MachinePane split_machine_pane(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return {std::nullopt, text};
  std::string_view rest = text.substr(slash + 1);
  // "main-pc/%12" splits, but "a/b/%1" stays whole because "b" follows its first slash. The
  // returned views point into the caller's text, which must outlive them.
  if (rest.empty() || rest.front() != '%') return {std::nullopt, text};
  return {text.substr(0, slash), rest};
}

void AgentLabels::publish(std::map<std::string, std::string> table) {
  LabelTable& t = label_table();
  // Built before locking, so readers wait only for the swap. The lock is declared after this map
  // and so is released before the old labels are destroyed.
  std::map<std::string, std::string, std::less<>> next(std::make_move_iterator(table.begin()),
                                                       std::make_move_iterator(table.end()));
  std::lock_guard lock(t.mu);
  t.labels.swap(next);
}

std::optional<std::string> AgentLabels::lookup(std::string_view key) {
  LabelTable& t = label_table();
  std::lock_guard lock(t.mu);
  auto it = t.labels.find(key);
  if (it == t.labels.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> AgentLabels::snapshot() {
  LabelTable& t = label_table();
  std::lock_guard lock(t.mu);
  return {t.labels.begin(), t.labels.end()};
}

std::string display_name_of(std::string_view key) {
  if (auto whole = AgentLabels::lookup(key)) return *whole;
  // Unlike split_machine_pane, any first "/" parts the machine from the rest.
  std::string_view machine, rest = key;
  if (auto slash = key.find('/'); slash != std::string_view::npos) {
    machine = key.substr(0, slash);
    rest = key.substr(slash + 1);
  }
  // With "main-pc" labelled "Main", an unregistered "main-pc/%12" reads "Main · %12". A key
  // without a slash looks up the empty machine.
  std::string label = AgentLabels::lookup(machine).value_or(std::string(machine));
  return fmt::format("{} · {}", label, rest);
}

}  // namespace varlith
