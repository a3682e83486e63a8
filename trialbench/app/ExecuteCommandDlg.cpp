/*
 * Runs one file-share request on a thread while a nested event loop keeps the window responsive,
 * so the caller sees a plain blocking call. A request method first makes sure that no request is
 * running, prepares the window, builds the thread object and passes it to Run. Run stays in exec()
 * until CommandDone has joined the thread, copied its results into the dialog and closed the
 * window; an error then leaves Run as EGfsError. A set fExecuteCommandThread is what marks a
 * request as running and keeps the window from closing.
 */
#include "trialbench/app/ExecuteCommandDlg.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>

#include "platform/ui/UiThread.h"

namespace tw {

namespace {

constexpr const char* kBusy = "The connection is waiting for a prior request to be completed!";

}  // namespace

TExecuteCommandDlg::TExecuteCommandDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), fUi(QtPoster(this)) {
  setObjectName(QStringLiteral("ExecuteCommandDlg"));
  setWindowTitle(QStringLiteral("Remote Connection Status"));
  setModal(true);
  resize(403, 98);
  CommentLabel = new QLabel(QStringLiteral("Connecting to server..  "), this);
  CommentLabel->setGeometry(8, 2, 387, 22);
  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
  BitBtn1->setGeometry(16, 27, 86, 30);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setGeometry(24, 72, 329, 17);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  connect(BitBtn1, &QPushButton::clicked, this, &TExecuteCommandDlg::reject);
}

// The callback is cleared first so that the ending thread cannot call CommandDone on a dialog that
// is being destroyed. The wait comes before the thread object is freed with the members.
TExecuteCommandDlg::~TExecuteCommandDlg() {
  if (fExecuteCommandThread) {
    fExecuteCommandThread->OnTerminate = nullptr;
    fExecuteCommandThread->Terminate();
    fExecuteCommandThread->WaitFor();
  }
}

// Qt hides a widget when its window flags change, so call this before a request shows the window,
// not during one.
void TExecuteCommandDlg::SetDialogBorder(const std::string& caption) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
  setWindowTitle(QString::fromStdString(caption));
}

// Request methods call this before touching anything, so a refused call leaves the label and
// position of the running request alone. A second call is possible at all because exec() keeps
// handling events.
void TExecuteCommandDlg::CheckIdle() const {
  if (fExecuteCommandThread) throw EGfsError(kBusy);
}

// Top comes before Left here, while move takes x first. Place(100, 200, 400) puts the window at x
// = 204, y = 125 with a width of 392.
void TExecuteCommandDlg::Place(int Top, int Left, int Width) {
  move(Left + 4, Top + 25);
  resize(Width - 8, height());
}

void TExecuteCommandDlg::Run(std::unique_ptr<TExecuteCommandThread> thread, bool progress) {
  // The dialog is reused, so a cancel or close left over from the previous request must not count
  // for this one.
  fWantShutdown = false;
  fClosing = false;
  ProgressBar1->setValue(0);
  thread->OnTerminate = [this](TExecuteCommandThread& t) { CommandDone(t); };
  if (progress) {
    thread->OnDownloadStreamProgress = [this](int64_t done, int64_t total) {
      // An unknown total of 0 leaves the bar where it is and avoids a division by zero. 50 of 200
      // bytes gives 25.
      if (total != 0) ProgressBar1->setValue(static_cast<int>(done * 100 / total));
    };
  }
  fExecuteCommandThread = std::move(thread);
  fExecuteCommandThread->Start();
  // The completion closes the window; it can only come through this loop.
  exec();
  if (fExecuteCommandThread) {
    // The window went without the completion (its parent closed): the
    // request ends here.
    fExecuteCommandThread->OnTerminate = nullptr;
    fExecuteCommandThread->Terminate();
    CommandDone(*fExecuteCommandThread);
    fLastError = kCanceled;
  }
  // Raised after the thread is gone, so the dialog is ready for another request. Callers copy to
  // their output arguments after Run, and those keep their old values on a failure.
  if (!fLastError.empty()) throw EGfsError(fLastError);
}

// Waits for the thread before reading its results, so that nothing is still writing them. The
// dialog's Properties are replaced by those of the thread, whatever the kind of request.
void TExecuteCommandDlg::CommandDone(TExecuteCommandThread& thread) {
  std::unique_ptr<TExecuteCommandThread> done;
  try {
    thread.WaitFor();
    fResponceStr = thread.ResponceStr();
    fProperties = thread.Properties();
    fData = thread.Data();
    // A cancel wins over the thread's own outcome, even when the request had finished before it
    // could be stopped.
    fLastError = fWantShutdown ? kCanceled : thread.LastError();
  } catch (...) {
    fLastError = "The request failed!";
  }
  // Emptying the member tells Run that the request ended in the normal way and lets CheckIdle
  // accept the next one. The local pointer keeps the object alive until this method returns.
  if (fExecuteCommandThread.get() == &thread) done = std::move(fExecuteCommandThread);
  fClosing = true;
  QDialog::done(QDialog::Accepted);
}

