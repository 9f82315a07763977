/*
 * Builds a throwaway web server around one CGI program, from a fresh configuration file to a
 * process that accepts connections. Start checks the installed programs, fills the document root
 * and then calls TryStart with one port after another until an attempt succeeds. Each attempt
 * writes the configuration for its port, starts the server in the foreground and polls it. The
 * directory, CGI name and environment are stored first because the later steps read them from the
 * object. All configuration, logs and sockets stay under that directory, so a failure can be
 * reported with the server's own output.
 */
#include "WebServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "Clock.h"
#include "HeldPort.h"
#include "HttpClient.h"

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

const char kApacheModules[] = "/usr/lib/apache2/modules";
// 16 << 20 is 16777216 bytes. Apache and nginx take the limit in bytes, lighttpd in KiB, hence the
// division by 1024 (16384) in its configuration.
const long kBodyLimit = 16L << 20;

// Makes a double-quoted configuration string; a quote or backslash inside gets a backslash in
// front, so a"b becomes "a\"b" and cannot end the string early.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The programs each kind runs: the server first.
std::vector<std::string> ProgramsOf(WebServerKind kind) {
  switch (kind) {
    case WebServerKind::kLighttpd:
      return {"lighttpd"};
    case WebServerKind::kApache:
      return {"apache2"};
    case WebServerKind::kNginx:
      return {"nginx", "fcgiwrap"};
  }
  return {};
}

}  // namespace

// Reports the first obstacle found; for nginx a missing fcgiwrap counts as much as a missing
// nginx. An empty result means Start may go on.
std::string WebServerMissing(WebServerKind kind) {
  for (const std::string& program : ProgramsOf(kind)) {
    if (FindProgram(program).empty()) return program + " not found (scripts/setup.sh installs it)";
  }
  // Apache's CGI support is a loadable module, so finding the apache2 program alone does not prove
  // that it can run the script.
  if (kind == WebServerKind::kApache &&
      access((std::string(kApacheModules) + "/mod_cgi.so").c_str(), R_OK) != 0) {
    return std::string("no mod_cgi in ") + kApacheModules;
  }
  return "";
}

const char* WebServer::name() const { return WebServerName(kind_); }

const char* WebServerName(WebServerKind kind) {
  switch (kind) {
    case WebServerKind::kLighttpd:
      return "lighttpd";
    case WebServerKind::kApache:
      return "Apache";
    case WebServerKind::kNginx:
      return "nginx";
  }
  return "?";
}

