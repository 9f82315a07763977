// What every side of the protocol holds to alike, the server, its clients and
// the operator's tool: the version the server reports and the bytes a user
// name or password can carry. Header only; every library links it.
#pragma once

#ifndef VORN_VERSION
#error "VORN_VERSION comes from the build (the project's version)"
#endif

// The version text: in ":PPRAGMA VER Vornhold 0.4" and in each program's
// --version.
inline constexpr char kVornVersion[] = VORN_VERSION;

// Whether a byte can be part of a user name or password. The USER and PASS
// commands keep their argument up to its first byte outside 33..127 (space,
// every control character and every byte of 128 or more end it), so a byte
// outside could never log in.
constexpr bool VornLoginByte(unsigned char b) { return b >= 33 && b <= 127; }
