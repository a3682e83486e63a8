/*
 * Sends list, search, keep-alive and connect requests over a borrowed connection and reports how
 * they end. A request method stores its completion in the command module and then starts the
 * command; the completion checks the error and passes on a status or the result. There is one
 * completion slot, so it must be set anew before a command starts. The listing is read with
 * GetListXml once OnListDone has fired, while the command module still holds that reply.
 */
#include "reelhouse/browser/GfsDataSet.h"

#include <QTimer>
#include <cstdio>

#include "client/util/XmlDataSetUtils.h"
#include "core/TextCodec.h"
#include "reelhouse/browser/BrowserGuard.h"
#include "client/fileshare/GfsDebugLog.h"
#include "client/fileshare/GfsGlobals.h"
#include "shared/config/Escaping.h"

namespace tw {

namespace {

template <typename F>
void GuardedDataSet(const char* Operation, F&& f) {
  GuardedCall("GfsDataSet", Operation, std::forward<F>(f));
}

// The escaped text with its escaped quotes (\") written as "%22", which
// decodes to the same text: a request argument may hold no double quote.
std::string WithoutQuotes(const std::string& encoded) {
  std::string out;
  // A backslash and the character after it are taken as a pair, so that the second half of an
  // escaped backslash is not read as the start of an escaped quote.
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '\\' && i + 1 < encoded.size()) {
      if (encoded[i + 1] == '"')
        out += "%22";
      else
        out.append(encoded, i, 2);
      ++i;
    } else if (encoded[i] == '"') {
      out += "%22";
    } else {
      out += encoded[i];
    }
  }
  return out;
}

}  // namespace

std::string ElapsedText(std::chrono::milliseconds Elapsed) {
  // 3042 ms gives "03:042". A negative span counts as zero, and the seconds are taken modulo 60,
  // which keeps them at two digits.
  const long long ms = Elapsed.count() < 0 ? 0 : Elapsed.count();
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%03lld", (ms / 1000) % 60, ms % 1000);
  return text;
}

TGfsDataSet::TGfsDataSet(QObject* Owner, TGfsConnector* Connector, TCommandModule* CommandModule)
    : fOwner(Owner), fConnector(Connector), fCommandModule(CommandModule) {
  fHoldTimer = new QTimer();  // not parented: freed here, whatever the owner does
  fHoldTimer->setInterval(10000);
  // The timer is also the context object of this connection, so deleting it in the destructor ends
  // the calls into this object.
  QObject::connect(fHoldTimer, &QTimer::timeout, fHoldTimer, [this] { RequestServerPing(); });
}

TGfsDataSet::~TGfsDataSet() { delete fHoldTimer; }

void TGfsDataSet::Status(const std::string& Text) {
  GuardedDataSet("Status", [&] {
    if (OnStatus) OnStatus(*this, Text);
  });
}

void TGfsDataSet::FillEmptyLogonValues() {
  // A value the connector already holds is kept, so it wins over the one stored here.
  if (fConnector->UserId().empty()) fConnector->SetUserId(UserId);
  if (fConnector->Password().empty()) fConnector->SetPassword(Password);
  if (fConnector->Address().empty()) fConnector->SetAddress(ServerAddress);
}

void TGfsDataSet::SetConnected(bool Value) {
  GuardedDataSet("SetConnected", [&] {
    // The request thread owns the connection while it runs.
    if (fCommandModule->Busy()) throw std::runtime_error("Command is Busy");
    // The logon values first, so that the connect goes to the stored address.
    FillEmptyLogonValues();
    fConnector->SetConnected(Value);
  });
}

void TGfsDataSet::SetHoldTimerEnabled(bool Value) {
  if (Value)
    fHoldTimer->start();
  else
    fHoldTimer->stop();
}

void TGfsDataSet::SetHoldInterval(int Seconds) { fHoldTimer->setInterval(Seconds * 1000); }

void TGfsDataSet::SetFolder(const std::string& Path) { fFolderPath = AddTrailingChar(Path, '/'); }

void TGfsDataSet::SetSearchParam(const std::string& Name, const std::string& Value) {
  for (auto it = SearchParams.begin(); it != SearchParams.end(); ++it) {
    if (!SameTextIgnoreCase(it->substr(0, it->find('=')), Name)) continue;
    // Erasing invalidates the iterator, which is why the method returns at the first match. A
    // replaced line takes the caller's spelling of the name.
    if (Value.empty())
      SearchParams.erase(it);
    else
      *it = Name + "=" + Value;
    return;
  }
  if (!Value.empty()) SearchParams.push_back(Name + "=" + Value);
}

