/*
 * Builds the options dialog and keeps its controls and the Settings record in step. A user's edit
 * goes from the control's signal straight into the record, and ShowControls copies the record back
 * with the controls' own signals blocked. The settings file is written only by Ok; start-up, each
 * showing of the dialog and Cancel read it again, which replaces unsaved edits.
 * ShowSettingsSummary reports the record to the status bar through StatusPanelText. The
 * constructor has to set the paths before anything is loaded or saved.
 */
#include "gui/dialogs/Options.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <span>

#include "gui/support/GuiSupport.h"
#include "platform/Messages.h"
#include "settings/SettingsFile.h"

namespace sonnetrix {

namespace {

// A position outside the table gives an empty string, so callers may pass an unchecked setting or
// one less than a level. The length is passed along because a string_view need not end in a null.
template <std::size_t N>
QString EntryText(const std::array<std::string_view, N>& texts, int position) {
  if (position < 0 || position >= static_cast<int>(N)) return {};
  return QString::fromLatin1(texts[position].data(),
                             static_cast<qsizetype>(texts[position].size()));
}

// Adds the entries in table order, so a combo box's index is also the table position that
// EntryText takes.
template <std::size_t N>
void FillList(QComboBox* box, const std::array<std::string_view, N>& texts) {
  for (std::size_t i = 0; i < N; ++i) box->addItem(EntryText(texts, static_cast<int>(i)));
}

// Positions and sizes are those of the classic 8-point layout; a control whose caption needs more
// room with the desktop's font grows to its natural size.
template <typename W>
W* Place(W* widget, const char* name, int x, int y, int width = 0, int height = 0) {
  widget->setObjectName(name);
  const QSize hint = widget->sizeHint();
  // The given size is a minimum: a width of 145 with a natural width of 160 gives 160. Callers
  // that need an exact width resize the control afterwards.
  widget->setGeometry(x, y, std::max(width, hint.width()), std::max(height, hint.height()));
  return widget;
}

// Uses the given rectangle as it is; unlike Place, it never grows the box.
QGroupBox* MakeGroup(QWidget* page, const char* name, const char* caption, int x, int y, int width,
                     int height) {
  auto* box = new QGroupBox(caption, page);
  box->setObjectName(name);
  box->setGeometry(x, y, width, height);
  return box;
}

// The caption of a More-page check box: wraps within the page and toggles its box when clicked,
// as the box's own text would.
class CaptionLabel : public QLabel {
 public:
  // The target is not owned and must live as long as the caption can be clicked; here both end up
  // on the same page.
  CaptionLabel(const char* caption, QAbstractButton* target, QWidget* parent)
      : QLabel(caption, parent), target_(target) {
    setWordWrap(true);
    setBuddy(target);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A press that is dragged off the caption before its release does nothing, as with a real
    // button.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) &&
        target_->isEnabled()) {
      // click() takes the same path as a click on the box itself, so toggled is emitted and the
      // record is updated.
      target_->click();
    }
    QLabel::mouseReleaseEvent(e);
  }

 private:
  QAbstractButton* target_;
};

// A check box row of the More page: the box, then its wrapping caption.
QCheckBox* AddMoreCheckBox(QVBoxLayout* page, const char* name, const char* caption) {
  // The widgets start without a parent. Adding the row to a layout already installed on the page
  // gives them one, and with it an owner.
  auto* row = new QHBoxLayout;
  auto* box = new QCheckBox;
  box->setObjectName(name);
  // The box has no text of its own, so a screen reader needs the caption as its name.
  box->setAccessibleName(caption);
  auto* label = new CaptionLabel(caption, box, nullptr);
  // For example, "CheckBoxCopyTags" gives its caption the name "LabelCopyTags".
  label->setObjectName(QString(name).replace("CheckBox", "Label"));
  // Top alignment keeps the box beside the first line when the caption wraps; the caption takes
  // the rest of the width.
  row->addWidget(box, 0, Qt::AlignTop);
  row->addWidget(label, 1);
  page->addLayout(row);
  return box;
}

}  // namespace

