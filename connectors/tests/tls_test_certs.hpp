// Test certificates made with the openssl command line: a CA, a server certificate it signed
// for localhost and 127.0.0.1, a self-signed server certificate for the same names, and one
// for another name. Made once per test process in a fresh folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace pellacrest::connectors::testing {

// Owns the folder with the generated files. The PEM texts are for code that takes certificates as
// strings, the paths for code that loads a certificate and its key from disk.
struct TestCerts {
  std::filesystem::path dir;
  std::string ca_pem;           // CA certificate
  std::string server_pem;       // CA-signed, localhost + 127.0.0.1
  std::string self_signed_pem;  // self-signed, localhost + 127.0.0.1
  std::string other_pem;        // self-signed, other.example and *.wild.example
  std::filesystem::path server_cert, server_key, self_signed_cert, self_signed_key;
  // Stays false unless every openssl command succeeded and all four PEM texts were read, so test
  // it before using any other field.
  bool ok = false;

  TestCerts() = default;
  // Declaring the move constructor also rules out copies, so two objects cannot both own and
  // delete the same folder.
  TestCerts(TestCerts&&) = default;
  ~TestCerts() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A file that cannot be opened gives an empty string, which test_certs() relies on when it sets
// ok.
inline std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline const TestCerts& test_certs() {
  static const TestCerts certs = [] {
    TestCerts c;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pellacrest-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return c;
    c.dir = tmpl;
    const std::string d = c.dir.string();
    std::ofstream(c.dir / "server.ext") << "basicConstraints=critical,CA:FALSE\n"
                                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                           "extendedKeyUsage=serverAuth\n"
                                           "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string q = " 2>/dev/null";
    // The order matters: the third command signs server.csr with the CA key, so it needs the
    // output of the first two. With -nodes the keys are unencrypted and openssl asks for no
    // passphrase.
    const std::string cmds[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=TestCA -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + q,
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " + d + "/server.key -out " + d +
            "/server.csr" + q,
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 30 -extfile " +
            d + "/server.ext -out " + d + "/server.pem" + q,
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=localhost -keyout " + d + "/self.key -out " + d +
            "/self.pem -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + q,
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=other -keyout " + d + "/other.key -out " + d +
            "/other.pem -addext subjectAltName=DNS:other.example,DNS:*.wild.example" + q,
    };
    for (const auto& cmd : cmds) {
      // Returns with ok still false but dir already set, so the destructor removes the half-filled
      // folder.
      if (std::system(cmd.c_str()) != 0) return c;
    }
    c.ca_pem = read_text_file(c.dir / "ca.pem");
    c.server_pem = read_text_file(c.dir / "server.pem");
    c.self_signed_pem = read_text_file(c.dir / "self.pem");
    c.other_pem = read_text_file(c.dir / "other.pem");
    c.server_cert = c.dir / "server.pem";
    c.server_key = c.dir / "server.key";
    c.self_signed_cert = c.dir / "self.pem";
    c.self_signed_key = c.dir / "self.key";
    c.ok = !c.ca_pem.empty() && !c.server_pem.empty() && !c.self_signed_pem.empty() && !c.other_pem.empty();
    return c;
  }();
  return certs;
}

}  // namespace pellacrest::connectors::testing
