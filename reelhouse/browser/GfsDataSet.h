#pragma once
// The list data set of the file-share browser: it asks the server for the
// items of a folder ("list") or of a container table ("search") over the
// folder view's connection and command module, keeps the connection alive
// with a hold timer of its own, and hands the reply on as the data sets'
// XML packet form (GetListXml).
//
//   list "<folder>*.*" MaxItems=<n>
//   search "<the search parameters, name=value lines, CGI-escaped>"
//
// User-interface thread only.
#include <QObject>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/fileshare/CommandMod.h"
#include "client/fileshare/GfsConnector.h"

class QTimer;

namespace tw {

class TGfsDataSet {
 public:
  using TStatusProc = std::function<void(TGfsDataSet& Sender, const std::string& Text)>;

  // Connector and CommandModule are borrowed (the folder view's).
  TGfsDataSet(QObject* Owner, TGfsConnector* Connector, TCommandModule* CommandModule);
  ~TGfsDataSet();
  TGfsDataSet(const TGfsDataSet&) = delete;
  TGfsDataSet& operator=(const TGfsDataSet&) = delete;

  // Fills the connection's empty logon values from the stored ones, then
  // connects or disconnects it (not while a request runs).
  void SetConnected(bool Value);
  void SetHoldTimerEnabled(bool Value);
  void SetHoldInterval(int Seconds);
  // FolderPath := Path with a trailing "/".
  void SetFolder(const std::string& Path);
  const std::string& FolderPath() const { return fFolderPath; }
  void DoList();
  void DoListSearch();
  void DoConnect();
  void RequestServerPing();
  // The command module's reply as XML packet lines, kept as the listing text.
  const std::vector<std::string>& GetListXml();
  const std::vector<std::string>& ListingText() const { return fListingText; }

  // A search parameter: replaced in place, else appended; an empty value removes it.
  void SetSearchParam(const std::string& Name, const std::string& Value);
  std::string SearchParam(const std::string& Name) const;

  TGfsConnector* Connector() const { return fConnector; }
  TCommandModule* CommandModule() const { return fCommandModule; }
  QTimer* HoldTimer() const { return fHoldTimer; }

  std::string UserId, Password, ServerAddress;
  int32_t MaxItems = 250;
  std::vector<std::string> SearchParams;  // name=value
  int LastRequest = 0;                    // 0 none, 1 list, 2 search
  std::chrono::steady_clock::time_point RequestStart;
  bool HoldAfterConnect = true;
  TStatusProc OnStatus;
  TStatusProc OnListDone;

 private:
  void DoneCommand(const std::string& Error);
  void ServerPingDone(const std::string& Error);
  void ConnectDone(const std::string& Error);
  void FillEmptyLogonValues();
  void Status(const std::string& Text);

  QObject* fOwner;
  TGfsConnector* fConnector;
  TCommandModule* fCommandModule;
  std::string fFolderPath;
  QTimer* fHoldTimer = nullptr;
  std::vector<std::string> fListingText;
};

// "ss:zzz": whole seconds in two digits and milliseconds in three.
std::string ElapsedText(std::chrono::milliseconds Elapsed);

}  // namespace tw