bool TExecuteCommandDlg::FormCloseQuery() {
  if (fClosing || !fExecuteCommandThread) return true;
  // The flag limits Terminate to one call and later makes CommandDone report a cancel. The window
  // stays open until the thread has really ended.
  if (!fWantShutdown) {
    fWantShutdown = true;
    fExecuteCommandThread->Terminate();
  }
  return false;
}

// Cancel and Escape arrive here and the window's close button in closeEvent; both ask
// FormCloseQuery, so neither can bypass the running request.
void TExecuteCommandDlg::reject() {
  if (FormCloseQuery()) QDialog::reject();
}

void TExecuteCommandDlg::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery())
    QDialog::closeEvent(event);
  else
    event->ignore();
}

void TExecuteCommandDlg::RequestConnectToRemote(int Top, int Left, int Width, TGfsConnector* aTcpClient) {
  CheckIdle();
  // A null connector is allowed for only in the label text; the pointer itself is passed on
  // unchanged.
  CommentLabel->setText(QString::fromStdString("Connecting to \"" + (aTcpClient ? aTcpClient->Address() : "") + "\"..."));
  Place(Top, Left, Width);
  Run(TExecuteCommandThread::Connect(fUi, aTcpClient, false, 32, false), false);
}

void TExecuteCommandDlg::RequestSingleLineRemoteCommand(int Top, int Left, int Width, TGfsConnector* aTcpClient,
                                                        const std::string& Prompt, const std::string& Request,
                                                        std::string& Data) {
  CheckIdle();
  CommentLabel->setText(QString::fromStdString(Prompt));
  Place(Top, Left, Width);
  auto thread = TExecuteCommandThread::Line(fUi, aTcpClient, Request);
  // Has to happen before Run, which starts the thread.
  thread->Properties() = fProperties;
  Run(std::move(thread), false);
  Data = fResponceStr;
}

void TExecuteCommandDlg::RequestMultiLineRemoteCommand(int Top, int Left, int Width, TGfsConnector* aTcpClient,
                                                       const std::string& Prompt, const std::string& Request,
                                                       std::vector<std::string>& Data) {
  CheckIdle();
  CommentLabel->setText(QString::fromStdString(Prompt));
  Place(Top, Left, Width);
  Run(TExecuteCommandThread::Line(fUi, aTcpClient, Request), false);
  Data = fData;
}

void TExecuteCommandDlg::DownloadProperties(int Top, int Left, int Width, TGfsConnector* aTcpClient,
                                            const std::string& UriRequest, const std::string& PreviewVersion) {
  CheckIdle();
  CommentLabel->setText(QStringLiteral("Downloading..."));
  Place(Top, Left, Width);
  // No stream is passed; the result is read from Properties() afterwards.
  Run(TExecuteCommandThread::Download(fUi, aTcpClient, UriRequest, PreviewVersion, false, nullptr, 32, true), true);
}

void TExecuteCommandDlg::DownloadAsStream(int Top, int Left, int Width, TGfsConnector* aTcpClient,
                                          const std::string& UriRequest, const std::string& PreviewVersion,
                                          bool WantsLock, TDataStream* Stream) {
  CheckIdle();
  CommentLabel->setText(QStringLiteral("Downloading..."));
  Place(Top, Left, Width);
  Run(TExecuteCommandThread::Download(fUi, aTcpClient, UriRequest, PreviewVersion, WantsLock, Stream, 32, false),
      true);
}

void TExecuteCommandDlg::UploadAsStream(TGfsConnector* aTcpClient, const std::string& UriRequest, TDataStream* Stream,
                                        bool aAllowOverWrite, int32_t aAttributes, double aModifiedDate,
                                        double aCreateDate, double aAccessedDate, int64_t aDataSize,
                                        int32_t aBlockSize, bool PropertiesOnly) {
  CheckIdle();
  // The remains of an earlier request are dropped before this one starts.
  fLastError.clear();
  fData.clear();
  move(x() + 4, y() + 25);
  resize(width() - 8, height());
  auto thread = TExecuteCommandThread::Upload(fUi, aTcpClient, UriRequest, Stream, aAllowOverWrite, aAttributes,
                                              aModifiedDate, aCreateDate, aAccessedDate, aDataSize, aBlockSize,
                                              PropertiesOnly);
  // These lines are overwritten when the request ends, so call SetProperties again before each
  // upload that needs its own.
  thread->Properties() = fProperties;
  Run(std::move(thread), false);
}

void TExecuteCommandDlg::UploadAsStream(int Top, int Left, int Width, TGfsConnector* aTcpClient,
                                        const std::string& UriRequest, TDataStream* Stream, bool aAllowOverWrite,
                                        int32_t aAttributes, double aModifiedDate, double aCreateDate,
                                        double aAccessedDate, int64_t aDataSize, int32_t aBlockSize,
                                        bool PropertiesOnly) {
  // Checked here as well as in the other overload, so that a busy dialog is not moved.
  CheckIdle();
  Place(Top, Left, Width);
  UploadAsStream(aTcpClient, UriRequest, Stream, aAllowOverWrite, aAttributes, aModifiedDate, aCreateDate,
                 aAccessedDate, aDataSize, aBlockSize, PropertiesOnly);
}

}  // namespace tw
