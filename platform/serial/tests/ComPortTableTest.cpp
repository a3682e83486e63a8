#include <gtest/gtest.h>

#include <filesystem>

#include "platform/serial/ComPortTable.h"
#include "core/testing/TempDir.h"

using namespace tw;
namespace fs = std::filesystem;

namespace {

// A fake /sys/class/tty: a tree of device folders and tty entries linking to them.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string& root) : fRoot(root) { fs::create_directories(Tty()); }
  std::string Tty() const { return fRoot + "/class/tty"; }
  // A USB serial adapter plugged in socket `socket`, showing up as tty `name`.
  void PlugUsb(const std::string& name, const std::string& serial, const std::string& socket = "1-1") {
    std::string dev = fRoot + "/devices/usb1/" + socket;
    fs::create_directories(dev + "/" + socket + ":1.0/" + name);
    tw::testing::WriteFile(dev + "/idVendor", "0403\n");
    tw::testing::WriteFile(dev + "/idProduct", "6001\n");
    if (!serial.empty()) tw::testing::WriteFile(dev + "/serial", serial + "\n");
    tw::testing::WriteFile(dev + "/" + socket + ":1.0/bInterfaceNumber", "00\n");
    fs::create_directories(Tty() + "/" + name);
    fs::create_symlink(dev + "/" + socket + ":1.0/" + name, Tty() + "/" + name + "/device");
  }
  // A built-in UART; type 0 is an empty slot.
  void AddUart(const std::string& name, const std::string& type) {
    fs::create_directories(fRoot + "/devices/platform/serial8250/" + name);
    fs::create_directories(Tty() + "/" + name);
    fs::create_symlink(fRoot + "/devices/platform/serial8250/" + name, Tty() + "/" + name + "/device");
    tw::testing::WriteFile(Tty() + "/" + name + "/type", type + "\n");
  }
  void AddVirtual(const std::string& name) { fs::create_directories(Tty() + "/" + name); }
  void Unplug(const std::string& name) { fs::remove_all(Tty() + "/" + name); }

 private:
  std::string fRoot;
};

std::vector<std::string> Names(const std::vector<SerialPortInfo>& ports) {
  std::vector<std::string> out;
  for (auto& p : ports) out.push_back(p.PortName + "=" + p.Device);
  return out;
}

}  // namespace

TEST(ComPortTableTest, NumbersStayWithTheirDevicesAndNewOnesTakeTheLowestFree) {
  tw::testing::TempDir dir;
  FakeSysfs sys(dir.File("sys"));
  sys.AddUart("ttyS0", "4");
  sys.AddUart("ttyS1", "0");  // empty slot: not a port
  sys.AddVirtual("tty1");     // console: not a port
  sys.PlugUsb("ttyUSB0", "A1");
  ComPortTable table(dir.File("reg/registry.txt"), sys.Tty(), "/dev");
  EXPECT_EQ(Names(table.Refresh()), (std::vector<std::string>{"COM1=/dev/ttyS0", "COM2=/dev/ttyUSB0"}));

  // Adapter A1 unplugged; a second adapter takes the lowest number nobody holds.
  sys.Unplug("ttyUSB0");
  sys.PlugUsb("ttyUSB0", "B2", "1-2");
  EXPECT_EQ(Names(table.Refresh()), (std::vector<std::string>{"COM1=/dev/ttyS0", "COM3=/dev/ttyUSB0"}));
  // A1 comes back under another tty name and keeps its number.
  sys.PlugUsb("ttyUSB1", "A1");
  EXPECT_EQ(Names(table.Refresh()),
            (std::vector<std::string>{"COM1=/dev/ttyS0", "COM2=/dev/ttyUSB1", "COM3=/dev/ttyUSB0"}));

  // The list the configuration program reads holds the present ports only.
  RegistryStore store(dir.File("reg/registry.txt"));
  std::vector<SerialPortInfo> list = ReadSerialPortList(store);
  ASSERT_EQ(list.size(), 3u);
  sys.Unplug("ttyUSB0");
  table.Refresh();
  EXPECT_EQ(Names(ReadSerialPortList(store)), (std::vector<std::string>{"COM1=/dev/ttyS0", "COM2=/dev/ttyUSB1"}));
  // A second table on the same store (another program) sees the same numbers.
  ComPortTable other(dir.File("reg/registry.txt"), sys.Tty(), "/dev");
  EXPECT_EQ(Names(other.Refresh()), (std::vector<std::string>{"COM1=/dev/ttyS0", "COM2=/dev/ttyUSB1"}));
}

TEST(ComPortTableTest, ResolvesPortNames) {
  tw::testing::TempDir dir;
  FakeSysfs sys(dir.File("sys"));
  sys.PlugUsb("ttyACM0", "");
  ComPortTable table(dir.File("registry.txt"), sys.Tty(), "/dev");
  struct Case {
    const char* name;
    bool ok;
    const char* device;
  } cases[] = {
      {"/dev/pts/7", true, "/dev/pts/7"},
      {"COM1", true, "/dev/ttyACM0"},
      {" com1 ", true, "/dev/ttyACM0"},
      {"\\\\.\\COM1", true, "/dev/ttyACM0"},
      {"COM2", false, ""},
      {"ttyACM0", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string dev, err;
    EXPECT_EQ(table.ResolvePortName(c.name, &dev, &err), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(dev, c.device) << c.name;
    else EXPECT_FALSE(err.empty()) << c.name;
  }
}

TEST(ComPortTableTest, MissingSysfsGivesAnEmptyList) {
  tw::testing::TempDir dir;
  ComPortTable table(dir.File("registry.txt"), dir.File("nowhere"), "/dev");
  EXPECT_TRUE(table.Refresh().empty());
  EXPECT_TRUE(ReadSerialPortList(RegistryStore(dir.File("registry.txt"))).empty());
}

TEST(ComPortTableTest, PortNameToNumber) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {
      {"COM12", 12}, {"  COM12 ", 12}, {"\\\\.\\COM12", 12}, {"COM:", 0}, {"COMx1", 0},
      {"XYZ5", 5},   {"COM", 0},       {"", 0},              {"\\Device\\Serial0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ComPortNameToNumber(c.name), c.number) << c.name;
}
