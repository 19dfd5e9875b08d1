#include "desktop/app/workspace/api/item.hpp"

#include <map>

namespace varlith::workspace::api {

namespace {
struct ItemKinds {
  std::map<std::string, MakeItem, std::less<>> makers;
};
}  // namespace

void register_item_kind(ui::App& app, std::string kind, MakeItem make) {
  if (!app.try_global<ItemKinds>()) app.set_global(ItemKinds{});
  app.try_global<ItemKinds>()->makers[std::move(kind)] = std::move(make);
}

const MakeItem* item_kind(ui::App& app, std::string_view kind) {
  auto* kinds = app.try_global<ItemKinds>();
  if (!kinds) return nullptr;
  auto it = kinds->makers.find(kind);
  return it == kinds->makers.end() ? nullptr : &it->second;
}

}  // namespace varlith::workspace::api
