/*
 * Builds the settings window of the audio logger and moves the options between its controls, the
 * Options object and the disk. One set of controls serves eight channel pairs: leaving a tab
 * copies the controls into that pair's options and entering one fills them again, so saving or
 * comparing first has to read back the pair on show. The first showing starts a one-time load of
 * configuration and pictures. OriginalSettings is a snapshot used to detect changes. Saving checks
 * the environment, then writes the configuration, then the pictures.
 */
#include "dialwright/app/CfgAudioLogDlg.h"

#include <QApplication>
#include <QBitmap>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "platform/store/Folders.h"
#include "shared/datatree/DataTree.h"
#include "shared/datatree/ReadyLoggerEnv.h"
#include "shared/mp3/PcmToLameMp3.h"
#include "dialwright/app/FileOwner.h"
#include "dialwright/dialogs/AlarmSetup.h"
#include "dialwright/dialogs/EditAccountsDlg.h"
#include "dialwright/dialogs/GPISetup.h"
#include "dialwright/dialogs/SelectComPort.h"
#include "dialwright/dialogs/ServiceControlForm.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/config/OptionLimits.h"
#include "core/Files.h"
#include "core/Numbers.h"

namespace tw {

// ---------------------------------------------------------------------------
// helpers

TDelayParts SplitPlayerDelay(int64_t ticks) {
  // Only the part below one day is split. The remainder of a negative number is negative in C++,
  // so a day is added to it: minus one second becomes 23:59:59.
  int64_t t = ticks % kTicksPerDay;
  if (t < 0) t += kTicksPerDay;
  TDelayParts p;
  p.Hours = static_cast<int>(t / kTicksPerHour);
  p.Minutes = static_cast<int>(t % kTicksPerHour / kTicksPerMinute);
  p.Seconds = static_cast<int>(t % kTicksPerMinute / kTicksPerSecond);
  return p;
}

// Reverses SplitPlayerDelay for whole seconds; a fraction of a second in the original ticks is not
// carried by the three parts.
int64_t JoinPlayerDelay(int hours, int minutes, int seconds) {
  return hours * kTicksPerHour + minutes * kTicksPerMinute + seconds * kTicksPerSecond;
}

// Pairs count from 0 and channels from 1, so pair 3 is "Channels 7 & 8". The doubled ampersand is
// how Qt shows one; a single one would mark a shortcut key.
QString PairCaption(int pair) {
  return QStringLiteral("Channels %1 && %2").arg(2 * pair + 1).arg(2 * pair + 2);
}

namespace {

// An empty result means the user chose nothing, which ChangeImage takes as a reason to stop.
std::string DefaultPickImageFile(QWidget* parent) {
  static const QString filter = QStringLiteral(
      "All (*.gif *.png *.jpg *.jpeg *.bmp *.tif *.tiff *.ico);;GIF Image (*.gif);;"
      "Portable Network Graphics (*.png);;JPEG Image File (*.jpg);;JPEG Image File (*.jpeg);;Bitmaps (*.bmp)");
  QFileDialog dialog(parent, QStringLiteral("Select Channel Image"), QString(), filter);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setDefaultSuffix(QStringLiteral("png"));
  dialog.setSizeGripEnabled(true);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first().toStdString();
}

// Pixels that match the mask colour exactly become transparent, so the thumbnail takes on the
// background of the tab or button that shows it.
QPixmap MaskedThumbnail(const QImage& thumb) {
  QPixmap pixmap = QPixmap::fromImage(thumb);
  pixmap.setMask(pixmap.createMaskFromColor(QColor::fromRgb(kChannelImageMaskColor), Qt::MaskInColor));
  return pixmap;
}

// The range also binds values set by code: setValue moves a number outside it to the nearer bound,
// so a stored value beyond the limits shows as the limit.
QSpinBox* SpinEdit(int lo, int hi, QWidget* parent) {
  auto* s = new QSpinBox(parent);
  s->setRange(lo, hi);
  return s;
}

// A spin box over the range the logger brings the value into.
QSpinBox* SpinEdit(TOptionRange range, QWidget* parent) {
  return SpinEdit(static_cast<int>(range.Min), static_cast<int>(range.Max), parent);
}

}  // namespace

// ---------------------------------------------------------------------------
// TRadioGroup

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent)
    : QWidget(parent), fBox(new QGroupBox(caption, this)), fButtons(new QButtonGroup(this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(fBox);
  auto* grid = new QGridLayout(fBox);
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], fBox);
    // The button's id is the item's position, which lets ItemIndex return the checked id directly.
    fButtons->addButton(b, i);
    // Items fill the grid row by row: with 3 columns, item 4 lands in row 1, column 1.
    grid->addWidget(b, i / columns, i % columns);
  }
  // This signal follows a click, not setChecked, so filling the form through SetItemIndex does not
  // run the click handlers.
  connect(fButtons, &QButtonGroup::idClicked, this, &TRadioGroup::Clicked);
}

// Gives -1 while no button is checked.
int TRadioGroup::ItemIndex() const { return fButtons->checkedId(); }

// An index without a button clears the selection. An exclusive group does not let its checked
// button be unchecked, so the exclusive mode is switched off for that one step and then restored.
void TRadioGroup::SetItemIndex(int index) {
  if (QAbstractButton* b = fButtons->button(index)) {
    b->setChecked(true);
  } else if (QAbstractButton* checked = fButtons->checkedButton()) {
    fButtons->setExclusive(false);
    checked->setChecked(false);
    fButtons->setExclusive(true);
  }
}

int TRadioGroup::Count() const { return static_cast<int>(fButtons->buttons().size()); }

QString TRadioGroup::ItemText(int index) const {
  QAbstractButton* b = fButtons->button(index);
  return b ? b->text() : QString();
}

// ---------------------------------------------------------------------------
// TCfgAudioLogDlg: creation

