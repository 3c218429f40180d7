// Test support for the service host's tests on both platforms: one ordered
// record of what the host and the service did, and a status reporter that adds
// each reported state to it. Any thread may add and wait.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ServiceHost.h"

namespace koravel::test {

class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  int Count(const std::string& entry) const {
    const std::vector<std::string> all = Entries();
    return static_cast<int>(std::count(all.begin(), all.end(), entry));
  }
  // Waits until `entry` has been added `times` times; fails the test on timeout.
  void WaitFor(const std::string& entry, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::count(entries_.begin(), entries_.end(), entry) >= times;
    });
    ASSERT_TRUE(seen) << "never saw " << entry << " x" << times;
  }
  // The entries that are states, in order.
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.rfind("state:", 0) == 0) out.push_back(e.substr(6));
    }
    return out;
  }
  // Position of the n-th (1-based) `entry`, or -1.
  int IndexOf(const std::string& entry, int n = 1) const {
    const std::vector<std::string> all = Entries();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == entry && --n == 0) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Journals every report as "state:" and the state's name; refuses the state
// in `refuse`, after journalling it, as a manager that rejects the report would.
class JournalReporter final : public StatusReporter {
 public:
  explicit JournalReporter(Journal& journal) : journal_(journal) {}
  void Report(ServiceState state) override {
    journal_.Add(std::string("state:") + ServiceStateName(state));
    if (refuse && *refuse == state) throw std::runtime_error("Connection refused");
  }
  // With `record_waits`, journals each ask for more time as "wait:" and the milliseconds.
  void StopWaiting(std::chrono::milliseconds more) override {
    if (record_waits) journal_.Add("wait:" + std::to_string(more.count()));
  }
  std::optional<ServiceState> refuse;
  bool record_waits = false;

 private:
  Journal& journal_;
};

}  // namespace koravel::test
