// Certificates for TLS tests, made afresh in a test's own directory with
// OpenSSL's API: a private certificate authority and the certificates a test
// needs from it, plus a second authority nobody trusts. Keys are P-256, so
// making the whole set takes milliseconds.
#pragma once

#include <string>

#include "TempDir.h"

// A PEM certificate and its PEM private key.
struct CertFiles {
  std::string cert;
  std::string key;
};

class TestPki {
 public:
  // Writes every file below into dir; ok() tells whether it worked.
  explicit TestPki(const TempDir& dir);

  bool ok() const { return ok_; }

  std::string caCert;        // the private authority the tests trust
  CertFiles server;          // for localhost and 127.0.0.1, from caCert
  CertFiles client;          // a client certificate from caCert
  CertFiles expired;         // for localhost and 127.0.0.1, ended yesterday
  CertFiles wrongHost;       // for elsewhere.invalid only, from caCert
  CertFiles renewed;         // for localhost and 127.0.0.1, from caCert, another key
  std::string otherCa;       // an authority nobody trusts
  CertFiles strangerServer;  // for localhost and 127.0.0.1, from otherCa
  CertFiles strangerClient;  // a client certificate from otherCa

 private:
  bool ok_ = false;
};

// The subject's common name of the certificate in a PEM file, or "".
std::string CertCommonName(const std::string& pemPath);
