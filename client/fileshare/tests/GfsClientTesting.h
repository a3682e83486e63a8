#pragma once
// What the file-share client tests share: a test server with the account
// News/secret, connectors pointed at it, random file bytes.
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "client/fileshare/GfsConnector.h"
#include "client/testing/GfsTestServer.h"

namespace tw::testing {

inline constexpr const char* kUser = "News";
inline constexpr const char* kPassword = "secret";
// CalcClientHash("News", "secret", "gfs").
inline constexpr const char* kNewsHash = "4e6eb96fed1d7226ad320f663f499faa";

// A connector for server with the test account; generous time-outs unless
// a test asks for a short one.
inline std::unique_ptr<TGfsConnector> ConnectorFor(const TGfsTestServer& server, uint32_t timeOut = 60,
                                                   TGfsProfile profile = TGfsProfile::SetupTool) {
  auto c = std::make_unique<TGfsConnector>(timeOut, profile);
  c->SetAddress(server.Address());
  c->SetUserId(kUser);
  c->SetPassword(kPassword);
  return c;
}

inline std::string RandomBytes(size_t n, uint32_t seed = 28) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace tw::testing
