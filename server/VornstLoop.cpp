// VornstRun: the serving loop of one server. It waits for the sockets, serves
// every client once, and probes for dead clients at least every 200 ms (at
// once when a peer hangs up), so that a gone peer's slot is free before the
// next one arrives.
#include "Clock.h"
#include "Vornst.h"

namespace {

// Longest gap between two probe passes while clients are connected.
constexpr int kProbeIntervalMs = 200;
// Wait bound while nobody is connected: nothing to probe, so this only bounds
// how late a stop that lands just before the wait is noticed.
constexpr int kIdleWaitMs = 1000;
// How often the gauges that need a walk over every client are refreshed
// (VornstRefreshStats).
constexpr int kRefreshStatsMs = 1000;

}  // namespace

void VornstRun(Vornst* server, const VornstRunHooks& hooks) {
  // The stop reaches the statement running when it comes, too.
  server->clientEnv.stopFlag = hooks.stop;
  long long lastProbe = ClockNowMs();
  long long lastRefresh = 0;
  // The time read at the end of the last round, a pass ago: close enough to
  // bound the next wait, and one clock read fewer per round.
  long long now = lastProbe;
  bool hangUp = false;
  while (!*hooks.stop) {
    int timeout = kIdleWaitMs;
    if (server->clients) {
      long long left = lastProbe + kProbeIntervalMs - now;
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    int ready = VornstWait(server, timeout);
    if (*hooks.stop) break;
    if (hooks.afterWait) hooks.afterWait(hooks.arg);
    // A hang-up is probed at once; otherwise the probe runs on its interval.
    // A peer that sent requests and then closed its side stays alive to the
    // probe until the last of them is served.
    if (ready == 2) hangUp = true;
    now = ClockNowMs();
    if (hangUp || now - lastProbe >= kProbeIntervalMs) {
      VornstPoll(server, 0);
      if (hooks.afterPoll) hooks.afterPoll(hooks.arg, server, now);
      lastProbe = now;
      hangUp = false;
    }
    VornstPoll(server, 1);
    now = ClockNowMs();
    if (hooks.afterPoll) hooks.afterPoll(hooks.arg, server, now);
    if (now - lastRefresh >= kRefreshStatsMs) {
      VornstRefreshStats(server);
      lastRefresh = now;
    }
  }
}