// Creates the controls, connects them, then sets the paths and shows the record as it stands. The
// settings file is not read here; LoadAtStartup does that.
TOptionsForm::TOptionsForm(QWidget* parent) : QDialog(parent) {
  setObjectName("OptionsForm");
  setWindowTitle("Options");
  // Fixed dialog border with the close box only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(0, 0, 371, 225);
  // The tab widget takes ownership of the page. Tabs appear in the order of these calls, and
  // FormShow relies on General being the first.
  auto addPage = [this](const char* name, const char* caption) {
    auto* page = new QWidget;
    page->setObjectName(name);
    PageControl1->addTab(page, caption);
    return page;
  };
  QWidget* general = addPage("TabSheetGeneral", "General");
  QWidget* mp3 = addPage("TabSheetMP3", "MP3");
  QWidget* wma = addPage("TabSheetWMA", "WMA");
  QWidget* ogg = addPage("TabSheetOGG", "OGG");
  TabSheetMore = addPage("TabSheetMore", "More");

  GroupBox6 = MakeGroup(general, "GroupBox6", "Output Format", 8, 8, 345, 57);
  RadioFormatMP3 = Place(new QRadioButton("MP3", GroupBox6), "RadioFormatMP3", 32, 24);
  RadioFormatWMA = Place(new QRadioButton("WMA", GroupBox6), "RadioFormatWMA", 136, 24);
  RadioFormatOGG = Place(new QRadioButton("OGG", GroupBox6), "RadioFormatOGG", 232, 24);
  // The ids are the AudioFormat values themselves, so the toggle handler can cast an id straight
  // back.
  auto* formats = new QButtonGroup(this);
  formats->addButton(RadioFormatMP3, static_cast<int>(AudioFormat::MP3));
  formats->addButton(RadioFormatWMA, static_cast<int>(AudioFormat::WMA));
  formats->addButton(RadioFormatOGG, static_cast<int>(AudioFormat::OGG));

  GroupBox5 = MakeGroup(general, "GroupBox5", "Output Directory", 10, 80, 343, 109);
  RadioSourceDir =
      Place(new QRadioButton("The same as source file", GroupBox5), "RadioSourceDir", 24, 24);
  RadioCustomDir = Place(new QRadioButton("Custom", GroupBox5), "RadioCustomDir", 24, 48);
  auto* folders = new QButtonGroup(this);
  // Id 1 stands for the custom folder; the handler below tests for exactly that number.
  folders->addButton(RadioSourceDir, 0);
  folders->addButton(RadioCustomDir, 1);
  EditOutputDir = new QLineEdit(GroupBox5);
  // Read-only, so the text changes only through ShowControls or the folder button, and the record
  // needs no handler for typing.
  EditOutputDir->setReadOnly(true);
  Place(EditOutputDir, "EditOutputDir", 40, 72, 265, 21);
  // Place may have widened the edit to its natural size. It must end at 40 + 265 = 305 to stay
  // clear of the button at 312.
  EditOutputDir->resize(265, EditOutputDir->height());
  SpeedButton1 = new QToolButton(GroupBox5);
  SpeedButton1->setIcon(
      QIcon::fromTheme("folder-open", style()->standardIcon(QStyle::SP_DirOpenIcon)));
  SpeedButton1->setIconSize(QSize(16, 16));
  SpeedButton1->setAutoRaise(true);
  SpeedButton1->setFocusPolicy(Qt::NoFocus);
  SpeedButton1->setObjectName("SpeedButton1");
  // Beside the edit and as tall as it.
  SpeedButton1->setGeometry(312, 72, 23, std::max(22, EditOutputDir->height()));

  GroupBox2 = MakeGroup(mp3, "GroupBox2", "Bitrate", 16, 52, 185, 57);
  ComboBoxMP3Bitrate = new QComboBox(GroupBox2);
  FillList(ComboBoxMP3Bitrate, MP3BitrateTexts);
  GroupBox4 = MakeGroup(mp3, "GroupBox4", "Sign", 224, 12, 121, 145);
  CheckBoxMP3CRC = Place(new QCheckBox("CRC", GroupBox4), "CheckBoxMP3CRC", 16, 32);
  CheckBoxMP3Copyright =
      Place(new QCheckBox("Copyright", GroupBox4), "CheckBoxMP3Copyright", 16, 56);
  CheckBoxMP3Original = Place(new QCheckBox("Original", GroupBox4), "CheckBoxMP3Original", 16, 80);
  CheckBoxMP3Private = Place(new QCheckBox("Private", GroupBox4), "CheckBoxMP3Private", 16, 104);

  GroupBox8 = MakeGroup(wma, "GroupBox8", "Bitrate", 16, 52, 185, 57);
  ComboBoxWMABitrate = new QComboBox(GroupBox8);
  FillList(ComboBoxWMABitrate, WMABitrateTexts);
  GroupBox1 = MakeGroup(ogg, "GroupBox1", "Quality", 16, 52, 185, 57);
  ComboBoxOGGQuality = new QComboBox(GroupBox1);
  FillList(ComboBoxOGGQuality, OGGQualityTexts);
  Place(ComboBoxMP3Bitrate, "ComboBoxMP3Bitrate", 24, 24, 145);
  Place(ComboBoxWMABitrate, "ComboBoxWMABitrate", 24, 24, 145);
  Place(ComboBoxOGGQuality, "ComboBoxOGGQuality", 24, 24, 145);
  // Puts back the width that Place may have enlarged, so each box ends at 24 + 145 = 169 inside
  // its group of 185. The height stays the natural one.
  for (QComboBox* box : {ComboBoxMP3Bitrate, ComboBoxWMABitrate, ComboBoxOGGQuality}) {
    box->resize(145, box->height());
  }

  // The More page is ours: laid out rather than placed, one row per extension.
  auto* more = new QVBoxLayout(TabSheetMore);
  more->setContentsMargins(16, 12, 16, 8);
  CheckBoxAnyAudioInput = AddMoreCheckBox(
      more, "CheckBoxAnyAudioInput",
      "Accept other audio files (24-bit, floating-point, RF64, Wave64, AIFF, FLAC)");
  CheckBoxDownmixToStereo =
      AddMoreCheckBox(more, "CheckBoxDownmixToStereo", "Mix more than two channels to stereo");
  {
    auto* row = new QHBoxLayout;
    SpinEditFilesAtOnce = new QSpinBox;
    SpinEditFilesAtOnce->setObjectName("SpinEditFilesAtOnce");
    SpinEditFilesAtOnce->setRange(0, 16);
    // QSpinBox shows this text in place of its minimum, so "One per core" is stored as 0.
    SpinEditFilesAtOnce->setSpecialValueText("One per core");
    auto* label = new QLabel("Files converted at once");
    label->setObjectName("LabelFilesAtOnce");
    label->setBuddy(SpinEditFilesAtOnce);
    row->addWidget(label);
    row->addWidget(SpinEditFilesAtOnce);
    row->addStretch(1);
    more->addLayout(row);
  }
  {
    auto* row = new QHBoxLayout;
    ComboBoxExistingOutput = new QComboBox;
    ComboBoxExistingOutput->setObjectName("ComboBoxExistingOutput");
    // The position is the stored value: 0 overwrites, 1 skips, 2 keeps both. Reordering the
    // entries would change the meaning of saved settings.
    ComboBoxExistingOutput->addItems({"overwrite", "skip", "keep both"});
    auto* label = new QLabel("When the output file exists:");
    label->setObjectName("LabelExistingOutput");
    label->setBuddy(ComboBoxExistingOutput);
    row->addWidget(label);
    row->addWidget(ComboBoxExistingOutput);
    row->addStretch(1);
    more->addLayout(row);
  }
  CheckBoxCopyTags = AddMoreCheckBox(more, "CheckBoxCopyTags", "Copy tags from the source file");
  {
    auto* row = new QHBoxLayout;
    ComboBoxReplayGain = new QComboBox;
    ComboBoxReplayGain->setObjectName("ComboBoxReplayGain");
    ComboBoxReplayGain->addItems({"none", "track", "album"});  // positions are the key's values
    auto* label = new QLabel("ReplayGain:");
    label->setObjectName("LabelReplayGain");
    label->setBuddy(ComboBoxReplayGain);
    row->addWidget(label);
    row->addWidget(ComboBoxReplayGain);
    row->addStretch(1);
    more->addLayout(row);
  }
  more->addStretch(1);

  // None of the three is the button for Enter or Escape.
  auto makeButton = [this](const char* name, const char* caption, int x) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(name);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // one of them.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(x, 232, 75, 25);
    return button;
  };
  ButtonDefault = makeButton("ButtonDefault", "Default", 40);
  ButtonOk = makeButton("ButtonOk", "Ok", 144);
  ButtonCancel = makeButton("ButtonCancel", "Cancel", 248);

  setFixedSize(371, 268);

  // The controls edit the record at once.
  connect(formats, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    // Changing the format toggles two buttons, one off and one on; only the one going on names the
    // new format.
    if (on) Settings.OutputFormat = static_cast<AudioFormat>(id);
  });
  connect(folders, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (on) Settings.CustomDir = id == 1;
  });
  connect(ComboBoxMP3Bitrate, &QComboBox::currentIndexChanged, this,
          [this](int index) { Settings.MP3Bitrate = index; });
  connect(ComboBoxWMABitrate, &QComboBox::currentIndexChanged, this,
          [this](int index) { Settings.WMABitrate = index; });
  // Quality levels count from 1 and list positions from 0: choosing position 3 stores level 4.
  // ShowControls and ShowSettingsSummary subtract the 1 again.
  connect(ComboBoxOGGQuality, &QComboBox::currentIndexChanged, this,
          [this](int index) { Settings.OGGQuality = index + 1; });
  // The member pointer lets one function connect every flag. The inner handler copies it, because
  // the parameter is gone by the time the signal arrives.
  const auto editFlag = [this](QCheckBox* box, bool ConversionSettings::*field) {
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) { Settings.*field = on; });
  };
  editFlag(CheckBoxMP3CRC, &ConversionSettings::MP3CRC);
  editFlag(CheckBoxMP3Copyright, &ConversionSettings::MP3Copyright);
  editFlag(CheckBoxMP3Original, &ConversionSettings::MP3Original);
  editFlag(CheckBoxMP3Private, &ConversionSettings::MP3Private);
  // These flags are ints in the record, so a toggle is stored as 1 or 0.
  const auto editMoreFlag = [this](QCheckBox* box, int MoreSettings::*field) {
    connect(box, &QCheckBox::toggled, this,
            [this, field](bool on) { Settings.More.*field = on ? 1 : 0; });
  };
  editMoreFlag(CheckBoxAnyAudioInput, &MoreSettings::AnyAudioInput);
  editMoreFlag(CheckBoxDownmixToStereo, &MoreSettings::DownmixToStereo);
  connect(SpinEditFilesAtOnce, &QSpinBox::valueChanged, this,
          [this](int value) { Settings.More.FilesAtOnce = value; });
  // Qt reports -1 when no entry is current; that is stored as 0, "overwrite".
  connect(ComboBoxExistingOutput, &QComboBox::currentIndexChanged, this,
          [this](int index) { Settings.More.ExistingOutput = std::max(index, 0); });
  editMoreFlag(CheckBoxCopyTags, &MoreSettings::CopyTags);
  connect(ComboBoxReplayGain, &QComboBox::currentIndexChanged, this,
          [this](int index) { Settings.More.ReplayGain = std::max(index, 0); });

  connect(ButtonOk, &QPushButton::clicked, this, &TOptionsForm::ButtonOkClick);
  connect(ButtonCancel, &QPushButton::clicked, this, &TOptionsForm::ButtonCancelClick);
  connect(ButtonDefault, &QPushButton::clicked, this, &TOptionsForm::ButtonDefaultClick);
  connect(SpeedButton1, &QToolButton::clicked, this, &TOptionsForm::SpeedButton1Click);

  // A replaceable function, called once per click on the folder button. The dialog starts in the
  // folder the record holds at that moment, and cancelling it returns an empty string.
  ChooseFolder = [this] {
    return QFileDialog::getExistingDirectory(this, "Select the output folder...",
                                             FromPath(Settings.OutputDir),
                                             QFileDialog::ShowDirsOnly);
  };

  FormCreate();
  ShowControls();
}

