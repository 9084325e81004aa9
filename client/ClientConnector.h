#pragma once

// The client's connector: with "Verify Peer" it checks the server's chain
// (at most 5 deep) and that the server's certificate names the host the user
// typed: one of its subjectAltName entries as TLS clients match them (a
// name against the DNS entries, an address against the IP entries), or its
// common name apart from letter case.

#include <client/Afx/Types.h>
#include <client/OpenSSLConnector.h>

class CClientConnector : public COpenSSLConnector
{
public:
   // Dialog's thread, before the socket thread runs.
   CClientConnector(SSL_CTX* context, IConnectorSocket* socket, const CString& host,
                    bool verifyPeer);

protected:
   int VerifyPeer(int preverifyOk, X509_STORE_CTX* store) override;

private:
   CString m_host;
};
