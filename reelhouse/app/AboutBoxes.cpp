/*
 * Shows the player's small information windows: a clickable label, an about box painted over a
 * picture and a credits dialog built from such labels. A press colours the label, and a release
 * inside it calls Click, which hands Target() to the shared Opener(). The about box collects its
 * texts in Prepare and merely draws them in paintEvent, so Prepare has to run again before changed
 * values appear.
 */
#include "reelhouse/app/AboutBoxes.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <sys/stat.h>

#include "reelhouse/app/ChannelPlayerForm.h"
#include "reelhouse/app/ReelhouseImages.h"
#include "platform/store/Folders.h"
#include "platform/time/Clock.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/Painting.h"

namespace tw {

// ---- The link label ----

std::function<void(const QString&)>& TUrlLabel::Opener() {
  // One static object is returned by reference, so assigning to it changes the opener of all
  // labels at once. An empty function is allowed: Click then does nothing.
  static std::function<void(const QString&)> opener = [](const QString& target) {
    QDesktopServices::openUrl(QUrl::fromUserInput(target));
  };
  return opener;
}

TUrlLabel::TUrlLabel(const QString& Caption, QWidget* parent) : QLabel(Caption, parent) {
  setCursor(Qt::PointingHandCursor);
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  SetTextColour(Qt::blue);
  fPopup = new QMenu(this);
  connect(fPopup->addAction("Copy"), &QAction::triggered, this, [this] { CopyCaption(); });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { fPopup->popup(mapToGlobal(at)); });
}

void TUrlLabel::SetTextColour(const QColor& c) {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, c);
  setPalette(p);
}

QString TUrlLabel::Target() const {
  const QString url = URL.trimmed();
  return url.isEmpty() ? text().trimmed() : url;
}

void TUrlLabel::Click() {
  const QString target = Target();
  if (!target.isEmpty() && Opener()) Opener()(target);
}

void TUrlLabel::CopyCaption() { QGuiApplication::clipboard()->setText(text()); }

void TUrlLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Read at the press instead of being taken as blue, so that a palette set from outside comes
    // back at the release.
    fSavedColour = palette().color(QPalette::WindowText);
    SetTextColour(ActiveColor);
  }
  QLabel::mousePressEvent(event);
}

void TUrlLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The colour returns wherever the button is let go, but a release outside the label opens
    // nothing, so dragging off cancels the click.
    SetTextColour(fSavedColour);
    if (rect().contains(event->position().toPoint())) Click();
  }
  QLabel::mouseReleaseEvent(event);
}

// ---- The about box ----

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent), fPicture(AboutPicture()) {
  setObjectName("AboutBox");
  // The 50 pixels below the picture hold the button. At width - 90 and height - 40 with a size of
  // 80 by 30, it keeps 10 pixels from the right and lower edges.
  setFixedSize(fPicture.size() + QSize(0, 50));
  auto* ok = new QPushButton("OK", this);
  ok->setGeometry(width() - 90, height() - 40, 80, 30);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  Prepare();
}

void TAboutBox::Prepare() {
  setWindowTitle("About " + QApplication::applicationName());
  fDescription = GetVersionInfoString("", "FileDescription");
  // Stays empty when stat cannot read the program file; the version line then ends after its dash.
  std::string when;
  struct stat st {};
  if (::stat(ProgramPath().c_str(), &st) == 0)
    when = FormatDateTime("tt", UtcToLocal(UnixSecondsToDays(static_cast<double>(st.st_mtime))));
  fVersion = "Version " + GetVersionInfoString("", "FileVersion") + " - " + when;
  update();
}

void TAboutBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(249, 245, 237));
  p.drawPixmap(0, 0, fPicture);
  p.setPen(Qt::black);
  QFont f = font();
  f.setPointSize(12);
  p.setFont(f);
  // drawText places the baseline, so the ascent is added to make 120 and 145 the tops of the two
  // lines.
  const int ascent = QFontMetrics(f).ascent();
  p.drawText(25, 120 + ascent, QString::fromStdString(fDescription));
  p.drawText(25, 145 + ascent, QString::fromStdString(fVersion));
}

// ---- The credits ----

TQUVCreditsDlg::TQUVCreditsDlg(QWidget* parent) : QDialog(parent), fTile(CreditsTile()) {
  setWindowTitle("QUV Credits");
  setObjectName("QUVCreditsDlg");
  auto* layout = new QVBoxLayout(this);
  auto* notice = new QLabel("MPEG Layer-3 audio coding technology licensed from Fraunhofer IIS and Thomson.");
  notice->setWordWrap(true);
  layout->addWidget(notice);
  layout->addWidget(new QLabel("This software product uses LGPL licenced MP3 software codecs from;"));
  FraunhoferLink = new TUrlLabel("Fraunhofer & Thompson Corp.");
  FraunhoferLink->URL = "https://www.iis.fraunhofer.de/en/ff/amm/prod/audiocodec/audiocodecs/mp3.html";
  LameLink = new TUrlLabel("LAME MP3 encoder project");
  LameLink->URL = "https://lame.sourceforge.io/";
  Mpg123Link = new TUrlLabel("MPG123 MP3 decoder project");
  Mpg123Link->URL = "https://www.mpg123.de/";
  // The labels were made without a parent; adding them to the dialog's layout makes the dialog
  // their owner, which deletes them.
  for (TUrlLabel* l : {FraunhoferLink, LameLink, Mpg123Link}) layout->addWidget(l);
  layout->addStretch(1);
  auto* close = new QPushButton("Close");
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(close, 0, Qt::AlignRight);
  resize(460, 240);
}

void TQUVCreditsDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawTiledPixmap(rect(), fTile);
}

}  // namespace tw
