#pragma once
// A modal window that runs one file-share request while it shows a comment
// line, a Cancel button and a progress bar. Each request method starts a
// request thread, shows the window modally and returns once the thread has
// ended: normally, or by raising EGfsError with the request's error text
// ("Request was canceled." after a cancel). The dialog can be used for any
// number of requests, one at a time.
//
// The window closes only when its request has ended: while the thread runs,
// the first attempt to close it (Cancel, Escape, the window's close button)
// terminates the request, and every attempt is refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "core/DataStream.h"
#include "client/fileshare/CommandMod.h"
#include "client/fileshare/GfsConnector.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tw {

// The failure of a request the user cancelled.
inline constexpr const char* kCanceled = "Request was canceled.";

class TExecuteCommandDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TExecuteCommandDlg(QWidget* parent = nullptr);
  // Terminates and joins a request still running.
  ~TExecuteCommandDlg() override;

  // Every method with a place shows the window at top = Top + 25, left =
  // Left + 4, width = Width - 8. Each raises "The connection is waiting for
  // a prior request to be completed!" at once while a request runs.
  void RequestConnectToRemote(int Top, int Left, int Width, TGfsConnector* aTcpClient);
  // Data = the reply line; the dialog's Properties go with the request.
  void RequestSingleLineRemoteCommand(int Top, int Left, int Width, TGfsConnector* aTcpClient,
                                      const std::string& Prompt, const std::string& Request, std::string& Data);
  // Data = the reply lines.
  void RequestMultiLineRemoteCommand(int Top, int Left, int Width, TGfsConnector* aTcpClient,
                                     const std::string& Prompt, const std::string& Request,
                                     std::vector<std::string>& Data);
  // Properties = the file's property lines.
  void DownloadProperties(int Top, int Left, int Width, TGfsConnector* aTcpClient, const std::string& UriRequest,
                          const std::string& PreviewVersion);
  // Stream receives the file; Properties = its property lines.
  void DownloadAsStream(int Top, int Left, int Width, TGfsConnector* aTcpClient, const std::string& UriRequest,
                        const std::string& PreviewVersion, bool WantsLock, TDataStream* Stream);
  // Sends the dialog's Properties as the upload's property lines; the
  // window moves by (+4, +25) and narrows by 8 from where it is.
  void UploadAsStream(TGfsConnector* aTcpClient, const std::string& UriRequest, TDataStream* Stream,
                      bool aAllowOverWrite, int32_t aAttributes, double aModifiedDate, double aCreateDate,
                      double aAccessedDate, int64_t aDataSize, int32_t aBlockSize, bool PropertiesOnly);
  void UploadAsStream(int Top, int Left, int Width, TGfsConnector* aTcpClient, const std::string& UriRequest,
                      TDataStream* Stream, bool aAllowOverWrite, int32_t aAttributes, double aModifiedDate,
                      double aCreateDate, double aAccessedDate, int64_t aDataSize, int32_t aBlockSize,
                      bool PropertiesOnly);

  const std::string& LastError() const { return fLastError; }
  const std::string& ResponceStr() const { return fResponceStr; }
  const std::vector<std::string>& Properties() const { return fProperties; }
  void SetProperties(std::vector<std::string> p) { fProperties = std::move(p); }
  // A request is running.
  bool Running() const { return fExecuteCommandThread != nullptr; }
  // With a frame and caption (the form itself has none).
  void SetDialogBorder(const std::string& caption);

  QLabel* CommentLabel = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void CheckIdle() const;
  void Place(int Top, int Left, int Width);
  // Starts the thread, shows the window until the thread has ended, then
  // raises the error when there is one.
  void Run(std::unique_ptr<TExecuteCommandThread> thread, bool progress);
  void CommandDone(TExecuteCommandThread& thread);
  // True when the window may close now.
  bool FormCloseQuery();

  TUiPoster fUi;
  std::unique_ptr<TExecuteCommandThread> fExecuteCommandThread;
  std::string fResponceStr;
  std::string fLastError;
  std::vector<std::string> fData;
  bool fWantShutdown = false;
  bool fClosing = false;
  std::vector<std::string> fProperties;
};

}  // namespace tw
