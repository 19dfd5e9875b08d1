// A stand-in that starts like the terminal server but answers GET / with the
// status in FAKE_TTYD_STATUS, for the checks that must see a bad answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  const char* st = std::getenv("FAKE_TTYD_STATUS");
  std::string status = st ? st : "404";
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) return 2;
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::fprintf(stderr, "[2026/12/15 19:00:00:0000] N: Listening on port: %d\n", ntohs(a.sin_port));
  std::fflush(stderr);
  while (true) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    std::string resp = "HTTP/1.1 " + status + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, resp.data(), resp.size());
    close(c);
  }
}
