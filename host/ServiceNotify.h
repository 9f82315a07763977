// Readiness and state messages to a service manager that started the server
// with a notification socket (systemd's Type=notify sets $NOTIFY_SOCKET).
#pragma once

// Sends state ("READY=1", "STOPPING=1", ...) as one datagram to the socket
// named by $NOTIFY_SOCKET: a path, or "@name" for the abstract namespace.
// Does nothing when the variable is unset; a failed send is ignored, since
// the server works the same without the manager hearing of it.
void NotifyServiceManager(const char* state);
