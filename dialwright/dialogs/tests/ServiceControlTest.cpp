#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/service/OwnServiceManager.h"
#include "core/testing/TempDir.h"
#include "platform/ui/UiTesting.h"
#include "dialwright/dialogs/ServiceControlForm.h"
#include "dialwright/dialogs/ServiceProcs.h"

namespace tw {
namespace {

// The state texts begin with this. The label shown before the first poll does not.
const std::string kPrefix = "The service is currently ";

// A service manager that takes any state, for the states our own manager
// never reports (paused, the pending ones). Every call makes a new manager
// over the same shared state, as the service functions do.
struct StandInState {
  // When false, no key name is known and the lookup by display name fails too.
  bool installed = true;
  // Makes the state query alone fail, for a service that exists but whose state cannot be read.
  bool queryFails = false;
  ServiceState state = ServiceState::Stopped;
  ServiceStartType startType = ServiceStartType::Automatic;
  bool refuse = false;  // start, stop and start type changes fail
  // Count the accepted calls; a refused one returns before the counter.
  int starts = 0, stops = 0;
};

class StandInManager final : public ServiceManager {
 public:
  explicit StandInManager(std::shared_ptr<StandInState> s) : s(std::move(s)) {}
  std::string BackendName() const override { return "stand-in"; }
  // Tests make the service appear or vanish through the installed flag, so these two are not
  // needed.
  bool Install(const ServiceInstallSpec&, std::string*) override { return false; }
  bool Uninstall(const std::string&, std::string*) override { return false; }
  bool Start(const std::string& key, std::string*) override {
    if (!Known(key) || s->refuse) return false;
    ++s->starts;
    // Stays pending until the test sets Running itself, which lets it look at the dialog in
    // between.
    s->state = ServiceState::StartPending;
    return true;
  }
  bool Stop(const std::string& key, std::string*) override {
    if (!Known(key) || s->refuse) return false;
    ++s->stops;
    s->state = ServiceState::Stopped;
    return true;
  }
  bool QueryState(const std::string& key, ServiceState& state, std::string*) override {
    // Set before the checks, so that a failed query does not leave the caller's old value in
    // place.
    state = ServiceState::NotInstalled;
    if (!Known(key) || s->queryFails) return false;
    state = s->state;
    return true;
  }
  bool GetStartType(const std::string& key, ServiceStartType& type, std::string*) override {
    if (!Known(key)) return false;
    type = s->startType;
    return true;
  }
  bool SetStartType(const std::string& key, ServiceStartType type, std::string*) override {
    if (!Known(key) || s->refuse) return false;
    s->startType = type;
    return true;
  }
  std::optional<std::string> KeyNameOf(const std::string& displayName) override {
    // Display name and key name differ, so code that mixes them up fails: this lookup takes the
    // display name, the other calls the key name.
    if (s->installed && displayName == "Tapewarden") return std::string("TapewardenService");
    return std::nullopt;
  }
  bool IsInstalled(const std::string& key) override { return Known(key); }

 private:
  bool Known(const std::string& key) const { return s->installed && key == "TapewardenService"; }
  std::shared_ptr<StandInState> s;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApplication();
    // Captures a copy of the shared pointer, so every manager made here works on the state the
    // test changes.
    SetServiceManagerFactory([s = state] { return std::make_unique<StandInManager>(s); });
    SetAdminCheck([this] { return admin; });
  }
  // The administrator check holds a pointer to this fixture, so it has to be removed before the
  // fixture is destroyed.
  void TearDown() override {
    SetServiceManagerFactory(nullptr);
    SetAdminCheck(nullptr);
  }
  std::string Label(const TServiceControlDlg& dlg) const { return dlg.ServiceStateLabel->text().toStdString(); }
  // start, stop, auto start enabled; auto start checked
  std::string Controls(const TServiceControlDlg& dlg) const {
    std::string s;
    // The casts give the three widgets one pointer type, which a braced list in a range for
    // requires.
    for (const QWidget* w : {static_cast<const QWidget*>(dlg.Button1), static_cast<const QWidget*>(dlg.Button2),
                             static_cast<const QWidget*>(dlg.CheckBox1)})
      s += w->isEnabled() ? '1' : '0';
    s += dlg.CheckBox1->isChecked() ? '1' : '0';
    return s;
  }

