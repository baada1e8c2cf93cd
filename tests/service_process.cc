/*
 * Starts the service under test as a child process in a private network namespace and collects
 * what it prints. IsolatedNetwork keeps the namespace as a descriptor and enters it on short-lived
 * threads; client connections and the spawn both go that way, so they share one loopback. The
 * child gets the write ends of two pipes, and the parent empties the non-blocking read ends into
 * growing strings on demand. Destruction kills and reaps the child unless its exit was already
 * collected. Environment variables choose the command, its working directory and whether Wine is
 * handled.
 */
#include "tests/service_process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace printer_link {

namespace {

// Brings the namespace's loopback interface up, as "ip link set lo up" does.
bool LoopbackUp(std::string* error) {
  // Carries no traffic: the interface requests below need a socket, and they act on the namespace
  // of the thread that created it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // The current flags were read first, so setting this one leaves the others as they were.
    request.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // errno is read before close(), which could overwrite it.
  if (!ok) *error = std::string("lo up: ") + std::strerror(errno);
  close(fd);
  return ok;
}

// The words of the command that starts the service.
std::vector<std::string> ServiceCommand() {
  const char* command = std::getenv("PRINTER_LINK_SERVICE_COMMAND");
  if (command == nullptr || *command == '\0') return {PRINTER_LINK_BINARY};
  std::vector<std::string> words;
  std::istringstream in(command);
  // Splits on white space only, without quoting: "wine a.exe" gives two words, and a path with a
  // space in it would too.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}


// Runs `words` with its output thrown away and waits for it.
void RunQuietly(std::vector<std::string> words) {
  // These pointers reach into `words`, which is taken by value and so outlives the spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Actions run in the order added, so descriptor 2 copies a 1 that already points to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Ends the Wine server of the prefix and every Windows process it runs.
void StopWineServer() {
  RunQuietly({"wineserver", "-k"});
  // The kill only asks the server to end; this second call returns once it has gone.
  RunQuietly({"wineserver", "-w"});
}

}  // namespace

bool UnderWine() {
  const char* prefix = std::getenv("PRINTER_LINK_WINE_PREFIX");
  return prefix != nullptr && *prefix != '\0';
}

std::string ServicePortName(const std::string& pty_path) {
  const char* prefix = std::getenv("PRINTER_LINK_WINE_PREFIX");
  if (prefix == nullptr || *prefix == '\0') return pty_path;
  // Each call takes the next number, so that a port of an earlier test
  // never stands for a later one.
  static std::atomic<int> next{10};
  // The first call gives "COM10" and the link "com10", the second "COM11" and "com11".
  const std::string name = "COM" + std::to_string(next++);
  std::string link = std::string(prefix) + "/dosdevices/com" + name.substr(3);
  std::error_code ignored;
  // The counter restarts with each test process, so a link left by an earlier run may hold this
  // name and would make create_symlink fail.
  std::filesystem::remove(link, ignored);
  std::error_code error;
  std::filesystem::create_symlink(pty_path, link, error);
  return error ? std::string() : name;
}

IsolatedNetwork::IsolatedNetwork() {
  // Namespaces belong to threads: make it on a thread of its own and keep
  // a handle, so that the test's other threads stay where they are.
  std::thread maker([this] {
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (!LoopbackUp(&error_)) return;
    // thread-self, not self, which would name the main thread's namespace. The open descriptor
    // keeps the namespace alive after this thread ends.
    ns_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns_fd_ < 0) error_ = std::string("open ns: ") + std::strerror(errno);
  });
  maker.join();
}

IsolatedNetwork::~IsolatedNetwork() {
  if (ns_fd_ >= 0) close(ns_fd_);
}

void IsolatedNetwork::Run(const std::function<void()>& fn) const {
  std::thread inside([this, &fn] {
    // When the namespace can't be entered, `fn` is skipped without a report; callers notice by the
    // result it left unset.
    if (setns(ns_fd_, CLONE_NEWNET) == 0) fn();
  });
  inside.join();
}

std::optional<RawHttpClient> IsolatedNetwork::Connect(
    std::uint16_t port, const char* address,
    std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<RawHttpClient> client;
  while (!client && std::chrono::steady_clock::now() < deadline) {
    Run([&] { client = RawHttpClient::Connect(port, address); });
    if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return client;
}

std::unique_ptr<ServiceProcess> ServiceProcess::Start(
    const IsolatedNetwork& network, const std::string& working_dir,
    const std::vector<std::string>& prefix) {
  std::unique_ptr<ServiceProcess> process(new ServiceProcess);
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of spawned programs; the copies made as 1 and 2 below
  // don't inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const char* service_dir = std::getenv("PRINTER_LINK_SERVICE_DIR");
  const std::string cwd = service_dir != nullptr && *service_dir != '\0'
                              ? service_dir
                              : working_dir;
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> words = prefix;
  for (std::string& word : ServiceCommand()) words.push_back(std::move(word));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Stays -1, a failure, if Run never gets to the spawn.
  int spawned = -1;
  network.Run([&] {
    if (UnderWine()) {
      // Wine makes sockets in its server, not in the program: a server of
      // this namespace's own, with its chatter sent nowhere, puts port 8000
      // where the test connects.
      StopWineServer();
      RunQuietly({"wineserver", "-p2"});
    }
    spawned = posix_spawnp(&process->pid_, argv[0], &actions, nullptr,
                           argv.data(), environ);
  });
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies; while the parent held these, the read ends could never reach end
  // of file.
  close(out[1]);
  close(err[1]);
  process->out_fd_ = out[0];
  process->err_fd_ = err[0];
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  // `process` already owns the read ends, so its destructor closes them on this return.
  if (spawned != 0) return nullptr;
  return process;
}

ServiceProcess::~ServiceProcess() {
  // A reaped pid may belong to another process by now, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (UnderWine()) StopWineServer();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    // Polled before the deadline is checked, so even a zero limit gets one look. Later calls
    // return the stored status.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_status_;
}

// Stops on 0 at end of file and on -1 when the pipe is empty for now. Bytes read are gone from the
// pipe, hence the append.
void ServiceProcess::Drain(int fd, std::string* into) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) into->append(buf, n);
}

std::string ServiceProcess::Out() {
  Drain(out_fd_, &out_);
  return out_;
}

std::string ServiceProcess::Err() {
  Drain(err_fd_, &err_);
  return err_;
}

}  // namespace printer_link
