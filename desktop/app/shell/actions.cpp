// The registrations of every action, linked as objects: nothing names them.
#include "desktop/app/shell/actions.hpp"

#include "desktop/core/files.hpp"

bool varlith::internal::same_action_path(std::string_view a, std::string_view b) { return varlith::core::same_path(a, b); }

// Each UI_UNIT_ACTION in actions.hpp has its counterpart here with the same namespace and name, so
// adding, renaming or removing an action means changing both files. The namespace is a macro
// argument, which is why these lines stand at global scope.
UI_REGISTER_UNIT_ACTION(workspace, About);
UI_REGISTER_UNIT_ACTION(workspace, ArchiveProject);
UI_REGISTER_UNIT_ACTION(workspace, CheckForUpdates);
UI_REGISTER_UNIT_ACTION(workspace, ClosePane);
// vault_view has a CloseTab too. They are separate types, so a handler or key binding has to name
// the namespace it means.
UI_REGISTER_UNIT_ACTION(workspace, CloseTab);
UI_REGISTER_UNIT_ACTION(workspace, CloseWindow);
UI_REGISTER_UNIT_ACTION(workspace, Compose);
UI_REGISTER_UNIT_ACTION(workspace, EqualizeViews);
UI_REGISTER_UNIT_ACTION(workspace, FontBigger);
UI_REGISTER_UNIT_ACTION(workspace, FontReset);
UI_REGISTER_UNIT_ACTION(workspace, FontSmaller);
UI_REGISTER_UNIT_ACTION(workspace, FullScreen);
// Nine types instead of one with a number, as a unit action carries no value; a tenth target would
// need its own declaration and registration.
UI_REGISTER_UNIT_ACTION(workspace, Goto1);
UI_REGISTER_UNIT_ACTION(workspace, Goto2);
UI_REGISTER_UNIT_ACTION(workspace, Goto3);
UI_REGISTER_UNIT_ACTION(workspace, Goto4);
UI_REGISTER_UNIT_ACTION(workspace, Goto5);
UI_REGISTER_UNIT_ACTION(workspace, Goto6);
UI_REGISTER_UNIT_ACTION(workspace, Goto7);
UI_REGISTER_UNIT_ACTION(workspace, Goto8);
UI_REGISTER_UNIT_ACTION(workspace, Goto9);
UI_REGISTER_UNIT_ACTION(workspace, MergeWindows);
UI_REGISTER_UNIT_ACTION(workspace, Minimize);
UI_REGISTER_UNIT_ACTION(workspace, MoveTabLeft);
UI_REGISTER_UNIT_ACTION(workspace, MoveTabRight);
UI_REGISTER_UNIT_ACTION(workspace, NewSession);
UI_REGISTER_UNIT_ACTION(workspace, NewShell);
UI_REGISTER_UNIT_ACTION(workspace, NewWindow);
UI_REGISTER_UNIT_ACTION(workspace, NextPane);
UI_REGISTER_UNIT_ACTION(workspace, NextTab);
UI_REGISTER_UNIT_ACTION(workspace, NextView);
UI_REGISTER_UNIT_ACTION(workspace, NextWindow);
UI_REGISTER_UNIT_ACTION(workspace, OpenProject);
UI_REGISTER_UNIT_ACTION(workspace, OpenSettings);
UI_REGISTER_UNIT_ACTION(workspace, OpenShortcuts);
// Carries no folder. The action that names one is OpenVaultAt, registered near the end with the
// other actions that hold a text.
UI_REGISTER_UNIT_ACTION(workspace, OpenVault);
UI_REGISTER_UNIT_ACTION(workspace, PaneDown);
UI_REGISTER_UNIT_ACTION(workspace, PaneLeft);
UI_REGISTER_UNIT_ACTION(workspace, PaneRight);
UI_REGISTER_UNIT_ACTION(workspace, PaneUp);
UI_REGISTER_UNIT_ACTION(workspace, PrevPane);
UI_REGISTER_UNIT_ACTION(workspace, PrevTab);
UI_REGISTER_UNIT_ACTION(workspace, PrevView);
UI_REGISTER_UNIT_ACTION(workspace, PrevWindow);
UI_REGISTER_UNIT_ACTION(workspace, RenameWindow);
UI_REGISTER_UNIT_ACTION(workspace, ReopenTab);
UI_REGISTER_UNIT_ACTION(workspace, ResizeDown);
UI_REGISTER_UNIT_ACTION(workspace, ResizeLeft);
UI_REGISTER_UNIT_ACTION(workspace, ResizeRight);
UI_REGISTER_UNIT_ACTION(workspace, ResizeUp);
UI_REGISTER_UNIT_ACTION(workspace, SaveProject);
UI_REGISTER_UNIT_ACTION(workspace, ShowAgentGraph);
UI_REGISTER_UNIT_ACTION(workspace, ShowAllAgents);
UI_REGISTER_UNIT_ACTION(workspace, ShowChanges);
// Stands beside ShowChanges here but after ShowWhatsNew in actions.hpp; compare the two lists by
// name, not by position.
UI_REGISTER_UNIT_ACTION(workspace, ShowWorkerChanges);
UI_REGISTER_UNIT_ACTION(workspace, ShowDocs);
UI_REGISTER_UNIT_ACTION(workspace, ShowMetrics);
UI_REGISTER_UNIT_ACTION(workspace, ShowQr);
UI_REGISTER_UNIT_ACTION(workspace, ShowWhatsNew);
UI_REGISTER_UNIT_ACTION(workspace, SignIn);
UI_REGISTER_UNIT_ACTION(workspace, SignOut);
UI_REGISTER_UNIT_ACTION(workspace, SplitDown);
UI_REGISTER_UNIT_ACTION(workspace, SplitRight);
UI_REGISTER_UNIT_ACTION(workspace, SplitViewDown);
UI_REGISTER_UNIT_ACTION(workspace, SplitViewRight);
UI_REGISTER_UNIT_ACTION(workspace, ToggleChat);
// Shares its short name with vault_view's ToggleMode, a different type.
UI_REGISTER_UNIT_ACTION(workspace, ToggleMode);
UI_REGISTER_UNIT_ACTION(workspace, ToggleSidebar);
UI_REGISTER_UNIT_ACTION(workspace, Zoom);
UI_REGISTER_UNIT_ACTION(workspace, ZoomWindow);
UI_REGISTER_UNIT_ACTION(app, AccountNote);
UI_REGISTER_UNIT_ACTION(app, Hide);
UI_REGISTER_UNIT_ACTION(app, HideOthers);
UI_REGISTER_UNIT_ACTION(app, OpenHelp);
UI_REGISTER_UNIT_ACTION(app, ProjectsUnavailable);
UI_REGISTER_UNIT_ACTION(app, Quit);
UI_REGISTER_UNIT_ACTION(app, ShowAll);
UI_REGISTER_UNIT_ACTION(app, VaultNote);
UI_REGISTER_UNIT_ACTION(terminal, Find);
UI_REGISTER_UNIT_ACTION(terminal, FindNext);
UI_REGISTER_UNIT_ACTION(terminal, FindPrev);
UI_REGISTER_UNIT_ACTION(terminal, Copy);
UI_REGISTER_UNIT_ACTION(terminal, Paste);
UI_REGISTER_UNIT_ACTION(terminal, SelectAll);
UI_REGISTER_UNIT_ACTION(terminal, ClearSelection);
UI_REGISTER_UNIT_ACTION(terminal, ClearBuffer);
UI_REGISTER_UNIT_ACTION(terminal, ScrollPageUp);
UI_REGISTER_UNIT_ACTION(terminal, ScrollPageDown);
// SendTab and SendBackTab are two types for the same reason as the Goto actions: a direction would
// be a value, which a unit action cannot hold.
UI_REGISTER_UNIT_ACTION(terminal, SendTab);
UI_REGISTER_UNIT_ACTION(terminal, SendBackTab);
UI_REGISTER_UNIT_ACTION(vault_view, NewNote);
UI_REGISTER_UNIT_ACTION(vault_view, DailyNote);
UI_REGISTER_UNIT_ACTION(vault_view, QuickOpen);
UI_REGISTER_UNIT_ACTION(vault_view, SearchVault);
UI_REGISTER_UNIT_ACTION(vault_view, ShowGraph);
UI_REGISTER_UNIT_ACTION(vault_view, GoBack);
UI_REGISTER_UNIT_ACTION(vault_view, GoForward);
UI_REGISTER_UNIT_ACTION(vault_view, CloseTab);
UI_REGISTER_UNIT_ACTION(vault_view, ToggleMode);
UI_REGISTER_UNIT_ACTION(vault_view, SaveNow);
UI_REGISTER_UNIT_ACTION(vault_view, Dismiss);
UI_REGISTER_UNIT_ACTION(vault_view, PickUp);
UI_REGISTER_UNIT_ACTION(vault_view, PickDown);
UI_REGISTER_UNIT_ACTION(docs, ToggleDocMode);
UI_REGISTER_UNIT_ACTION(docs, DocSplitRight);
UI_REGISTER_UNIT_ACTION(docs, DocSplitDown);
UI_REGISTER_UNIT_ACTION(docs, CommitBlock);
UI_REGISTER_UNIT_ACTION(graph, ZoomIn);
UI_REGISTER_UNIT_ACTION(graph, ZoomOut);
UI_REGISTER_UNIT_ACTION(graph, FitView);
UI_REGISTER_UNIT_ACTION(compose, ComposeSend);
UI_REGISTER_UNIT_ACTION(compose, ComposeCancel);
UI_REGISTER_UNIT_ACTION(compose, ComposePaste);

