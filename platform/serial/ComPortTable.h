#pragma once
// COMn names for the serial devices of the machine. Each device gets a number
// once and keeps it across re-plugs (USB adapters are known by maker, product,
// serial number and interface, other lines by their tty name); a device seen
// for the first time takes the lowest number no device has. The numbers live
// in the registry store; the list of the ports present now is written under
// "HARDWARE/DEVICEMAP/SERIALCOMM" (value name = device, text = port name), the
// list the configuration program shows.
#include <string>
#include <vector>

#include "platform/store/RegistryStore.h"

namespace tw {

inline constexpr const char* kSerialCommKey = "HARDWARE/DEVICEMAP/SERIALCOMM";
inline constexpr const char* kComNumbersKey = "Software/Tapewarden/SerialPorts";

struct SerialPortInfo {
  std::string PortName;  // "COM3"
  std::string Device;    // "/dev/ttyUSB0"
};

class ComPortTable {
 public:
  explicit ComPortTable(std::string registryPath = RegistryStore::DefaultPath(),
                        std::string sysfsRoot = "/sys/class/tty", std::string devRoot = "/dev");

  // Scans the system's serial lines, numbers the new ones and rewrites the
  // port list when it changed. Returns the ports present, by number.
  std::vector<SerialPortInfo> Refresh(std::string* error = nullptr);

  // The device behind a configured port name: a name starting with '/' is a
  // device path as it stands; "COMn" (any case, also after "\\.\") is looked
  // up in the table after a refresh. False, with a message, when the name
  // names no present device.
  bool ResolvePortName(const std::string& name, std::string* device, std::string* error = nullptr);

  const std::string& RegistryPath() const { return fRegistryPath; }

 private:
  struct Line {
    std::string Identity, Device;
  };
  std::vector<Line> ScanLines() const;

  std::string fRegistryPath, fSysfsRoot, fDevRoot;
};

// The port list as stored, in the order the store returns it; empty when the
// key does not exist.
std::vector<SerialPortInfo> ReadSerialPortList(const RegistryStore& store);

// The number of a port name: trimmed, the part after the last '\' or ':',
// less its first three characters, as a decimal number; 0 when that fails.
int ComPortNameToNumber(const std::string& comPortName);

}  // namespace tw
