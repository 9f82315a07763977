// The Winsock side of the client's platform layer, for the Windows console
// program. Windows raises no signal for a send to a peer that has gone, and
// select() there ignores its first argument, so neither needs the care the
// POSIX file takes.
#ifdef _WIN32

// winsock2.h, reached through Net.h, includes windows.h itself (Sleep) and must come before it, so
// windows.h is not named here.
#include <string.h>

#include "Clock.h"
#include "Net.h"

namespace {

bool WouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }

// One select() over the socket: in the read or the write set, and always in
// the exception set, where Winsock reports a failed connection attempt.
// Returns select's result; *failed tells whether the exception set fired.
int SelectOnce(NetSocket sock, bool forWrite, int ms, bool* failed) {
  if (ms < 0) ms = 0;
  fd_set ready;
  fd_set failing;
  FD_ZERO(&ready);
  FD_ZERO(&failing);
  FD_SET(sock, &ready);
  FD_SET(sock, &failing);
  struct timeval limit;
  limit.tv_sec = ms / 1000;
  limit.tv_usec = (ms % 1000) * 1000;
  int r = forWrite ? select(0, nullptr, &ready, &failing, &limit)
                   : select(0, &ready, nullptr, &failing, &limit);
  *failed = r > 0 && FD_ISSET(sock, &failing);
  return r;
}

int WaitFor(NetSocket sock, bool forWrite, int ms) {
  bool failed;
  return SelectOnce(sock, forWrite, ms, &failed) > 0 ? 1 : 0;
}

}  // namespace

int NetStartup(void) {
  // Version 2.0 is all the link needs; WSAStartup fails when the system's
  // Winsock cannot offer it.
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data);
}

NetSocket NetTcpSocket(void) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  if (s == 0) {
    // Winsock hands out nonzero handles, but the link reads 0 as "no socket".
    closesocket(s);
    return 0;
  }
  return s;
}

int NetResolveName(const char* host, uint32_t* address) {
  // gethostbyname also takes dotted quads; its result lives in per-thread
  // storage of Winsock and is copied out at once.
  struct hostent* found = gethostbyname(host);
  if (found == nullptr || found->h_addrtype != AF_INET || found->h_length != 4 ||
      found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
    return 1;
  }
  memcpy(address, found->h_addr_list[0], 4);
  return 0;
}

int NetConnect(NetSocket sock, const struct sockaddr_in* address) {
  int r = connect(sock, reinterpret_cast<const struct sockaddr*>(address), sizeof *address);
  return r == 0 ? 0 : -1;
}

int NetConnectWithin(NetSocket sock, const struct sockaddr_in* address, int ms) {
  NetSetNonBlocking(sock);
  if (connect(sock, reinterpret_cast<const struct sockaddr*>(address), sizeof *address) == 0) {
    return kNetConnected;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) return kNetConnectFailed;
  // A connection that is made shows in the write set, one that failed in the
  // exception set.
  bool failed;
  int r = SelectOnce(sock, true, ms, &failed);
  if (r == 0) return kNetConnectTimedOut;
  if (r < 0 || failed) return kNetConnectFailed;
  return kNetConnected;
}

void NetSetNonBlocking(NetSocket sock) {
  u_long on = 1;
  ioctlsocket(sock, FIONBIO, &on);
}

void NetSetLingerOff(NetSocket sock) {
  struct linger l;
  l.l_onoff = 0;
  l.l_linger = 0;
  setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

int NetSend(NetSocket sock, const char* bytes, int count) {
  int r = send(sock, bytes, count, 0);
  if (r > 0) return r;
  if (r == 0) return kNetWouldBlock;
  return WouldBlock(WSAGetLastError()) ? kNetWouldBlock : kNetFailed;
}

int NetRecv(NetSocket sock, char* buffer, int count) {
  int r = recv(sock, buffer, count, 0);
  if (r > 0) return r;
  if (r == 0) return kNetClosed;
  return WouldBlock(WSAGetLastError()) ? kNetWouldBlock : kNetFailed;
}

int NetWaitReadable(NetSocket sock, int ms) { return WaitFor(sock, false, ms); }

int NetWaitWritable(NetSocket sock, int ms) { return WaitFor(sock, true, ms); }

void NetSleepMs(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

int64_t NetNowMs(void) { return ClockNowMs(); }

void NetClose(NetSocket sock) {
  if (sock != 0 && sock != INVALID_SOCKET) closesocket(sock);
}

#endif  // _WIN32