void TOptionsForm::FormCreate() {
  // Only the paths: start-up loads the file once every window exists.
  DefaultOutputDir = sonnetrix::DefaultOutputDir();
  // The sonnetrix:: prefix is required: inside the class, the members of the same names hide these
  // functions.
  IniPath = sonnetrix::IniPath();
}

// The summary goes out as signals, so whoever shows it must be connected before this is called.
void TOptionsForm::LoadAtStartup() {
  Guarded([this] {
    Reload();
    ShowSettingsSummary();
  });
}

// Runs inside the show event, before the queued FormActivate reloads the settings, so the dialog
// opens on the General page each time.
void TOptionsForm::FormShow() {
  PageControl1->setCurrentIndex(0);
}

// Starts each showing from the saved settings instead of edits left in the record. If loading
// throws, the summary is not sent, but Reload has refreshed the controls by then.
void TOptionsForm::FormActivate() {
  Guarded([this] {
    Reload();
    ShowSettingsSummary();
  });
}

// The controls have already put every edit into the record, so it is saved as it stands. The
// summary follows the save and is not sent if the save throws.
void TOptionsForm::ButtonOkClick() {
  Guarded([this] {
    SaveSettings(Settings, IniPath);
    ShowSettingsSummary();
  });
  accept();  // closes with OK even after a failed save
}