namespace workspace {
// Actions with a value are registered by hand: type, name, builder and description. build_never
// fills the builder's place because the folder comes from the code that creates the action. The
// name is the same constant that name() returns, so the registered name and the one an object
// reports cannot drift apart. The type is written without a qualifier, so the line has to stay
// inside its namespace.
UI_ACTION_REGISTER(OpenVaultAt, OpenVaultAt::action_name, ::ui::internal::build_never<OpenVaultAt>,
                   "The File menu's and the sidebar's recent vault: opens it in a tab.");
// The adjacent literals join into one description, and the \n inside them is its line break. The
// key it speaks of is what RevealMachine::key() returns.
UI_ACTION_REGISTER(RevealMachine, RevealMachine::action_name, ::ui::internal::build_never<RevealMachine>,
                   "The Account menu's machine line: opens the sidebar on that machine\n"
                   "(`key` is the sidebar's fold key, \"local\" or a slug).");
}  // namespace workspace
namespace vault_view {
// Kept in a block of its own because ForgetVault belongs to vault_view, although it works on the
// same kind of value as OpenVaultAt: a folder path.
UI_ACTION_REGISTER(ForgetVault, ForgetVault::action_name, ::ui::internal::build_never<ForgetVault>,
                   "The File menu's Remove Vault from List: takes a folder off the list. The\n"
                   "folder and its notes stay where they are.");
}  // namespace vault_view

