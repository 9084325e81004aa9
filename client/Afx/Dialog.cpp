#include <client/Afx/Dialog.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>

#include <cmath>

namespace
{

CString FromQt(const QString& text)
{
   return text.toStdString();
}

} // namespace

CString CEdit::GetWindowText() const
{
   if (auto* box = qobject_cast<QPlainTextEdit*>(m_control))
   {
      // The box keeps lines apart with "\n"; its callers see "\r\n".
      CString text = FromQt(box->toPlainText());
      CString result;
      // "a\nb" comes out as "a\r\nb".
      for (char c : text)
      {
         if (c == '\n')
         {
            result += '\r';
         }
         result += c;
      }
      return result;
   }
   if (auto* edit = qobject_cast<QLineEdit*>(m_control))
   {
      return FromQt(edit->text());
   }
   // A null control fails both casts too, so a missing control reads as empty text.
   return CString();
}

void CEdit::SetWindowText(const CString& text)
{
   if (auto* box = qobject_cast<QPlainTextEdit*>(m_control))
   {
      QString plain = QString::fromStdString(text);
      plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
      box->setPlainText(plain);
   }
   else if (auto* edit = qobject_cast<QLineEdit*>(m_control))
   {
      edit->setText(QString::fromStdString(text));
   }
}

int CEdit::GetLineCount() const
{
   // Counts paragraphs, not wrapped rows; an empty box has one.
   if (auto* box = qobject_cast<QPlainTextEdit*>(m_control))
   {
      return box->blockCount();
   }
   return 1;
}

void CEdit::LineScroll(int lines)
{
   if (auto* box = qobject_cast<QPlainTextEdit*>(m_control))
   {
      // A plain-text box scrolls in lines.
      QScrollBar* bar = box->verticalScrollBar();
      // The scroll bar clamps the value to its range, so a count that is too large stops at the
      // end; a negative count scrolls up.
      bar->setValue(bar->value() + lines);
   }
}

void DDX_Text(CDataExchange* dx, int id, CString& value)
{
   QWidget* control = dx->m_pDlgWnd->GetDlgItem(id);
   CEdit edit;
   edit.Attach(control);
   // TRUE copies from the control to the variable, FALSE the other way. If the id has no control,
   // saving empties the variable, while DDX_Check leaves its variable alone.
   if (dx->m_bSaveAndValidate)
   {
      value = edit.GetWindowText();
   }
   else
   {
      edit.SetWindowText(value);
   }
}

void DDX_Check(CDataExchange* dx, int id, BOOL& value)
{
   auto* box = qobject_cast<QCheckBox*>(dx->m_pDlgWnd->GetDlgItem(id));
   if (!box)
   {
      return;
   }
   if (dx->m_bSaveAndValidate)
   {
      value = box->isChecked() ? TRUE : FALSE;
   }
   else
   {
      box->setChecked(value != FALSE);
   }
}

void DDX_Control(CDataExchange* dx, int id, CEdit& control)
{
   // Binds only once, because this runs again on each exchange in either direction.
   if (!control.GetControl())
   {
      control.Attach(dx->m_pDlgWnd->GetDlgItem(id));
   }
}

// The template is held by reference and read in CreateControls, so it must live until Create has
// run. Until then GetDlgItem finds nothing.
CDialog::CDialog(const DLGTEMPLATE& dialogTemplate, QWidget* parent)
    : QDialog(parent), m_template(dialogTemplate)
{
   setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowCloseButtonHint);
}

CDialog::~CDialog() = default;

