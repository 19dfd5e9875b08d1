/*
 * Gathers the action records declared during static initialisation and finds them by name, alias
 * or type. from_static calls each queued function once and stores its record. The maps hold
 * indices into records_, so a returned pointer is good only while that vector lives.
 */
#include "desktop/ui/core/action.hpp"

namespace ui {

void ActionDeleter::operator()(Action* a) const {
  if (heap) delete a;
}

// A function-local static is made at first use, so registrations may run in any initialisation
// order.
std::vector<ActionRegistration (*)()>& action_registrations() {
  static std::vector<ActionRegistration (*)()> list;
  return list;
}

kelm::Result<ActionRegistry> ActionRegistry::from_static() {
  ActionRegistry r;
  for (auto fill : action_registrations()) {
    ActionRegistration rec = fill();
    // Earlier aliases count as well: a name equal to one fails here.
    if (r.by_name_.count(rec.name)) return kelm::fail("action " + std::string(rec.name) + " is registered twice");
    r.by_name_.emplace(rec.name, r.records_.size());
    // The size before push_back is this record's index, 0 for the first. emplace leaves an alias
    // already taken with its earlier owner.
    for (auto alias : rec.deprecated_aliases) r.by_name_.emplace(alias, r.records_.size());
    r.by_type_.emplace(rec.type_id, r.records_.size());
    r.records_.push_back(std::move(rec));
  }
  return r;
}

kelm::Result<ActionBox> ActionRegistry::build(std::string_view name, ActionJson json) const {
  const ActionRegistration* rec = by_name(name);
  if (!rec) return kelm::fail("no action is named " + std::string(name));
  return rec->build(json);
}

const ActionRegistration* ActionRegistry::by_name(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &records_[it->second];
}

const ActionRegistration* ActionRegistry::by_type(std::type_index type) const {
  auto it = by_type_.find(type);
  return it == by_type_.end() ? nullptr : &records_[it->second];
}

std::vector<std::string_view> ActionRegistry::names() const {
  std::vector<std::string_view> out;
  for (auto& r : records_) out.push_back(r.name);
  return out;
}

}  // namespace ui
