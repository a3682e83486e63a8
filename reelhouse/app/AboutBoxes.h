#pragma once
// The classic player's small windows: a label that opens its link when
// clicked, the about box and the credits dialog.
#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <functional>
#include <string>

class QMenu;

namespace tw {

// A label that opens URL (or, when that is blank, its caption) with the
// desktop's handler when clicked; its pop-up menu copies the caption.
class TUrlLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TUrlLabel(const QString& Caption = {}, QWidget* parent = nullptr);
  QString URL;
  QColor ActiveColor = QColor(128, 0, 128);
  // The target a click opens: URL trimmed, else the caption; empty for none.
  QString Target() const;
  void Click();
  // "Copy": the caption to the clipboard.
  void CopyCaption();
  QMenu* PopupMenu() const { return fPopup; }

  // Opens a link (the desktop's handler by default); tests replace it.
  static std::function<void(const QString& Target)>& Opener();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void SetTextColour(const QColor& c);
  QMenu* fPopup = nullptr;
  QColor fSavedColour;
};

// "About " + the application's title: the program's description and
// "Version <version> - <time of the program file>" over a picture.
class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);
  // Sets the caption and the texts anew (the title may have changed).
  void Prepare();
  std::string DescriptionText() const { return fDescription; }
  std::string VersionText() const { return fVersion; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap fPicture;
  std::string fDescription, fVersion;
};

// "QUV Credits": the codec notices and links to their projects.
class TQUVCreditsDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TQUVCreditsDlg(QWidget* parent = nullptr);
  TUrlLabel* FraunhoferLink = nullptr;
  TUrlLabel* LameLink = nullptr;
  TUrlLabel* Mpg123Link = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap fTile;
};

}  // namespace tw
