// For tests and benchmarks only: the components of a TSectionModule that its
// operations do not show, to break a connection, aim the worker elsewhere
// between ticks, watch its timer or time one of its steps alone. The program
// never includes it. The thread that may touch the worker.
#pragma once

#include "worker/FailureCommand.h"
#include "worker/Section.h"

namespace koravel {

struct SectionTestSeam {
  static TIBDatabase& Database(TSectionModule& w) { return w.session_.Database(); }
  static const TIBDatabase& Database(const TSectionModule& w) { return w.session_.database_; }
  static TIBTransaction& Transaction(TSectionModule& w) { return w.session_.Transaction(); }
  static TIBQuery& Query(TSectionModule& w) { return w.Query; }
  static TTimer& Timer(TSectionModule& w) { return w.Timer; }
  static const TTimer& Timer(const TSectionModule& w) { return w.Timer; }
  static const TOneShotTimer& WakeTimer(const TSectionModule& w) { return w.WakeTimer; }
  // The longest a WakeAtDue one-shot waits before its tick reads the server's
  // clock again, from the next plan on.
  static void SetWakeLook(TSectionModule& w, int64_t ms) { w.wake_look_ms_ = ms; }
  // Seconds a client call of a tick may wait from the next tick on.
  static void SetTimeout(TSectionModule& w, uint32_t seconds) { w.session_.timeout_ = seconds; }
  // Without a Timeout, the seconds any call but a task's statement may wait, from the next tick on.
  static void SetCallBound(TSectionModule& w, uint32_t seconds) { w.session_.call_bound_ = seconds; }
  // The seconds the server may let the attachment sit idle, from the next connect on.
  static void SetIdleBound(TSectionModule& w, uint32_t seconds) { w.session_.idle_bound_ = seconds; }
  // How often the link under a task's statement is looked at, from the next statement on.
  static void SetLookTiming(TSectionModule& w, const LinkLook::Timing& timing) { w.session_.look_timing_ = timing; }
  // What the looks found so far; call it while no tick runs.
  static LinkLook::Counts Looks(TSectionModule& w) {
    return w.session_.look_ ? w.session_.look_->Seen() : LinkLook::Counts{};
  }
  // The OnFailure command's limits, before the first tick; the section must set OnFailure.
  static void SetFailureCommandLimits(TSectionModule& w, const FailureCommand::Limits& limits) {
    w.failure_command_->SetLimits(limits);
  }
};

}  // namespace koravel