// Edits change the record directly and no copy of the old values is kept, so undoing them means
// reading the file again. That also drops a folder chosen with the folder button.
void TOptionsForm::ButtonCancelClick() {
  Guarded([this] {
    Reload();
    ShowSettingsSummary();
  });
  reject();
}

// Changes the record and the controls but not the file: Ok makes the defaults permanent, while
// Cancel brings the saved settings back.
void TOptionsForm::ButtonDefaultClick() {
  Guarded([this] {
    Settings.OutputFormat = AudioFormat::MP3;
    Settings.CustomDir = false;
    Settings.OutputDir = DefaultOutputDir;
    Settings.MP3Bitrate = 3;  // "128kbps"
    Settings.MP3CRC = false;
    Settings.MP3Copyright = false;
    Settings.MP3Original = false;
    Settings.MP3Private = false;
    Settings.WMABitrate = 3;  // "96kbps"
    Settings.OGGQuality = 4;  // "4  ~112kbps", one above a missing key's level
    // Puts every More-page setting back to the struct's own initial value, so a field added there
    // is reset without a change here.
    Settings.More = MoreSettings{};
    ShowControls();
    ShowSettingsSummary();
  });
}

// Stores the folder with a trailing slash.
void TOptionsForm::SpeedButton1Click() {
  Guarded([this] {
    std::string folder = ToPath(ChooseFolder());
    if (folder.empty()) return;  // cancelled, or nothing of the file system chosen
    // "/home/music" becomes "/home/music/", while the root "/" is left alone and not doubled.
    if (folder.back() != '/') folder += '/';
    // Neither selects "Custom" nor refreshes the summary: that waits for Ok, Cancel or Default.
    Settings.OutputDir = folder;
    EditOutputDir->setText(FromPath(folder));
  });
}

