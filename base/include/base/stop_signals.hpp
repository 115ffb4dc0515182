#pragma once
// SIGINT, SIGTERM and SIGHUP between process start and the moment a command's own handlers are
// in place: without this, a stop request in that window kills the process by the default
// action, with forwards or a half-made session left behind.

namespace base::stop_signals {

// Catches the stop signals and keeps the first one, instead of acting on it.
void hold();

// Called once the command's own handlers replaced the holding one: a request kept meanwhile is
// sent to the process again, now reaching them.
void release();

// A request kept and never released, by a command that ended before it handled stops: it ends
// the process as that signal would have.
void end_if_held();

}  // namespace base::stop_signals
