#include <client/ClientApp.h>

#include <client/Afx/MessageBox.h>
#include <client/ClientDlg.h>
#include <client/UsesOpenSSL.h>

BOOL CClientApp::InitInstance()
{
   if (!AfxSocketInit(nullptr))
   {
      AfxMessageBox(103, MB_OK, static_cast<UINT>(-1));
      return FALSE;
   }
   AfxEnableControlContainer();
   {
      CUsesOpenSSL openSSL(true);
      CClientDlg dialog;
      m_pMainWnd = &dialog;
      dialog.DoModal();
      m_pMainWnd = nullptr;
      // The dialog goes first (freeing both contexts), then the OpenSSL use.
   }
   return FALSE;
}
