/*
 * Gives the serial lines found in sysfs lasting COMn numbers and finds the device behind such a
 * name. ScanLines derives an identity for each line, and Refresh matches the identities against
 * the numbers in the registry store, adds missing ones and brings the stored port list up to date.
 * ResolvePortName runs a refresh for each COMn name, so it sees devices plugged in a moment ago.
 * Numbering happens under a file lock, because several programs may share the store.
 */
#include "platform/serial/ComPortTable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace fs = std::filesystem;

namespace tw {

namespace {

std::string ReadAttr(const fs::path& p) {
  auto text = ReadWholeFile(p.string());
  if (!text) return {};
  // Attribute files in sysfs end with a line break, which would spoil comparisons such as the one
  // with "0" and end up inside identities. A file that cannot be read gives an empty text.
  return std::string(Trim(*text));
}

// Holds an exclusive lock beside the store while numbers are handed out, so
// that two programs refreshing at once never give one number twice.
class NumberingLock {
 public:
  explicit NumberingLock(const std::string& storePath) {
    // The folder may not exist before the first use of the store, and open creates only the file.
    ForceDirectories(ExtractFileDir(storePath));
    fFd = ::open((storePath + ".serial.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fFd >= 0) ::flock(fFd, LOCK_EX);
  }
  ~NumberingLock() {
    // Closing the descriptor releases the flock. The lock file itself stays for the next user.
    if (fFd >= 0) ::close(fFd);
  }
  NumberingLock(const NumberingLock&) = delete;
  NumberingLock& operator=(const NumberingLock&) = delete;

 private:
  int fFd = -1;
};

std::string PortNameOf(int number) { return "COM" + std::to_string(number); }

// "COMn" (any case) → n; 0 for anything else.
int ComNumberOf(std::string_view name) {
  if (name.size() < 4 || AsciiUpper(name.substr(0, 3)) != "COM") return 0;
  int n = 0;
  for (char c : name.substr(3)) {
    // The bound is tested before each digit, so the largest result is 1000009 and n cannot
    // overflow. "COM12" goes through 1 to 12.
    if (c < '0' || c > '9' || n > 100000) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

ComPortTable::ComPortTable(std::string registryPath, std::string sysfsRoot, std::string devRoot)
    : fRegistryPath(std::move(registryPath)), fSysfsRoot(std::move(sysfsRoot)), fDevRoot(std::move(devRoot)) {}

std::vector<ComPortTable::Line> ComPortTable::ScanLines() const {
  std::vector<Line> out;
  std::error_code ec;
  fs::directory_iterator it(fSysfsRoot, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    fs::path dir = it->path();
    fs::path deviceLink = dir / "device";
    // Virtual consoles, pseudo-terminals and the like have no device behind them.
    if (!fs::exists(deviceLink, ec)) continue;
    // Legacy UART slots without a chip report the port type 0.
    if (fs::exists(dir / "type", ec) && ReadAttr(dir / "type") == "0") continue;
    // Stays the identity when no USB device is found above the line, as with built-in ports.
    std::string identity = "tty:" + name;
    // The link is resolved first because the walk below goes through parent folders, which must be
    // those of the real device tree.
    fs::path p = fs::canonical(deviceLink, ec);
    if (!ec) {
      std::string iface;
      for (int depth = 0; depth < 8 && !p.empty() && p != p.root_path(); ++depth, p = p.parent_path()) {
        // The interface folder lies below the folder with the maker and product, so it is met
        // first on the way up. It tells apart the ports of one multi-port adapter.
        if (iface.empty() && fs::exists(p / "bInterfaceNumber", ec)) iface = ReadAttr(p / "bInterfaceNumber");
        if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) {
          std::string serial = ReadAttr(p / "serial");
          // Without a serial number the physical socket (the folder name) is what stays the same.
          if (serial.empty()) serial = "@" + p.filename().string();
          // For example "usb:1234:5678:SN9:00", or "usb:1234:5678:@1-2:00" for an adapter without
          // a serial number in socket 1-2.
          identity = "usb:" + ReadAttr(p / "idVendor") + ":" + ReadAttr(p / "idProduct") + ":" + serial + ":" + iface;
          break;
        }
      }
    }
    out.push_back({identity, JoinPath(fDevRoot, name)});
  }
  // Directory order is arbitrary. Sorting makes new lines get their numbers in a predictable order
  // when several appear at once.
  std::sort(out.begin(), out.end(), [](const Line& a, const Line& b) { return a.Device < b.Device; });
  return out;
}

std::vector<SerialPortInfo> ComPortTable::Refresh(std::string* error) {
  std::vector<Line> lines = ScanLines();
  // Taken before the store is opened and released after it is destroyed, so reading the numbers
  // and adding new ones fall under one lock.
  NumberingLock lock(fRegistryPath);
  RegistryStore store(fRegistryPath);

  std::map<std::string, int> numbers;  // identity (upper case) → number
  // Includes the numbers of devices that are unplugged now, so a newcomer cannot take them.
  std::set<int> used;
  for (const std::string& id : store.ValueNames(kComNumbersKey)) {
    int n = static_cast<int>(store.ReadInt(kComNumbersKey, id, 0));
    if (n <= 0) continue;
    // Identities are matched without regard to case, hence upper case here and in the lookup
    // below.
    numbers[UpperCase(id)] = n;
    used.insert(n);
  }

  std::vector<std::pair<int, std::string>> present;  // number, device
  for (const Line& l : lines) {
    auto it = numbers.find(UpperCase(l.Identity));
    int n;
    if (it != numbers.end()) {
      n = it->second;
    } else {
      // The lowest gap wins: with 1, 2 and 4 taken, the new line becomes COM3.
      n = 1;
      while (used.count(n)) ++n;
      used.insert(n);
      numbers[UpperCase(l.Identity)] = n;
      store.WriteInt(kComNumbersKey, l.Identity, n, error);
    }
    present.emplace_back(n, l.Device);
  }
  std::sort(present.begin(), present.end());

  std::vector<SerialPortInfo> result;
  for (auto& [n, dev] : present) result.push_back({PortNameOf(n), dev});

  // Rewrite the list only when it changed: every write saves the store.
  std::vector<SerialPortInfo> stored = ReadSerialPortList(store);
  // Entries are compared position by position, so a different order counts as a change too.
  bool same = stored.size() == result.size() &&
              std::equal(stored.begin(), stored.end(), result.begin(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
                return a.PortName == b.PortName && a.Device == b.Device;
              });
  if (!same) {
    // The whole key goes first; otherwise ports that are no longer present would stay in the list.
    store.DeleteKey(kSerialCommKey);
    for (const SerialPortInfo& p : result)
      store.WriteString(kSerialCommKey, p.Device, p.PortName, error);
  }
  return result;
}

bool ComPortTable::ResolvePortName(const std::string& name, std::string* device, std::string* error) {
  std::string n(Trim(name));
  if (!n.empty() && n[0] == '/') {
    // A path is passed on without checking that the device exists; opening it will tell.
    if (device) *device = n;
    return true;
  }
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  int number = ComNumberOf(n);
  if (number <= 0) {
    if (error) *error = "The serial port name \"" + name + "\" is neither a device path nor a COM port name.";
    return false;
  }
  for (const SerialPortInfo& p : Refresh()) {
    // Comparing the name rebuilt from the number makes "com03" find COM3.
    if (p.PortName == PortNameOf(number)) {
      if (device) *device = p.Device;
      return true;
    }
  }
  if (error) *error = "The serial port " + PortNameOf(number) + " is not present.";
  return false;
}

std::vector<SerialPortInfo> ReadSerialPortList(const RegistryStore& store) {
  std::vector<SerialPortInfo> out;
  for (const std::string& dev : store.ValueNames(kSerialCommKey))
    out.push_back({store.ReadString(kSerialCommKey, dev, ""), dev});
  return out;
}

// Looser than ComNumberOf: the first three characters may be anything, so "LPT1" counts as well as
// "COM1".
int ComPortNameToNumber(const std::string& comPortName) {
  std::string s(Trim(comPortName));
  size_t cut = s.find_last_of("\\:");
  // "\\.\COM7" leaves "COM7". A closing colon, as in "COM7:", leaves nothing and gives 0.
  if (cut != std::string::npos) s = s.substr(cut + 1);
  if (s.empty()) return 0;
  // The three characters are counted as code points, so a multi-byte character is not cut in half.
  std::u32string chars = Utf8ToUtf32(s);
  if (chars.size() <= 3) return 0;
  std::string rest = Utf32ToUtf8(chars.substr(3));
  size_t i = (rest[0] == '-' || rest[0] == '+') ? 1 : 0;
  // A sign with no digit after it is not a number.
  if (i >= rest.size()) return 0;
  for (size_t k = i; k < rest.size(); ++k)
    if (rest[k] < '0' || rest[k] > '9') return 0;
  auto v = ParseInt32(rest);
  return v ? *v : 0;
}

}  // namespace tw