TCfgAudioLogDlg::TCfgAudioLogDlg(QWidget* parent) : QWidget(parent) {
  // 1. state; 2. pair tabs and the options (8 groups, a member).
  NewImageAdded = false;
  OriginalSettings.Clear();
  fDefaultPicture = MakeDefaultChannelPicture();
  // 8. the pictures (made first: the pages show them).
  fChannelImages = std::make_unique<TChannelImages>(8, QSize(kThumbnailSize, kThumbnailSize));
  fChannelImages->FillImageList(fDefaultPicture);
  for (int i = 0; i < fChannelImages->Count(); ++i)
    fImageList.push_back(MaskedThumbnail(fChannelImages->ImageInfo(i)->ThumbImage()));
  // Has to come after fImageList is filled, since the tab icons are taken from it, and before the
  // lines below, which fill the lists and groups it creates.
  BuildForm();

  // 3. the device lists: one entry per device index.
  std::vector<std::string> names;
  GetRecordDeviceNames(&names);
  for (const auto& n : names) C_RecordDeviceId->addItem(QString::fromStdString(n));
  names.clear();
  GetPlayerDeviceNames(&names);
  for (const auto& n : names) C_DelayPlayerDeviceId->addItem(QString::fromStdString(n));

  // 4. modes and rates.
  C_ChannelMode->SetItemIndex(0);
  C_SampleRateGroup->SetItemIndex(1);

  // 7. bit rates: "32kbs" .. "320kbs", 64 kbit/s selected.
  for (QComboBox* list : {Channel1.ArchiveBitRate, Channel2.ArchiveBitRate}) {
    // Entries are added in the order of the enumeration, so a list position can be cast to a
    // TPcmToLameBitRate and back when the options are read and shown.
    for (int br = 0; br < kBitRateCount; ++br)
      list->addItem(QString::number(BitRateToKbps(static_cast<TPcmToLameBitRate>(br))) + QStringLiteral("kbs"));
    list->setCurrentIndex(4);
  }

  // 5. no pages, then group 0.
  UpdateChannelPages(CurrentPair(), acm_Off);
  // Called directly because the tab bar's handler is connected after the tabs were added and has
  // not run yet. This fills the controls for the first pair and sets fShownPair, which later saves
  // depend on.
  TabControl2Change(CurrentPair());

  // 6.
  BaseDataPath.clear();
  BaseImageStorePath.clear();
  ServerImageStorePath.clear();
  FirstActivation = false;

  // Program parameters and the parts tests replace.
  const QStringList args = QCoreApplication::arguments();
  // Starts at 1 because the first argument is the program itself. WMStartUp later looks through
  // these for a request to open the service dialog.
  for (int i = 1; i < args.size(); ++i) ProgramParams.push_back(args[i].toStdString());
  ExecDialog = [](QDialog& d) { return d.exec(); };
  PickImageFile = [this] { return DefaultPickImageFile(this); };
  ServiceActive = [] { return IsServiceActive(kLoggerServiceDisplayName); };
  // The callback lets Qt handle waiting events for at most 50 ms a call. Clicks could then reach
  // this window too, which is why RestartAsAdministrator disables it during the restart.
  Elevate = ProcessElevator([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); });

  // The dialogs, created once and kept.
  fEditPasswordDlg = std::make_unique<TEditPasswordDlg>(this);
  // Created before the alarm and GPI dialogs, which both receive a pointer to it. The dialogs also
  // have this window as their Qt parent, but the smart pointers, being members, delete them before
  // the base class would delete its children, and a deleted child removes itself from its parent,
  // so nothing is deleted twice.
  fSelectComPortDlg = std::make_unique<TSelectComPortDlg>(this);
  fAlarmSettingsDlg = std::make_unique<TAlarmSettingsDlg>(this, fSelectComPortDlg.get());
  fGPISetupDlg = std::make_unique<TGPISetupDlg>(this, fSelectComPortDlg.get());
  fServiceControlDlg = std::make_unique<TServiceControlDlg>(this);
}

TCfgAudioLogDlg::~TCfgAudioLogDlg() = default;