void CDialog::CreateControls()
{
   QFont font(QString::fromLatin1(m_template.fontName), m_template.pointSize);
   setFont(font);
   // Dialog units: a quarter of the font's average character width and an
   // eighth of its height, the width averaged over the alphabet.
   const QFontMetrics metrics(font);
   const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
   m_unitX = metrics.horizontalAdvance(alphabet) / 52.0 / 4.0;
   m_unitY = metrics.height() / 8.0;
   auto px = [](double units, double unit) { return static_cast<int>(std::lround(units * unit)); };
   setFixedSize(px(m_template.cx, m_unitX), px(m_template.cy, m_unitY));

   int labels = 0;
   for (const DLGITEMTEMPLATE& item : m_template.items)
   {
      QWidget* control = nullptr;
      const QString text = QString::fromLatin1(item.text ? item.text : "");
      switch (item.kind)
      {
      case ControlKind::Edit:
      {
         auto* edit = new QLineEdit(this);
         if (item.style & kStyleDigitsOnly)
         {
            edit->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[0-9]*")), edit));
         }
         control = edit;
         break;
      }
      case ControlKind::MultiLineEdit:
      {
         auto* box = new QPlainTextEdit(this);
         box->setReadOnly(item.style & kStyleReadOnly);
         box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
         control = box;
         break;
      }
      case ControlKind::PushButton:
      {
         auto* button = new QPushButton(text, this);
         // Enter presses only the template's default button, never the one
         // that has the focus.
         button->setAutoDefault(false);
         if (item.style & kStyleDefaultButton)
         {
            button->setDefault(true);
            m_defaultButton = item.id;
         }
         const int id = item.id;
         connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
         control = button;
         break;
      }
      case ControlKind::CheckBox:
         control = new QCheckBox(text, this);
         break;
      case ControlKind::Label:
         control = new QLabel(text, this);
         break;
      }
      control->setGeometry(px(item.x, m_unitX), px(item.y, m_unitY), px(item.cx, m_unitX),
                           px(item.cy, m_unitY));
      if (item.style & kStyleDisabled)
      {
         control->setEnabled(false);
      }
      const int key = item.id == -1 ? -1000 - labels++ : item.id;
      control->setObjectName(QStringLiteral("control%1").arg(item.id));
      m_controls[key] = control;
   }
}

BOOL CDialog::Create()
{
   // A second call builds nothing, so DoModal can follow an explicit Create and run the same
   // widgets.
   if (m_created)
   {
      return FALSE;
   }
   m_created = true;
   CreateControls();
   // Must come after CreateControls, which fills the map the exchange looks in, and before
   // OnInitDialog, so that overrides find the controls loaded.
   UpdateData(FALSE);
   OnInitDialog();
   return TRUE;
}

INT_PTR CDialog::DoModal()
{
   Create();
   return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
   // One DoDataExchange override serves both directions; the flag in dx tells the DDX functions
   // which.
   CDataExchange dx(this, saveAndValidate);
   DoDataExchange(&dx);
   return TRUE;
}

QWidget* CDialog::GetDlgItem(int id) const
{
   const auto it = m_controls.find(id);
   return it == m_controls.end() ? nullptr : it->second;
}

CString CDialog::GetDlgItemText(int id) const
{
   CEdit edit;
   edit.Attach(GetDlgItem(id));
   return edit.GetWindowText();
}

void CDialog::EnableControl(int id, BOOL enable)
{
   if (QWidget* control = GetDlgItem(id))
   {
      control->setEnabled(enable != FALSE);
   }
}

void CDialog::SetWindowText(const CString& text)
{
   setWindowTitle(QString::fromStdString(text));
}

void CDialog::EndDialog(int result)
{
   // Set before done, so that a close event raised while ending is accepted rather than starting
   // OnClose again.
   m_ending = true;
   // A result other than IDOK becomes Rejected, so DoModal reports it as IDCANCEL.
   done(result == IDOK ? QDialog::Accepted : QDialog::Rejected);
}

BOOL CDialog::OnInitDialog()
{
   return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnCommand(int id)
{
   // Other ids do nothing here; a dialog with more buttons handles them in its override.
   if (id == IDOK)
   {
      OnOK();
   }
   else if (id == IDCANCEL)
   {
      OnCancel();
   }
}

void CDialog::OnOK()
{
   // Variables are saved only on OK; OnCancel leaves them as they were.
   UpdateData(TRUE);
   EndDialog(IDOK);
}

void CDialog::OnCancel()
{
   EndDialog(IDCANCEL);
}

void CDialog::OnClose()
{
   OnCancel();
}

void CDialog::closeEvent(QCloseEvent* event)
{
   // Without this check the dialog would refuse the close that EndDialog itself asked for.
   if (m_ending)
   {
      event->accept();
      return;
   }
   // The dialog decides in OnClose whether and how it ends.
   event->ignore();
   OnClose();
}

void CDialog::reject()
{
   // Escape is a close request like the close box, so the dialog's own close
   // procedure runs.
   if (!m_ending)
   {
      // QDialog's own reject is not called, so an OnClose override that does not end the dialog
      // keeps it open.
      OnClose();
   }
}

void CDialog::keyPressEvent(QKeyEvent* event)
{
   if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
   {
      // An edit box passes Enter on to here; a disabled default button, or
      // none, makes it do nothing.
      auto* button = qobject_cast<QPushButton*>(GetDlgItem(m_defaultButton));
      if (button && button->isEnabled() && button->isVisible())
      {
         button->click();
      }
      event->accept();
      return;
   }
   QDialog::keyPressEvent(event);
}
