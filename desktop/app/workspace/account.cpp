#include "desktop/app/workspace/account.hpp"

#include <fmt/format.h>

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/join_card.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

// ---- sign-in

static std::string sign_in_start_note(const kc::Error& e) {
  // A build that names no identity service cannot sign in at all; the
  // variable that points it at one is for those who run their own.
  if (!kc::issuer_base())
    return "Signing in is not available in this build: it names no identity service (VARLITH_ISSUER sets one).";
  return e.chain();
}

void show_sign_in_card(Workspace& ws, kc::Result<kc::signin::DeviceStart> r, Cx& cx) {
  if (!r) {
    frame_of(ws).sign_in_note = sign_in_start_note(r.error());
    cx.notify();
    return;
  }
  frame_of(ws).sign_in_note.reset();
  const std::string& page = r->verification_uri_complete.empty() ? r->verification_uri : r->verification_uri_complete;
  if (auto refused = open_url(page)) log_info(kTarget, "sign-in: " + *refused);
  ws.sign_in_card = *r;
  cx.notify();
  run_job(ws, cx, kc::poll_device_sign_in(std::move(*r)),
          [](Workspace& w, kc::Result<kc::Auth> a, Cx& c) { finish_sign_in(w, std::move(a), c); });
}

void finish_sign_in(Workspace& ws, kc::Result<kc::Auth> r, Cx& cx) {
  ws.sign_in_card.reset();
  start_account_sync(cx.app(), true);
  refresh_machines(ws, cx);
  // After the refresh, which clears the notice while no one is signed in:
  // the failure stays in view until the next one.
  if (!r) frame_of(ws).sidebar_notice = "sign-in: " + r.error().text;
  cx.notify();
}

void apply_reachability(Workspace& ws, bool reachable, Cx& cx) {
  if (ws.model.machines.read(cx.app()).offline == !reachable) return;
  write_model(cx.app(), ws.model.machines, [reachable](model::Machines& m) {
    m.offline = !reachable;
    return true;
  });
  cx.notify();
}

void finish_sign_out(Workspace& ws, Cx& cx) {
  ws.remote_targets->clear();
  start_account_sync(cx.app(), false);
  refresh_machines(ws, cx);
}

// ---- renaming a machine

void rename_machine(Workspace& ws, std::string slug, std::string current, Cx& cx) {
  open_rename_card(ws, MachineTarget{std::move(slug)}, clean_label(current), "Name on your account", cx);
}

void apply_machine_rename(Workspace& ws, kc::Result<kc::machines::Machine> r, Cx& cx) {
  PublishCards publish{ws, cx};
  FrameState& f = frame_of(ws);
  if (!r) {
    if (f.rename_card) {
      f.rename_card->saving = false;
      f.rename_card->error = r.error().chain();
    }
    cx.notify();
    return;
  }
  bool found = false;
  write_model(cx.app(), ws.model.machines, [&](model::Machines& m) {
    for (auto& entry : m.account_machines)
      if (entry.slug == r->slug) {
        entry = *r;
        found = true;
      }
    return found;
  });
  f.rename_card.reset();
  refresh_machines(ws, cx);
  cx.notify();
}

// ---- another machine's QR link

void show_machine_qr(Workspace& ws, const std::string& slug, const std::string& name, Cx& cx) {
  // VARLITH_CONTROL, else the build's own address; empty only when neither is set.
  auto base = kc::control_base();
  auto link = machine_page_link(base ? *base : std::string(), slug);
  if (!link) return;
  QrCard card;
  card.name = clean_label(name);
  card.link = std::move(*link);
  card.signs_in = true;
  set_qr_card(ws, std::move(card), cx);
}

}  // namespace varlith::workspace
