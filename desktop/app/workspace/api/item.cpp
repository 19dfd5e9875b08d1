/*
 * Keeps one table of item kinds as an app global, and converts between the arguments an item is
 * opened with and the key that tells its tab apart. Registering creates the table on first use,
 * while the lookups only read it and find nothing before then. A key is built by looking up which
 * arguments the kind takes and copying just those; the reverse direction fills a fresh set of
 * arguments from the key.
 */
#include "desktop/app/workspace/api/item.hpp"

#include <map>

#include "desktop/app/workspace/api/services.hpp"

namespace varlith::workspace::api {

namespace {
struct ItemKinds {
  // The transparent comparison lets a lookup take a string_view without building a string, and the
  // map's order is what lists the kinds by name.
  std::map<std::string, ItemKind, std::less<>> makers;
};

class DrawnItem final : public Item {
 public:
  DrawnItem(ui::FocusHandle focus, std::function<ui::Element(ui::AppWindow&)> render)
      : focus_(std::move(focus)), render_(std::move(render)) {}
  ui::FocusHandle focus_handle() const override { return focus_; }
  // Calling an empty std::function would throw, so an item without a drawing shows an empty box
  // that grows.
  ui::Element render(ItemContext& cx) override { return render_ ? render_(cx.window) : ui::div().grow(); }

 private:
  ui::FocusHandle focus_;
  std::function<ui::Element(ui::AppWindow&)> render_;
};
}  // namespace

ItemHandle make_item(ui::FocusHandle focus, std::function<ui::Element(ui::AppWindow&)> render) {
  return std::make_shared<DrawnItem>(std::move(focus), std::move(render));
}

void register_item_kind(ui::App& app, std::string kind, MakeItem make) {
  register_item_kind(app, std::move(kind), ItemKind{std::move(make)});
}

void register_item_kind(ui::App& app, std::string kind, ItemKind registered) {
  if (!app.try_global<ItemKinds>()) app.set_global(ItemKinds{});
  // Assigning overwrites the entry in place, so a pointer a lookup gave earlier stays valid but
  // then shows the new registration.
  app.try_global<ItemKinds>()->makers[std::move(kind)] = std::move(registered);
}

const ItemKind* find_item_kind(ui::App& app, std::string_view kind) {
  auto* kinds = app.try_global<ItemKinds>();
  if (!kinds) return nullptr;
  auto it = kinds->makers.find(kind);
  return it == kinds->makers.end() ? nullptr : &it->second;
}

const MakeItem* item_kind(ui::App& app, std::string_view kind) {
  const ItemKind* k = find_item_kind(app, kind);
  return k ? &k->make : nullptr;
}

ItemKey item_key(std::string_view kind, std::uint8_t takes, const ItemArgs& args) {
  ItemKey key{std::string(kind)};
  // With takes 5 (machine 1 + root 4) the key gets the machine and root; a differing scope is
  // dropped, so both openings share one key.
  if (takes & takes_machine) key.machine = args.machine;
  if (takes & takes_scope) key.scope = args.scope;
  if (takes & takes_root) key.root = args.root;
  if (takes & takes_window) key.window = args.window_index.value_or(0);
  return key;
}

ItemKey item_key(ui::App& app, std::string_view kind, const ItemArgs& args) {
  const ItemKind* k = find_item_kind(app, kind);
  // An unregistered kind takes nothing, so its key is the name alone.
  return item_key(kind, k ? k->takes : 0, args);
}

ItemArgs machine_args(const core::state::SavedTarget& machine) {
  ItemArgs args;
  args.machine = machine;
  args.local = std::holds_alternative<core::state::LocalTarget>(machine);
  return args;
}

ItemArgs item_args_of(const ItemKey& key) {
  ItemArgs args;
  if (key.machine) {
    args.machine = *key.machine;
    // The default is local, so a remote machine must clear it here to keep the two fields in
    // agreement.
    args.local = std::holds_alternative<core::state::LocalTarget>(*key.machine);
  }
  if (key.scope) args.scope = *key.scope;
  if (key.root) args.root = *key.root;
  args.window_index = key.window;
  return args;
}

std::vector<std::string> item_kinds(ui::App& app) {
  std::vector<std::string> out;
  if (auto* kinds = app.try_global<ItemKinds>())
    for (auto& [k, _] : kinds->makers) out.push_back(k);
  return out;
}

std::string machine_label_of(const ItemArgs& args, ui::App& app) {
  if (auto* r = std::get_if<core::state::RemoteTarget>(&args.machine)) return r->name.empty() ? r->slug : r->name;
  // Services may be null, and then the host name cannot be looked up.
  if (args.services) {
    const auto& known = args.services->model().machines.read(app).machines;
    if (auto it = known.find(args.machine); it != known.end() && !it->second.hostname.empty())
      return it->second.hostname;
  }
  return "This machine";
}

}  // namespace varlith::workspace::api