void TCfgAudioLogDlg::BuildForm() {
  setWindowTitle(QStringLiteral("Config Audio Logger"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);

  auto* root = new QVBoxLayout(this);
  // Ties the window to the size its layout asks for, so the user cannot resize it and it follows
  // changes in its content.
  root->setSizeConstraint(QLayout::SetFixedSize);

  // 1. pair tabs with the first channel's thumbnail.
  TabControl2 = new QTabBar(this);
  TabControl2->setIconSize(QSize(kThumbnailSize, kThumbnailSize));
  TabControl2->setExpanding(false);
  TabControl2->setDrawBase(true);
  // The eight tabs are wider than a small screen: the bar takes the width
  // of the rest of the form and scrolls its tabs, as the platform's tab
  // control does.
  TabControl2->setUsesScrollButtons(true);
  TabControl2->setElideMode(Qt::ElideNone);
  TabControl2->setSizePolicy(QSizePolicy::Ignored, TabControl2->sizePolicy().verticalPolicy());
  for (int p = 0; p < 8; ++p) TabControl2->addTab(fImageList[TabControl2GetImageIndex(p)], PairCaption(p));
  // When the signal arrives, the bar already reports the new tab, so fShownPair is what still
  // names the old one. The old pair's controls must be stored before the new pair's values
  // overwrite them. An index of -1 means no tab is current, and a change to the pair already shown
  // has nothing to move.
  connect(TabControl2, &QTabBar::currentChanged, this, [this](int to) {
    if (to < 0 || to == fShownPair) return;
    TabControl2Changing(fShownPair);
    TabControl2Change(to);
  });
  root->addWidget(TabControl2);

  auto* middle = new QHBoxLayout();
  root->addLayout(middle);

  // 2. the group's values.
  auto* left = new QVBoxLayout();
  middle->addLayout(left);
  // The captions must stay in the order of TAudioLoggerChannelMode, because an item's index is
  // cast to that type when it is clicked or stored.
  C_ChannelMode = new TRadioGroup(QStringLiteral(" [Logger Mode] "),
                                  {QStringLiteral("OFF"), QStringLiteral("STEREO"), QStringLiteral("DUAL MONO")}, 3, this);
  connect(C_ChannelMode, &TRadioGroup::Clicked, this, &TCfgAudioLogDlg::C_ChannelModeClick);
  left->addWidget(C_ChannelMode);
  // Index 0 stands for 44100 and index 1 for 48000 wherever the group is read or set.
  C_SampleRateGroup =
      new TRadioGroup(QStringLiteral("[Sample Rate]"), {QStringLiteral("44,100"), QStringLiteral("48,000")}, 2, this);
  left->addWidget(C_SampleRateGroup);

  auto* recBox = new QGroupBox(QStringLiteral(" [Record Device] "), this);
  (new QVBoxLayout(recBox))->addWidget(C_RecordDeviceId = new QComboBox(recBox));
  left->addWidget(recBox);
  auto* playBox = new QGroupBox(QStringLiteral(" [Delay Playback Device] "), this);
  (new QVBoxLayout(playBox))->addWidget(C_DelayPlayerDeviceId = new QComboBox(playBox));
  left->addWidget(playBox);
  for (QComboBox* c : {C_RecordDeviceId, C_DelayPlayerDeviceId}) {
    // Sizing by a fixed number of characters keeps long device names from widening the form, whose
    // size follows its content.
    c->setMinimumContentsLength(28);
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  }

  auto* silence = new QGroupBox(QStringLiteral(" [Silence Detect]"), this);
  auto* sg = new QGridLayout(silence);
  sg->addWidget(new QLabel(QStringLiteral("Detection Interval"), silence), 0, 0);
  sg->addWidget(C_SilenceDetectSeconds = SpinEdit(kSilenceDetectSecondsRange, silence), 0, 1);
  sg->addWidget(new QLabel(QStringLiteral(" (seconds)"), silence), 0, 2);
  sg->addWidget(new QLabel(QStringLiteral("Min Audio Level"), silence), 1, 0);
  sg->addWidget(C_SilenceDbLevel = SpinEdit(kSilenceDetectAudioLevelRange, silence), 1, 1);
  sg->addWidget(new QLabel(QStringLiteral(" (DB level)"), silence), 1, 2);
  left->addWidget(silence);

  auto* portBox = new QGroupBox(QStringLiteral("[Service TCP Port]"), this);
  auto* pl = new QHBoxLayout(portBox);
  // The service keeps the port in 16 bits.
  pl->addWidget(ServiceTcpPortSpinEdit = SpinEdit(1, 65535, portBox));
  ServiceTcpPortSpinEdit->setValue(kDefaultLoggerPort);
  pl->addWidget(Button2 = new QPushButton(QStringLiteral("Default"), portBox));
  connect(Button2, &QPushButton::clicked, this, &TCfgAudioLogDlg::Button2Click);
  left->addWidget(portBox);
  left->addStretch(1);

  // 3. the two channel pages.
  C_SubChannelTabs = new QTabWidget(this);
  QSizePolicy keep = C_SubChannelTabs->sizePolicy();
  // The pages are hidden when a pair is off. Without this the fixed-size window would shrink and
  // grow again with each change of mode.
  keep.setRetainSizeWhenHidden(true);
  C_SubChannelTabs->setSizePolicy(keep);
  Channel1 = BuildChannelPage(1);
  Channel2 = BuildChannelPage(2);
  C_SubChannelTabs->addTab(Channel1.Page, QStringLiteral("Channel 1"));
  C_SubChannelTabs->addTab(Channel2.Page, QStringLiteral("Channel 2"));
  middle->addWidget(C_SubChannelTabs, 1);

  // 4. buttons.
  auto* bottom = new QHBoxLayout();
  root->addLayout(bottom);
  BitBtn1 = new QPushButton(QStringLiteral("Save"), this);
  BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  BitBtn2 = new QPushButton(QStringLiteral("Cancel"), this);
  BitBtn2->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  BitBtn3 = new QPushButton(QStringLiteral("Passwords"), this);
  BitBtn4 = new QPushButton(QStringLiteral("Alarms"), this);
  BitBtn5 = new QPushButton(QStringLiteral("GPI Delays"), this);
  ServiceControlBtn = new QPushButton(QStringLiteral("Service"), this);
  for (QPushButton* b : {BitBtn3, BitBtn4, BitBtn5, ServiceControlBtn}) bottom->addWidget(b);
  bottom->addStretch(1);
  bottom->addWidget(BitBtn1);
  bottom->addWidget(BitBtn2);
  BitBtn1->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, &TCfgAudioLogDlg::BitBtn1Click);
  connect(BitBtn2, &QPushButton::clicked, this, &TCfgAudioLogDlg::BitBtn2Click);
  connect(BitBtn3, &QPushButton::clicked, this, &TCfgAudioLogDlg::BitBtn3Click);
  connect(BitBtn4, &QPushButton::clicked, this, &TCfgAudioLogDlg::BitBtn4Click);
  connect(BitBtn5, &QPushButton::clicked, this, &TCfgAudioLogDlg::BitBtn5Click);
  connect(ServiceControlBtn, &QPushButton::clicked, this, &TCfgAudioLogDlg::ServiceControlBtnClick);
}

// A view that picks up double-clicks.
class TImageView : public QLabel {
 public:
  // Takes the reaction as a function, so the picture can share the handler of the button beside it
  // without a signal of its own.
  TImageView(QWidget* parent, std::function<void()> onDoubleClick)
      : QLabel(parent), fOnDoubleClick(std::move(onDoubleClick)) {}

 protected:
  void mouseDoubleClickEvent(QMouseEvent*) override {
    if (fOnDoubleClick) fOnDoubleClick();
  }

 private:
  std::function<void()> fOnDoubleClick;
};