// Sends panel 1 the format with its bitrate or quality. A position outside its table leaves the
// text after the colon empty.
void TOptionsForm::ShowSettingsSummary() {
  QString text;
  switch (Settings.OutputFormat) {
    case AudioFormat::MP3:
      text = "Output Format: MP3      Bitrate: " + EntryText(MP3BitrateTexts, Settings.MP3Bitrate);
      break;
    case AudioFormat::WMA:
      text = "Output Format: WMA      Bitrate: " + EntryText(WMABitrateTexts, Settings.WMABitrate);
      break;
    default:
      // Level 4 is entry 3, "4  ~112kbps".
      text =
          "Output Format: OGG      Quality: " + EntryText(OGGQualityTexts, Settings.OGGQuality - 1);
      break;
  }
  emit StatusPanelText(1, text);
  // With output beside the sources nothing is sent for panel 2; the main window then shows a
  // source folder there.
  if (Settings.CustomDir) emit StatusPanelText(2, FromPath(Settings.OutputDir));
}

void TOptionsForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Spontaneous show events come from the window system, for instance when a minimised window is
  // restored. Reloading on one would throw away edits in progress.
  if (e->spontaneous()) return;
  FormShow();
  // Activation follows once the dialog's own event loop runs, so that a message from loading
  // appears over the dialog rather than before it.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The dialog may have been closed again before the queued call runs.
        if (isVisible()) FormActivate();
      },
      Qt::QueuedConnection);
}

