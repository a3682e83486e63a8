#pragma once
// The player's settings window, which is also where the other windows read
// the settings: every property reads its control, so a change takes effect
// at once. Created at start-up, it loads "QUVSentrova.cfg" from the shared
// settings folder; it writes the file back when it closes and when the
// program quits (SaveFormState). Closing only hides it.
//
//   [PLAYER]                 RepositionAutoPlays, TimebarTapRepositions,
//                            MonitorBitRateKbs, AudioExtractPath,
//                            MarkerPreviewSeconds, ServerTimeOutSeconds
//   [ID3V2TAGS]              TagGenre, TagPublisher, TagCopyright,
//                            TagComment, TagAuthorURL
#include <QWidget>
#include <array>
#include <string>

#include "clipdeck/ui/PlayerForm.h"
#include "clipdeck/ui/PlayerModules.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QToolButton;

namespace tw {

// The monitor bit rates in kbit/s, by list index.
inline constexpr std::array<int, 14> MonitorBitRates = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

class TSettingsForm : public TPlayerForm {
  Q_OBJECT

 public:
  static constexpr const char* kConfigName = "QUVSentrova.cfg";

  explicit TSettingsForm(TPlayerModules& modules, QWidget* parent = nullptr);
  ~TSettingsForm() override;

  bool RepositionAutoPlays() const;
  void SetRepositionAutoPlays(bool v);
  bool TimebarTapRepositions() const;
  void SetTimebarTapRepositions(bool v);
  // The rate of the selected item; 128 with none. Setting a rate outside the
  // table keeps the selection.
  int MonitorBitRateKbs() const;
  void SetMonitorBitRateKbs(int v);
  const std::string& AudioExtractPath() const { return fExtractAudioPath; }
  void SetAudioExtractPath(const std::string& v);
  // 1 to 15 and 3 to 120; values outside are brought inside.
  int MarkerPreviewSeconds() const;
  void SetMarkerPreviewSeconds(int v);
  int ServerTimeOutSeconds() const;
  void SetServerTimeOutSeconds(int v);
  std::string TagGenre() const;
  void SetTagGenre(const std::string& v);
  std::string TagPublisher() const;
  void SetTagPublisher(const std::string& v);
  std::string TagCopyright() const;
  void SetTagCopyright(const std::string& v);
  std::string TagComment() const;
  void SetTagComment(const std::string& v);
  std::string TagAuthorURL() const;
  void SetTagAuthorURL(const std::string& v);

  // True on success; false (nothing shown) when anything fails: a load keeps
  // what it had read so far, a failed save keeps the old file.
  bool SaveConfig(const std::string& aFileName) const;
  bool LoadConfig(const std::string& aFileName);
  // Saves into ConfigStorePath.
  bool SaveFormState() const;

  const std::string& ConfigStorePath() const { return fConfigStorePath; }
  // The folder button: the file browser chooses the extraction folder.
  void ChooseExtractPath();

  QCheckBox* C_RepositionAutoPlays = nullptr;
  QCheckBox* C_TimebarTapRepositions = nullptr;
  QComboBox* C_MonitorBitRate = nullptr;
  QLabel* C_AudioExtractPath = nullptr;
  QToolButton* ExtractPathBtn = nullptr;
  QSpinBox* C_MarkerPreviewSeconds = nullptr;
  QSpinBox* C_ServerTimeOutSeconds = nullptr;
  QToolButton* TagsGroupBtn = nullptr;
  QWidget* TagsGroup = nullptr;
  QLineEdit* C_GenreLabel = nullptr;
  QLineEdit* C_PublisherLabel = nullptr;
  QLineEdit* C_CopyrightLabel = nullptr;
  QLineEdit* C_CommentLabel = nullptr;
  QLineEdit* C_AuthorURLLabel = nullptr;
  QToolButton* CloseFormBtn = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowExtractPath();

  TPlayerModules& fModules;
  std::string fConfigStorePath;
  std::string fExtractAudioPath;
};

}  // namespace tw
