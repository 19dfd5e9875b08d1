/*
 * Declares the action types that menus, keys and views refer to by namespace and name. A unit
 * action is one macro line; the few with a value derive from TextAction, which supplies type
 * identity, cloning, comparison and naming from the derived type passed as Self. Such a type adds
 * its action_name, inherits the constructors and gives the stored text a fitting accessor. Each
 * declaration here needs its registration in actions.cpp.
 */
#pragma once
// The program's 115 actions in seven namespaces: the workspace's and the
// application's commands and those of the content views. All are unit
// actions but three, which carry a path or a machine's key and cannot be
// built from JSON. Registered by actions.cpp, linked as objects.

#include <string>
#include <string_view>

#include "desktop/ui/core/action.hpp"

namespace varlith::internal {
// An action carrying one text; paths compare by components.
template <class Self, bool kPath>
class TextAction : public ::ui::Action {
 public:
  // Leaves the text empty. The derived types' using-declarations do not inherit a default
  // constructor; their implicit one calls this.
  TextAction() = default;
  // Explicit, so a plain string does not turn into an action by accident. The text is taken by
  // value and moved, which spares a copy when the caller passes a temporary.
  explicit TextAction(std::string v) : value_(std::move(v)) {}
  // Names the derived type, not this base, so two actions built on TextAction keep different
  // identities.
  std::type_index type_id() const override { return typeid(Self); }
  ::ui::ActionBox boxed_clone() const override { return ::ui::box_action<Self>(value_); }
  // Defined further down because its body calls same_action_path, which has to be declared before
  // the template that uses it: the arguments are strings, so argument-dependent lookup would not
  // search this namespace later.
  bool equals(const ::ui::Action& o) const override;
  // Every derived type must define action_name, or this does not compile.
  std::string_view name() const override { return Self::action_name; }

 protected:
  // Protected so that each derived type exposes it under its own word, path() or key().
  std::string value_;
};
// Not a template, so its body can live in actions.cpp.
bool same_action_path(std::string_view a, std::string_view b);
template <class Self, bool kPath>
bool TextAction<Self, kPath>::equals(const ::ui::Action& o) const {
  // No pointer means that o is another kind of action: an OpenVaultAt and a ForgetVault for the
  // same folder are not equal.
  const Self* other = o.as<Self>();
  if (!other) return false;
  // Chosen at compile time from kPath. A machine's key takes the other branch and must match byte
  // for byte, so "lab" and "Lab" are two keys.
  if constexpr (kPath) return same_action_path(value_, other->value_);
  else return value_ == other->value_;
}
}  // namespace varlith::internal