// Makes the controls of one channel and returns pointers to them. The page has no parent yet; the
// tab widget takes ownership when BuildForm adds it, and the page in turn owns its controls, so
// the returned struct deletes nothing.
TChannelPage TCfgAudioLogDlg::BuildChannelPage(int which) {
  TChannelPage c;
  c.Page = new QWidget();
  auto* v = new QVBoxLayout(c.Page);
  auto* nameRow = new QHBoxLayout();
  nameRow->addWidget(new QLabel(QStringLiteral("Display Name:"), c.Page));
  nameRow->addWidget(c.DisplayName = new QLineEdit(c.Page), 1);
  v->addLayout(nameRow);

  auto* delay = new QGroupBox(QStringLiteral(" [Delayed Playback] "), c.Page);
  auto* dl = new QHBoxLayout(delay);
  dl->addWidget(new QLabel(QStringLiteral("Playback Delay:"), delay));
  // The hours of the longest delay (5:59:59).
  dl->addWidget(c.PlayerDelayHours = SpinEdit(0, static_cast<int>(kPlayerDelayRange.Max / kTicksPerHour), delay));
  dl->addWidget(new QLabel(QStringLiteral("(hours)"), delay));
  dl->addWidget(c.PlayerDelayMinutes = SpinEdit(0, 59, delay));
  dl->addWidget(new QLabel(QStringLiteral("(min)"), delay));
  dl->addWidget(c.PlayerDelaySeconds = SpinEdit(0, 59, delay));
  dl->addWidget(new QLabel(QStringLiteral("(sec)"), delay));
  dl->addStretch(1);
  v->addWidget(delay);

  auto* archive = new QGroupBox(QStringLiteral(" [Archive Settings] "), c.Page);
  auto* ag = new QGridLayout(archive);
  ag->addWidget(c.ArchiveEnabled = new QCheckBox(QStringLiteral("Enable Archiving: "), archive), 0, 0, 1, 2);
  c.ArchiveEnabled->setLayoutDirection(Qt::RightToLeft);  // caption before the box
  ag->addWidget(new QLabel(QStringLiteral("Days To Archive: "), archive), 1, 0);
  ag->addWidget(c.ArchiveMaxDays = SpinEdit(kArchiveMaxDaysRange, archive), 1, 1);
  ag->addWidget(new QLabel(QStringLiteral("MP3 Bit Rate:"), archive), 2, 0);
  ag->addWidget(c.ArchiveBitRate = new QComboBox(archive), 2, 1);
  // Captures the channel number by value, because the function outlives this call. The
  // double-click on the picture and the button both use it.
  auto change = [this, which] { which == 1 ? C_Channel1ChangeImageBtnClick() : C_ChangeImage2BtnClick(); };
  c.ImageView = new TImageView(archive, change);
  c.ImageView->setFixedSize(144, 144);
  c.ImageView->setAlignment(Qt::AlignCenter);
  c.ImageView->setFrameShape(QFrame::StyledPanel);
  ag->addWidget(c.ImageView, 0, 2, 4, 1);
  c.ChangeImageBtn = new QToolButton(archive);
  c.ChangeImageBtn->setText(QStringLiteral("Change Image"));
  c.ChangeImageBtn->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  c.ChangeImageBtn->setIconSize(QSize(kThumbnailSize, kThumbnailSize));
  connect(c.ChangeImageBtn, &QToolButton::clicked, this, change);
  ag->addWidget(c.ChangeImageBtn, 3, 0, 1, 2, Qt::AlignLeft);
  ag->setColumnStretch(1, 1);
  v->addWidget(archive);
  v->addStretch(1);
  return c;
}

// ---------------------------------------------------------------------------
// the options in and out of the form

int TCfgAudioLogDlg::CurrentPair() const { return TabControl2 ? TabControl2->currentIndex() : 0; }

// Goes through the tab bar's own signal, so the pair on show is stored and the new one loaded just
// as after a click.
void TCfgAudioLogDlg::SelectPair(int pair) { TabControl2->setCurrentIndex(pair); }

// The options keep the port as text, while the spin box holds it within 1 to 65535.
void TCfgAudioLogDlg::StorePort() { Options.SetServiceTcpPort(std::to_string(ServiceTcpPortSpinEdit->value())); }

// Decides which pages are visible and nothing else. Controls on a hidden page keep their values,
// and GetChannelGroupFromForm still reads them, so switching a pair to OFF and back loses no
// input.
void TCfgAudioLogDlg::UpdateChannelPages(int Pair, TAudioLoggerChannelMode Mode) {
  switch (Mode) {
    case acm_Stereo:
      C_SubChannelTabs->setTabText(0, PairCaption(Pair));
      C_SubChannelTabs->setTabVisible(0, true);
      C_SubChannelTabs->setTabVisible(1, false);
      // The second page may have been current under dual mono; in stereo the first page stands for
      // both channels and carries the caption of the pair.
      C_SubChannelTabs->setCurrentIndex(0);
      C_SubChannelTabs->setVisible(true);
      break;
    case acm_DualMono:
      C_SubChannelTabs->setTabText(0, QStringLiteral("Channel %1").arg(2 * Pair + 1));
      C_SubChannelTabs->setTabText(1, QStringLiteral("Channel %1").arg(2 * Pair + 2));
      C_SubChannelTabs->setTabVisible(0, true);
      C_SubChannelTabs->setTabVisible(1, true);
      C_SubChannelTabs->setVisible(true);
      break;
    // Covers OFF and also a stored mode outside the list.
    default:
      C_SubChannelTabs->setTabVisible(0, false);
      C_SubChannelTabs->setTabVisible(1, false);
      // No page at all: the pages' content goes too, the space stays.
      C_SubChannelTabs->setVisible(false);
      break;
  }
}

void TCfgAudioLogDlg::GetChannelGroupFromForm(TAudioLoggerChannelOptions& Group) {
  // No checked item (a stored mode outside the list) keeps the stored value.
  if (C_ChannelMode->ItemIndex() >= 0) Group.Mode = static_cast<TAudioLoggerChannelMode>(C_ChannelMode->ItemIndex());
  Group.RecordDeviceSampleRate = C_SampleRateGroup->ItemIndex() != 0 ? 48000 : 44100;
  // The position in a device list is the device id, and it is -1 while nothing is selected.
  Group.RecordDeviceId = C_RecordDeviceId->currentIndex();
  Group.DelayPlayerId = C_DelayPlayerDeviceId->currentIndex();
  Group.SilenceDetectSeconds = static_cast<uint16_t>(C_SilenceDetectSeconds->value());
  Group.SilenceDetectAudioLevel = C_SilenceDbLevel->value();

  Group.DisplayName1 = Channel1.DisplayName->text().toStdString();
  Group.PlayerDelay1 = JoinPlayerDelay(Channel1.PlayerDelayHours->value(), Channel1.PlayerDelayMinutes->value(),
                                       Channel1.PlayerDelaySeconds->value());
  Group.ArchiveEnabled1 = Channel1.ArchiveEnabled->isChecked();
  Group.ArchiveMaxDays1 = static_cast<uint16_t>(Channel1.ArchiveMaxDays->value());
  // The form has no control for the split time, so reading a group back sets it to 60 minutes for
  // both channels.
  Group.ArchiveSplitTimeMinutes1 = 60;
  // With no entry selected, the stored bit rate is left as it is, just like the mode above.
  if (Channel1.ArchiveBitRate->currentIndex() >= 0)
    Group.ArchiveBitRate1 = static_cast<TPcmToLameBitRate>(Channel1.ArchiveBitRate->currentIndex());

  Group.DisplayName2 = Channel2.DisplayName->text().toStdString();
  Group.PlayerDelay2 = JoinPlayerDelay(Channel2.PlayerDelayHours->value(), Channel2.PlayerDelayMinutes->value(),
                                       Channel2.PlayerDelaySeconds->value());
  Group.ArchiveEnabled2 = Channel2.ArchiveEnabled->isChecked();
  Group.ArchiveMaxDays2 = static_cast<uint16_t>(Channel2.ArchiveMaxDays->value());
  Group.ArchiveSplitTimeMinutes2 = 60;
  if (Channel2.ArchiveBitRate->currentIndex() >= 0)
    Group.ArchiveBitRate2 = static_cast<TPcmToLameBitRate>(Channel2.ArchiveBitRate->currentIndex());
}

