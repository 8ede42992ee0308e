#pragma once
// A certificate authority made at test time (nothing committed): a CA and
// server certificates it issues for loopback names. The CA's certificate can
// be written to a temporary PEM file and trusted by the process through
// `SSL_CERT_FILE`, the one trust knob of the HTTP client.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::test {

// A certificate with its private key, both PEM.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Velk Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate for the given names and addresses (all in the
  // subject alternative name), valid from an hour ago for a day.
  TestCert issue_server_cert(const std::vector<std::string>& dns_names = {"localhost"},
                             const std::vector<std::string>& ip_addresses = {"127.0.0.1",
                                                                             "::1"}) const;

  // The CA certificate in a temporary file (written on first call, removed
  // with this object).
  const std::filesystem::path& pem_file();

  // Points `SSL_CERT_FILE` at `pem_file()` for the whole process; the
  // previous value comes back when this object goes. Call before other
  // threads read the environment (at the start of a suite).
  void trust_in_process();

 private:
  TestCert ca_;
  std::filesystem::path file_;
  bool set_env_ = false;
  std::optional<std::string> previous_env_;
};

}  // namespace velk::test