// The first argument is the namespace and the second the type, so the same short name can occur in
// two namespaces, as CloseTab and ToggleMode do.
UI_UNIT_ACTION(workspace, About)
UI_UNIT_ACTION(workspace, ArchiveProject)
UI_UNIT_ACTION(workspace, CheckForUpdates)
UI_UNIT_ACTION(workspace, ClosePane)
UI_UNIT_ACTION(workspace, CloseTab)
UI_UNIT_ACTION(workspace, CloseWindow)
UI_UNIT_ACTION(workspace, Compose)
UI_UNIT_ACTION(workspace, EqualizeViews)
UI_UNIT_ACTION(workspace, FontBigger)
UI_UNIT_ACTION(workspace, FontReset)
UI_UNIT_ACTION(workspace, FontSmaller)
UI_UNIT_ACTION(workspace, FullScreen)
UI_UNIT_ACTION(workspace, Goto1)
UI_UNIT_ACTION(workspace, Goto2)
UI_UNIT_ACTION(workspace, Goto3)
UI_UNIT_ACTION(workspace, Goto4)
UI_UNIT_ACTION(workspace, Goto5)
UI_UNIT_ACTION(workspace, Goto6)
UI_UNIT_ACTION(workspace, Goto7)
UI_UNIT_ACTION(workspace, Goto8)
UI_UNIT_ACTION(workspace, Goto9)
UI_UNIT_ACTION(workspace, MergeWindows)
UI_UNIT_ACTION(workspace, Minimize)
UI_UNIT_ACTION(workspace, MoveTabLeft)
UI_UNIT_ACTION(workspace, MoveTabRight)
UI_UNIT_ACTION(workspace, NewSession)
UI_UNIT_ACTION(workspace, NewShell)
UI_UNIT_ACTION(workspace, NewWindow)
UI_UNIT_ACTION(workspace, NextPane)
UI_UNIT_ACTION(workspace, NextTab)
UI_UNIT_ACTION(workspace, NextView)
UI_UNIT_ACTION(workspace, NextWindow)
UI_UNIT_ACTION(workspace, OpenProject)
UI_UNIT_ACTION(workspace, OpenSettings)
UI_UNIT_ACTION(workspace, OpenShortcuts)
UI_UNIT_ACTION(workspace, OpenVault)
UI_UNIT_ACTION(workspace, PaneDown)
UI_UNIT_ACTION(workspace, PaneLeft)
UI_UNIT_ACTION(workspace, PaneRight)
UI_UNIT_ACTION(workspace, PaneUp)
UI_UNIT_ACTION(workspace, PrevPane)
UI_UNIT_ACTION(workspace, PrevTab)
UI_UNIT_ACTION(workspace, PrevView)
UI_UNIT_ACTION(workspace, PrevWindow)
UI_UNIT_ACTION(workspace, RenameWindow)
UI_UNIT_ACTION(workspace, ReopenTab)
UI_UNIT_ACTION(workspace, ResizeDown)
UI_UNIT_ACTION(workspace, ResizeLeft)
UI_UNIT_ACTION(workspace, ResizeRight)
UI_UNIT_ACTION(workspace, ResizeUp)
UI_UNIT_ACTION(workspace, SaveProject)
UI_UNIT_ACTION(workspace, ShowAgentGraph)
UI_UNIT_ACTION(workspace, ShowAllAgents)
UI_UNIT_ACTION(workspace, ShowChanges)
UI_UNIT_ACTION(workspace, ShowDocs)
UI_UNIT_ACTION(workspace, ShowMetrics)
UI_UNIT_ACTION(workspace, ShowQr)
UI_UNIT_ACTION(workspace, ShowWhatsNew)
UI_UNIT_ACTION(workspace, ShowWorkerChanges)
UI_UNIT_ACTION(workspace, SignIn)
UI_UNIT_ACTION(workspace, SignOut)
UI_UNIT_ACTION(workspace, SplitDown)
UI_UNIT_ACTION(workspace, SplitRight)
UI_UNIT_ACTION(workspace, SplitViewDown)
UI_UNIT_ACTION(workspace, SplitViewRight)
UI_UNIT_ACTION(workspace, ToggleChat)
UI_UNIT_ACTION(workspace, ToggleMode)
UI_UNIT_ACTION(workspace, ToggleSidebar)
UI_UNIT_ACTION(workspace, Zoom)
UI_UNIT_ACTION(workspace, ZoomWindow)
UI_UNIT_ACTION(app, AccountNote)
UI_UNIT_ACTION(app, Hide)
UI_UNIT_ACTION(app, HideOthers)
UI_UNIT_ACTION(app, OpenHelp)
UI_UNIT_ACTION(app, ProjectsUnavailable)
UI_UNIT_ACTION(app, Quit)
UI_UNIT_ACTION(app, ShowAll)
UI_UNIT_ACTION(app, VaultNote)
UI_UNIT_ACTION(terminal, Find)
UI_UNIT_ACTION(terminal, FindNext)
UI_UNIT_ACTION(terminal, FindPrev)
UI_UNIT_ACTION(terminal, Copy)
UI_UNIT_ACTION(terminal, Paste)
UI_UNIT_ACTION(terminal, SelectAll)
UI_UNIT_ACTION(terminal, ClearSelection)
UI_UNIT_ACTION(terminal, ClearBuffer)
UI_UNIT_ACTION(terminal, ScrollPageUp)
UI_UNIT_ACTION(terminal, ScrollPageDown)
UI_UNIT_ACTION(terminal, SendTab)
UI_UNIT_ACTION(terminal, SendBackTab)
UI_UNIT_ACTION(vault_view, NewNote)
UI_UNIT_ACTION(vault_view, DailyNote)
UI_UNIT_ACTION(vault_view, QuickOpen)
UI_UNIT_ACTION(vault_view, SearchVault)
UI_UNIT_ACTION(vault_view, ShowGraph)
UI_UNIT_ACTION(vault_view, GoBack)
UI_UNIT_ACTION(vault_view, GoForward)
UI_UNIT_ACTION(vault_view, CloseTab)
UI_UNIT_ACTION(vault_view, ToggleMode)
UI_UNIT_ACTION(vault_view, SaveNow)
UI_UNIT_ACTION(vault_view, Dismiss)
UI_UNIT_ACTION(vault_view, PickUp)
UI_UNIT_ACTION(vault_view, PickDown)
UI_UNIT_ACTION(docs, ToggleDocMode)
UI_UNIT_ACTION(docs, DocSplitRight)
UI_UNIT_ACTION(docs, DocSplitDown)
UI_UNIT_ACTION(docs, CommitBlock)
UI_UNIT_ACTION(graph, ZoomIn)
UI_UNIT_ACTION(graph, ZoomOut)
UI_UNIT_ACTION(graph, FitView)
UI_UNIT_ACTION(compose, ComposeSend)
UI_UNIT_ACTION(compose, ComposeCancel)
UI_UNIT_ACTION(compose, ComposePaste)

namespace workspace {
// Opens the notes vault in that folder in a tab.
struct OpenVaultAt final : ::varlith::internal::TextAction<OpenVaultAt, true> {
  // Written out by hand, so renaming the struct or moving it to another namespace means changing
  // this text too. The struct is final because type_id and boxed_clone work with exactly Self; a
  // further subclass would be cloned as its base.
  static constexpr std::string_view action_name = "workspace::OpenVaultAt";
  using TextAction::TextAction;
  // A reference into the action: copy it if it has to outlive the object.
  const std::string& path() const { return value_; }
};
// Opens the sidebar on a machine: "local" or the machine's slug.
struct RevealMachine final : ::varlith::internal::TextAction<RevealMachine, false> {
  // The base's false makes equality a plain text comparison, as a key is not a path.
  static constexpr std::string_view action_name = "workspace::RevealMachine";
  using TextAction::TextAction;
  // Refers to the stored text and ends with the action, as path() does.
  const std::string& key() const { return value_; }
};
}  // namespace workspace
namespace vault_view {
// Takes a folder off the vault list.
struct ForgetVault final : ::varlith::internal::TextAction<ForgetVault, true> {
  // The base's true compares folders as paths, as for OpenVaultAt.
  static constexpr std::string_view action_name = "vault_view::ForgetVault";
  using TextAction::TextAction;
  const std::string& path() const { return value_; }
};
}  // namespace vault_view
