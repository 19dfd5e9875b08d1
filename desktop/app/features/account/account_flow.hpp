#pragma once
// The account as a window holds it: who is signed in (auth.json's label),
// the profile and its picture, the device sign-in while its code waits for
// approval and why the last one could not start, signing out, the QR card of
// another machine of the account, and the machines the Account menu offers.
// The flow keeps that state; its host is the window it runs in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/model/model.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/records/signin.hpp"
#include "desktop/core/task.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/render/image.hpp"

namespace varlith::accounts {

namespace model = workspace::model;

// The account's label from auth.json: its e-mail, else its subject.
std::optional<std::string> account_label(const std::optional<core::Auth>& auth);

// The account's picture: one plain download of at most 2 MiB, and only of
// a web picture (plain http only on this machine).
inline constexpr std::size_t kAccountPictureLimit = 2097152;
core::Task<core::Result<std::string>> account_picture_job(std::string url);

class AccountFlow;

// What the account alone asks of the window it runs in (the rest is the
// window's shared host); every call is made inside the window's update.
class AccountHost {
 public:
  virtual ~AccountHost() = default;
  virtual AccountFlow& flow() = 0;
  // No other machine's address or cookie kept.
  virtual void forget_remote_machines() = 0;
};
using Host = workspace::api::FeatureHost<AccountHost>;

class AccountFlow {
 public:
  // Who is signed in, and the profile the token names with its picture
  // (the address it was fetched from, and the picture once it decoded).
  std::optional<std::string> signed_in_as;
  std::optional<core::Profile> profile;
  std::string picture_url;
  std::shared_ptr<const ui::Image> picture;
  // A machines answer (a list or its failure) came since start-up.
  bool machines_answered = false;
  // The device sign-in that waits for the user to approve its code, and
  // why the last sign-in could not start, shown under its button.
  std::optional<core::signin::DeviceStart> sign_in_card;
  std::optional<std::string> sign_in_note;

  // auth.json read again: who is signed in now.
  void read_auth();
  // app::SignIn: the device sign-in begun, its code shown.
  void sign_in(Host& h);
  // The answer of the sign-in start: the verification page opened and the
  // code shown until the poll ends; then the poll's answer taken in.
  void show_sign_in_card(Host& h, core::Result<core::signin::DeviceStart> r);
  void finish_sign_in(Host& h, core::Result<core::Auth> r);
  // app::SignOut: asked first; whatever the job's outcome, the refresh runs.
  void sign_out(Host& h);
  // After the sign-out job: no other machine's address or cookie kept, the
  // settings sync restarted and the machines read again.
  void finish_sign_out(Host& h);
  // While no one is signed in: whether the control plane answers.
  void apply_reachability(Host& h, bool reachable);
  // A machines answer came: the label read again.
  void machines_read();
  // The profile from the token, and its picture fetched when its address
  // changed.
  void fetch_picture(Host& h);
  // The QR card of another machine of the account: its control-plane page.
  void show_machine_qr(Host& h, const std::string& slug, const std::string& name);
  // The machines the Account menu offers, published when they changed:
  // this machine's line (once its agent is ready), then the account's
  // online ones.
  static void publish_menu(ui::App& app, const model::Model& m, std::optional<MenuMachine> here);
};

}  // namespace varlith::accounts
