/*
 * Turns a machine's slug and name into addresses and a rename request, and a tunnel's answer into
 * the QR card shown over the window. The page link and the rename both pass the slug through
 * machine_slug_segment, so a slug that names no machine is refused before an address is built. The
 * rename is a chain of steps in which the first failure ends the job with its message. qr_card_of
 * builds the card as plain data; set_qr_card puts it into the shared Cards model, and
 * answer_qr_card clears it through the same call.
 */
#include "desktop/app/features/account/account.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::accounts {

namespace kc = varlith::core;
using workspace::model::JoinAnswer;
using workspace::model::QrCard;

namespace {

// The token must not reach the card's text by way of an error that quotes
// a request.
std::string without_token(std::string text, const std::string& token) {
  // An empty search string is found at every position, so the loop below would never end on an
  // empty token.
  if (token.empty()) return text;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "…");
  return text;
}

}  // namespace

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
  // Base "B//" and slug "box" give "B/m/box".
  return fmt::format("{}/m/{}", base, *segment);
}

std::string clean_machine_name(std::string_view name) {
  // Cleaned before trimming: removing a control character can leave a space behind it at the edge.
  std::string s = clean_label(name);
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Both arguments are taken by value because the caller's strings may be gone when the coroutine
// resumes.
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
  // The status can arrive and the body still break off, so this is checked before the body is read
  // as an answer.
  if (r->body_error) co_return kc::fail(*r->body_error);
  auto answer = kc::answers::machine_rename_answer(r->status, r->body);
  if (!answer) co_return kc::fail(answer.error().chain());
  co_return std::move(*answer);
}

QrCard qr_card_of(std::string name, const JoinAnswer& a) {
  QrCard card;
  card.name = std::move(name);
  if (!a.tunnel) {
    card.message = "Could not ask kelm: " + without_token(a.tunnel.error().chain(), a.record.token);
    return card;
  }
  // Set for each tunnel state, so a card that carries a message instead of the outside link still
  // has this one.
  card.agent_link = a.record.link;
  const auto& t = *a.tunnel;
  // A tunnel that is up but has no address fails this test and ends in the last branch, with the
  // reconnecting message.
  if (t.state == "up" && !t.url.empty()) {
    card.link = stable_link(join_link(t.url, a.record.token));
  } else if (t.state == "unreachable") {
    card.message = fmt::format(
        "{} does not answer from outside. kelm starts a new tunnel by itself; if this stays, run `kelm restart` on "
        "this machine.",
        t.url.empty() ? std::string("Its address") : clean_label(t.url));
  } else if (t.state == "off") {
    card.message = "This machine is not shared: kelm runs without a tunnel (--no-tunnel). Run `kelm restart` to share it.";
  } else {
    card.message = "The tunnel is down; kelm is reconnecting. Try again in a moment.";
  }
  return card;
}

void set_qr_card(ui::App& app, const workspace::model::Model& m, std::optional<QrCard> card) {
  m.cards.update(app, [&](workspace::model::Cards& c, ui::Context<workspace::model::Cards>& cx) {
    c.qr = std::move(card);
    cx.notify();
  });
}

bool answer_qr_card(ui::App& app, const workspace::model::Model& m, std::string_view answer) {
  if (answer != "close") return false;
  set_qr_card(app, m, std::nullopt);
  return true;
}

}  // namespace varlith::accounts
