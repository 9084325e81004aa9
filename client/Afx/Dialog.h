#pragma once

// Dialogs built from a template in dialog units, with dialog data exchange
// for edit texts and check boxes, and command notifications of push buttons.
// A dialog is also a CWnd: other threads post messages to it.

#include <client/Afx/Window.h>

#include <QDialog>

#include <map>
#include <vector>

class QWidget;
class CDialog;

enum class ControlKind
{
   Edit,          // single-line edit
   MultiLineEdit, // multi-line, read-only, vertical scroll
   PushButton,
   CheckBox,
   Label
};

// Style bits of a control in a template.
enum ControlStyle : unsigned
{
   kStyleNone = 0,
   kStyleDisabled = 1,
   kStyleDigitsOnly = 2,
   kStyleReadOnly = 4,
   // The dialog's default push button: Enter presses it while it is enabled.
   kStyleDefaultButton = 8
};

struct DLGITEMTEMPLATE
{
   int id; // -1 for a label nobody refers to
   ControlKind kind;
   const char* text;
   int x, y, cx, cy; // dialog units
   unsigned style;
};

struct DLGTEMPLATE
{
   int cx, cy; // dialog units
   const char* fontName;
   int pointSize;
   std::vector<DLGITEMTEMPLATE> items;
};

class CDataExchange
{
public:
   CDataExchange(CDialog* dialog, BOOL saveAndValidate)
       : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog)
   {
   }
   BOOL m_bSaveAndValidate;
   CDialog* m_pDlgWnd;
};

// An edit control bound to a dialog's control.
class CEdit
{
public:
   // Dialog's thread for all operations.
   void Attach(QWidget* control) { m_control = control; }
   QWidget* GetControl() const { return m_control; }
   // Line ends in the text are "\r\n".
   CString GetWindowText() const;
   void SetWindowText(const CString& text);
   int GetLineCount() const;
   void LineScroll(int lines);

private:
   QWidget* m_control = nullptr;
};

// Dialog's thread; see CDataExchange::m_bSaveAndValidate for the direction.
void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_Check(CDataExchange* dx, int id, BOOL& value);
void DDX_Control(CDataExchange* dx, int id, CEdit& control);

class CDialog : public QDialog, public CWnd
{
public:
   // The dialog's thread (the GUI thread) for everything below.
   CDialog(const DLGTEMPLATE& dialogTemplate, QWidget* parent = nullptr);
   ~CDialog() override;

   // Creates the controls, runs OnInitDialog and then the dialog modally.
   INT_PTR DoModal();
   // Creates the controls and runs OnInitDialog without a modal loop (once).
   BOOL Create();

   BOOL UpdateData(BOOL saveAndValidate = TRUE);
   QWidget* GetDlgItem(int id) const;
   CString GetDlgItemText(int id) const;
   void EnableControl(int id, BOOL enable);
   void SetWindowText(const CString& text);
   void EndDialog(int result);

   // One horizontal and one vertical dialog unit in pixels.
   double HorizontalUnit() const { return m_unitX; }
   double VerticalUnit() const { return m_unitY; }

protected:
   virtual BOOL OnInitDialog();
   virtual void DoDataExchange(CDataExchange* dx);
   // A push button was pressed.
   virtual void OnCommand(int id);
   virtual void OnOK();
   virtual void OnCancel();
   // The window's close box (WM_CLOSE); the base ends the dialog.
   virtual void OnClose();

   void closeEvent(QCloseEvent* event) override;
   void reject() override;
   void keyPressEvent(QKeyEvent* event) override;

private:
   void CreateControls();

   const DLGTEMPLATE& m_template;
   std::map<int, QWidget*> m_controls;
   double m_unitX = 1.5;
   double m_unitY = 1.625;
   int m_defaultButton = 0;
   bool m_created = false;
   bool m_ending = false;
};
