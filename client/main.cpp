// The Tidewell test client: one dialog to connect to an echo server over TLS,
// send lines of text and read their echo.

#include <client/ClientApp.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.1.0"
#endif

namespace
{

// --help and --version are answered before Qt starts, so that they work
// without a display (Qt would end the program for want of one).
bool AnsweredAlone(int argc, char* argv[])
{
   for (int i = 1; i < argc; ++i)
   {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
      {
         std::fputs("Usage: tidewell [QT-OPTIONS]\n"
                    "The Tidewell test client: a dialog that connects to a TLS echo server, "
                    "sends lines of text and shows their echo.\n"
                    "It reads ./root.pem and ./client.pem from the current directory; the "
                    "client key's pass phrase is $TIDEWELL_PASS_PHRASE.\n"
                    "Options:\n"
                    "  -h,--help    print this help and exit\n"
                    "  --version    print the version and exit\n"
                    "  Qt's own options (such as -platform offscreen) are passed to Qt.\n"
                    "Exit codes: 0 when the dialog is closed, --help or --version; 1 without "
                    "a display.\n",
                    stdout);
         return true;
      }
      if (std::strcmp(argv[i], "--version") == 0)
      {
         std::puts("tidewell " VELMORA_VERSION);
         return true;
      }
   }
   return false;
}

// Qt aborts when it finds no display; say so instead, unless a platform is
// chosen (-platform, $QT_QPA_PLATFORM) that may need none.
bool HasSomewhereToShow(int argc, char* argv[])
{
   for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
   {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
      {
         return true;
      }
   }
   for (int i = 1; i < argc; ++i)
   {
      if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
      {
         return true;
      }
   }
   return false;
}

} // namespace

int main(int argc, char* argv[])
{
   if (AnsweredAlone(argc, argv))
   {
      return 0;
   }
   if (!HasSomewhereToShow(argc, argv))
   {
      std::fputs("tidewell: no display ($DISPLAY and $WAYLAND_DISPLAY are not set): run it on "
                 "a desktop, or use tidewell-cli\n",
                 stderr);
      return 1;
   }
   QApplication application(argc, argv);
   CClientApp theApp;
   return AfxWinMain();
}
