/*
 * Shows the state of a service and offers start, stop and auto start through the functions of
 * ServiceProcs. A single-shot timer drives it: each poll stores what it learns in ServiceState and
 * ServiceAutoStarts, updates the label and the controls, and starts the timer again. The click
 * handlers set the same members after a successful call, so the dialog reacts at once, and the
 * next poll replaces them with what the service manager reports. Code that changes these members
 * must call UpdateActions, and ShowState for the label.
 */
#include "dialwright/dialogs/ServiceControlForm.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/service/ServiceManager.h"
#include "dialwright/dialogs/ServiceProcs.h"

namespace tw {

// Takes a plain int, so a number outside TServiceState gets the default text.
std::string ServiceStateText(int state) {
  const char* text;
  switch (state) {
    case ss_NotKnown: text = "being checked..."; break;
    case ss_NoAccess: text = "Not Installed"; break;
    case ss_Stopped: text = "Stopped"; break;
    case ss_Starting: text = "Starting..."; break;
    case ss_Stopping: text = "Stopping..."; break;
    case ss_Running: text = "Running"; break;
    case ss_Restarting: text = "Re-Starting"; break;
    case ss_Pausing: text = "Pausing..."; break;
    case ss_Paused: text = "Paused"; break;
    default: text = "in an Unknow state"; break;
  }
  return std::string("The service is currently ") + text;
}

TStateIndicator::TStateIndicator(QWidget* parent) : QWidget(parent), fColor(0x80, 0, 0) {
  setFixedSize(14, 14);
}

void TStateIndicator::SetColor(const QColor& color) {
  fColor = color;
  update();
}

void TStateIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(fColor);
  // One pixel is taken off each side, 14 x 14 becoming 12 x 12, so the outline is not cut off at
  // the widget's edge.
  p.drawEllipse(rect().adjusted(1, 1, -1, -1));
}

TServiceControlDlg::TServiceControlDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
  setWindowTitle("Sentrova Service");
  auto* group = new QGroupBox("[ Service Control ]", this);
  AdminLabel = new QLabel("Administrator access required to control service", group);
  IsAdminIndicator = new TStateIndicator(group);
  ServiceStateLabel = new QLabel("Checking on service state...", group);
  ServiceStateLabel->setMinimumWidth(300);
  Button1 = new QPushButton("Start", group);
  Button2 = new QPushButton("Stop", group);
  CheckBox1 = new QCheckBox("Auto Start When Windows Starts", group);
  auto* grid = new QGridLayout(group);
  grid->addWidget(AdminLabel, 0, 0, 1, 2);
  grid->addWidget(IsAdminIndicator, 0, 2);
  grid->addWidget(ServiceStateLabel, 1, 0, 1, 3);
  grid->addWidget(Button1, 2, 0);
  grid->addWidget(Button2, 2, 1);
  grid->addWidget(CheckBox1, 3, 0, 1, 3);

  CancelBtn = new QPushButton("Done", this);
  CancelBtn->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(CancelBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(Button1, &QPushButton::clicked, this, &TServiceControlDlg::ServiceStartActExecute);
  connect(Button2, &QPushButton::clicked, this, &TServiceControlDlg::ServiceStopActExecute);
  // clicked, not toggled: UpdateActions calls setChecked, which emits toggled too, so a poll could
  // otherwise change the start type.
  connect(CheckBox1, &QCheckBox::clicked, this, &TServiceControlDlg::AutoStartServiceActExecute);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  // FormCreate
  ServiceState = ss_NotKnown;
  ServiceAutoStarts = false;
  LoggedOnAsAdmin = IsAdmin();
  ServiceUpdate = new QTimer(this);
  // Single shot, so the next wait begins only when a poll has finished and slow polls cannot pile
  // up.
  ServiceUpdate->setSingleShot(true);
  ServiceUpdate->setInterval(500);
  connect(ServiceUpdate, &QTimer::timeout, this, &TServiceControlDlg::ServiceUpdateTimer);
  ServiceUpdate->start();
  // The state is still ss_NotKnown, so Start, Stop and the check box stay disabled until the first
  // poll.
  UpdateActions();
}

