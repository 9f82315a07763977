// A private temporary directory for one test (or one fixture), removed with
// everything in it when the object goes; reading and writing whole files.
#pragma once

#include <string>

// Made under $TMPDIR (or /tmp) with a unique name, so tests running in
// parallel never share one. When it cannot be made, ok() is false and path()
// is empty.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + name; the file itself is not made.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of the file at path; "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Replaces the file at path with text; false when it cannot be written.
bool WriteWholeFile(const std::string& path, const std::string& text);
