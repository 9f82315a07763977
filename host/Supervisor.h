// Supervisor: runs a fixed number of worker processes forked from the calling
// process and keeps them running. It starts them one after another, each only
// once the one before has reported that it serves, so that a cause common to
// all (an unreadable file) is reported once; restarts a worker that ends
// while nobody asked it to, after a back-off; passes SIGHUP on to every
// worker (after the plan's own reload); and on SIGTERM or SIGINT sends
// SIGTERM to every worker, waits for all of them and returns.
//
// The workers share nothing with each other or with the supervisor but what
// fork copies; a crash stays in one worker. A worker whose supervisor dies is
// sent SIGTERM by the kernel (Linux), so none is left behind.
#pragma once

#include <string>

// What the worker process with number worker (0 .. count - 1) runs after the
// fork. It starts its server, calls SupervisorWorkerServes(readyFd) once it
// can serve, serves until its stop signal and returns its exit status
// (0 after a clean stop). The host's handlers for SIGTERM and SIGINT are in
// force in the worker; the signals reach it from the supervisor.
using WorkerMain = int (*)(int worker, int readyFd, void* arg);

// Tells the supervisor that this worker serves. readyFd is the one handed to
// WorkerMain (negative for a restarted worker, which nobody waits for).
void SupervisorWorkerServes(int readyFd);

struct SupervisorPlan {
  int workers = 1;
  WorkerMain main = nullptr;
  void* arg = nullptr;
  // Runs in the supervisor once every worker serves (the host's one
  // "listening on port" line); may be null.
  void (*started)(void* arg) = nullptr;
  // Runs in the supervisor on SIGHUP, before the signal is passed on to
  // every worker (whose handlers do their own reload); may be null.
  void (*reload)(void* arg) = nullptr;
  // The supervisor's own log lines.
  void (*say)(const std::string& line) = nullptr;
  // A descriptor of the supervisor that workers must not hold (-1: none).
  int closeInWorker = -1;
  // A process beside the workers (null: none), such as the one answering
  // the metrics side: run as helper(workers, readyFd, arg), it is started
  // after every worker serves, reports serving as a worker does, and is
  // restarted and stopped as they are. helperName names it in log lines.
  WorkerMain helper = nullptr;
  const char* helperName = "helper";
};

// Runs the plan until a stop signal. Blocks SIGTERM, SIGINT, SIGCHLD and SIGHUP in
// the calling process for good (a worker starts with them unblocked).
// Returns the exit status for the program: 0 when every worker started and,
// after the stop signal, ended with status 0; 1 when some worker could not
// start (the others are stopped first), or ended badly at the stop, or had
// to be killed because it did not end within the stop's time bound.
int Supervise(const SupervisorPlan& plan);
