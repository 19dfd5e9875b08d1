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

std::optional<std::string> machine_slug_segment(std::string_view slug) {
  // The encoder answers "" for "." and ".." (and for what is only those
  // once tabs and line breaks are gone): none of them is a machine.
  std::string segment = kc::encode_doc_path_segment(slug);
  if (segment.empty()) return std::nullopt;
  return segment;
}

std::optional<std::string> machine_page_link(std::string_view base, std::string_view slug) {
  auto segment = machine_slug_segment(slug);
  if (!segment) return std::nullopt;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/m/{}", base, *segment);
}

std::string clean_machine_name(std::string_view name) {
  std::string s = clean_label(name);
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

kc::Task<kc::Result<kc::machines::Machine>> rename_machine_job(std::string slug, std::optional<std::string> name) {
  // Refused before anything is sent: such a slug would reach another address.
  auto segment = machine_slug_segment(slug);
  if (!segment) co_return kc::fail("this machine is not on your account");
  auto token = co_await kc::fresh_access_token();
  if (!token) co_return kc::fail("signed out; sign in again");
  auto base = kc::control_base();
  if (!base) co_return kc::fail(base.error());
  auto url = kc::parse_url(*base + "/api/machines/" + *segment);
  if (!url) co_return kc::fail("could not reach the control plane");
  kc::HttpRequest rq;
  rq.method = "PATCH";
  rq.url = *url;
  rq.headers = {{"authorization", "Bearer " + *token},
                {"accept", "application/json"},
                {"content-type", "application/json"}};
  rq.body = "{\"name\":";
  if (name) kc::json::write_string(rq.body, *name);
  else rq.body += "null";
  rq.body += "}";
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(kc::error_with_cause("could not reach the control plane", r.error()));
  if (r->body_error) co_return kc::fail(*r->body_error);
  auto answer = kc::answers::machine_rename_answer(r->status, r->body);
  if (!answer) co_return kc::fail(answer.error().chain());
  co_return std::move(*answer);
}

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
