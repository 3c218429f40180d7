/*
 * Forwards TCP connections between loopback clients and a server, and can stop forwarding while
 * the sockets stay open. Main runs on thread_: it polls the listener and the connections that are
 * not frozen, lets Accept add a pair and Pump copy what has arrived. Freeze, Silence and Thaw only
 * change flags, under the mutex_ that Main also takes for its work on pairs_. The destructor joins
 * the thread before it closes any socket.
 */
#include "support/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace koravel::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

FreezingProxy::FreezingProxy(const std::string& server_host) {
  target_port_ = std::stoi(server_host.substr(server_host.find('/') + 1));
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system pick a free one; getsockname then tells which, for ConnectionString.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("no proxy port");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Main(); });
}

FreezingProxy::~FreezingProxy() {
  ending_ = true;
  // Main looks at ending_ between polls, and an idle poll returns after 50 ms.
  thread_.join();
  close(listener_);
  for (const Pair& p : pairs_) {
    close(p.client);
    close(p.server);
  }
}

std::string FreezingProxy::ConnectionString(const std::string& file) const {
  return "127.0.0.1/" + std::to_string(port_) + ":" + file;
}

void FreezingProxy::Freeze() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Pair& p : pairs_) p.frozen = true;
}

void FreezingProxy::Silence() {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = true;
  for (Pair& p : pairs_) p.frozen = true;
}

void FreezingProxy::Thaw() {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = false;
  for (Pair& p : pairs_) p.frozen = false;
}

void FreezingProxy::Accept() {
  const int client = accept(listener_, nullptr, nullptr);
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(target_port_);
  if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // A connection made during Silence starts frozen; after Freeze alone silent_ is false and it
    // passes.
    pairs_.push_back({client, server, silent_});
    return;
  }
  if (client >= 0) close(client);
  if (server >= 0) close(server);
}

bool FreezingProxy::Pump(const Pair& p, bool from_client) {
  char buffer[65536];
  const ssize_t n = read(from_client ? p.client : p.server, buffer, sizeof buffer);
  return n > 0 && WriteAll(from_client ? p.server : p.client, buffer, static_cast<std::size_t>(n));
}

void FreezingProxy::Main() {
  while (!ending_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    // owner[k] is the index in pairs_ behind fds[k]; entry 0 stands for the listener and is never
    // looked up.
    std::vector<std::size_t> owner{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].frozen) continue;
        fds.push_back({pairs_[i].client, POLLIN, 0});
        owner.push_back(i);
        fds.push_back({pairs_[i].server, POLLIN, 0});
        owner.push_back(i);
      }
    }
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds[0].revents & POLLIN) Accept();
    for (std::size_t k = 1; k < fds.size(); ++k) {
      Pair& p = pairs_[owner[k]];
      // The mutex was free during poll, so Freeze may have come since; client is -1 when the
      // pair's other end has already closed it in this round.
      if (p.frozen || p.client < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!Pump(p, fds[k].fd == p.client)) {
        close(p.client);
        close(p.server);
        p.client = p.server = -1;
      }
    }
    // Pairs are removed only after the loop, since the indexes in owner must stay valid through
    // it.
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
  }
}

}  // namespace koravel::test
