// Stand-ins for the parts of the client that need Qt or a TLS peer, so that
// the client's own socket class (client/AsyncSocketEx.cpp) can be fuzzed on
// its own:
// - the MFC layer (client/Afx/): the asynchronous socket's calls, message
//   posting, registered messages, message boxes, the debugger channel;
// - the SSL connector (client/OpenSSLConnector.h, client/ClientConnector.h):
//   "decryption" hands the received bytes on unchanged, through the same
//   work buffer and the same DataRead/Read contract as the real connector,
//   so the framing sees exactly what it would see after SSL_read.
// Each definition follows the declaration in the client's headers; a change
// there shows up here as a build failure of the fuzz target only.

#include <fuzz/support/ClientFramingStubs.h>

#include <client/Afx/AsyncSocket.h>
#include <client/Afx/DebugOutput.h>
#include <client/Afx/MessageBox.h>
#include <client/Afx/WinThread.h>
#include <client/Afx/Window.h>
#include <client/ClientConnector.h>
#include <client/OpenSSLConnector.h>
#include <client/SocketMessages.h>

#include <cstring>
#include <map>
#include <string>

namespace ClientFramingFuzz
{

namespace
{
int g_lastError = 0;
} // namespace

World& GetWorld()
{
   static World world;
   return world;
}

void Reset()
{
   GetWorld() = World{};
}

unsigned int DataMessage()
{
   static const unsigned int message = RegisterWindowMessageA(kDataMessageName);
   return message;
}

} // namespace ClientFramingFuzz

using ClientFramingFuzz::GetWorld;

// client/Afx/Types.h

int GetLastError()
{
   return ClientFramingFuzz::g_lastError;
}

int WSAGetLastError()
{
   return ClientFramingFuzz::g_lastError;
}

void SetLastError(int error)
{
   ClientFramingFuzz::g_lastError = error;
}

// client/Afx/DebugOutput.h: the trace of all traffic is not wanted here.

void OutputDebugStringA(const char*) {}

void SetDebugOutputSink(std::function<void(const std::string&)>) {}

// client/Afx/Window.h

UINT RegisterWindowMessageA(const char* name)
{
   static std::map<std::string, UINT> numbers;
   const auto [it, added] = numbers.emplace(name, static_cast<UINT>(0xC000 + numbers.size()));
   return it->second;
}

BOOL PostMessageA(CWnd*, UINT message, WPARAM, LPARAM lParam)
{
   if (message == ClientFramingFuzz::DataMessage())
   {
      // The window owns the zero-terminated text once the post succeeds.
      char* text = reinterpret_cast<char*>(lParam);
      GetWorld().posted.emplace_back(text);
      delete[] text;
   }
   return TRUE;
}

// client/Afx/WinThread.h: the socket under test has no thread of its own.

CWinThread::~CWinThread() = default;

BOOL CWinThread::InitInstance()
{
   return TRUE;
}

int CWinThread::ExitInstance()
{
   return 0;
}

BOOL CWinThread::PreTranslateMessage(MSG*)
{
   return FALSE;
}

void CWinThread::DiscardMessage(const MSG&) {}

BOOL CWinThread::PostThreadMessage(UINT, WPARAM, LPARAM)
{
   return FALSE;
}

CWnd* CWinThread::GetMainWnd()
{
   return nullptr;
}

CWinThread* AfxGetThread()
{
   return nullptr;
}

// client/Afx/MessageBox.h

int AfxMessageBox(const char* text, UINT, UINT)
{
   GetWorld().messageBoxes.emplace_back(text);
   return IDOK;
}

// client/Afx/AsyncSocket.h

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket() = default;

BOOL CAsyncSocket::Create(UINT, int, long, const char*)
{
   return TRUE;
}

BOOL CAsyncSocket::Connect(const char*, UINT)
{
   return TRUE;
}

int CAsyncSocket::Send(const void*, int length, int)
{
   return length;
}

int CAsyncSocket::Receive(void* data, int length, int)
{
   ClientFramingFuzz::World& world = GetWorld();
   if (world.nextPiece == world.pieces.size())
   {
      SetLastError(WSAEWOULDBLOCK);
      return SOCKET_ERROR;
   }
   const std::string& piece = world.pieces[world.nextPiece++];
   const int n = std::min(length, static_cast<int>(piece.size()));
   std::memcpy(data, piece.data(), static_cast<std::size_t>(n));
   return n;
}

BOOL CAsyncSocket::ShutDown(int)
{
   ++GetWorld().shutdowns;
   return TRUE;
}

void CAsyncSocket::Close()
{
   ++GetWorld().closes;
}

void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnClose(int) {}

// client/OpenSSLConnector.h: a pass-through "cipher".

COpenSSLConnectorBase::COpenSSLConnectorBase(SSL_CTX*) {}

COpenSSLConnectorBase::~COpenSSLConnectorBase() = default;

void COpenSSLConnectorBase::SetConnectState() {}
void COpenSSLConnectorBase::SetVerifyMode(int) {}
void COpenSSLConnectorBase::Rehandshake() {}
void COpenSSLConnectorBase::StartHandshake() {}

int COpenSSLConnectorBase::VerifyPeer(int preverifyOk, X509_STORE_CTX*)
{
   return preverifyOk;
}

COpenSSLConnector::COpenSSLConnector(SSL_CTX* context, IConnectorSocket* socket)
    : COpenSSLConnectorBase(context), m_socket(socket)
{
}

COpenSSLConnector::~COpenSSLConnector() = default;

void COpenSSLConnector::Write(const unsigned char*, int) {}

void COpenSSLConnector::DataReceived(const unsigned char* data, int length)
{
   // As one SSL_read of at most the work buffer's size.
   const int n = std::min(length, static_cast<int>(sizeof m_workBuffer));
   std::memcpy(m_workBuffer, data, static_cast<std::size_t>(n));
   DataRead(m_workBuffer, n);
}

// The real connector's Read and DataRead: the contract the framing relies on.
int COpenSSLConnector::Read(unsigned char* destination, int length)
{
   const int m = length < m_available ? length : m_available;
   if (m > 0)
   {
      std::memcpy(destination, m_workBuffer, static_cast<std::size_t>(m));
      std::memmove(m_workBuffer, m_workBuffer + m, static_cast<std::size_t>(m_available - m));
      m_available -= m;
   }
   return m > 0 ? m : 0;
}

void COpenSSLConnector::DataRead(const unsigned char*, int length)
{
   m_available = length;
   while (m_available > 0)
   {
      m_socket->ReadData();
   }
}

void COpenSSLConnector::GetWork(bool& readPending, bool& writePending)
{
   readPending = false;
   writePending = false;
}

void COpenSSLConnector::PerformRead() {}
void COpenSSLConnector::PerformWrite() {}
void COpenSSLConnector::SendData(const unsigned char*, int) {}

void COpenSSLConnector::GetReadBuffer(unsigned char*& buffer, int& size)
{
   buffer = m_workBuffer;
   size = sizeof(m_workBuffer);
}

void COpenSSLConnector::GetSendBuffer(unsigned char*& buffer, int& size)
{
   buffer = m_workBuffer;
   size = sizeof(m_workBuffer);
}

// client/ClientConnector.h

CClientConnector::CClientConnector(SSL_CTX* context, IConnectorSocket* socket, const CString& host,
                                   bool)
    : COpenSSLConnector(context, socket), m_host(host)
{
}

int CClientConnector::VerifyPeer(int preverifyOk, X509_STORE_CTX*)
{
   return preverifyOk;
}