void TServiceControlDlg::SetPollIntervals(int firstMs, int nextMs) {
  fNextIntervalMs = nextMs;
  ServiceUpdate->setInterval(firstMs);
  // A running wait starts over with firstMs; nextMs takes effect at the end of the next poll.
  if (ServiceUpdate->isActive()) ServiceUpdate->start();
}

void TServiceControlDlg::ShowState() { ServiceStateLabel->setText(QString::fromStdString(ServiceStateText(ServiceState))); }

void TServiceControlDlg::ServiceUpdateTimer() {
  // The method is public, so a direct call may find a shot pending; it is dropped here and a new
  // one is started at the end.
  ServiceUpdate->stop();
  // Stays in force when the state cannot be read: GetServiceState then gives -1, which falls to
  // the default case, and the controls are disabled.
  ServiceState = ss_NotKnown;
  if (ServiceExists(kLoggerServiceDisplayName)) {
    switch (GetServiceState(kLoggerServiceDisplayName)) {
      case 1: ServiceState = ss_Stopped; break;
      case 2: ServiceState = ss_Starting; break;
      case 3: ServiceState = ss_Stopping; break;
      case 4: ServiceState = ss_Running; break;
      case 5: ServiceState = ss_Restarting; break;
      case 6: ServiceState = ss_Pausing; break;
      case 7: ServiceState = ss_Paused; break;
      default: break;
    }
  } else {
    ServiceState = ss_NoAccess;
  }
  int startType = 0;
  // A failed query counts as no auto start.
  ServiceAutoStarts = GetServiceStartType(kLoggerServiceDisplayName, startType) && startType == kServiceAutoStart;
  ShowState();
  UpdateActions();
  ServiceUpdate->setInterval(fNextIntervalMs);
  ServiceUpdate->start();
}

void TServiceControlDlg::ServiceStartActExecute() {
  if (StartServiceByName(kLoggerServiceDisplayName)) {
    // Shown without waiting for the poll. It also disables Start through UpdateActions, so a
    // second click cannot repeat the request meanwhile.
    ServiceState = ss_Starting;
    ShowState();
  }
  UpdateActions();
}

void TServiceControlDlg::ServiceStopActExecute() {
  if (StopServiceByName(kLoggerServiceDisplayName)) {
    ServiceState = ss_Stopping;
    ShowState();
  }
  UpdateActions();
}

void TServiceControlDlg::AutoStartServiceActExecute() {
  // Decides by the stored flag, not the check box, which Qt has already flipped when clicked
  // arrives. If the call fails the flag keeps its value and UpdateActions puts the old tick back.
  if (ServiceAutoStarts) {
    if (SetServiceStartType(kLoggerServiceDisplayName, kServiceDemandStart)) ServiceAutoStarts = false;
  } else {
    if (SetServiceStartType(kLoggerServiceDisplayName, kServiceAutoStart)) ServiceAutoStarts = true;
  }
  UpdateActions();
}

void TServiceControlDlg::UpdateActions() {
  Button1->setEnabled(ServiceState == ss_Stopped && LoggedOnAsAdmin);
  Button2->setEnabled((ServiceState == ss_Running || ServiceState == ss_Paused) && LoggedOnAsAdmin);
  CheckBox1->setEnabled(LoggedOnAsAdmin && ServiceState != ss_NotKnown);
  CheckBox1->setChecked(ServiceAutoStarts && ServiceState != ss_NotKnown);
}

void TServiceControlDlg::FormActivate() {
  // Without administrator rights the circle keeps the dark red from its constructor.
  if (LoggedOnAsAdmin) IsAdminIndicator->SetColor(QColor(0, 0x80, 0));
}

void TServiceControlDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormActivate();
}

}  // namespace tw
