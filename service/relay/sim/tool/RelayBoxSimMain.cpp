// relaybox-sim: a relay box on a pseudo-terminal, for trying the service by
// hand. Prints the device to configure as the box's port, then takes
// commands on standard input:
//   in HEX        inputs the box shows (hexadecimal word)
//   mute | unmute stop / start answering
//   wrong on|off  answer input reads wrongly
//   delay MS      answer relay writes MS milliseconds late
//   cycle         power cycle (relays off)
//   quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "service/relay/sim/RelayBoxSimulator.h"
#include "core/BrokenPipes.h"

using namespace tw;

int main(int argc, char** argv) {
  tw::IgnoreBrokenPipes();
  TAudioLoggerIOBoxType type = ibt_USB_SINGLE;
  std::vector<uint16_t> ids = {1, 2, 3, 4};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rs232") {
      type = ibt_ORIGINAL;
    } else if (a == "--usb" && i + 1 < argc) {
      int n = std::atoi(argv[++i]);
      n = n < 1 ? 1 : n > 4 ? 4 : n;
      type = n == 4 ? ibt_USB_4_BOXES : n == 3 ? ibt_USB_3_BOXES : n == 2 ? ibt_USB_2_BOXES : ibt_USB_SINGLE;
      ids.resize(static_cast<size_t>(n));
    } else {
      std::fprintf(stderr, "usage: relaybox-sim [--rs232 | --usb BOXES]  (USB boxes answer the addresses 1 ... BOXES)\n");
      return 2;
    }
  }
  RelayBoxSimulator sim(type, ids);
  if (!sim.Ok()) {
    std::fprintf(stderr, "%s\n", sim.Error().c_str());
    return 1;
  }
  sim.SetOnRelaysChanged([](uint32_t relays) { std::printf("relays %08X\n", relays), std::fflush(stdout); });
  std::printf("device %s\n", sim.DevicePath().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "in") sim.SetInputs(static_cast<uint16_t>(std::strtoul(arg.c_str(), nullptr, 16)));
    else if (cmd == "mute") sim.SetAnswering(false);
    else if (cmd == "unmute") sim.SetAnswering(true);
    else if (cmd == "wrong") sim.SetWrongInputReplies(arg == "on");
    else if (cmd == "delay") sim.SetWriteReplyDelayMs(static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)));
    else if (cmd == "cycle") sim.PowerCycle();
    else if (cmd == "quit") break;
    else if (!cmd.empty()) std::printf("unknown command %s\n", cmd.c_str()), std::fflush(stdout);
  }
  return 0;
}