void TCfgAudioLogDlg::SetChannelGroupToForm(int Pair, const TAudioLoggerChannelOptions& Group) {
  // A mode outside the three items unchecks them all, and GetChannelGroupFromForm then leaves the
  // stored mode alone.
  C_ChannelMode->SetItemIndex(Group.Mode <= acm_DualMono ? static_cast<int>(Group.Mode) : -1);
  UpdateChannelPages(CurrentPair(), Group.Mode);
  // The group offers two rates, so a stored value other than 48000 is shown as 44,100.
  C_SampleRateGroup->SetItemIndex(Group.RecordDeviceSampleRate == 48000 ? 1 : 0);
  // An id beyond the current list, for instance of a device no longer present, selects nothing
  // instead of another device.
  auto device = [](QComboBox* list, int32_t id) { list->setCurrentIndex(id >= 0 && id < list->count() ? id : -1); };
  device(C_RecordDeviceId, Group.RecordDeviceId);
  device(C_DelayPlayerDeviceId, Group.DelayPlayerId);
  C_SilenceDetectSeconds->setValue(Group.SilenceDetectSeconds);
  C_SilenceDbLevel->setValue(Group.SilenceDetectAudioLevel);

  auto channel = [](TChannelPage& c, const std::string& name, int64_t delay, bool archive, int days,
                    TPcmToLameBitRate rate) {
    c.DisplayName->setText(QString::fromStdString(name));
    const TDelayParts d = SplitPlayerDelay(delay);
    c.PlayerDelayHours->setValue(d.Hours);
    c.PlayerDelayMinutes->setValue(d.Minutes);
    c.PlayerDelaySeconds->setValue(d.Seconds);
    c.ArchiveEnabled->setChecked(archive);
    c.ArchiveMaxDays->setValue(days);
    c.ArchiveBitRate->setCurrentIndex(rate < c.ArchiveBitRate->count() ? static_cast<int>(rate) : -1);
  };
  channel(Channel1, Group.DisplayName1, Group.PlayerDelay1, Group.ArchiveEnabled1, Group.ArchiveMaxDays1,
          Group.ArchiveBitRate1);
  channel(Channel2, Group.DisplayName2, Group.PlayerDelay2, Group.ArchiveEnabled2, Group.ArchiveMaxDays2,
          Group.ArchiveBitRate2);

  // Pair p owns pictures 2p and 2p+1. For pair 3 these are 6 and 7, so the first needs at least 7
  // pictures and the second at least 8.
  if (fChannelImages->Count() >= 2 * Pair + 1) {
    ShowPicture(Channel1.ImageView, 2 * Pair);
    ShowButtonImage(Channel1.ChangeImageBtn, 2 * Pair);
  }
  if (fChannelImages->Count() >= 2 * Pair + 2) {
    ShowPicture(Channel2.ImageView, 2 * Pair + 1);
    ShowButtonImage(Channel2.ChangeImageBtn, 2 * Pair + 1);
  }
}

