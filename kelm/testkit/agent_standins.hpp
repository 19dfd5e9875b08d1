#pragma once
// Small `claude` and `codex` programs that log their arguments and then wait,
// put on PATH for the login shells of restored panes through the home's
// .profile (a login shell reads the system profile, which resets PATH).

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kelm/base/files.hpp"

namespace kelm::testkit {

struct AgentStandIns {
  std::string bin;  // the stand-ins' folder
  std::string log;  // one line per start: the program's name and its arguments

  // home: the temporary HOME whose .profile gets the folder.
  explicit AgentStandIns(const std::string& home) : bin(home + "/standins"), log(home + "/standins.log") {
    (void)make_dirs(bin, 0755);
    for (const char* name : {"claude", "codex"}) {
      std::string path = bin + "/" + name;
      std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log << "'\nexec sleep 1000\n";
      ::chmod(path.c_str(), 0755);
    }
    std::ofstream(home + "/.profile", std::ios::app) << "PATH='" << bin << "':\"$PATH\"; export PATH\n";
  }

  std::string logged() const {
    auto t = read_file(log);
    return t ? *t : "";
  }
};

}  // namespace kelm::testkit
