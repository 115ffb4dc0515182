#pragma once
// A loopback HTTPS site with a test CA of its own, for the check and the download.
#include "test_support/processes.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace update_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string source_dir() { return std::getenv("TQ_SOURCE_DIR"); }

// The test CA, a site certificate it signed for 127.0.0.1, and a self-signed one.
struct Certs {
  test_support::TempDir tmp{"tq-certs"};
  fs::path dir = tmp.path();
  Certs() {
    const std::string script =
        "set -e; cd '" + dir.string() + "'\n"
        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=tq-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null\n"
        "openssl req $key -keyout site.key -out site.csr -subj /CN=127.0.0.1 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext\n"
        "openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out site.pem -days 2 "
        "-extfile ext 2>/dev/null\n"
        "openssl req -x509 $key -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 2>/dev/null\n";
    const auto made = test_support::run({"/bin/sh", "-c", script});
    if (made.status != 0) throw std::runtime_error("making the test certificates failed");
  }
  std::string ca() const { return (dir / "ca.pem").string(); }
};

class Site {
public:
  enum class Kind { Signed, SelfSigned, Plain };
  // Signed by the test CA, self-signed, or plain HTTP.
  explicit Site(const Certs& certs, Kind kind = Kind::Signed)
      : server_({"/usr/bin/python3", source_dir() + "/update/tests/site_server.py", (root_ / "files").string(),
                 kind == Kind::Plain ? "-" : (certs.dir / (kind == Kind::Signed ? "site.pem" : "self.pem")).string(),
                 kind == Kind::Plain ? "-" : (certs.dir / (kind == Kind::Signed ? "site.key" : "self.key")).string(),
                 (root_ / "requests.log").string()}) {
    fs::create_directories(root_ / "files");
    const auto port = server_.read_line();
    if (!port) throw std::runtime_error("the test site did not start");
    url_ = (kind == Kind::Plain ? "http://127.0.0.1:" : "https://127.0.0.1:") + *port;
  }

  const std::string& url() const { return url_; }
  void put(const std::string& path, const std::string& bytes) { write_file(root_ / "files" / path, bytes); }
  std::string requests() const { return read_file(root_ / "requests.log"); }

private:
  // Removed after the server has ended (members go in reverse order), without throwing: a server
  // still writing its log while the folder is removed leaves it not empty.
  test_support::TempDir tmp_{"tq-site"};
  fs::path root_ = tmp_.path();
  test_support::Process server_;
  std::string url_;
};

}  // namespace update_test
