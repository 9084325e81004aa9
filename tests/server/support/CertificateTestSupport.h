#pragma once

// Server certificates made on the spot for tests that swap the server's
// files: a key and a certificate for "localhost" under a subject of the
// test's choosing, signed by the demonstration root (so clients that trust
// root.pem accept it), written as the server reads it: the certificate, then
// its key encrypted with the pass phrase. Uses the openssl program.

#include <tests/server/support/ProgramTestSupport.h>

#include <random>

namespace Velmora::Kelvane::CertificateFixture
{

namespace fs = std::filesystem;
using ProgramFixture::Finished;
using ProgramFixture::ReadFile;
using ProgramFixture::RunToEnd;

// The subject of the demonstration server certificate (tools/make-demo-certs).
inline const std::string kDemoSubject = "/O=Velmora Demo/CN=localhost";

// Writes the certificate and key to `pem`; scratch files go beside it. An
// assertion failure says which step failed. Call it before the test starts
// threads of its own (it forks).
inline ::testing::AssertionResult MakeServerPem(const fs::path& pem, const std::string& subject,
                                                const std::string& passPhrase = "mossgate")
{
   const fs::path certs = VELMORA_TEST_CERTS;
   const std::string stem = pem.string() + ".new";
   {
      std::ofstream(stem + ".ext") << "basicConstraints = critical, CA:FALSE\n"
                                      "keyUsage = critical, digitalSignature\n"
                                      "extendedKeyUsage = serverAuth\n"
                                      "subjectAltName = DNS:localhost, IP:127.0.0.1\n";
   }
   const std::string serial = std::to_string(std::random_device{}() | 1u);
   const std::vector<std::vector<std::string>> steps = {
       {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-aes-256-cbc", "-pass", "pass:" + passPhrase, "-out", stem + ".key"},
       {"/usr/bin/openssl", "req", "-new", "-key", stem + ".key", "-passin", "pass:" + passPhrase,
        "-subj", subject, "-out", stem + ".csr"},
       {"/usr/bin/openssl",
        "x509",
        "-req",
        "-sha256",
        "-days",
        "30",
        "-in",
        stem + ".csr",
        "-CA",
        (certs / "root.pem").string(),
        "-CAkey",
        (certs / "root.key").string(),
        "-passin",
        "pass:mossgate",
        "-set_serial",
        serial,
        "-extfile",
        stem + ".ext",
        "-out",
        stem + ".crt"},
   };
   for (const std::vector<std::string>& step : steps)
   {
      const Finished finished = RunToEnd(step);
      if (finished.exitCode != 0)
      {
         return ::testing::AssertionFailure() << step[1] << ": " << finished.output;
      }
   }
   const std::string content = ReadFile(stem + ".crt") + ReadFile(stem + ".key");
   for (const char* suffix : {".ext", ".key", ".csr", ".crt"})
   {
      fs::remove(stem + suffix);
   }
   // Written at once, so that a reload never reads half a file.
   {
      std::ofstream(stem, std::ios::binary) << content;
   }
   fs::rename(stem, pem);
   return ::testing::AssertionSuccess();
}

} // namespace Velmora::Kelvane::CertificateFixture
