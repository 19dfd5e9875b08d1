#include "desktop/app/views/vault/item.hpp"

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/vault/md/paths.hpp"

namespace varlith::vault_view {

namespace api = workspace::api;
namespace st = core::state;

namespace {

class VaultItem final : public api::Item {
 public:
  VaultItem(VaultViewEntity view, ui::App& app, std::string title)
      : view_(std::move(view)), app_(app), title_(std::move(title)) {}
  std::string title() const override { return title_; }
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_vault_view(view_, cx.window); }

 private:
  VaultViewEntity view_;
  ui::App& app_;
  std::string title_;
};

}  // namespace

namespace {

// The vault view of a folder, or none; the view's timers and its question
// need the window and the UI loop.
std::optional<VaultViewEntity> vault_view_of(ui::App& a, const api::ItemArgs& args,
                                             std::optional<std::filesystem::path> root) {
  auto* exec = a.try_global<UiExecutor>();
  if (!args.window || !exec || !exec->exec) return std::nullopt;
  return new_vault_view(std::move(root), std::nullopt, false, false, *args.window, *exec->exec);
}

// A folder's own name, that of its parent for a path ending in "/", else the
// path as it is.
std::string last_component(const std::filesystem::path& p) {
  auto name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name.empty() ? p.string() : name;
}

// The folder of this machine's vault a "doc" tab shows: the vault joined
// with the tab's path, once the documents index is held; none for another
// machine's documents, for a path starting with "/" (its empty piece
// dropped, it would name a folder outside the vault) or one the vault
// refuses ("..", controls).
std::optional<std::filesystem::path> doc_folder(ui::App& a, const api::ItemArgs& args) {
  if (!args.local || !args.services || args.scope.starts_with('/')) return std::nullopt;
  const auto& index = args.services->model().vault_index.read(a).vault_index;
  if (!index || !index->dirs) return std::nullopt;
  auto path = vault::md::sanitize_vault_path(args.scope);
  if (!path) return std::nullopt;
  return path->empty() ? machine_vault_dir() : machine_vault_dir() / *path;
}

}  // namespace

void register_vault_item(ui::App& app) {
  auto make_vault = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    std::optional<std::filesystem::path> root;
    if (!args.root.empty()) root = args.root;
    auto view = vault_view_of(a, args, root);
    if (!view) return nullptr;
    return std::make_shared<VaultItem>(std::move(*view), a, root ? display_path(*root) : std::string("Vault"));
  };
  api::register_item_kind(
      app, "vault",
      {.make = make_vault,
       .takes = api::takes_root,
       .save = [](const api::ItemKey& k) -> std::optional<st::SavedTab> {
         return st::saved_tab(st::tab::Vault{k.root.value_or("")});
       },
       // A vault whose folder is gone does not come back.
       .restore = [](const st::SavedTab& s) -> std::optional<api::ItemArgs> {
         auto t = st::saved_tab_as<st::tab::Vault>(s);
         std::error_code ec;
         if (!t || !std::filesystem::is_directory(t->root, ec)) return std::nullopt;
         api::ItemArgs args;
         args.root = t->root;
         return args;
       },
       .title = [](const api::ItemKey& k, const std::string&, std::optional<std::int64_t>) {
         return "Vault · " + clean_label(last_component(k.root.value_or("")));
       }});
  // This machine's documents, as the vault they are kept in; the workspace
  // names the tab.
  auto make_doc = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    auto folder = doc_folder(a, args);
    if (!folder) return nullptr;
    auto view = vault_view_of(a, args, *folder);
    if (!view) return nullptr;
    return std::make_shared<VaultItem>(std::move(*view), a, std::string());
  };
  api::register_item_kind(
      app, "doc",
      {.make = make_doc,
       .takes = api::takes_machine | api::takes_scope,
       .save = [](const api::ItemKey& k) -> std::optional<st::SavedTab> {
         return st::saved_tab(st::tab::Doc{k.machine.value_or(st::LocalTarget{}), k.scope.value_or("")});
       },
       .restore = [](const st::SavedTab& s) -> std::optional<api::ItemArgs> {
         auto t = st::saved_tab_as<st::tab::Doc>(s);
         if (!t) return std::nullopt;
         api::ItemArgs args = api::machine_args(t->target);
         args.scope = t->scope;
         return args;
       },
       // "Doc · {machine}" and the path's pieces, each after " › ".
       .title = [](const api::ItemKey& k, const std::string& machine, std::optional<std::int64_t>) {
         std::string s = "Doc · " + machine;
         std::string_view rest = k.scope ? std::string_view(*k.scope) : std::string_view();
         while (!rest.empty()) {
           auto slash = rest.find('/');
           auto piece = rest.substr(0, slash);
           if (!piece.empty()) s += " › " + clean_label(piece);
           if (slash == std::string_view::npos) break;
           rest.remove_prefix(slash + 1);
         }
         return s;
       }});
}

}  // namespace varlith::vault_view
