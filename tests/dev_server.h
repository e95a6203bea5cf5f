// A real `brenlow serve --dev` in the background, for the tests that drive
// the whole process: started on a free port with a fixed environment, its
// standard output and error going to a log file, and killed when the object
// goes. Not synchronised: use each DevServer from one thread at a time.
// FreePort and InheritedEnv keep no state and may be called from any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace brenlow::testing {

// How a DevServer is started, beyond its configuration file and home.
struct DevServerOptions {
  // The host part of --listen; empty listens on every interface (":<port>").
  std::string listen_host = "127.0.0.1";
  // NAME=value entries added to the fixed HOME, PATH and TZ; nothing else is
  // inherited.
  std::vector<std::string> extra_env;
  // Non-zero: the soft descriptor limit the server starts with (the hard one
  // stays), as a service manager might set it.
  rlim_t fd_soft_limit = 0;
  // Non-zero: the port to listen on, as when a server comes back on the
  // port a stopped one had; else a free one.
  unsigned short port = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short FreePort();

// "NAME=value" for each of `names` set in this process's environment, in
// the order given; for passing the sanitizers' options on to a server.
std::vector<std::string> InheritedEnv(std::initializer_list<const char*> names);

class DevServer {
 public:
  // Starts `brenlow serve --dev --listen <host>:<port> --config <config>`
  // with HOME=<home>, on a free port unless options.port names one; its
  // output replaces the file `log`.
  DevServer(const std::string& config, const std::string& home, std::string log,
            const DevServerOptions& options = {});
  // SIGKILLs and reaps the process if it still runs.
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // True once the log holds `text`; false when the process ended without
  // writing it or `limit` passed.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit);
  // True once the start-up lines are logged and the port takes connections
  // (the lines come before the listener is open); false when the process
  // ended first or `limit` passed.
  bool WaitReady(std::chrono::milliseconds limit);
  // The exit status once the process has ended by itself (-1 when a signal
  // ended it); nullopt when it still runs after `limit`, and is left to the
  // destructor to kill.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // SIGKILLs the process and reaps it. False when it had already ended by
  // itself (or ended other than by the signal).
  bool Kill();
  // True while the process runs. Once it has ended it is reaped here and its
  // exit status kept for WaitExit.
  bool Running();
  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when the
  // process is gone or has no such field.
  long StatusKiB(const std::string& field) const;

  // The server's process ID; -1 once the process has been reaped.
  pid_t pid() const { return pid_; }
  // The port it was told to listen on.
  unsigned short port() const { return port_; }
  // Everything written to the log so far.
  std::string Log() const;

 private:
  std::string log_;
  // Whether the server's port takes a connection.
  bool Reachable() const;

  unsigned short port_;
  std::string host_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace brenlow::testing
