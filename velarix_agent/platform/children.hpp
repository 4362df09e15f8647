#pragma once
// The child processes the agent has started and not yet reaped, so a stop can end them all.
namespace velarix {

// Ends every running child started by a process runner, with what it started (SIGKILL to
// the process group; on Windows the child's job object is terminated), and refuses new
// children from then on (a start then throws). Safe from any thread; a child that has been
// reaped is never signalled.
void kill_all_children();

// Whether kill_all_children() has been called (starts are refused).
bool children_stopped();

// Tests: allow starts again after kill_all_children().
void reset_children_for_tests();

}  // namespace velarix
