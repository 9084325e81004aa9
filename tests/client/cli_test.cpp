// tidewell-cli against the TLS echo peer.

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

namespace
{

struct Result
{
   // Run puts -1 here for a program that crashed or was killed, so it cannot be mistaken for a
   // normal exit.
   int code = -1;
   std::string out;
   std::string err;
};

class TidewellCliTest : public ::testing::Test
{
protected:
   // Also makes the directory the working directory, which the started program inherits and where
   // it finds its certificates.
   static void SetUpTestSuite() { TidewellTest::CertificateDirectory(); }
   static void TearDownTestSuite() { TidewellTest::RemoveCertificateDirectory(); }

   static Result Run(const QStringList& arguments, const std::string& input)
   {
      QProcess process;
      process.start(QStringLiteral(TIDEWELL_CLI), arguments);
      EXPECT_TRUE(process.waitForStarted(10000));
      // write only queues the input. It is passed on while waitForFinished runs, which also
      // collects the output, so neither side blocks on a full pipe.
      process.write(input.data(), static_cast<qint64>(input.size()));
      // Takes effect once the queued input is written. The program then sees the end of its input
      // and can finish.
      process.closeWriteChannel();
      // After a timeout the program is killed and waited for again, so that the exit status read
      // below is final.
      if (!process.waitForFinished(60000))
      {
         process.kill();
         process.waitForFinished(5000);
      }
      Result result;
      result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
      result.out = process.readAllStandardOutput().toStdString();
      result.err = process.readAllStandardError().toStdString();
      return result;
   }
};

TEST_F(TidewellCliTest, EchoesEveryLineAndExitsZero)
{
   TidewellTest::CEchoPeer peer;
   std::string input;
   for (int i = 0; i < 200; ++i)
   {
      input += "line " + std::to_string(i) + "\n";
   }
   // Covers an empty line and a last line without a newline, which comes back with one.
   input += "\nlast line without end";
   const Result result = Run({QStringLiteral("localhost"), QString::number(peer.Port())}, input);
   EXPECT_EQ(result.code, 0) << result.err;
   EXPECT_EQ(result.out, input + "\n");
}

TEST_F(TidewellCliTest, VerifyPeerAndClientCertificate)
{
   TidewellTest::CEchoPeer peer({QStringLiteral("--require-client-cert")});
   // The host name is in capitals, so the check against the certificate has to ignore case.
   const Result good = Run({QStringLiteral("LOCALHOST"), QString::number(peer.Port()),
                            QStringLiteral("--client-cert"), QStringLiteral("--verify-peer")},
                           "secure\n");
   EXPECT_EQ(good.code, 0) << good.err;
   EXPECT_EQ(good.out, "secure\n");

   // Without the certificate the same peer must refuse the client before any text is echoed.
   const Result anonymous =
       Run({QStringLiteral("localhost"), QString::number(peer.Port())}, "anonymous\n");
   EXPECT_NE(anonymous.code, 0);
   EXPECT_EQ(anonymous.out, "");
   EXPECT_NE(anonymous.err.find("handshake failed"), std::string::npos) << anonymous.err;
}

TEST_F(TidewellCliTest, CannotConnectIsReported)
{
   TidewellTest::CDeadPort port;
   const Result result =
       Run({QStringLiteral("127.0.0.1"), QString::number(port.Port())}, "nobody\n");
   EXPECT_NE(result.code, 0);
   // The port after the colon varies between runs and is left out of the comparison.
   EXPECT_NE(result.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << result.err;
}

TEST_F(TidewellCliTest, OverlongLineIsReportedAndTheRestEchoed)
{
   TidewellTest::CEchoPeer peer;
   const Result result = Run({QStringLiteral("localhost"), QString::number(peer.Port())},
                             "short\n" + std::string(1021, 'z') + "\nafter\n");
   EXPECT_EQ(result.code, 1);
   EXPECT_EQ(result.out, "short\nafter\n");
   EXPECT_NE(result.err.find("line 2 is longer than 1020 bytes"), std::string::npos);
}

} // namespace
