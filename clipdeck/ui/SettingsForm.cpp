/*
 * Builds the settings window in code and moves its values between the controls and a key-value
 * file. The constructor gives the controls their defaults and then loads the file over them, so a
 * key that is absent leaves the default standing. The controls themselves hold the values; the
 * extraction folder is the exception, kept in full in fExtractAudioPath because its label may show
 * a shortened form. Loading and saving go through the same getters and setters, so a new setting
 * needs a matching line with the same key in both.
 */
#include "clipdeck/ui/SettingsForm.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "core/Files.h"
#include "client/logger/DefaultPaths.h"
#include "clipdeck/ui/FormPlacement.h"
#include "clipdeck/ui/ImageModule.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "shared/config/ConfigObject.h"
#include "platform/ui/QtText.h"

namespace tw {

namespace {

// Section names shared by LoadConfig and SaveConfig. Changing one makes the values already stored
// under the old name fall back to the defaults.
constexpr const char* kPlayer = "PLAYER";
constexpr const char* kTags = "ID3V2TAGS";

}  // namespace

// The order matters here: controls first, then defaults, then LoadConfig, which reads and writes
// the controls. The modules are kept by reference and looked into at click time, so their pointers
// may be filled in after this form is built, but the object must outlive the form.
TSettingsForm::TSettingsForm(TPlayerModules& modules, QWidget* parent) : TPlayerForm(parent), fModules(modules) {
  setWindowTitle(QStringLiteral("Sentrova Settings"));
  setObjectName(QStringLiteral("SettingsForm"));
  auto* outer = new QVBoxLayout(this);
  auto* caption = new QHBoxLayout();
  CloseFormBtn = new QToolButton(this);
  CloseFormBtn->setIcon(PlayerIcon(kImgClose));
  CloseFormBtn->setToolTip(QStringLiteral("Close"));
  // Going through QWidget::close leads to closeEvent, so this button saves the settings just as
  // closing the window from its frame does.
  connect(CloseFormBtn, &QToolButton::clicked, this, &QWidget::close);
  auto* title = new QLabel(QStringLiteral("Sentrova Settings"), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  title->setFont(big);
  caption->addWidget(CloseFormBtn);
  caption->addWidget(title, 1);
  outer->addLayout(caption);

  auto* form = new QFormLayout();
  C_RepositionAutoPlays = new QCheckBox(this);
  C_RepositionAutoPlays->setChecked(true);
  form->addRow(QStringLiteral("Auto Play After Time Change:"), C_RepositionAutoPlays);
  C_TimebarTapRepositions = new QCheckBox(this);
  form->addRow(QStringLiteral("Tap Repositions Time Bar:"), C_TimebarTapRepositions);
  C_MonitorBitRate = new QComboBox(this);
  // Items are added in table order, so a row number is also an index into MonitorBitRates; the
  // getter and the setter both rely on that.
  for (int rate : MonitorBitRates) C_MonitorBitRate->addItem(QString::number(rate) + QStringLiteral(" Kbs"));
  // Row 8 is 128, the same rate the getter falls back to.
  C_MonitorBitRate->setCurrentIndex(8);
  form->addRow(QStringLiteral("Monitor MP3 Bitrate:"), C_MonitorBitRate);
  auto* pathRow = new QHBoxLayout();
  C_AudioExtractPath = new QLabel(this);
  C_AudioExtractPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ExtractPathBtn = new QToolButton(this);
  ExtractPathBtn->setIcon(PlayerIcon(kImgFolder));
  ExtractPathBtn->setToolTip(QStringLiteral("Choose the extraction folder"));
  connect(ExtractPathBtn, &QToolButton::clicked, this, [this] { ChooseExtractPath(); });
  pathRow->addWidget(C_AudioExtractPath, 1);
  pathRow->addWidget(ExtractPathBtn);
  form->addRow(QStringLiteral("Extract Audio Path:"), pathRow);
  C_MarkerPreviewSeconds = new QSpinBox(this);
  // The range is set before the value because the spin box clamps to it. A stored 40 later loads
  // as 15, a stored 0 as 1.
  C_MarkerPreviewSeconds->setRange(1, 15);
  C_MarkerPreviewSeconds->setValue(3);
  form->addRow(QStringLiteral("Preview Marker Seconds:"), C_MarkerPreviewSeconds);
  C_ServerTimeOutSeconds = new QSpinBox(this);
  C_ServerTimeOutSeconds->setRange(3, 120);
  C_ServerTimeOutSeconds->setValue(10);
  form->addRow(QStringLiteral("Server Time Out Seconds:"), C_ServerTimeOutSeconds);
  outer->addLayout(form);

  // The tag texts, in a group that opens and closes.
  TagsGroupBtn = new QToolButton(this);
  TagsGroupBtn->setText(QStringLiteral("Extracted MP3 Tags"));
  TagsGroupBtn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  TagsGroupBtn->setArrowType(Qt::DownArrow);
  TagsGroupBtn->setCheckable(true);
  TagsGroupBtn->setChecked(true);
  TagsGroupBtn->setAutoRaise(true);
  outer->addWidget(TagsGroupBtn);
  TagsGroup = new QWidget(this);
  auto* tags = new QFormLayout(TagsGroup);
  // Takes the member pointer by reference, so one call creates the edit, stores it in its field
  // and adds the row.
  auto tagEdit = [&](QLineEdit*& edit, const char* label) {
    edit = new QLineEdit(TagsGroup);
    tags->addRow(QString::fromLatin1(label), edit);
  };
  tagEdit(C_GenreLabel, "Genre:");
  tagEdit(C_PublisherLabel, "Publisher:");
  tagEdit(C_CopyrightLabel, "Copyright:");
  tagEdit(C_CommentLabel, "Comment:");
  tagEdit(C_AuthorURLLabel, "Author URL:");
  outer->addWidget(TagsGroup);
  outer->addStretch(1);
  // Connected after setChecked(true), so the handler does not run for the initial state and the
  // down arrow had to be set by hand above. Closing the group just hides the edits; their texts
  // are still read and saved.
  connect(TagsGroupBtn, &QToolButton::toggled, this, [this](bool open) {
    TagsGroup->setVisible(open);
    TagsGroupBtn->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  });
  resize(420, 520);

  // Must come before LoadConfig, which uses the current path as the default for a file without
  // AudioExtractPath.
  fExtractAudioPath = TDefaultPaths::BaseSharedPath();
  ShowExtractPath();
  fConfigStorePath = TDefaultPaths::AppSharedConfigPath(QUV_SENTROVA);
  // The result is ignored on purpose of the flow: without a readable file, the defaults set above
  // remain and the window works as usual.
  LoadConfig(JoinPath(fConfigStorePath, kConfigName));
}

TSettingsForm::~TSettingsForm() = default;

bool TSettingsForm::RepositionAutoPlays() const { return C_RepositionAutoPlays->isChecked(); }
void TSettingsForm::SetRepositionAutoPlays(bool v) { C_RepositionAutoPlays->setChecked(v); }
bool TSettingsForm::TimebarTapRepositions() const { return C_TimebarTapRepositions->isChecked(); }
void TSettingsForm::SetTimebarTapRepositions(bool v) { C_TimebarTapRepositions->setChecked(v); }

int TSettingsForm::MonitorBitRateKbs() const {
  const int i = C_MonitorBitRate->currentIndex();
  // currentIndex() is -1 when nothing is selected, so the sign is checked before the cast to
  // size_t, which would turn it into a huge index.
  return i >= 0 && i < static_cast<int>(MonitorBitRates.size()) ? MonitorBitRates[static_cast<size_t>(i)] : 128;
}

// Searches the table for the row: 192 is found at index 10. A value such as 100 matches no row and
// changes nothing.
void TSettingsForm::SetMonitorBitRateKbs(int v) {
  for (size_t i = 0; i < MonitorBitRates.size(); ++i)
    if (MonitorBitRates[i] == v) C_MonitorBitRate->setCurrentIndex(static_cast<int>(i));
}

// The member is the value and the label its view; set the path through here so that the two stay
// in step.
void TSettingsForm::SetAudioExtractPath(const std::string& v) {
  fExtractAudioPath = v;
  ShowExtractPath();
}

int TSettingsForm::MarkerPreviewSeconds() const { return C_MarkerPreviewSeconds->value(); }
void TSettingsForm::SetMarkerPreviewSeconds(int v) { C_MarkerPreviewSeconds->setValue(v); }
int TSettingsForm::ServerTimeOutSeconds() const { return C_ServerTimeOutSeconds->value(); }
void TSettingsForm::SetServerTimeOutSeconds(int v) { C_ServerTimeOutSeconds->setValue(v); }
std::string TSettingsForm::TagGenre() const { return S(C_GenreLabel->text()); }
void TSettingsForm::SetTagGenre(const std::string& v) { C_GenreLabel->setText(Q(v)); }
std::string TSettingsForm::TagPublisher() const { return S(C_PublisherLabel->text()); }
void TSettingsForm::SetTagPublisher(const std::string& v) { C_PublisherLabel->setText(Q(v)); }
std::string TSettingsForm::TagCopyright() const { return S(C_CopyrightLabel->text()); }
void TSettingsForm::SetTagCopyright(const std::string& v) { C_CopyrightLabel->setText(Q(v)); }
std::string TSettingsForm::TagComment() const { return S(C_CommentLabel->text()); }
void TSettingsForm::SetTagComment(const std::string& v) { C_CommentLabel->setText(Q(v)); }
std::string TSettingsForm::TagAuthorURL() const { return S(C_AuthorURLLabel->text()); }
void TSettingsForm::SetTagAuthorURL(const std::string& v) { C_AuthorURLLabel->setText(Q(v)); }

// Each read passes the current value as its default, so a missing key leaves its control as it
// was. Values go through the setters, which bring a number edited by hand into range or ignore an
// unknown bit rate. The setters act at once, so nothing is rolled back if a later read throws.
bool TSettingsForm::LoadConfig(const std::string& aFileName) {
  try {
    TGxKeyValueSections store;
    // Leaves before any setter has run, so a file that cannot be loaded changes nothing.
    if (!store.LoadFromFile(aFileName)) return false;
    SetRepositionAutoPlays(store.ReadBool(kPlayer, "RepositionAutoPlays", RepositionAutoPlays()));
    SetTimebarTapRepositions(store.ReadBool(kPlayer, "TimebarTapRepositions", TimebarTapRepositions()));
    SetMonitorBitRateKbs(store.ReadInteger(kPlayer, "MonitorBitRateKbs", MonitorBitRateKbs()));
    SetAudioExtractPath(store.ReadString(kPlayer, "AudioExtractPath", AudioExtractPath()));
    SetMarkerPreviewSeconds(store.ReadInteger(kPlayer, "MarkerPreviewSeconds", MarkerPreviewSeconds()));
    SetServerTimeOutSeconds(store.ReadInteger(kPlayer, "ServerTimeOutSeconds", ServerTimeOutSeconds()));
    SetTagGenre(store.ReadString(kTags, "TagGenre", TagGenre()));
    SetTagPublisher(store.ReadString(kTags, "TagPublisher", TagPublisher()));
    SetTagCopyright(store.ReadString(kTags, "TagCopyright", TagCopyright()));
    SetTagComment(store.ReadString(kTags, "TagComment", TagComment()));
    SetTagAuthorURL(store.ReadString(kTags, "TagAuthorURL", TagAuthorURL()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Fills a new store from the getters without reading the old file first, so the store holds just
// the eleven keys written here. Exceptions become false, since the callers include a close
// handler.
bool TSettingsForm::SaveConfig(const std::string& aFileName) const {
  try {
    TGxKeyValueSections store;
    store.WriteBool(kPlayer, "RepositionAutoPlays", RepositionAutoPlays());
    store.WriteBool(kPlayer, "TimebarTapRepositions", TimebarTapRepositions());
    store.WriteInteger(kPlayer, "MonitorBitRateKbs", MonitorBitRateKbs());
    store.WriteString(kPlayer, "AudioExtractPath", AudioExtractPath());
    store.WriteInteger(kPlayer, "MarkerPreviewSeconds", MarkerPreviewSeconds());
    store.WriteInteger(kPlayer, "ServerTimeOutSeconds", ServerTimeOutSeconds());
    store.WriteString(kTags, "TagGenre", TagGenre());
    store.WriteString(kTags, "TagPublisher", TagPublisher());
    store.WriteString(kTags, "TagCopyright", TagCopyright());
    store.WriteString(kTags, "TagComment", TagComment());
    store.WriteString(kTags, "TagAuthorURL", TagAuthorURL());
    return store.SaveToFile(aFileName);
  } catch (const std::exception&) {
    return false;
  }
}

// Uses the same path as the load in the constructor, so what is saved here is what the next start
// reads.
bool TSettingsForm::SaveFormState() const { return SaveConfig(JoinPath(fConfigStorePath, kConfigName)); }

// Shows the folder relative to the shared base. With the base "/data/shared",
// "/data/shared/Extracts" shows as "/Extracts" and the base itself as "/". The prefix is compared
// with a slash at its end, so "/data/shared2" is not mistaken for a subfolder and shows in full.
void TSettingsForm::ShowExtractPath() {
  const std::string base = TDefaultPaths::BaseSharedPath();
  const std::string folder = ExcludeTrailingSlash(fExtractAudioPath);
  if (folder == base)
    C_AudioExtractPath->setText(QStringLiteral("/"));
  else if (folder.rfind(IncludeTrailingSlash(base), 0) == 0)
    C_AudioExtractPath->setText(Q(folder.substr(base.size())));
  else
    C_AudioExtractPath->setText(Q(fExtractAudioPath));
}

// Does nothing when there is no browser form. The browser belongs to the modules and not to this
// window, so caption, root, filters and selection are set afresh before it is shown.
void TSettingsForm::ChooseExtractPath() {
  TSelectFileForm* browser = fModules.SelectFileForm;
  if (!browser) return;
  browser->SetCaption("Select Audio Extract Path");
  browser->SetRootPath(TDefaultPaths::BaseSharedPath());
  browser->SetExcludeSharedAppPath(true);
  browser->SetFileTypes("");
  browser->SetSelectedPath(fExtractAudioPath);
  // The choice comes back through this callback, which updates the value and the label; the file
  // is written at the next save. It captures this form, so the form must still exist when the
  // browser calls it.
  browser->SetOnSelect([this](QObject*, const std::string& selectedPath, const std::string&) {
    SetAudioExtractPath(selectedPath);
  });
  ShowFormCentered(fModules.MainForm, *browser);
}

// The result of the save is not looked at: a failed save does not keep the window open.
void TSettingsForm::closeEvent(QCloseEvent* event) {
  SaveFormState();
  event->accept();
}

}  // namespace tw