void TOptionsForm::keyPressEvent(QKeyEvent* e) {
  // Escape is not a way out: no button is the dialog's cancel button.
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    // Accepting the key and returning early keeps it from QDialog, whose own handler would reject
    // the dialog.
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

// Reads the file into the record and refreshes the controls, also when the load fails.
void TOptionsForm::Reload() {
  // The destructor runs on a normal return and on an exception alike, so the controls match
  // whatever the record holds after a partial load. ShowControls must not throw: an exception
  // leaving a destructor ends the program.
  struct ShowWhenDone {
    TOptionsForm* form;
    ~ShowWhenDone() { form->ShowControls(); }
  } show{this};
  LoadSettings(Settings, IniPath, DefaultOutputDir);
}

// Copies the whole record into the controls. A new setting needs a line here as well as a
// connection in the constructor, or its control would show an old value after a reload.
void TOptionsForm::ShowControls() {
  const auto check = [](QAbstractButton* button, bool on) {
    const QSignalBlocker blocker(button);
    button->setChecked(on);
  };
  // An exclusive group keeps one button checked: checking the chosen one unchecks the others.
  check(Settings.OutputFormat == AudioFormat::WMA   ? RadioFormatWMA
        : Settings.OutputFormat == AudioFormat::OGG ? RadioFormatOGG
                                                    : RadioFormatMP3,
        true);
  check(Settings.CustomDir ? RadioCustomDir : RadioSourceDir, true);
  EditOutputDir->setText(FromPath(Settings.OutputDir));
  const auto select = [](QComboBox* box, int position) {
    // Without the blocker, showing a position the list lacks would send -1 to the handler and
    // overwrite the setting.
    const QSignalBlocker blocker(box);
    // A value outside the list clears the selection instead of showing a wrong entry; an
    // OGGQuality of 0, for example, arrives here as -1.
    box->setCurrentIndex(position >= 0 && position < box->count() ? position : -1);
  };
  select(ComboBoxMP3Bitrate, Settings.MP3Bitrate);
  select(ComboBoxWMABitrate, Settings.WMABitrate);
  select(ComboBoxOGGQuality, Settings.OGGQuality - 1);
  check(CheckBoxMP3CRC, Settings.MP3CRC);
  check(CheckBoxMP3Copyright, Settings.MP3Copyright);
  check(CheckBoxMP3Original, Settings.MP3Original);
  check(CheckBoxMP3Private, Settings.MP3Private);
  check(CheckBoxAnyAudioInput, Settings.More.AnyAudioInput != 0);
  check(CheckBoxDownmixToStereo, Settings.More.DownmixToStereo != 0);
  {
    // The spin box limits what it shows to 0 to 16. With its signals blocked, a limited value is
    // not written back to the record.
    const QSignalBlocker blocker(SpinEditFilesAtOnce);
    SpinEditFilesAtOnce->setValue(Settings.More.FilesAtOnce);
  }
  select(ComboBoxExistingOutput, Settings.More.ExistingOutput);
  check(CheckBoxCopyTags, Settings.More.CopyTags != 0);
  select(ComboBoxReplayGain, Settings.More.ReplayGain);
}

}  // namespace sonnetrix
