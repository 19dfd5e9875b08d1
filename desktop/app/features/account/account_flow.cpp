// The account as a window holds it: the sign-in and sign-out, the
// profile's picture, another machine's QR card and the Account menu's
// machines.
#include "desktop/app/features/account/account_flow.hpp"

#include <fmt/format.h>

#include <span>

#include "desktop/app/features/account/account.hpp"
#include "desktop/app/model/events.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/http_stream.hpp"
#include "desktop/core/online/control.hpp"

namespace varlith::accounts {

namespace kc = varlith::core;
namespace events = workspace::events;
using Step = Host::Step;

// The account's lines are logged as the window's own.
inline constexpr std::string_view kAccountTarget = "varlith_terminal::workspace";

namespace {

std::string sign_in_start_note(const kc::Error& e) {
  // A build that names no identity service cannot sign in at all; the
  // variable that points it at one is for those who run their own.
  if (!kc::issuer_base())
    return "Signing in is not available in this build: it names no identity service (VARLITH_ISSUER sets one).";
  return e.chain();
}

}  // namespace

std::optional<std::string> account_label(const std::optional<kc::Auth>& auth) {
  if (!auth) return std::nullopt;
  return auth->email.empty() ? auth->subject : auth->email;
}

kc::Task<kc::Result<std::string>> account_picture_job(std::string address) {
  auto url = kc::parse_url(address);
  if (!url) co_return kc::fail(fmt::format("invalid URL: {}", address));
  // The address comes from the token: only a web picture is fetched, never
  // a file or another scheme, and plain http only on this machine.
  bool loopback = url->host == "127.0.0.1" || url->host == "::1" || url->host == "localhost";
  if (url->scheme != "https" && !(url->scheme == "http" && loopback))
    co_return kc::fail(fmt::format("not a web picture: {}", address));
  kc::HttpRequest rq;
  rq.url = *url;
  // The body lives in this frame, which outlasts the exchange; the sink is
  // named so that no temporary of the awaited call owns anything it uses.
  std::string bytes;
  kc::BodySink sink = [into = &bytes](std::string_view chunk) -> std::optional<kc::Error> {
    if (into->size() + chunk.size() > kAccountPictureLimit)
      return kc::Error{fmt::format("larger than {} bytes", kAccountPictureLimit), {}, {}};
    into->append(chunk);
    return std::nullopt;
  };
  auto r = co_await kc::http_send_streamed(std::move(rq), std::move(sink));
  if (!r) co_return kc::fail(r.error());
  if (r->status >= 400) co_return kc::fail(kc::status_error(r->status));
  if (r->body_error) {
    // Over the limit: its own words, not the client's wrapping of them.
    const kc::Error* e = &*r->body_error;
    while (e->cause) e = e->cause.get();
    co_return kc::fail(e->text.starts_with("larger than") ? *e : *r->body_error);
  }
  co_return std::move(bytes);
}

void AccountFlow::read_auth() { signed_in_as = account_label(kc::load_auth()); }

void AccountFlow::sign_in(Host& h) {
  h.run(workspace::api::step_after<Host>(kc::start_device_sign_in(),
                                                [](Host& h2, kc::Result<kc::signin::DeviceStart> r) {
                                                  if (!r) log_info(kAccountTarget, "sign-in: " + r.error().chain());
                                                  h2.model().events.update(
                                                      h2.app(), [&](events::Emitter&, ui::Context<events::Emitter>& c) {
                                                        c.emit(events::SignInStarted{r});
                                                      });
                                                  h2.flow().show_sign_in_card(h2, std::move(r));
                                                }),
        [](Host&) {});
}

void AccountFlow::show_sign_in_card(Host& h, kc::Result<kc::signin::DeviceStart> r) {
  if (!r) {
    sign_in_note = sign_in_start_note(r.error());
    h.notify();
    return;
  }
  sign_in_note.reset();
  const std::string& page = r->verification_uri_complete.empty() ? r->verification_uri : r->verification_uri_complete;
  if (auto refused = open_url(page)) log_info(kAccountTarget, "sign-in: " + *refused);
  sign_in_card = *r;
  h.notify();
  h.run(workspace::api::step_after<Host>(
            kc::poll_device_sign_in(std::move(*r)),
            [](Host& h2, kc::Result<kc::Auth> a) { h2.flow().finish_sign_in(h2, std::move(a)); }),
        [](Host&) {});
}

void AccountFlow::finish_sign_in(Host& h, kc::Result<kc::Auth> r) {
  sign_in_card.reset();
  start_account_sync(h.app(), true);
  h.refresh_machines();
  // After the refresh, which clears the notice while no one is signed in:
  // the failure stays in view until the next one.
  if (!r) h.sidebar_notice("sign-in: " + r.error().text);
  h.notify();
}

void AccountFlow::sign_out(Host& h) {
  h.ask(ui::PromptLevel::warning, "Sign out?",
        "This signs kelm out on this machine too: its stable link and phone notifications stop until you "
        "sign in again.",
        {"Sign out", "Cancel"}, [](Host& h2, int answer) {
          if (answer != 0) return;
          // Whatever the job's outcome, the refresh runs.
          h2.run(workspace::api::step_after<Host>(kc::sign_out_job(),
                                                         [](Host& h3, bool) { h3.flow().finish_sign_out(h3); }),
                 [](Host& h3) { h3.flow().finish_sign_out(h3); });
        });
}

void AccountFlow::finish_sign_out(Host& h) {
  h.own().forget_remote_machines();
  start_account_sync(h.app(), false);
  h.refresh_machines();
}

void AccountFlow::apply_reachability(Host& h, bool reachable) {
  const auto& machines = h.model().machines;
  if (machines.read(h.app()).offline == !reachable) return;
  machines.update(h.app(), [reachable](model::Machines& m, ui::Context<model::Machines>& c) {
    m.offline = !reachable;
    c.notify();
  });
  h.notify();
}

void AccountFlow::machines_read() {
  read_auth();
  machines_answered = true;
}

void AccountFlow::fetch_picture(Host& h) {
  auto auth = kc::load_auth();
  std::string address;
  if (auth) {
    profile = kc::token_profile(*auth);
    address = profile->picture;
  } else {
    profile.reset();
  }
  if (address == picture_url) return;
  picture_url = address;
  picture.reset();
  h.notify();
  if (address.empty()) return;
  h.run(workspace::api::step_after<Host>(account_picture_job(address),
                                                [address](Host& h2, kc::Result<std::string> r) {
                                                  AccountFlow& f = h2.flow();
                                                  // A later profile's address has taken its place meanwhile.
                                                  if (!r || f.picture_url != address) return;
                                                  auto bytes = std::span(
                                                      reinterpret_cast<const std::uint8_t*>(r->data()), r->size());
                                                  auto image = ui::decode_image(bytes);
                                                  if (!image) return;
                                                  f.picture = std::make_shared<const ui::Image>(std::move(*image));
                                                  h2.notify();
                                                }),
        [](Host&) {});
}

void AccountFlow::show_machine_qr(Host& h, const std::string& slug, const std::string& name) {
  // VARLITH_CONTROL, else the build's own address; empty only when neither is set.
  auto base = kc::control_base();
  auto link = machine_page_link(base ? *base : std::string(), slug);
  if (!link) return;
  model::QrCard card;
  card.name = clean_label(name);
  card.link = std::move(*link);
  card.signs_in = true;
  set_qr_card(h.app(), h.model(), std::move(card));
  h.notify();
}

void AccountFlow::publish_menu(ui::App& app, const model::Model& model, std::optional<MenuMachine> here) {
  std::vector<MenuMachine> others;
  for (auto& m : model.machines.read(app).account_machines)
    if (m.online && m.status.state != "down") others.push_back({m.slug, clean_label(m.name.empty() ? m.slug : m.name), std::nullopt});
  MenuAccount held = account_snapshot(app);
  if (held.this_machine == here && held.machines == others) return;
  // The menus are rebuilt once this frame is drawn, never from inside it.
  app.defer([here, others](ui::App& a) {
    MenuAccount next = account_snapshot(a);
    next.this_machine = here;
    next.machines = others;
    a.set_global(std::move(next));
    refresh_menus(a);
  });
}

}  // namespace varlith::accounts
