#include "Serving.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "Clock.h"
#include "LogFile.h"
#include "ServiceNotify.h"
#include "Tls.h"
#include "Vornsec.h"
#include "Vornst.h"

namespace {

// Set by the signal handlers, read and cleared by the serving loop only.
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t hangUpSignal = 0;

void OnStopSignal(int sig) { stopSignal = sig; }
void OnHangUp(int) { hangUpSignal = 1; }

struct Round {
  const ServerSettings* s;
  Vornst* server;
  ServerSlot* slot;
};

void AfterWait(void* arg) {
  const auto* r = static_cast<const Round*>(arg);
  if (TakeHangUp()) ReloadOnHangUp(*r->s, r->server->tls);
}

// The slot's client numbers follow every pass, so that a restarted worker
// never hands one out twice (see WorkerSettings in Workers.cpp).
void AfterPoll(void* arg, const Vornst* server, long long nowMs) {
  ServerSlot* slot = static_cast<const Round*>(arg)->slot;
  slot->attempts.store(server->lastId, std::memory_order_relaxed);
  slot->loopMs.store(nowMs, std::memory_order_relaxed);
}

}  // namespace

void InstallSignals() {
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  // No SA_RESTART: the signal must interrupt poll() so the loop sees it.
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction hangUp = stop;
  hangUp.sa_handler = OnHangUp;
  sigaction(SIGHUP, &hangUp, nullptr);
  // A send to a peer that has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

int StopSignal() { return stopSignal; }

const volatile sig_atomic_t* StopFlag() { return &stopSignal; }

bool TakeHangUp() {
  if (!hangUpSignal) return false;
  hangUpSignal = 0;
  return true;
}

void ReloadOnHangUp(const ServerSettings& s, TlsServer* tls) {
  std::string reloading = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(ClockNowUs());
  NotifyServiceManager(reloading.c_str());
  std::string error;
  if (!s.logFile.empty() && PointStderrAt(s.logFile, &error) != 0) {
    Say("warning: " + error + "; logging on to the file open before");
  } else {
    Say(s.logFile.empty() ? "SIGHUP: reloaded (no log file to reopen)"
                          : "SIGHUP: reloaded, log file " + s.logFile + " reopened");
  }
  // Connections keep the certificate they began with; new ones get the new.
  // Files that do not load leave the certificate in use in place.
  char why[512];
  if (tls && TlsServerReload(tls, why, sizeof why) == 0) {
    Say("SIGHUP: reloaded the TLS certificate " + s.tlsCert + " and key " + s.tlsKey +
        (s.tlsClientCa.empty() ? std::string() : " and client CA " + s.tlsClientCa));
  } else if (tls) {
    Say(std::string("SIGHUP: TLS reload failed, keeping the certificate in use: ") + why);
  }
  NotifyServiceManager("READY=1");
}

void MakeRoomForClients(int maxClients) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(maxClients) + 32;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want ? want : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    Say("warning: only " + std::to_string(lim.rlim_cur) + " descriptors allowed; --max-clients " +
        std::to_string(maxClients) + " needs about " + std::to_string(want) +
        ", so connections wait in the backlog once descriptors run out (raise 'ulimit -n')");
  }
}

void ClaimSlot(ServerSlot* slot) {
  slot->stats.clients.store(0);
  slot->stats.queuedBytes.store(0);
  slot->stats.queuedBytesLargest.store(0);
  slot->pid.store(getpid());
  slot->loopMs.store(ClockNowMs());
}

void WarnAboutAcl(Vornst* server, const std::string& aclPath) {
  // Every peer is refused without a byte unless some Networks row can admit it.
  const int admits = VornsecAdmitsAnyone(server->sec);
  if (admits < 0) {
    Say(std::string("warning: the Networks table of ") + aclPath +
        " cannot be read; every peer will be refused (create it with 'vornhold-acl " + aclPath +
        " init')");
  } else if (admits == 0) {
    Say(std::string("warning: no Networks row of ") + aclPath +
        " admits anyone; every peer will be refused (add one with 'vornhold-acl " + aclPath +
        " net add ADDRESS MASK LEVEL')");
  }
  // The file holds a password digest per user: anyone who can read it can try
  // passwords offline, anyone who can write it can grant themselves any level.
  if (const unsigned mode = VornsecSharedMode(aclPath.c_str())) {
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", mode & 07777u);
    Say("warning: " + aclPath + " (mode " + octal +
        ") is readable or writable by group or others; it holds password digests (chmod 600 " +
        aclPath + ")");
  }
}

std::string ListeningAt(const ServerSettings& s) {
  std::string at = " at " + s.address;
  if (!s.tlsCert.empty()) {
    at += s.tlsRequired ? " (TLS required" : " (TLS or plain";
    at += s.tlsClientCa.empty() ? ")" : ", client certificates verified)";
  }
  return at;
}

int ServeUntilStopped(const ServerSettings& s, Vornst* server, ServerSlot* slot) {
  Round round{&s, server, slot};
  VornstRun(server, VornstRunHooks{StopFlag(), AfterWait, AfterPoll, &round});
  NotifyServiceManager("STOPPING=1");
  Say(std::string("stopping on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
  VornstDestroy(server);
  return 0;
}
