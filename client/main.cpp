// The Tidewell test client: one dialog to connect to an echo server over TLS,
// send lines of text and read their echo.

#include <client/ClientApp.h>

#include <QApplication>

int main(int argc, char* argv[])
{
   QApplication application(argc, argv);
   CClientApp theApp;
   return AfxWinMain();
}
