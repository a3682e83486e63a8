#pragma once
// The world of the browser's tests: the offscreen application, a temporary
// program folder, a prompter that records and answers, the debug log in
// memory, and a file-share test server with an account.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/TempDir.h"
#include "client/fileshare/GfsDebugLog.h"
#include "client/fileshare/GfsGlobals.h"
#include "client/testing/GfsTestServer.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"

namespace tw::testing {

inline bool Pump(const std::function<bool()>& pred, int ms = 30000) { return PumpUntil(pred, ms); }
inline void PumpFor(int ms) { PumpUntil([] { return false; }, ms); }

// A data set reply as the server frames it.
inline std::vector<std::string> DataSetReply(const std::vector<std::string>& csv) {
  const std::string boundary = "DataSetCount=" + std::to_string(csv.empty() ? 0 : csv.size() - 1);
  std::vector<std::string> lines{"210 Data set follows", boundary};
  lines.insert(lines.end(), csv.begin(), csv.end());
  lines.push_back(boundary);
  return lines;
}

// A reply that announces rows and never sends them: the request stays in
// flight until it is aborted (or the data time-out passes).
inline std::vector<std::string> HangingReply() { return {"210 Data set follows", "DataSetCount=5", "\"Name:S:256\""}; }

// The captions of a node's children, in order.
inline std::vector<std::string> Captions(const QTreeWidgetItem* node) {
  std::vector<std::string> out;
  for (int i = 0; node && i < node->childCount(); ++i) out.push_back(node->child(i)->text(0).toStdString());
  return out;
}

inline std::vector<std::string> RootCaptions(const QTreeWidget& tree) {
  std::vector<std::string> out;
  for (int i = 0; i < tree.topLevelItemCount(); ++i) out.push_back(tree.topLevelItem(i)->text(0).toStdString());
  return out;
}

class TBrowserTest : public ::testing::Test {
 protected:
  TBrowserTest() {
    EnsureTestApplication();
    SetGfsDebugSink(fLog);
    ResetGfsGlobals();
    fServer.AddAccount("News", "secret");
    fServer.SetDescription("Test Server");
  }
  ~TBrowserTest() override {
    ResetGfsGlobals();
    SetGfsDebugSink(nullptr);
  }

  // The aliases of the tests: a visible share, a hidden one, a queue, an
  // audio list, a picture container, and shares of other sites.
  static std::vector<std::string> Aliases() {
    return {
        R"("Name:S:256","Type:N","Rights:N","DisplayName:S:256","ServerDesc:S:256","HttpRootPath:S:256","MimeType:S:256","Ext:S:256")",
        R"("/Public",0,135,"Public Files","Test Server","","","")",
        R"("/Secret",0,71,"Secret Files","Test Server","","","")",
        R"("/Wire",1,135,"Wire Queue","Test Server","","","")",
        R"("/Audio",3,135,"Audio Lists","Test Server","","Audio/Pcma",".wav")",
        R"("/Clips",9,135,"Clip Store","Test Server","","Image/*",".jpg")",
        R"("/Far",0,135,"Far Files","Other Site","","","")",
        R"("/HiddenFar",0,64,"Hidden Far","Hidden Site","","","")",
        R"("/Relay",5,135,"Relay","","","","")",
    };
  }

  TempDir fHome{"tw-browser-home"};
  ScopedEnv fHomeEnv{"TAPEWARDEN_HOME", fHome.Path()};
  TScriptedPrompter fPrompter;
  TScopedPrompter fScoped{&fPrompter};
  std::shared_ptr<TGfsMemoryDebugSink> fLog = std::make_shared<TGfsMemoryDebugSink>();
  TGfsTestServer fServer;
};

// The captions of a list's top-level items, in order.
inline std::vector<std::string> ItemCaptions(const QTreeWidget& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.topLevelItemCount(); ++i) out.push_back(list.topLevelItem(i)->text(0).toStdString());
  return out;
}

}  // namespace tw::testing