  // Initialised before SetUp runs, which hands it to the factory.
  std::shared_ptr<StandInState> state = std::make_shared<StandInState>();
  bool admin = true;
};

TEST_F(ServiceControlTest, ServiceFunctions) {
  EXPECT_TRUE(ServiceExists("Tapewarden"));
  EXPECT_FALSE(ServiceExists("TapewardenService"));  // a key name is not a display name
  struct Case {
    ServiceState state;
    int number;
    bool active;
  };
  // Stopped is the one state here that counts as not active; a service that is still stopping is
  // active.
  const Case cases[] = {
      {ServiceState::Stopped, 1, false},        {ServiceState::StartPending, 2, true},
      {ServiceState::StopPending, 3, true},     {ServiceState::Running, 4, true},
      {ServiceState::ContinuePending, 5, true}, {ServiceState::PausePending, 6, true},
      {ServiceState::Paused, 7, true},
  };
  for (const Case& c : cases) {
    state->state = c.state;
    EXPECT_EQ(GetServiceState("Tapewarden"), c.number);
    EXPECT_EQ(IsServiceActive("Tapewarden"), c.active) << c.number;
  }
  // Starts with a value that is no expected result, so the 2 for automatic start must have been
  // written by the call.
  int type = -5;
  EXPECT_TRUE(GetServiceStartType("Tapewarden", type));
  EXPECT_EQ(type, 2);
  EXPECT_TRUE(SetServiceStartType("Tapewarden", 3));
  EXPECT_EQ(state->startType, ServiceStartType::Demand);
  // 9 is no start type, so the call is refused.
  EXPECT_FALSE(SetServiceStartType("Tapewarden", 9));

  state->installed = false;
  EXPECT_FALSE(ServiceExists("Tapewarden"));
  EXPECT_EQ(GetServiceState("Tapewarden"), -1);
  EXPECT_FALSE(IsServiceActive("Tapewarden"));
  // On failure the type is set to 0 and does not keep the 3.
  type = 3;
  EXPECT_FALSE(GetServiceStartType("Tapewarden", type));
  EXPECT_EQ(type, 0);
  EXPECT_FALSE(StartServiceByName("Tapewarden"));
  EXPECT_FALSE(StopServiceByName("Tapewarden"));

  // A factory that throws must look to callers like a service that is not installed: the functions
  // return false or -1 and let no exception out.
  SetServiceManagerFactory([]() -> std::unique_ptr<ServiceManager> { throw std::runtime_error("no manager"); });
  EXPECT_FALSE(ServiceExists("Tapewarden"));
  EXPECT_EQ(GetServiceState("Tapewarden"), -1);
}

TEST_F(ServiceControlTest, LabelAndControlsPerStateForAnAdministrator) {
  struct Case {
    const char* name;
    bool installed, queryFails;
    ServiceState state;
    const char* text;
    const char* controls;  // start, stop, auto start enabled, auto start checked
  };
  // Start is enabled when the service is stopped, stop when it is running or paused, and neither
  // in the pending states. The last digit is 1 where the automatic start type, the default of the
  // shared state, has been read for an installed service.
  const Case cases[] = {
      {"not installed", false, false, ServiceState::Stopped, "Not Installed", "0010"},
      {"query fails", true, true, ServiceState::Stopped, "being checked...", "0000"},
      {"stopped", true, false, ServiceState::Stopped, "Stopped", "1011"},
      {"start pending", true, false, ServiceState::StartPending, "Starting...", "0011"},
      {"stop pending", true, false, ServiceState::StopPending, "Stopping...", "0011"},
      {"running", true, false, ServiceState::Running, "Running", "0111"},
      {"continue pending", true, false, ServiceState::ContinuePending, "Re-Starting", "0011"},
      {"pause pending", true, false, ServiceState::PausePending, "Pausing...", "0011"},
      {"paused", true, false, ServiceState::Paused, "Paused", "0111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool isAdmin : {true, false}) {
      admin = isAdmin;
      state->installed = c.installed;
      state->queryFails = c.queryFails;
      state->state = c.state;
      TServiceControlDlg dlg;
      // Makes one poll directly, so the test need not wait for the timer.
      dlg.ServiceUpdateTimer();
      EXPECT_EQ(Label(dlg), kPrefix + c.text);
      if (isAdmin) {
        EXPECT_EQ(Controls(dlg), c.controls);
      } else {  // without administrator rights only "Done" works
        // Compares just the three enabled digits, because the box may still show the start type to
        // someone who cannot change it.
        EXPECT_EQ(Controls(dlg).substr(0, 3), "000");
        EXPECT_TRUE(dlg.CancelBtn->isEnabled());
      }
    }
  }
}

TEST_F(ServiceControlTest, StateTexts) {
  EXPECT_EQ(ServiceStateText(ss_Paused), kPrefix + "Paused");
  // 99 is outside the known numbers 1 to 7 and gets a text of its own.
  EXPECT_EQ(ServiceStateText(99), kPrefix + "in an Unknow state");
}

TEST_F(ServiceControlTest, PollsStartStopAndAutoStart) {
  TServiceControlDlg dlg;
  // The first poll comes after 30 ms and the next a minute later, so no timed poll falls into the
  // rest of the test and the direct calls decide when the label changes.
  dlg.SetPollIntervals(30, 60000);
  EXPECT_EQ(Label(dlg), "Checking on service state...");
  dlg.show();
  EXPECT_EQ(dlg.IsAdminIndicator->Color(), QColor(0, 0x80, 0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Label(dlg) == kPrefix + "Stopped"; }, 2000));
  EXPECT_EQ(dlg.ServiceUpdate->interval(), 60000);  // later polls wait longer

