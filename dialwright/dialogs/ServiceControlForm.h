#pragma once
// The service dialog: shows the state of the logger service and lets an
// administrator start it, stop it and choose whether it starts with the
// machine. It polls the service manager, first 500 ms after it was made,
// then every 3000 ms, whether it is shown or not.
#include <QDialog>
#include <QWidget>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace tw {

enum TServiceState {
  ss_NotKnown, ss_NoAccess, ss_Stopped, ss_Starting, ss_Stopping, ss_Running, ss_Restarting, ss_Pausing, ss_Paused
};

// "The service is currently " + the state's text.
std::string ServiceStateText(int state);

// A small filled circle.
class TStateIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit TStateIndicator(QWidget* parent = nullptr);
  void SetColor(const QColor& color);
  QColor Color() const { return fColor; }
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fColor;
};

class TServiceControlDlg : public QDialog {
  Q_OBJECT

 public:
  // Takes IsAdmin() once, here.
  explicit TServiceControlDlg(QWidget* parent = nullptr);

  TServiceState ServiceState = ss_NotKnown;
  bool ServiceAutoStarts = false;
  bool LoggedOnAsAdmin = false;

  // The poll: asks the service manager and shows what it says.
  void ServiceUpdateTimer();
  void ServiceStartActExecute();
  void ServiceStopActExecute();
  void AutoStartServiceActExecute();
  // Enables and checks the controls for the state (after every change).
  void UpdateActions();
  void FormActivate();
  // The wait before the first poll and between polls (500 and 3000 ms).
  void SetPollIntervals(int firstMs, int nextMs);

  QLabel* AdminLabel = nullptr;
  TStateIndicator* IsAdminIndicator = nullptr;
  QLabel* ServiceStateLabel = nullptr;
  QPushButton* Button1 = nullptr;  // Start
  QPushButton* Button2 = nullptr;  // Stop
  QCheckBox* CheckBox1 = nullptr;  // auto start
  QPushButton* CancelBtn = nullptr;
  QTimer* ServiceUpdate = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowState();
  int fNextIntervalMs = 3000;
};

}  // namespace tw
