// The supervisor's end of the channel without the supervisor, for the
// events benchmark: starts the tool with the variable set, writes the
// hello, and then behaves as a reader that
//   vanish   closes its end at once (every event is refused),
//   stall    keeps its end open and never reads (the socket fills),
//   capture  reads every event into FILE.
// Ends with the tool's exit status.
//   channel_peer vanish|stall|capture FILE -- TOOL [ARGS...]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--") {
    std::fprintf(stderr,
                 "usage: channel_peer vanish|stall|capture FILE -- TOOL ...\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    return 2;
  }
  const std::string var = "QUILLSUM_SUPERVISOR_FD=" + std::to_string(pair[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::fcntl(pair[1], F_SETFD, 0);
    ::putenv(const_cast<char*>(var.c_str()));
    ::execv(argv[4], argv + 4);
    std::perror("exec");
    ::_exit(127);
  }
  ::close(pair[1]);
  const std::string hello =
      R"({"v":1,"type":"hello","supervisor_version":"bench"})"
      "\n";
  if (::write(pair[0], hello.data(), hello.size()) < 0) std::perror("write");
  if (mode == "vanish") {
    ::close(pair[0]);
  } else if (mode == "capture") {
    FILE* out = std::fopen(argv[2], "w");
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pair[0], buf, sizeof buf)) > 0) {
      std::fwrite(buf, 1, static_cast<std::size_t>(n), out);
    }
    std::fclose(out);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}
