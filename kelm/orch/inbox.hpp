#pragma once
// What a pane is owed (mail nobody took yet), taking it ("acked" events), and
// the waiting marks that keep the mail loop from typing into a pane whose
// kelm command waits for mail itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelm/orch/events.hpp"
#include "kelm/orch/maillines.hpp"

namespace kelm::orch {

// One owed event and what later events say of it.
struct Mail {
  Event event;
  int64_t pointed = 0;
  int64_t pointedAt = 0;
  bool typed = false;
};
// The event's keys, then "pointed" (always), "pointedAt" and "typed".
Json ToJSON(const Mail& m);

// The mail among one run's events that nobody took, in log order.
std::vector<Mail> owed(const std::vector<Event>& events);
// The mail owed to the pane over the runs active in the last 7 days, oldest first.
std::vector<Mail> Inbox(const std::string& pane, const OwnerFn& owner);
// Appends one "acked" per mail; the ids whose event was written.
std::vector<std::string> Ack(const std::string& pane, const std::vector<Mail>& mails);

// The pane's mark file under the "waiting" folder.
std::string waitingFile(const std::string& pane);
// Marks the pane as waiting in this process; the function removes the mark.
std::function<void()> Waiting(const std::string& pane);
// The mark exists and names a living process of ours.
bool IsWaiting(const std::string& pane);
// The inbox once it is not empty, or an empty list when the deadline passes.
std::vector<Mail> WaitMail(const std::string& pane, const OwnerFn& owner,
                           std::chrono::system_clock::time_point deadline, std::chrono::milliseconds interval);

}  // namespace kelm::orch
