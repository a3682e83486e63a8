#pragma once
// The monitor's delay control window: the logger's channels, which of them
// play delayed, and Run and Stop for the chosen one. The requests go through
// the main window (OnDelayControl), which owns the client module. The window
// floats over the main window or docks on its left side; closing it hides it.
#include <QDockWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "client/classic/LoggerClientMod.h"

class QButtonGroup;
class QGroupBox;
class QPushButton;
class QVBoxLayout;

namespace tw {

class TAudioLoggerOptions;

class TDelayControl : public QDockWidget {
  Q_OBJECT
 public:
  explicit TDelayControl(QWidget* parent = nullptr);

  // Rebuilds the channel list: per group that is on, its first channel and,
  // for two mono channels, its second, named by the display name or
  // "Channel <n>"; the first item is selected.
  void LoadChannels(const TAudioLoggerOptions& Options);
  // Which delay players run (neither stopped nor failed), and the buttons.
  void UpdateStatus(const TArchiveRecorderStatus& Status);

  void ChannelSelectClick();
  void RunBtnClick();
  void StopBtnClick();

  // The list: item count, texts, 0-based channels, the selected item (-1: none).
  int ItemCount() const { return static_cast<int>(fChannels.size()); }
  std::string ItemText(int index) const;
  int ItemChannel(int index) const;
  int ItemIndex() const;
  void SetItemIndex(int index);

  // Asks the main window to start (true) or stop a channel's delay player.
  std::function<void(int Channel, bool Start)> OnDelayControl;

  std::array<bool, 16> Running{};
  QGroupBox* ChannelSelect = nullptr;
  QPushButton* RunBtn = nullptr;
  QPushButton* StopBtn = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Command(bool start);

  QButtonGroup* fButtons = nullptr;
  QVBoxLayout* fItemsLayout = nullptr;
  std::vector<int> fChannels;
};

}  // namespace tw
