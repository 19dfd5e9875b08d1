#pragma once
// The backend without a multiplexer: each terminal runs the command by itself,
// and nothing outlives a dropped connection.

#include <string>

#include "kelm/mux/mux.hpp"

namespace kelm::mux {

class None : public Multiplexer {
 public:
  explicit None(std::string command) : command_(std::move(command)) {}

  // The session name to report; set once, before requests are served.
  void SetSession(std::string name) { session_ = std::move(name); }
  const std::string& Session() const { return session_; }

  std::vector<Action> Actions() const override { return {}; }
  std::vector<std::string> AttachArgs(const std::string&, const std::string&) const override { return {}; }
  bool Available() const override;
  std::string Command() const override { return command_; }
  Result<> CreateSession(const Ctx&, const std::string&) const override { return {}; }
  bool HasSession(const Ctx&, const std::string&) const override { return true; }
  std::string ID() const override { return "none"; }
  bool IndependentClientSize() const override { return true; }
  Result<> KillSession(const Ctx&, const std::string&) const override { return {}; }
  std::string Label() const override { return command_; }
  std::vector<SessionInfo> ListSessions(const Ctx& ctx) const override;
  std::vector<WindowInfo> ListWindows(const Ctx&, const std::string&, const std::string&) const override {
    return {};
  }
  bool Persistent() const override { return false; }
  Result<> Run(const Ctx&, const std::string&, const Action&, const std::string&,
               const std::string&) const override {
    return {};
  }

 private:
  std::string command_;
  std::string session_;
};

}  // namespace kelm::mux