  dlg.Button1->click();
  EXPECT_EQ(state->starts, 1);
  EXPECT_EQ(Label(dlg), kPrefix + "Starting...");
  // Stands for the service finishing its start; the label follows at the next poll.
  state->state = ServiceState::Running;
  dlg.ServiceUpdateTimer();
  EXPECT_EQ(Label(dlg), kPrefix + "Running");
  EXPECT_EQ(Controls(dlg), "0111");
  SaveScreenshot(dlg, "ServiceControl", TW_SCREENSHOT_DIR);

  state->refuse = true;  // a failed stop and start type change change nothing
  dlg.Button2->click();
  EXPECT_EQ(Label(dlg), kPrefix + "Running");
  dlg.CheckBox1->click();
  // The click has already toggled the box, so after the refused change the dialog must check it
  // again to match the stored start type.
  EXPECT_TRUE(dlg.CheckBox1->isChecked());
  EXPECT_EQ(state->startType, ServiceStartType::Automatic);
  state->refuse = false;
  dlg.CheckBox1->click();
  EXPECT_FALSE(dlg.CheckBox1->isChecked());
  EXPECT_EQ(state->startType, ServiceStartType::Demand);
  dlg.Button2->click();
  EXPECT_EQ(state->stops, 1);
  EXPECT_EQ(Label(dlg), kPrefix + "Stopping...");
}

TEST_F(ServiceControlTest, WithoutElevationTheIndicatorStaysMaroon) {
  admin = false;
  TServiceControlDlg dlg;
  dlg.show();
  dlg.ServiceUpdateTimer();
  EXPECT_EQ(dlg.IsAdminIndicator->Color(), QColor(0x80, 0, 0));
  // The box is disabled but checked: the automatic start type is still shown without administrator
  // rights.
  EXPECT_EQ(Controls(dlg), "0001");
  SaveScreenshot(dlg, "ServiceControlNoAdmin", TW_SCREENSHOT_DIR);
}

// Our own service manager with a real program: the dialog's Start starts it.
TEST_F(ServiceControlTest, StartsARealProgramThroughTheOwnManager) {
  tw::testing::TempDir dir;
  // Both variables must be set before a manager is made. They select the own manager and keep its
  // records in the temporary folder, away from services registered on the machine.
  tw::testing::ScopedEnv kind("TAPEWARDEN_SERVICE_MANAGER", "own");
  tw::testing::ScopedEnv folder("TAPEWARDEN_SERVICE_STATE", dir.File("services"));
  SetServiceManagerFactory(nullptr);  // the machine's manager, as the program uses it
  // A second manager beside the one the dialog uses. Both work on the same state folder, so each
  // sees what the other has registered or started.
  OwnServiceManager own;
  ServiceInstallSpec desc;
  desc.keyName = "TapewardenService";
  desc.displayName = "Tapewarden";
  desc.programPath = "/bin/sleep";
  // Keeps the process alive for 30 seconds, longer than the waits below take together.
  desc.arguments = {"30"};
  desc.startType = ServiceStartType::Demand;
  std::string error;
  ASSERT_TRUE(own.Install(desc, &error)) << error;

  TServiceControlDlg dlg;
  // The dialog is never shown here, so the polling has to run without that.
  dlg.SetPollIntervals(10, 50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Label(dlg) == kPrefix + "Stopped"; }, 3000));
  // Start is possible and the box is enabled but unchecked, since the service was installed with
  // start on demand.
  EXPECT_EQ(Controls(dlg), "1010");
  dlg.Button1->click();
  EXPECT_EQ(Label(dlg), kPrefix + "Starting...");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Label(dlg) == kPrefix + "Running"; }, 3000));
  // Noted while the service runs, so that the end of this very process can be checked after the
  // stop.
  pid_t pid = own.ProcessId("TapewardenService");
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(ProcessAlive(pid));

  dlg.CheckBox1->click();
  ASSERT_TRUE(own.Registration("TapewardenService"));
  // Read through the other manager, which shows that the change was stored and not just kept in
  // the dialog's manager.
  EXPECT_EQ(own.Registration("TapewardenService")->startType, ServiceStartType::Automatic);

  dlg.Button2->click();
  EXPECT_EQ(Label(dlg), kPrefix + "Stopping...");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Label(dlg) == kPrefix + "Stopped"; }, 6000));
  EXPECT_FALSE(ProcessAlive(pid));
  // Has to happen while the temporary folder and the variables that point to it still exist; they
  // go at the end of this scope.
  own.Uninstall("TapewardenService");
}

}  // namespace
}  // namespace tw
