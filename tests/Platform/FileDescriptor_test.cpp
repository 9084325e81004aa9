/*
 * Checks that a descriptor holder closes what it owns, and nothing else. Each row runs a small
 * scenario on the two ends of a fresh pipe, and the fixture then asks the kernel which ends are
 * still open. A last test swaps in a counting closer to show that a moved descriptor is closed
 * once.
 */
#include <Platform/Files/FileDescriptor.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>

namespace Velmora::Platform
{
namespace
{

// Only EBADF means closed. The answer is about the number, so it holds only while nothing else
// opens a descriptor that could reuse it.
bool IsOpen(int fd)
{
   return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Both ends of a fresh pipe; the test closes what the holder does not.
struct Pipe
{
   // If pipe2 fails, both ends stay -1, which IsOpen reports as closed, so the destructor closes
   // nothing.
   Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
   ~Pipe()
   {
      for (const int fd : ends)
      {
         if (IsOpen(fd))
         {
            close(fd);
         }
      }
   }
   int ends[2] = {-1, -1};
};

struct Case
{
   const char* name;
   // Works on the two ends of a pipe with holders; returns nothing.
   std::function<void(int first, int second)> run;
   // The state expected after run has returned, when the holders inside it are already destroyed.
   bool firstOpen;
   bool secondOpen;
};

class FileDescriptorCases : public ::testing::TestWithParam<Case>
{
};

TEST_P(FileDescriptorCases, ClosesExactlyWhatItHolds)
{
   const Pipe pipe;
   GetParam().run(pipe.ends[0], pipe.ends[1]);
   EXPECT_EQ(IsOpen(pipe.ends[0]), GetParam().firstOpen);
   EXPECT_EQ(IsOpen(pipe.ends[1]), GetParam().secondOpen);
}

// The last argument names each test after its row, so row names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, FileDescriptorCases,
    ::testing::Values(Case{"scope_end", [](int first, int) { const FileDescriptor fd(first); },
                           false, true},
                      Case{"released",
                           [](int first, int)
                           {
                              FileDescriptor fd(first);
                              // Release gives the number back without closing it, so the first end
                              // outlives the holder and is left for Pipe to close.
                              EXPECT_EQ(fd.release(), first);
                              EXPECT_FALSE(fd);
                           },
                           true, true},
                      Case{"reset_to_another",
                           [](int first, int second)
                           {
                              FileDescriptor fd(first);
                              fd.reset(second);
                              EXPECT_EQ(fd.get(), second);
                              EXPECT_TRUE(IsOpen(second));
                              // Without this release the holder would close the second end too,
                              // and the row expects it open.
                              EXPECT_EQ(fd.release(), second);
                           },
                           false, true},
                      Case{"moved_from_keeps_nothing",
                           [](int first, int)
                           {
                              FileDescriptor from(first);
                              // Ownership now lies with the new holder alone, which closes the end
                              // when the lambda returns.
                              const FileDescriptor to(std::move(from));
                              EXPECT_FALSE(
                                  from); // NOLINT(bugprone-use-after-move): the point of the row
                              EXPECT_TRUE(IsOpen(first));
                           },
                           false, true},
                      Case{"moved_over_a_held_one",
                           [](int first, int second)
                           {
                              FileDescriptor target(first);
                              FileDescriptor source(second);
                              // The old descriptor is closed by the assignment itself, not parked
                              // in the source: the next check runs while the source is still
                              // alive.
                              target = std::move(source);
                              EXPECT_FALSE(IsOpen(first));
                              EXPECT_EQ(target.get(), second);
                           },
                           false, false},
                      Case{"failed_open_holds_nothing",
                           [](int, int)
                           {
                              FileDescriptor fd(-1);
                              EXPECT_FALSE(fd);
                              EXPECT_EQ(fd.get(), -1);
                              // Negative numbers other than -1 also count as holding nothing: -5
                              // reads back as -1.
                              fd.reset(-5);
                              EXPECT_EQ(fd.get(), -1);
                           },
                           true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// A closing seam sees every descriptor the holder gives up, once.
int s_closedBySeam = -1;
// Kept outside the closer because the holder creates its own closer object, which the test cannot
// reach. The count is shared, so the test zeroes it first.
int s_seamCalls = 0;
struct CountingClose
{
   void operator()(int fd) const noexcept
   {
      s_closedBySeam = fd;
      ++s_seamCalls;
      close(fd);
   }
};

TEST(FileDescriptor, ClosesThroughItsSeamOnce)
{
   const Pipe pipe;
   s_seamCalls = 0;
   {
      BasicFileDescriptor<CountingClose> fd(pipe.ends[0]);
      // Destroyed before the holder it was moved from. That one is empty by then and must not call
      // the seam, so the count is 1 and not 2.
      BasicFileDescriptor<CountingClose> moved(std::move(fd));
   }
   EXPECT_EQ(s_seamCalls, 1);
   EXPECT_EQ(s_closedBySeam, pipe.ends[0]);
   EXPECT_FALSE(IsOpen(pipe.ends[0]));
}

} // namespace
} // namespace Velmora::Platform