void TCfgAudioLogDlg::ShowPicture(QLabel* view, int index) {
  const TChannelImageInfo* info = fChannelImages->ImageInfo(index);
  if (info == nullptr || info->ChannelImage().isNull()) {
    view->clear();
    return;
  }
  // The contents area leaves out the frame; when it is empty, the full size of the view is used,
  // because scaling to an empty size would give no picture.
  const QSize room = view->contentsRect().size().isEmpty() ? view->size() : view->contentsRect().size();
  // Centred, scaled to the view with its proportions kept.
  view->setPixmap(QPixmap::fromImage(info->ChannelImage().scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void TCfgAudioLogDlg::ShowButtonImage(QToolButton* button, int index) {
  if (index >= 0 && index < static_cast<int>(fImageList.size())) button->setIcon(fImageList[static_cast<size_t>(index)]);
}

// Renews one thumbnail and the places that show it. A tab carries the picture of its pair's first
// channel, so only even indexes touch a tab: index 6 changes tab 3, and also the first page's
// button if that pair is on show, while index 7 can change just the second page's button.
void TCfgAudioLogDlg::ReplaceThumbnail(int Index, const TChannelImageInfo* Info) {
  if (Index < 0 || Index >= static_cast<int>(fImageList.size()) || Info == nullptr) return;
  fImageList[static_cast<size_t>(Index)] = MaskedThumbnail(Info->ThumbImage());
  // Everything that shows this entry of the list.
  if (Index % 2 == 0 && Index / 2 < TabControl2->count()) TabControl2->setTabIcon(Index / 2, fImageList[Index]);
  if (Index == 2 * CurrentPair()) ShowButtonImage(Channel1.ChangeImageBtn, Index);
  if (Index == 2 * CurrentPair() + 1) ShowButtonImage(Channel2.ChangeImageBtn, Index);
}

// Changes the visible pages right away; the mode reaches the options later, when the controls are
// read back.
void TCfgAudioLogDlg::C_ChannelModeClick(int index) {
  UpdateChannelPages(CurrentPair(), static_cast<TAudioLoggerChannelMode>(index));
}

void TCfgAudioLogDlg::TabControl2Changing(int from) {
  if (TAudioLoggerChannelOptions* g = Options.ChannelGroup(from)) GetChannelGroupFromForm(*g);
}

// Records the shown pair first, since the next tab change and the save functions use it to decide
// whose options receive the controls.
void TCfgAudioLogDlg::TabControl2Change(int to) {
  fShownPair = to;
  if (const TAudioLoggerChannelOptions* g = Options.ChannelGroup(to)) SetChannelGroupToForm(to, *g);
}

// ---------------------------------------------------------------------------
// loading and saving the options

bool TCfgAudioLogDlg::LoadFromFile(const std::string& FileName) {
  {
    // With its signals blocked, the bar can go to the first tab without the handler copying the
    // old controls into the options. As the handler does not run, fShownPair has to be set by
    // hand.
    const QSignalBlocker block(TabControl2);
    TabControl2->setCurrentIndex(0);
    fShownPair = 0;
  }
  bool ok = false;
  try {
    ok = Options.LoadFromFile(FileName);
  } catch (const std::exception&) {
    // A file that exists but cannot be read: the defaults of missing keys.
    Options.LoadFromConfig(TGxKeyValueSections());
    ok = false;
  }
  const std::optional<int32_t> port = ParseInt32(Options.ServiceTcpPort());
  // The port is stored as text and may not be a number; a fixed substitute is shown in that case.
  ServiceTcpPortSpinEdit->setValue(port ? *port : kUnreadableServiceTcpPort);
  OriginalSettings.Clear();
  // The snapshot is taken from the loaded options, in the same form SettingsChanged later produces
  // for its comparison.
  Options.SaveToConfig(OriginalSettings);
  SetChannelGroupToForm(0, *Options.ChannelGroup(0));
  return ok;
}

// The shown pair exists partly in the controls alone, so it is read back before writing. The other
// pairs were stored when their tabs were left.
bool TCfgAudioLogDlg::SaveToFile(const std::string& FileName, std::string* error) {
  if (TAudioLoggerChannelOptions* g = Options.ChannelGroup(fShownPair)) GetChannelGroupFromForm(*g);
  StorePort();
  return Options.SaveToFile(FileName, error);
}

bool TCfgAudioLogDlg::LoadFromRegistry(RegistryStore& RootKey, const std::string& KeyName) {
  {
    const QSignalBlocker block(TabControl2);
    TabControl2->setCurrentIndex(0);
    fShownPair = 0;
  }
  bool ok = false;
  try {
    // When this throws, ok keeps its initial false, and the options are reset from an empty
    // configuration, which gives the defaults.
    ok = Options.LoadFromRegistry(RootKey, KeyName);
  } catch (const std::exception&) {
    Options.LoadFromConfig(TGxKeyValueSections());
  }
  SetChannelGroupToForm(0, *Options.ChannelGroup(0));
  const std::optional<int32_t> port = ParseInt32(Options.ServiceTcpPort());
  ServiceTcpPortSpinEdit->setValue(port ? *port : kUnreadableServiceTcpPort);
  OriginalSettings.Clear();
  Options.SaveToConfig(OriginalSettings);
  return ok;
}

bool TCfgAudioLogDlg::SaveToRegistry(RegistryStore& RootKey, const std::string& KeyName) {
  if (TAudioLoggerChannelOptions* g = Options.ChannelGroup(fShownPair)) GetChannelGroupFromForm(*g);
  StorePort();
  return Options.SaveToRegistry(RootKey, KeyName);
}

// Besides answering, this stores the shown pair and the port in Options, so a call has that effect
// even if the user then declines to save. Nothing is written to disk. NewImageAdded settles the
// answer at once, before anything is read back.
bool TCfgAudioLogDlg::SettingsChanged() {
  if (NewImageAdded) return true;
  if (TAudioLoggerChannelOptions* g = Options.ChannelGroup(fShownPair)) GetChannelGroupFromForm(*g);
  StorePort();
  TGxKeyValueSections now;
  Options.SaveToConfig(now);
  return !now.CompareTo(&OriginalSettings);
}

std::string TCfgAudioLogDlg::ProgramFile() const { return ProgramPath(); }

// Returns false when the environment check or the configuration write fails; the later steps are
// then skipped and the window stays open. A failure of the pictures alone is shown as a warning
// and the result is still true, because the settings themselves are on disk by then.
bool TCfgAudioLogDlg::SaveSettings(bool CloseAfter) {
  // 1.
  if (TAudioLoggerChannelOptions* g = Options.ChannelGroup(fShownPair)) GetChannelGroupFromForm(*g);
  StorePort();
  // BaseDataPath is empty until WMStartUp has run; the program's own folder is used then.
  const std::string dataPath = BaseDataPath.empty() ? IncludeTrailingSlash(ProgramFolder()) : BaseDataPath;

  // 2. The estimate: devices and space; nothing on disk changes.
  {
    bool ready = false;
    std::string report;
    try {
      TReadyLoggerEnv env;
      if (DriveSpace) env.SetDriveSpaceProc(DriveSpace);
      ready = env.ReadyEnv(dataPath, Options, true);
      if (!ready) {
        // The check explains a refusal through its log, whose lines together become the message.
        // An exception counts as a refusal as well, with its own text.
        for (const auto& line : env.LogData()) report += line + "\n";
      }
    } catch (const std::exception& e) {
      ready = false;
      report = e.what();
    }
    if (!ready) {
      MessageDlg(report, TMsgDlgType::mtCustom, mbOK, this);
      return false;
    }
  }

  // 3.
  const std::string configFile = dataPath + kLoggerConfigFileName;
  if (!SaveToFile(configFile)) {
    MessageDlg("Unable to save logger configuration settings to disk.", TMsgDlgType::mtWarning, mbOK, this);
    return false;
  }
  AdoptFolderOwner(configFile, ExcludeTrailingSlash(dataPath));

  // 4.
  if (ServiceActive && ServiceActive()) {
    MessageDlg("The audio logger service is currently active and will require a restart for the new settings to take "
               "effect",
               TMsgDlgType::mtInformation, mbOK, this);
  }

  // 5. The pictures. A failure is reported and the pictures stay marked as
  // unsaved, so the next save writes them again.
  const std::string masters =
      BaseImageStorePath.empty() ? ExcludeTrailingSlash(MasterImageFolder(dataPath)) : BaseImageStorePath;
  const std::string server =
      ServerImageStorePath.empty() ? ExcludeTrailingSlash(ServerImageFolder(dataPath)) : ServerImageStorePath;
  std::string imageError;
  // The second save is skipped when the first fails, so imageError describes the failure that
  // stopped the work.
  const bool imagesSaved = fChannelImages->SavePngImagesToPath(masters, &imageError) &&
                           fChannelImages->SaveJpegImagesToPath(server, &imageError);
  // After a failed save some folders or files may not exist, hence the check before each call here
  // and in the loop below.
  for (const std::string& folder : {ExtractFileDir(masters), masters, server}) {
    if (DirectoryExists(folder)) AdoptFolderOwner(folder, ExcludeTrailingSlash(dataPath));
  }
  for (int i = 0; i < fChannelImages->Count(); ++i) {
    for (const auto& file : {JoinPath(masters, ChannelImageFileName(i, TChannelImageType::Png)),
                             JoinPath(server, ChannelImageFileName(i, TChannelImageType::Jpeg))}) {
      if (FileExists(file)) AdoptFolderOwner(file, ExcludeTrailingSlash(dataPath));
    }
  }
  if (!imagesSaved) {
    MessageDlg("The settings were saved, but the channel images could not be saved: " + imageError,
               TMsgDlgType::mtWarning, mbOK, this);
  }

  // 6.
  NewImageAdded = !imagesSaved;
  // The saved state becomes the new reference, so Cancel right after a complete save finds no
  // change and asks nothing.
  OriginalSettings.Clear();
  Options.SaveToConfig(OriginalSettings);
  if (CloseAfter) CloseForm();
  return true;
}

// ---------------------------------------------------------------------------
// start-up

void TCfgAudioLogDlg::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // First activation: the start-up work runs once, after the window is up.
  if (!FirstActivation) {
    FirstActivation = true;
    QTimer::singleShot(0, this, &TCfgAudioLogDlg::WMStartUp);
  }
}

void TCfgAudioLogDlg::WMStartUp() {
  // An elevated restart tells the instance that started it that it is up.
  ReportElevatedStart(ProcessEnvironment());
  // Removed once it has been used, so that programs started from here do not inherit it.
  qunsetenv(kElevationNotifyVar);

  // 1.
  BaseDataPath = IncludeTrailingSlash(ProgramFolder());
  BaseImageStorePath = ExcludeTrailingSlash(MasterImageFolder(BaseDataPath));
  ServerImageStorePath = ExcludeTrailingSlash(ServerImageFolder(BaseDataPath));

  // 2.
  const std::string configFile = BaseDataPath + kLoggerConfigFileName;
  // False covers both a file that is not there and one that could not be loaded. The two need
  // different messages, because a later save would overwrite a file that does exist.
  if (!LoadFromFile(configFile)) {
    if (FileExists(configFile) || DirectoryExists(configFile)) {
      // There is a file, but it cannot be read: say so instead of "not found".
      std::string reason;
      // The file is read a second time just to obtain a reason; if that read succeeds, the general
      // wording has to do.
      if (!ReadWholeFile(configFile, &reason)) reason = "it cannot be read (" + reason + ")";
      else reason = "it cannot be read";
      MessageDlg("The logger configuration file \"" + configFile + "\" was found, but " + reason +
                     ". Starting with default settings; saving will replace the file.",
                 TMsgDlgType::mtWarning, mbOK, this);
    } else {
      MessageDlg("No logger configuration file found, starting with default settings.", TMsgDlgType::mtWarning, mbOK,
                 this);
    }
    // Serves here as a general mark for unsaved work: with it set, Cancel offers to save even
    // though the user has changed nothing.
    NewImageAdded = true;
  }

  // 3.
  bool defaultImageUsed = false;
  fChannelImages->LoadImagesFromPath(BaseImageStorePath, fDefaultPicture, defaultImageUsed, TChannelImageType::Png);
  // A default picture has stood in for one that was not loaded, so the set on disk is incomplete
  // and counts as unsaved.
  if (defaultImageUsed) NewImageAdded = true;

  // 4.
  for (int i = 0; i < fChannelImages->Count(); ++i) ReplaceThumbnail(i, fChannelImages->ImageInfo(i));

  // 5.
  if (C_SubChannelTabs->currentIndex() == 0) ShowPicture(Channel1.ImageView, 2 * CurrentPair());

  // 6.
  if (auto request = ParseServiceControlParams(ProgramParams)) {
    // Takes up where RestartAsAdministrator left off: the new instance moves to the position it
    // was given and opens the service dialog without a click. Each coordinate is optional, and one
    // left out keeps its current value.
    QPoint at = pos();
    if (request->Top) at.setY(*request->Top);
    if (request->Left) at.setX(*request->Left);
    move(at);
    ServiceControlBtnClick();
  }
}

// ---------------------------------------------------------------------------
// buttons

void TCfgAudioLogDlg::CenterChildForm(QWidget& Form) {
  // A dialog that has neither been shown nor sized has only a provisional size, and centring by
  // that would put it off the middle. With a window at x 100 and 600 wide, a dialog 400 wide goes
  // to 100 + 100 = 200.
  if (!Form.testAttribute(Qt::WA_Resized)) Form.adjustSize();
  Form.move(x() + (width() - Form.width()) / 2, y() + (height() - Form.height()) / 2);
}

// The dialogs of this window run through here, so replacing ExecDialog lets a test answer them
// without anything on screen.
int TCfgAudioLogDlg::RunDialog(QDialog& dialog) {
  CenterChildForm(dialog);
  return ExecDialog ? ExecDialog(dialog) : dialog.exec();
}

void TCfgAudioLogDlg::CloseForm() {
  fClosing = true;
  close();
}

void TCfgAudioLogDlg::closeEvent(QCloseEvent* event) {
  // The title bar's close button ends the program without a question; only
  // Cancel asks about changes.
  event->accept();
}

void TCfgAudioLogDlg::BitBtn1Click() {
  // Reset first, so a failed save leaves no earlier result behind while the window stays open.
  fModalResult = mrNone;
  if (SaveSettings(false)) {
    fModalResult = mrOk;
    CloseForm();
  }
}

void TCfgAudioLogDlg::BitBtn2Click() {
  if (SettingsChanged()) {
    switch (MessageDlg("Settings have changed, save changes?", TMsgDlgType::mtConfirmation, mbYesNoCancel, this)) {
      case mrYes:
        // Closes the window itself once the save succeeds; after a failure the window stays open
        // with the user's input.
        SaveSettings(true);
        break;
      case mrNo:
        fModalResult = mrCancel;
        CloseForm();
        break;
      // Cancel in the question, or closing it, returns to the form.
      default:
        fModalResult = mrNone;
        break;
    }
    return;
  }
  fModalResult = mrCancel;
  CloseForm();
}

// Passwords live in a file of their own and are written as soon as their dialog is accepted. They
// do not wait for Save, and Cancel does not undo them.
void TCfgAudioLogDlg::BitBtn3Click() {
  const std::string dataPath = BaseDataPath.empty() ? IncludeTrailingSlash(ProgramFolder()) : BaseDataPath;
  const std::string file = dataPath + kLoggerKeysFileName;
  TAudioLoggerPasswords passwords;
  passwords.LoadFromFile(file);
  if (passwords.LoadFailed()) {
    // Saving now would put empty accounts over the stored ones.
    MessageDlg("The password settings could not be read, so they were left unchanged: " + passwords.LoadError(),
               TMsgDlgType::mtError, mbOK, this);
    return;
  }
  fEditPasswordDlg->SetPasswordInfo(passwords);
  if (RunDialog(*fEditPasswordDlg) != QDialog::Accepted) return;
  // Puts the edited accounts into the object that was loaded from the file, which is then saved as
  // a whole.
  fEditPasswordDlg->GetPasswordInfo(passwords);
  if (!passwords.SaveToFile(file)) {
    MessageDlg("The password settings could not be saved!", TMsgDlgType::mtError, mbOK, this);
    return;
  }
  AdoptFolderOwner(file, ExcludeTrailingSlash(dataPath));
  if (ServiceActive && ServiceActive()) {
    MessageDlg("The audio logger service is currently active and will require a restart for the new passwords to take "
               "effect",
               TMsgDlgType::mtInformation, mbOK, this);
  } else {
    MessageDlg("The password settings have been updated.", TMsgDlgType::mtInformation, mbOK, this);
  }
}

// Lists the channels in use with their numbers counted from 0. Groups that are off are skipped,
// and a stereo pair appears once under its first channel. A dual mono group 1 named "A" and "B"
// gives "A" with 2 and "B" with 3.
TChannelNames TCfgAudioLogDlg::FillChannelNames() const {
  TChannelNames list;
  for (int g = 0; g < Options.Count(); ++g) {
    const TAudioLoggerChannelOptions* o = Options.ChannelGroup(g);
    if (o == nullptr || o->Mode == acm_Off) continue;
    if (o->Mode == acm_Stereo || o->Mode == acm_DualMono) {
      list.push_back({o->DisplayName1.empty() ? "Channnel " + std::to_string(2 * g + 1) : o->DisplayName1, 2 * g});
    }
    if (o->Mode == acm_DualMono) {
      list.push_back({o->DisplayName2.empty() ? "Channnel " + std::to_string(2 * g + 2) : o->DisplayName2, 2 * g + 1});
    }
  }
  return list;
}

// The dialog works on values handed to it, and the results go back into Options only when it is
// accepted. They reach the disk with the next save, so Cancel still notices them as changes.
void TCfgAudioLogDlg::BitBtn4Click() {
  TAlarmSettingsDlg& d = *fAlarmSettingsDlg;
  d.SetAlarmSettings(Options.RelayAlarmGroups());
  d.SetComPort(Options.AlarmBoxComPort());
  d.SetBoxType(Options.AlarmBoxType());
  d.SetChannelControlData(Options.ControlData());
  d.ChannelNames = FillChannelNames();
  if (RunDialog(d) != QDialog::Accepted) return;
  Options.RelayAlarmGroups() = d.AlarmSettings();
  Options.SetAlarmBoxComPort(d.ComPort());
  Options.SetAlarmBoxType(d.BoxType());
  Options.ControlData() = d.ChannelControlData();
}

void TCfgAudioLogDlg::BitBtn5Click() {
  TGPISetupDlg& d = *fGPISetupDlg;
  d.SetComPort(Options.GPIDelayComPort());
  d.ChannelNames = FillChannelNames();
  d.SetData(Options.GPIDelayData());
  // A rejected dialog leaves Options as they were. It is kept for the life of the window, so the
  // next opening sets its values afresh.
  if (RunDialog(d) != QDialog::Accepted) return;
  Options.SetGPIDelayComPort(d.ComPort());
  Options.GPIDelayData() = d.Data();
}

void TCfgAudioLogDlg::Button2Click() { ServiceTcpPortSpinEdit->setValue(kDefaultLoggerPort); }

void TCfgAudioLogDlg::ChangeImage(int which) {
  const std::string file = PickImageFile ? PickImageFile() : std::string();
  if (file.empty()) return;
  // Turns the shown pair and the page into a picture number: page 2 of pair 3 is 2 * 3 + 1 = 7.
  const int index = 2 * CurrentPair() + (which == 2 ? 1 : 0);
  // A file that cannot be loaded changes neither the display nor the mark for unsaved work.
  if (!fChannelImages->LoadImageFromFile(index, file)) return;
  TChannelPage& page = which == 2 ? Channel2 : Channel1;
  ShowPicture(page.ImageView, index);
  ReplaceThumbnail(index, fChannelImages->ImageInfo(index));
  ShowButtonImage(page.ChangeImageBtn, index);
  NewImageAdded = true;
}

void TCfgAudioLogDlg::C_Channel1ChangeImageBtnClick() { ChangeImage(1); }
void TCfgAudioLogDlg::C_ChangeImage2BtnClick() { ChangeImage(2); }

void TCfgAudioLogDlg::ServiceControlBtnClick() { DoServiceControl(); }

// Opens the service dialog, after settling two matters in one question: unsaved changes and
// missing administrator rights. Yes saves what has changed and then either opens the dialog or
// restarts the program elevated. No opens the dialog without doing either, and Cancel does
// nothing.
void TCfgAudioLogDlg::DoServiceControl() {
  const bool Admin = IsAdmin();
  const bool Changed = SettingsChanged();
  // Stays Yes when there is nothing to ask, that is with administrator rights and no changes, so
  // the dialog opens straight away.
  TModalResult answer = mrYes;
  if (Changed || !Admin) {
    std::string question;
    if (Changed && Admin) question = "Save changes to settings.";
    else if (Changed) question = "Save changes to settings, and run as administrator to allow control of the service";
    else question = "Run as administrator to allow control of the service";
    answer = MessageDlg(question, TMsgDlgType::mtConfirmation, mbYesNoCancel, this, mbNo);
  }
  if (answer == mrNo) {
    RunDialog(*fServiceControlDlg);
    return;
  }
  if (answer != mrYes) return;
  // The save must come before the restart, because the new instance reads its settings from disk
  // and this one closes.
  if (Changed && !SaveSettings(false)) {
    MessageDlg("Error, unable to save settings to disk.", TMsgDlgType::mtError, mbOK, this);
    return;
  }
  if (Admin) {
    RunDialog(*fServiceControlDlg);
    return;
  }
  // This instance closes only after a successful restart; otherwise the user keeps the window and
  // has seen the reason.
  if (RestartAsAdministrator()) CloseForm();
}

bool TCfgAudioLogDlg::RestartAsAdministrator() {
  setEnabled(false);
  // An empty text means success. The window's position goes along, top before left, so the new
  // instance can appear in the same place.
  const std::string failure = RestartElevated(Elevate, ProgramFile(), y(), x());
  // Enabled again before the message, so that the user can carry on here after a failure.
  setEnabled(true);
  if (failure.empty()) return true;
  MessageDlg(failure, TMsgDlgType::mtWarning, mbOK, this);
  return false;
}

}  // namespace tw
