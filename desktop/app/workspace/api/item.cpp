#include "desktop/app/workspace/api/item.hpp"

#include <map>

#include "desktop/app/workspace/api/services.hpp"

namespace varlith::workspace::api {

namespace {
struct ItemKinds {
  std::map<std::string, MakeItem, std::less<>> makers;
};

class DrawnItem final : public Item {
 public:
  DrawnItem(ui::FocusHandle focus, std::function<ui::Element(ui::AppWindow&)> render)
      : focus_(std::move(focus)), render_(std::move(render)) {}
  ui::FocusHandle focus_handle() const override { return focus_; }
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
  if (!app.try_global<ItemKinds>()) app.set_global(ItemKinds{});
  app.try_global<ItemKinds>()->makers[std::move(kind)] = std::move(make);
}

const MakeItem* item_kind(ui::App& app, std::string_view kind) {
  auto* kinds = app.try_global<ItemKinds>();
  if (!kinds) return nullptr;
  auto it = kinds->makers.find(kind);
  return it == kinds->makers.end() ? nullptr : &it->second;
}

std::vector<std::string> item_kinds(ui::App& app) {
  std::vector<std::string> out;
  if (auto* kinds = app.try_global<ItemKinds>())
    for (auto& [k, _] : kinds->makers) out.push_back(k);
  return out;
}

std::string machine_label_of(const ItemArgs& args, ui::App& app) {
  if (auto* r = std::get_if<core::state::RemoteTarget>(&args.machine)) return r->name.empty() ? r->slug : r->name;
  if (args.services) {
    const auto& known = args.services->model().machines.read(app).machines;
    if (auto it = known.find(args.machine); it != known.end() && !it->second.hostname.empty())
      return it->second.hostname;
  }
  return "This machine";
}

}  // namespace varlith::workspace::api