AssertionResult WebServer::Start(const std::string& dir, const std::string& program,
                                 const std::string& cgiName,
                                 const std::map<std::string, std::string>& env) {
  const std::string missing = WebServerMissing(kind_);
  if (!missing.empty()) return AssertionFailure() << missing;
  dir_ = dir;
  cgiName_ = cgiName;
  env_ = env;
  std::error_code ec;
  // An error here is not tested on its own: the copy below reuses ec and fails too when the
  // directory does not exist.
  std::filesystem::create_directories(dir + "/htdocs", ec);
  std::string cgi = dir + "/htdocs/" + cgiName;
  std::filesystem::copy_file(program, cgi, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return AssertionFailure() << "cannot copy " << program << ": " << ec.message();
  // The execute bits are needed to run the copy as a program, and cgi.execute-x-only makes
  // lighttpd insist on them.
  chmod(cgi.c_str(), 0755);
  // vorngate hands a TLS request to vorngate-tls beside it: copied along,
  // as an operator copies both.
  const std::string helper =
      std::filesystem::path(program).replace_filename("vorngate-tls").string();
  // The helper is optional: a program without one beside it is served alone.
  if (std::filesystem::exists(helper)) {
    const std::string to = dir + "/htdocs/vorngate-tls";
    std::filesystem::copy_file(helper, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return AssertionFailure() << "cannot copy " << helper << ": " << ec.message();
    chmod(to.c_str(), 0755);
  }
  // Apache started by root runs its CGI programs as nobody, who must reach
  // the program through the test's private directory.
  if (kind_ == WebServerKind::kApache && geteuid() == 0) {
    // 0711 lets other users pass through the directory without listing it; htdocs itself becomes
    // readable as well.
    chmod(dir.c_str(), 0711);
    chmod((dir + "/htdocs").c_str(), 0755);
  }
  AssertionResult last = AssertionFailure() << "not started";
  // The web server must bind the port itself, so the held port is released just before the
  // attempt. Another process can take it in that gap, which is why up to five ports are tried; the
  // last failure is the one returned.
  for (int attempt = 0; attempt < 5; attempt++) {
    HeldPort free;
    if (!free.ok()) continue;
    free.Release();
    last = TryStart(free.port());
    if (last) return last;
  }
  return last;
}

// Opening the file truncates it, so each attempt replaces the configuration of the one before. The
// stream is closed on return, and so the text is complete on disk before TryStart starts the
// server.
void WebServer::WriteConfig(int port) const {
  const std::string htdocs = dir_ + "/htdocs";
  const std::string cgi = htdocs + "/" + cgiName_;
  std::ofstream conf;
  switch (kind_) {
    case WebServerKind::kLighttpd:
      conf.open(dir_ + "/lighttpd.conf");
      conf << "server.document-root = " << Quote(htdocs) << "\n"
           << "server.bind = \"127.0.0.1\"\n"
           << "server.port = " << port << "\n"
           << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
           << "server.errorlog = " << Quote(dir_ + "/web-error.log") << "\n"
           << "server.max-request-size = " << kBodyLimit / 1024 << "\n"
           << "cgi.assign = (\"/" << cgiName_ << "\" => \"\")\n"
           << "cgi.execute-x-only = \"enable\"\n"
           << "mimetype.assign = (\".html\" => \"text/html; charset=utf-8\")\n"
           << "setenv.set-environment = (";
      {
        // Entries are separated by commas with none in front of the first: A=1 and B=2 give "A" =>
        // "1", "B" => "2".
        bool first = true;
        for (const auto& [name, value] : env_) {
          conf << (first ? "" : ", ") << Quote(name) << " => " << Quote(value);
          first = false;
        }
      }
      conf << ")\n";
      break;
    case WebServerKind::kApache:
      conf.open(dir_ + "/apache.conf");
      // Each name fills both halves of the line: cgi gives "LoadModule cgi_module
      // /usr/lib/apache2/modules/mod_cgi.so".
      for (const char* module : {"mpm_prefork", "authz_core", "alias", "cgi", "env"}) {
        conf << "LoadModule " << module << "_module " << kApacheModules << "/mod_" << module
             << ".so\n";
      }
      conf << "ServerName 127.0.0.1\n"
           << "Listen 127.0.0.1:" << port << "\n"
           << "DefaultRuntimeDir " << Quote(dir_) << "\n"
           << "PidFile " << Quote(dir_ + "/apache.pid") << "\n"
           << "ErrorLog " << Quote(dir_ + "/web-error.log") << "\n"
           << "LogLevel warn\n"
           << (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "")
           << "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\nMaxRequestWorkers 16\n"
           << "LimitRequestBody " << kBodyLimit << "\n"
           << "DocumentRoot " << Quote(htdocs) << "\n"
           << "ScriptAlias /" << cgiName_ << " " << Quote(cgi) << "\n"
           << "<Directory " << Quote(htdocs) << ">\n  Require all granted\n</Directory>\n";
      for (const auto& [name, value] : env_)
        conf << "SetEnv " << name << " " << Quote(value) << "\n";
      break;
    case WebServerKind::kNginx:
      conf.open(dir_ + "/nginx.conf");
      conf << "daemon off;\n"
           << "worker_processes 1;\n"
           << (geteuid() == 0 ? "user root;\n" : "") << "pid " << Quote(dir_ + "/nginx.pid")
           << ";\n"
           << "error_log " << Quote(dir_ + "/web-error.log") << " warn;\n"
           << "events { worker_connections 64; }\n"
           << "http {\n"
           << "  access_log off;\n"
           << "  client_max_body_size " << kBodyLimit << ";\n";
      // Without these lines nginx would use the temporary paths built into it, outside the test's
      // directory.
      for (const char* temp : {"client_body", "fastcgi", "proxy", "uwsgi", "scgi"}) {
        conf << "  " << temp << "_temp_path " << Quote(dir_ + "/nginx-" + temp) << ";\n";
      }
      conf << "  server {\n"
           << "    listen 127.0.0.1:" << port << ";\n"
           << "    root " << Quote(htdocs) << ";\n"
           << "    location = /" << cgiName_ << " {\n"
           << "      fastcgi_param GATEWAY_INTERFACE CGI/1.1;\n"
           << "      fastcgi_param SERVER_PROTOCOL $server_protocol;\n"
           << "      fastcgi_param SERVER_NAME $server_name;\n"
           << "      fastcgi_param SERVER_PORT $server_port;\n"
           << "      fastcgi_param REMOTE_ADDR $remote_addr;\n"
           << "      fastcgi_param REQUEST_METHOD $request_method;\n"
           << "      fastcgi_param REQUEST_URI $request_uri;\n"
           << "      fastcgi_param QUERY_STRING $query_string;\n"
           << "      fastcgi_param CONTENT_TYPE $content_type;\n"
           << "      fastcgi_param CONTENT_LENGTH $content_length;\n"
           << "      fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n"
           << "      fastcgi_param SCRIPT_FILENAME " << Quote(cgi) << ";\n";
      // nginx does not run the program, so the variables travel as FastCGI parameters with each
      // request, and fcgiwrap puts them into the program's environment.
      for (const auto& [name, value] : env_) {
        conf << "      fastcgi_param " << name << " " << Quote(value) << ";\n";
      }
      conf << "      fastcgi_pass unix:" << dir_ << "/fcgiwrap.sock;\n"
           << "    }\n  }\n}\n";
      break;
  }
}

AssertionResult WebServer::TryStart(int port) {
  WriteConfig(port);
  const std::string stderrPath = dir_ + "/web-stderr.log";
  // Append mode keeps the output of earlier attempts and lets fcgiwrap and nginx write to the same
  // file without overwriting each other.
  const int out = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return AssertionFailure() << "cannot create " << stderrPath;
  std::string why;
  // The socket path does not depend on the port, so an fcgiwrap left running by a failed attempt
  // serves the next one too.
  if (kind_ == WebServerKind::kNginx && !fcgiwrap_.running()) {
    const std::string socket = dir_ + "/fcgiwrap.sock";
    // A socket file left from an earlier run would make the bind fail, even with nobody listening
    // on it.
    unlink(socket.c_str());
    ChildSpec wrap;
    wrap.path = FindProgram("fcgiwrap");
    wrap.args = {"-c", "4", "-s", "unix:" + socket};
    wrap.stdio[1] = out;
    wrap.stdio[2] = out;
    if (!fcgiwrap_.Start(wrap, &why)) {
      close(out);
      return AssertionFailure() << "fcgiwrap: " << why;
    }
  }
  ChildSpec spec;
  spec.stdio[1] = out;
  spec.stdio[2] = out;
  spec.ownGroup = true;
  // Lighttpd's -D, Apache's -DFOREGROUND and "daemon off" in the nginx configuration keep the
  // server from detaching; otherwise the started process would exit at once and look like a failed
  // start.
  switch (kind_) {
    case WebServerKind::kLighttpd:
      spec.path = FindProgram("lighttpd");
      spec.args = {"-D", "-f", dir_ + "/lighttpd.conf"};
      break;
    case WebServerKind::kApache:
      spec.path = FindProgram("apache2");
      spec.args = {"-f", dir_ + "/apache.conf", "-DFOREGROUND"};
      break;
    case WebServerKind::kNginx:
      spec.path = FindProgram("nginx");
      spec.args = {"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/web-error.log"};
      break;
  }
  const bool started = child_.Start(spec, &why);
  // The parent's copy is closed whether or not the start worked, before the result is looked at.
  close(out);
  if (!started) return AssertionFailure() << why;
  const long long deadline = ClockNowMs() + 10000;
  while (ClockNowMs() < deadline) {
    // Looking for an early exit first ends a hopeless attempt at once, for example when the port
    // was already taken, instead of polling for the full 10 seconds.
    if (child_.Wait(0)) {
      return AssertionFailure() << name() << " ended at start on port " << port << ": "
                                << ErrorLog();
    }
    // The connection is only a probe and is closed unused; port_ changes only once a probe has
    // succeeded.
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      port_ = port;
      return AssertionSuccess();
    }
    usleep(20000);
  }
  // A server that runs but never accepts is stopped here, so that the next attempt can reuse
  // child_.
  child_.Stop(SIGTERM, 10000);
  return AssertionFailure() << name() << " did not accept on port " << port << ": " << ErrorLog();
}

void WebServer::Stop() {
  // Apache and nginx end their workers when the parent is asked to stop.
  child_.Stop(SIGTERM, 10000);
  // fcgiwrap goes last, after the nginx that passes requests to it.
  fcgiwrap_.Stop(SIGTERM, 10000);
}

// Joins both logs, the server's own first. A file that does not exist adds nothing, so this also
// works after a start that failed early.
std::string WebServer::ErrorLog() const {
  std::string out;
  for (const char* name : {"/web-error.log", "/web-stderr.log"}) {
    std::ifstream f(dir_ + name);
    std::stringstream ss;
    ss << f.rdbuf();
    out += ss.str();
  }
  return out;
}
