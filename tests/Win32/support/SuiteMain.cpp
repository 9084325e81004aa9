// The main of every suite that can trace: the trace's log file is named in a
// folder of this run's own, removed at the end, so that no suite writes the
// default log at the filesystem root (nor needs a writable root). A death
// test's child process, started again by the suite, logs into its parent's
// folder and leaves it for the parent to remove.

#include <Win32/Exception.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace
{

constexpr const char* kFolderVariable = "VELMORA_SUITE_FOLDER";

} // namespace

int main(int argc, char** argv)
{
   ::testing::InitGoogleTest(&argc, argv);
   if (const char* inherited = std::getenv(kFolderVariable))
   {
      Velmora::Win32::SetLogFileName(std::string(inherited) + "/Velmora.log");
      return RUN_ALL_TESTS();
   }
   const char* temporary = std::getenv("TMPDIR");
   std::string folder =
       std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
       "/velmora-suite-XXXXXX";
   if (mkdtemp(folder.data()) == nullptr)
   {
      std::perror("cannot make the suite's log folder");
      return 1;
   }
   ::setenv(kFolderVariable, folder.c_str(), 1);
   Velmora::Win32::SetLogFileName(folder + "/Velmora.log");
   const int result = RUN_ALL_TESTS();
   std::error_code ignored;
   std::filesystem::remove_all(folder, ignored);
   return result;
}
