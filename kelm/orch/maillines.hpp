#pragma once
// Who receives an event of a run's log, and the one line typed for it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "kelm/orch/anchors.hpp"
#include "kelm/orch/events.hpp"

namespace kelm::orch {

// The list-panes format parseMailPanes reads.
extern const char* const mailPaneFormat;

// One pane of the mail listing.
struct mailPane {
  std::string ID, Run, InRun, Role, Parent, Name, Done;
  int64_t Sent = 0;
  bool Adopted = false;
  // The name lines call the pane by: its name, "coordinator" for an unnamed
  // coordinator, else empty.
  std::string call() const;
};
using MailPanes = std::map<std::string, mailPane>;

MailPanes parseMailPanes(const std::string& listing);
// The call name of a pane of the map; empty for one that is not listed.
std::string callName(const MailPanes& panes, const std::string& pane);
// The kinds addressed to one pane by their "to": send, ask and reply.
bool toPane(const Event& e);

// A pane's watch state word and since when (Unix ms); "" when not followed.
using StateFn = std::function<std::pair<std::string, int64_t>(const std::string& pane)>;
// Event → the pane that should receive it, empty for nobody.
using OwnerFn = std::function<std::string(const Event& e)>;

ParentOf parentOfPanes(const MailPanes& panes);
OwnerFn mailOwner(const MailPanes& panes, StateFn state);
OwnerFn OwnerFrom(const std::string& listing, StateFn state);
// The nearest pane up from the event's addressees that is live in its run and
// not done; empty when there is none here.
std::string Recipient(const ParentOf& parentOf, const std::function<bool(const std::string&)>& live,
                      const std::function<bool(const std::string&)>& done, const Event& e);

// The line typed into the recipient for the event.
std::string MailLine(const std::string& recipient, const std::string& recipientName, const Event& e);
std::string mailLine(const std::string& recipient, int64_t nowMs, const Event& e);
// The line that sends a pane to its inbox for n waiting mails.
std::string pointerLine(std::size_t n);

}  // namespace kelm::orch