std::string TGfsDataSet::SearchParam(const std::string& Name) const {
  for (const std::string& line : SearchParams) {
    const size_t eq = line.find('=');
    // A line without "=" is all name. Its value is given as empty, since npos + 1 wraps to 0 and
    // would return the whole line.
    if (SameTextIgnoreCase(line.substr(0, eq), Name)) return eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return {};
}

void TGfsDataSet::DoList() {
  GuardedDataSet("DoList", [&] {
    if (!fConnector->Connected() || fCommandModule->Busy()) return;
    const std::string request = "list " + GfsQuoted(fFolderPath + "*.*") + " MaxItems=" + std::to_string(MaxItems);
    Status("Requesting records...");
    fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { DoneCommand(e); };
    fCommandModule->RequestMultiLineRemoteCommand(fConnector, request);
    RequestStart = std::chrono::steady_clock::now();
    LastRequest = 1;
  });
}

void TGfsDataSet::DoListSearch() {
  GuardedDataSet("DoListSearch", [&] {
    if (fCommandModule->Busy()) {
      GfsDebugWrite("GfsDataSet.DoListSearch: Command is Busy");
      return;
    }
    // Both values are written into SearchParams itself, so they replace what a caller put under
    // these names and stay for the next search.
    SetSearchParam("SearchTable", fFolderPath + "*.*");
    SetSearchParam("MaxRecords", std::to_string(MaxItems));
    const std::string request = "search " + GfsQuoted(WithoutQuotes(EncodeCGIString(JoinLinesCrLf(SearchParams))));
    fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { DoneCommand(e); };
    fCommandModule->RequestSingleLineRemoteCommand(fConnector, request);
    RequestStart = std::chrono::steady_clock::now();
    Status("Requesting List results...");
    LastRequest = 2;
  });
}

void TGfsDataSet::DoneCommand(const std::string& Error) {
  GuardedDataSet("DoneCommand", [&] {
    if (!Error.empty()) {
      GfsDebugWrite("GfsDataSet.DoneCommand - " + Error);
      Status(Error);
      return;
    }
    if (!OnListDone) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - RequestStart);
    // One line is taken off for the field header: 251 lines are 250 rows, and an empty reply gives
    // -1, shown as 0.
    const long rows = static_cast<long>(fCommandModule->Data().size()) - 1;
    Status("Server returned " + std::to_string(rows < 0 ? 0 : rows) + " rows in " + ElapsedText(elapsed) + " seconds.");
    OnListDone(*this, "");
  });
}

void TGfsDataSet::RequestServerPing() {
  GuardedDataSet("RequestServerPing", [&] {
    if (!fConnector->Connected() || fCommandModule->Busy()) return;
    // Stopped until the answer is in; ServerPingDone starts it again if the connection still
    // stands.
    fHoldTimer->stop();
    Status("Requesting connection hold...");
    fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { ServerPingDone(e); };
    fCommandModule->RequestKeepAlive(fConnector);
  });
}

void TGfsDataSet::ServerPingDone(const std::string& Error) {
  GuardedDataSet("ServerPingDone", [&] {
    // The reply text is judged as well as Error, and a failed hold leads to a new logon.
    const std::string error = HoldRequestError(Error, fCommandModule->ResponceStr());
    SetHoldTimerEnabled(fConnector->Connected());
    if (!error.empty()) {
      Status(error);
      DoConnect();
      return;
    }
    Status("Hold request accepted.");
  });
}

void TGfsDataSet::DoConnect() {
  GuardedDataSet("DoConnect", [&] {
    fCommandModule->CommandModuleCompletedProc = [this](TCommandModule&, const std::string& e) { ConnectDone(e); };
    FillEmptyLogonValues();
    Status("Connecting...");
    fCommandModule->RequestConnectToRemote(fConnector);
  });
}

void TGfsDataSet::ConnectDone(const std::string& Error) {
  GuardedDataSet("ConnectDone", [&] {
    if (!Error.empty()) {
      Status(Error);
      return;
    }
    Status("Connected to server.");
    if (HoldAfterConnect) SetHoldTimerEnabled(true);
  });
}

const std::vector<std::string>& TGfsDataSet::GetListXml() {
  GuardedDataSet("GetListXml", [&] {
    // Cleared first, so that a conversion that fails does not leave the previous listing to be
    // taken for this one.
    fListingText.clear();
    ConverCsvTextToXml(fCommandModule->Data(), fListingText);
  });
  return fListingText;
}

}  // namespace tw
