// Where a key's pass phrase comes from (a file, else the environment, else
// the default), and a TLS context from files that fails with the file's name
// when the phrase or the file is wrong.

#include <Service/PassPhrase.h>
#include <Service/TlsContext.h>

#include <OpenSSL/UsesOpenSSL.h>
#include <Win32/Exception.h>
#include <Win32/Utils.h>

#include <tests/OpenSSL/support/TlsTestSupport.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Velmora::Service
{
namespace
{

namespace fs = std::filesystem;

// Gives each test a folder of its own and a set environment variable, and removes both afterwards.
class PassPhraseTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // The process id and the test's name keep test processes that run at the same time out of
      // each other's folders.
      m_folder = fs::temp_directory_path() /
                 ("velmora-pass-phrase-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::create_directories(m_folder);
      ::setenv(kVariable, "from the environment", 1);
   }

   void TearDown() override
   {
      ::unsetenv(kVariable);
      fs::remove_all(m_folder);
   }

   // Writes `text` unchanged, binary mode keeping "\r\n" as it is, and returns the path. The
   // temporary stream closes at the end of its statement, so the file is complete before anyone
   // reads it.
   std::string File(const std::string& name, const std::string& text)
   {
      const fs::path path = m_folder / name;
      std::ofstream(path, std::ios::binary) << text;
      return path.string();
   }

   static constexpr const char* kVariable = "VELMORA_TEST_PASS_PHRASE";
   fs::path m_folder;
};

TEST_F(PassPhraseTest, AFileWinsOverTheEnvironmentWhichWinsOverTheDefault)
{
   struct Case
   {
      std::string file;
      std::string variable;
      std::string expected;
   };
   // Only the first line of a file counts, without its line end, be it "\r\n" or missing
   // altogether. With no file named, the variable decides; an unset variable or an empty variable
   // name leaves the default.
   const Case cases[] = {
       {File("crlf", "from the file\r\nsecond line\n"), kVariable, "from the file"},
       {File("plain", "no line end"), kVariable, "no line end"},
       {"", kVariable, "from the environment"},
       {"", "VELMORA_TEST_UNSET_VARIABLE", "the default"},
       {"", "", "the default"},
   };
   for (const Case& c : cases)
   {
      const PassPhraseSettings settings{
          .file = c.file, .environmentVariable = c.variable, .defaultPhrase = "the default"};
      EXPECT_EQ(ReadPassPhrase(settings), c.expected) << c.file << " " << c.variable;
   }
}

TEST_F(PassPhraseTest, AFileThatCannotBeReadOrStartsWithAnEmptyLineIsRefused)
{
   // The second file does hold text, but on its second line: an empty first line is an error, not
   // a reason to look further down.
   for (const std::string& file : {(m_folder / "missing").string(), File("empty", "\nphrase\n")})
   {
      try
      {
         ReadPassPhrase(PassPhraseSettings{.file = file});
         ADD_FAILURE() << file;
      }
      catch (const Win32::CException& e)
      {
         EXPECT_EQ(e.Where(), L"ReadPassPhrase()");
         EXPECT_NE(e.Message().find(Win32::ToWideString(file)), std::wstring::npos);
      }
   }
}

TEST_F(PassPhraseTest, ATlsContextNamesTheFileItCouldNotUse)
{
   OpenSSL::CUsesOpenSSL usesOpenSSL(true);
   TlsSettings settings;
   settings.certificateFile = Velmora::Test::CertPath("server.pem");
   // Without a variable name the phrase cannot depend on the environment the test runs in, and the
   // default phrase is what opens the key.
   settings.passPhrase.environmentVariable.clear();
   // The caller owns the returned context and must free it.
   SSL_CTX* context = CreateTlsContext(settings);
   ASSERT_NE(context, nullptr);
   SSL_CTX_free(context);

   struct Case
   {
      TlsSettings settings;
      std::wstring text;
   };
   // Each case copies the settings that just worked and spoils one thing, so the error can only
   // come from that.
   TlsSettings wrongPhrase = settings;
   wrongPhrase.passPhrase.defaultPhrase = "not the phrase";
   TlsSettings missing = settings;
   missing.certificateFile = (m_folder / "none.pem").string();
   TlsSettings noAuthorities = settings;
   noAuthorities.clientAuthoritiesFile = (m_folder / "roots.pem").string();
   const Case cases[] = {
       {wrongPhrase, L"cannot read a key matching the certificate from " +
                         Win32::ToWideString(settings.certificateFile)},
       {missing,
        L"cannot read the certificate from " + Win32::ToWideString(missing.certificateFile)},
       {noAuthorities, L"cannot read the client authorities from " +
                           Win32::ToWideString(noAuthorities.clientAuthoritiesFile)},
   };
   for (const Case& c : cases)
   {
      try
      {
         // Reached only if no exception comes: the context is then freed before the failure is
         // recorded.
         SSL_CTX_free(CreateTlsContext(c.settings));
         ADD_FAILURE() << Win32::ToNarrowString(c.text);
      }
      catch (const Win32::CException& e)
      {
         EXPECT_EQ(e.Where(), L"CreateTlsContext()");
         // `rfind` with position 0 matches only at the start, so the message must begin with this
         // text but may go on with further detail.
         EXPECT_EQ(e.Message().rfind(c.text, 0), 0u) << Win32::ToNarrowString(e.Message());
      }
   }
}

} // namespace
} // namespace Velmora::Service
