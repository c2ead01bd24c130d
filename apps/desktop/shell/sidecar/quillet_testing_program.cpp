// The stand-in for quillet in the desktop's tests, copied by a test into a
// folder of its own as "quillet". Being a program of its own (not a script),
// a process that runs it names it as its program, as the real one would.
//
//   fake serve    with a file "listen-port" beside it: listens on 127.0.0.1
//                 at that port, prints "listening", and waits for a signal
//                 (ignoring SIGTERM when a file "ignore-term" is beside it)
//   fake fds      prints the descriptors it holds open, one a line, then
//                 100000 "o" on standard output and 100000 "e" on standard
//                 error
//   fake ARGS...  anything else: runs the script "quillet.sh" beside it
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Beside(const char* argv0, const std::string& name) {
  std::string self = argv0;
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

int Serve(const std::string& port_file, bool ignore_term) {
  if (ignore_term) std::signal(SIGTERM, SIG_IGN);
  int port = 0;
  std::ifstream(port_file) >> port;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::perror("fake quillet: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int ListDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::string list;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
    list += e->d_name;
    list += '\n';
  }
  ::closedir(dir);
  std::fputs(list.c_str(), stdout);
  std::fputs(std::string(100000, 'o').c_str(), stdout);
  std::fputs(std::string(100000, 'e').c_str(), stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  std::string port_file = Beside(argv[0], "listen-port");
  if (cmd == "serve" && ::access(port_file.c_str(), F_OK) == 0)
    return Serve(port_file, ::access(Beside(argv[0], "ignore-term").c_str(), F_OK) == 0);
  if (cmd == "fds") return ListDescriptors();
  std::string script = Beside(argv[0], "quillet.sh");
  std::vector<char*> args{const_cast<char*>("sh"), script.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  std::perror("fake quillet: exec /bin/sh");
  return 127;
}
