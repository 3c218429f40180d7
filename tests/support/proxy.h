// Test support: a loopback TCP proxy to a server that can stop passing traffic
// without closing anything, as a firewall or NAT that dropped a flow's state
// leaves a connection: both ends keep their sockets open and hear nothing.
// Its own thread forwards; the test thread calls the rest. Test threads only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace koravel::test {

class FreezingProxy {
 public:
  // Listens on a free loopback port and forwards to `server_host` ("127.0.0.1/PORT").
  explicit FreezingProxy(const std::string& server_host);
  // Ends the thread and closes every socket; never throws.
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  // `file` on the server, reached through the proxy.
  std::string ConnectionString(const std::string& file) const;

  // The connections open now pass nothing either way from now on; those made
  // afterwards pass.
  void Freeze();
  // Every connection, also those made from now on, passes nothing until Thaw.
  void Silence();
  // Everything passes again.
  void Thaw();

 private:
  struct Pair {
    int client;
    int server;
    bool frozen = false;
  };
  void Main();
  void Accept();
  // Moves what one end has to the other; false when either end is closed.
  static bool Pump(const Pair& p, bool from_client);

  int listener_ = -1;
  int port_ = 0;
  int target_port_ = 0;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  std::vector<Pair> pairs_;
  bool silent_ = false;
  std::thread thread_;
};

}  // namespace koravel::test
