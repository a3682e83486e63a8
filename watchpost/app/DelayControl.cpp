/*
 * Shows the logger's channels as radio buttons with Run and Stop for the chosen one. LoadChannels
 * fills the list, UpdateStatus records which delay players run, and ChannelSelectClick turns both
 * into the enabled state of the two buttons. A press goes through Command to the OnDelayControl
 * callback. A button's id in fButtons is also its index in fChannels, so the two must be filled
 * and emptied together.
 */
#include "watchpost/app/DelayControl.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/TextCodec.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {

TDelayControl::TDelayControl(QWidget* parent) : QDockWidget("Delay Control", parent) {
  setObjectName("DelayControl");
  setAllowedAreas(Qt::LeftDockWidgetArea);
  setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  auto* body = new QWidget(this);
  // Without this the body would not paint the tooltip background colour set below.
  body->setAutoFillBackground(true);
  QPalette pal = body->palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::ToolTipBase));
  pal.setColor(QPalette::WindowText, pal.color(QPalette::ToolTipText));
  body->setPalette(pal);

  ChannelSelect = new QGroupBox(" [Delay Channel] ", body);
  fItemsLayout = new QVBoxLayout(ChannelSelect);
  fButtons = new QButtonGroup(this);
  fButtons->setExclusive(true);
  // idClicked comes from clicks and not from setChecked, so code that selects an item has to call
  // ChannelSelectClick itself, as LoadChannels does.
  connect(fButtons, &QButtonGroup::idClicked, this, [this] { ChannelSelectClick(); });

  RunBtn = new QPushButton("Run", body);
  StopBtn = new QPushButton("Stop", body);
  RunBtn->setEnabled(false);
  StopBtn->setEnabled(false);
  connect(RunBtn, &QPushButton::clicked, this, [this] { RunBtnClick(); });
  connect(StopBtn, &QPushButton::clicked, this, [this] { StopBtnClick(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(RunBtn);
  buttons->addWidget(StopBtn);
  auto* layout = new QVBoxLayout(body);
  layout->addWidget(ChannelSelect, 1);
  layout->addLayout(buttons);
  setWidget(body);
  setMinimumWidth(180);
}

std::string TDelayControl::ItemText(int index) const {
  QAbstractButton* b = fButtons->button(index);
  return b ? b->text().toStdString() : std::string();
}

int TDelayControl::ItemChannel(int index) const {
  return index >= 0 && index < ItemCount() ? fChannels[static_cast<size_t>(index)] : -1;
}

int TDelayControl::ItemIndex() const { return fButtons->checkedId(); }

void TDelayControl::SetItemIndex(int index) {
  if (QAbstractButton* b = fButtons->button(index)) b->setChecked(true);
}

void TDelayControl::LoadChannels(const TAudioLoggerOptions& Options) {
  // buttons() returns a list of its own, so taking buttons out of the group does not disturb the
  // loop.
  for (QAbstractButton* b : fButtons->buttons()) {
    fButtons->removeButton(b);
    delete b;
  }
  fChannels.clear();
  auto add = [&](int channel, const std::string& name) {
    const std::string_view trimmed = Trim(name);
    const std::string text = trimmed.empty() ? "Channel " + std::to_string(channel + 1) : std::string(trimmed);
    auto* b = new QRadioButton(QString::fromStdString(text), ChannelSelect);
    // The count before push_back is the new item's index, which makes it the right id for the
    // button.
    fButtons->addButton(b, ItemCount());
    fItemsLayout->addWidget(b);
    fChannels.push_back(channel);
  };
  for (int g = 0; g < Options.Count(); ++g) {
    const TAudioLoggerChannelOptions* o = Options.ChannelGroup(g);
    if (!o || o->Mode == acm_Off) continue;
    // Channels are 0-based here: group 3 gives 6 and, for two mono channels, 7. Without a display
    // name they read "Channel 7" and "Channel 8".
    add(2 * g, o->DisplayName1);
    if (o->Mode == acm_DualMono) add(2 * g + 1, o->DisplayName2);
  }
  if (ItemCount() > 0) SetItemIndex(0);
  ChannelSelectClick();
}

void TDelayControl::UpdateStatus(const TArchiveRecorderStatus& Status) {
  Running.fill(false);
  for (int c : fChannels) {
    // Running has 16 places; channel 5 reads group 2, player 1.
    if (c < 0 || c >= 16) continue;
    const int32_t state = Status[static_cast<size_t>(c / 2)].Players[static_cast<size_t>(c % 2)].State;
    Running[static_cast<size_t>(c)] = state != kLoggerStateStopped && state != kLoggerStateError;
  }
  ChannelSelectClick();
}

void TDelayControl::ChannelSelectClick() {
  // With nothing selected checkedId is -1, ItemChannel passes on -1, and the buttons stay as they
  // are.
  const int c = ItemChannel(ItemIndex());
  if (c < 0 || c >= 16) return;
  StopBtn->setEnabled(Running[static_cast<size_t>(c)]);
  RunBtn->setEnabled(!Running[static_cast<size_t>(c)]);
}

void TDelayControl::Command(bool start) {
  const int c = ItemChannel(ItemIndex());
  if (c < 0) return;
  // Both buttons go off before the request, so a second press cannot follow at once. The next
  // UpdateStatus, or a click on a channel, sets them again from Running.
  RunBtn->setEnabled(false);
  StopBtn->setEnabled(false);
  if (OnDelayControl) OnDelayControl(c, start);
}

void TDelayControl::RunBtnClick() { Command(true); }
void TDelayControl::StopBtnClick() { Command(false); }

void TDelayControl::closeEvent(QCloseEvent* event) {
  // Hidden, not destroyed; a docked window comes off its panel first, where it stands.
  if (!isFloating()) {
    // The place on the screen is taken while the window is still docked, because floating it can
    // change its position and size.
    const QRect screen(mapToGlobal(QPoint(0, 0)), size());
    setFloating(true);
    setGeometry(screen);
  }
  event->ignore();
  hide();
}

}  // namespace tw
