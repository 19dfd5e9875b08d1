#pragma once
// Questions between panes of a run and their answers: "ask" and "reply"
// events, with long texts kept whole in the run's "sent" folder; and the kept
// copies of files sent to workers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"
#include "kelm/orch/events.hpp"

namespace kelm::orch {

Result<Event> Ask(const std::string& run, const std::string& from, const std::string& fromName, const std::string& to,
                  const std::string& toName, const std::string& text);
// Appends the answer and the acknowledgement of the question.
Result<Event> Reply(const Event& question, const std::string& from, const std::string& fromName,
                    const std::string& by, const std::string& text);
// The event with this id among the runs active in the last 7 days.
std::optional<Event> FindEvent(const std::string& id);
// The first answer to the question.
std::optional<Event> ReplyTo(const Event& question);
// Looks at once, then every interval until the deadline.
std::optional<Event> WaitReply(const Event& question, std::chrono::system_clock::time_point deadline,
                               std::chrono::milliseconds interval);
// The kept whole text when there is one, else the event's text.
std::string FullText(const Event& e);
std::string askLine(const Event& question);
std::string replyLine(const Event& answer);

// The "sent" folder of the run, or of the orchestration folder for no run.
std::string SentDir(const std::string& run);
// Keeps a sent file for the named recipient under a name of its own.
Result<std::string> WriteSent(const std::string& run, const std::string& name, std::string_view content,
                              std::chrono::system_clock::time_point at);
std::string SentLine(const std::string& sender, const std::string& path, const std::string& title, int64_t size,
                     const std::string& note);
std::string Size(int64_t n);

}  // namespace kelm::orch
