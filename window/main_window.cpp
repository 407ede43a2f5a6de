#include "window/main_window.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStringList>
#include <QTextDocument>
#include <QTimer>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "test/automatic_test.h"
#include "test/manual_test.h"
#include "window/accessibility.h"
#include "window/caption_frame.h"
#include "window/crisp_text.h"
#include "window/destroyed_elsewhere.h"
#include "window/frame_pacer.h"
#include "window/keyboard.h"
#include "window/readout.h"
#include "window/role_label.h"
#include "window/spaced_label.h"
#include "window/speed_slider.h"
#include "window/window_fonts.h"

namespace {

// The layout is drawn in twips, 15 to the pixel at 96 dpi; each value rounds to the nearest pixel.
constexpr int Px(int twips) {
    return (twips * 2 + 15) / 30;
}
QRect Twips(int x, int y, int width, int height) {
    return {Px(x), Px(y), Px(width), Px(height)};
}

// Fonts are sized in pixels as at 96 dpi, so the layout lines up whatever the screen's dpi.
constexpr int PointsToPixels(double points) {
    // Sizes are positive, so adding a half rounds them; std::lround is not constexpr.
    return static_cast<int>(points * 96.0 / 72.0 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}

// At 96 dpi, text is drawn unsmoothed unless a font says otherwise (crisp_text.h).
QFont LayoutFont(const QStringList& families, double points, bool bold) {
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(PointsToPixels(points));
    font.setBold(bold);
    SetUnsmoothed(font);
    return font;
}
QFont MingFont(bool bold) {
    // At 96 dpi the face is drawn unsmoothed from its own pictures for this size, as the classic
    // face is: full ink and one-pixel stems, where smoothing greys its light outlines; its bold is
    // those pictures thickened by a pixel. A scaled window draws it smoothed at the screen's size
    // (crisp_text.h).
    return LayoutFont(MingFamilies(), 9, bold);
}

const QColor kBlack{0, 0, 0};
const QColor kWhite{255, 255, 255};
const QColor kBlue{0, 0, 255};
const QColor kPurple{128, 0, 128};
const QColor kRed{255, 0, 0};

const QString kTestCaption = QStringLiteral("TEST~");
const QString kStopCaption = QStringLiteral("STOP!");
const QString kOutputRole = QStringLiteral(" Output");
const QString kInputRole = QStringLiteral("  Input");

// Places a control; its size is fixed, so a caption change never asks its parent for a layout.
template <typename Widget>
Widget* Place(Widget* widget, const char* name, QRect geometry) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->move(geometry.topLeft());
    widget->setFixedSize(geometry.size());
    return widget;
}

template <typename Label = QLabel>
Label* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect geometry) {
    auto* label = Place(new Label(parent), name, geometry);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setText(text);
    return label;
}

Readout* MakeReadout(FramePacer* pacer, QWidget* parent, const char* name, QRect geometry) {
    return Place(new Readout(pacer, parent), name, geometry);
}

void SetTextColour(QWidget* widget, QColor colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

CaptionFrame* MakeFrame(QWidget* parent, const char* name, const QString& caption, QColor colour,
                        bool bold, QRect geometry) {
    return Place(new CaptionFrame(caption, colour, MingFont(bold), parent), name, geometry);
}

QLabel* MakeRoleLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = Place(new RoleLabel(parent), name, Twips(1320, 0, 735, 255));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setText(text);
    label->setFont(MingFont(true));
    label->setFrameStyle(QFrame::Box | QFrame::Plain);
    label->setLineWidth(1);
    // Its size is fixed, so that a new text, forty times a second in a running test, does not
    // post a layout request to its frame (which has no layout to redo).
    label->setFixedSize(label->size());
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, kBlack);
    palette.setColor(QPalette::WindowText, kWhite);
    label->setPalette(palette);
    label->setAutoFillBackground(true);
    return label;
}

QRadioButton* MakeOption(QWidget* parent, const char* name, const QString& text, QRect geometry) {
    auto* option = Place(new QRadioButton(text, parent), name, geometry);
    option->setFont(MingFont(true));
    return option;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect geometry) {
    auto* button = Place(new QPushButton(text, parent), name, geometry);
    button->setFont(MingFont(true));
    button->setAutoDefault(false);
    return button;
}

QString ArrayName(const char* array, int index) {
    return QStringLiteral("%1(%2)").arg(QLatin1String(array)).arg(index);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    LoadWindowFonts();
    InstallCrispTextStyle();
    InstallWindowAccessibility();
    setObjectName(QStringLiteral("Form1"));
    // Laid out by the drawing, not by the language: Qt's -reverse or a right-to-left locale would
    // mirror the labels and the slider (undoing its inversion) but not the places.
    setLayoutDirection(Qt::LeftToRight);
    setFont(MingFont(false));
    setFixedSize(Px(9735), Px(3285));
    // The status line lies under the frames where they overlap it, so it is made first.
    statusLine_ = MakeLabel(this, "Label3", QString(), Twips(7680, 2445, 1935, 255));
    statusLine_->setFont(LayoutFont(TimesFamilies(), 9.75, true));
    SetTextColour(statusLine_, kRed);
    pacer_ = new FramePacer(this);
    buildChannelRows();
    buildBottomControls();
    connectControls();
    orderTabs();
    runStartUp();
    destroyedElsewhere_ = std::make_unique<DestroyedElsewhere>(*this, [this] {
        if (!ended_) {
            std::fprintf(stderr, "%s: the window was destroyed by another program; ending\n",
                         qPrintable(QCoreApplication::applicationName()));
            endProgram();
        }
    });
    QCoreApplication::instance()->installNativeEventFilter(destroyedElsewhere_.get());
}

MainWindow::~MainWindow() = default;

void MainWindow::buildChannelRows() {
    struct ChannelFrames {
        const char* frame;
        const char* caption;
        int y;
        std::array<const char*, 3> portFrames;  // ports C, B, A, left to right
        std::array<const char*, 3> portCaptions;
        const char* roleName;
        const char* roleText;
        const char* labelArray;
        const char* shapeArray;
    };
    const std::array<ChannelFrames, 2> channels{{
        {"Frame1",
         "[ Channel 1 ]",
         120,
         {"Frame5", "Frame4", "Frame3"},
         {"Port 1C", "Port 1B", "Port 1A"},
         "Label7",
         " Output",
         "Label1",
         "Shape1"},
        {"Frame2",
         "[ Channel 2 ]",
         1320,
         {"Frame8", "Frame7", "Frame6"},
         {"Port 2C", "Port 2B", "Port 2A"},
         "Label8",
         " Input",
         "Label2",
         "Shape2"},
    }};
    for (int c = 0; c < 2; ++c) {
        const ChannelFrames& names = channels[c];
        CaptionFrame* frame = MakeFrame(this, names.frame, QString::fromUtf8(names.caption), kBlack,
                                        true, Twips(120, names.y, 9495, 1095));
        QLabel* role = MakeRoleLabel(frame, names.roleName, QString::fromLatin1(names.roleText));
        (c == 0 ? channel1Role_ : channel2Role_) = role;
        const Channel channel = c == 0 ? Channel::One : Channel::Two;
        for (int column = 0; column < 3; ++column) {
            CaptionFrame* portFrame = MakeFrame(
                frame, names.portFrames[column], QString::fromLatin1(names.portCaptions[column]),
                kPurple, false, Twips(120 + 3120 * column, 240, 3015, 735));
            buildPortBits(portFrame, channel, 2 - column, names.labelArray, names.shapeArray);
        }
        BitLabelRow& labels = c == 0 ? channel1BitLabels_ : channel2BitLabels_;
        // Along the row, bit 23 is drawn at the left end and bit 0 at the right end.
        for (int i = 0; i < kChannelLines; ++i) {
            labels[i]->setNeighbours(i + 1 < kChannelLines ? labels[i + 1] : nullptr,
                                     i > 0 ? labels[i - 1] : nullptr);
        }
    }
}

void MainWindow::buildPortBits(QWidget* portFrame, Channel channel, int port,
                               const char* labelArray, const char* shapeArray) {
    const bool first = channel == Channel::One;
    BitLabelRow& labels = first ? channel1BitLabels_ : channel2BitLabels_;
    LampRow& lamps = first ? channel1Lamps_ : channel2Lamps_;
    for (int k = 0; k < 8; ++k) {
        const int i = 8 * port + k;
        const int x = 120 + 360 * (7 - k);
        const QString line = QString::fromStdString(LineName(channel, i));
        // Channel 1's labels start in the window-background colour (the first one white),
        // channel 2's in the button-face colour, until manual mode repaints them.
        const QColor background = first ? (i == 0 ? kWhite : palette().color(QPalette::Base))
                                        : palette().color(QPalette::Button);
        auto* label = Place(new BitLabel(QString::number(k), line, background, portFrame),
                            qPrintable(ArrayName(labelArray, i)), Twips(x, 360, 255, 255));
        label->setFont(LayoutFont(TimesFamilies(), 9.75, true));
        label->hide();
        labels[i] = label;
        const QColor outline = first ? kBlack : palette().color(QPalette::WindowText);
        lamps[i] = Place(new Lamp(kLampOff, outline, line, pacer_, portFrame),
                         qPrintable(ArrayName(shapeArray, i)), Twips(x, 360, 195, 195));
    }
}

void MainWindow::buildBottomControls() {
    CaptionFrame* readoutFrame =
        MakeFrame(this, "Frame11", QStringLiteral("[Signal Display (HEX)]"), kBlue, true,
                  Twips(120, 2520, 3375, 615));
    QLabel* outputCaption =
        MakeLabel(readoutFrame, "Label5", QStringLiteral("Output："), Twips(70, 300, 700, 200));
    outputCaption->setFont(MingFont(true));
    outputReadout_ = MakeReadout(pacer_, readoutFrame, "OutP", Twips(840, 300, 855, 195));
    QLabel* inputCaption =
        MakeLabel(readoutFrame, "Label6", QStringLiteral("Input："), Twips(1800, 300, 580, 195));
    inputCaption->setFont(MingFont(true));
    inputReadout_ = MakeReadout(pacer_, readoutFrame, "InP", Twips(2520, 300, 855, 195));
    // Named after their captions' words, which assistive tools also find as their labels.
    outputReadout_->setAccessibleName(QStringLiteral("Output"));
    inputReadout_->setAccessibleName(QStringLiteral("Input"));
    outputCaption->setBuddy(outputReadout_);
    inputCaption->setBuddy(inputReadout_);

    CaptionFrame* modeFrame = MakeFrame(this, "Frame9", QStringLiteral("[Test Mode]"), kBlue, true,
                                        Twips(3600, 2520, 2535, 615));
    manualOption_ =
        MakeOption(modeFrame, "Manual", QStringLiteral("Manual"), Twips(240, 240, 975, 255));
    autoOption_ = MakeOption(modeFrame, "Auto", QStringLiteral("Auto"), Twips(1560, 240, 855, 255));
    autoOption_->setChecked(true);

    speedFrame_ = MakeFrame(this, "Frame10", QStringLiteral("[Speed]"), kBlue, true,
                            Twips(6240, 2520, 1455, 615));
    speedSlider_ = Place(new SpeedSlider(speedFrame_), "Speed", Twips(60, 180, 1335, 255));
    speedSlider_->setRange(1, 1500);
    speedSlider_->setValue(750);
    speedSlider_->setSingleStep(100);
    speedSlider_->setPageStep(250);
    speedSlider_->setTickPosition(QSlider::NoTicks);
    // Its trailing spaces count in its right alignment as far as they fit, as in a classic label
    // (the whole caption is wider than the label): they hold "Fast" off the frame's edge.
    speedCaption_ = MakeLabel<SpacedLabel>(speedFrame_, "Label4",
                                           QStringLiteral("  Slow               Fast        "),
                                           Twips(0, 390, 1455, 210));
    speedCaption_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    speedCaption_->setFont(LayoutFont(TimesFamilies(), 8.25, false));
    SetTextColour(speedCaption_, kBlack);

    outputChannelFrame_ = MakeFrame(this, "Output", QStringLiteral("[Output CH]"), kBlue, true,
                                    Twips(6240, 2520, 1455, 615));
    ch1Option_ =
        MakeOption(outputChannelFrame_, "Ch1", QStringLiteral("Ch1"), Twips(50, 240, 650, 255));
    ch2Option_ =
        MakeOption(outputChannelFrame_, "Ch2", QStringLiteral("Ch2"), Twips(750, 240, 650, 255));
    ch1Option_->setChecked(true);
    outputChannelFrame_->hide();

    startStopButton_ = MakeButton(this, "Strat_BT", kTestCaption, Twips(7800, 2760, 855, 375));
    endButton_ = MakeButton(this, "End_BT", QStringLiteral("END!!!"), Twips(8760, 2760, 855, 375));

    stepTimer_ = new QTimer(this);
    stepTimer_->setObjectName(QStringLiteral("Timer1"));
    stepTimer_->setTimerType(Qt::PreciseTimer);
    stepTimer_->setInterval(250);
}

void MainWindow::connectControls() {
    connect(startStopButton_, &QPushButton::clicked, this, &MainWindow::startStopClicked);
    connect(endButton_, &QPushButton::clicked, this, &MainWindow::endClicked);
    connect(stepTimer_, &QTimer::timeout, this, &MainWindow::timerTicked);
    connect(autoOption_, &QRadioButton::clicked, this, &MainWindow::autoClicked);
    connect(manualOption_, &QRadioButton::clicked, this, &MainWindow::manualClicked);
    connect(ch1Option_, &QRadioButton::clicked, this, &MainWindow::ch1Clicked);
    connect(ch2Option_, &QRadioButton::clicked, this, &MainWindow::ch2Clicked);
    for (const Channel channel : {Channel::One, Channel::Two}) {
        for (int i = 0; i < kChannelLines; ++i) {
            connect(bitLabels(channel)[i], &BitLabel::clicked, this,
                    [this, channel, i] { bitLabelClicked(channel, i); });
        }
    }
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
             startStopButton_, endButton_, manualOption_, autoOption_, ch1Option_, ch2Option_}) {
        PressOnReturn(button);
    }
    TabIntoSelectedOption(manualOption_, autoOption_);
    TabIntoSelectedOption(ch1Option_, ch2Option_);
}

void MainWindow::orderTabs() {
    // Qt orders only controls that take the focus; the bit labels take it in manual mode.
    for (const BitLabelRow* row : {&channel1BitLabels_, &channel2BitLabels_}) {
        for (BitLabel* label : *row) {
            label->setFocusPolicy(Qt::StrongFocus);
        }
    }
    // As the window reads: the driving row's bit labels (manual mode) from left to right, the
    // mode, the speed or the output channel, then the buttons. Focus starts on "TEST~".
    std::vector<QWidget*> order;
    for (const BitLabelRow* row : {&channel1BitLabels_, &channel2BitLabels_}) {
        for (int i = kChannelLines - 1; i >= 0; --i) {
            order.push_back((*row)[i]);
        }
    }
    for (QWidget* control :
         std::initializer_list<QWidget*>{manualOption_, autoOption_, speedSlider_, ch1Option_,
                                         ch2Option_, startStopButton_, endButton_}) {
        order.push_back(control);
    }
    for (size_t k = 1; k < order.size(); ++k) {
        QWidget::setTabOrder(order[k - 1], order[k]);
    }
    for (const BitLabelRow* row : {&channel1BitLabels_, &channel2BitLabels_}) {
        for (BitLabel* label : *row) {
            label->setFocusPolicy(Qt::NoFocus);
        }
    }
    startStopButton_->setFocus();
}

void MainWindow::showEvent(QShowEvent* event) {
    // Focus is shown from the start, not only after the first key press.
    setAttribute(Qt::WA_KeyboardFocusChange);
    QWidget::showEvent(event);
}

void MainWindow::runStartUp() {
    const StartUpResult result = StartUp();
    setWindowTitle(result.card.facts.simulated()
                       ? QStringLiteral("Vornel(loopback) - simulated card")
                       : QStringLiteral("Vornel(loopback)"));
    statusLine_->setText(QString::fromStdString(result.statusText));
    // The reason quotes settings, which may hold anything: it is shown as the text it is, never
    // as markup.
    const QString reason = QString::fromStdString(result.card.message);
    statusLine_->setToolTip(Qt::mightBeRichText(reason) ? Qt::convertFromPlainText(reason)
                                                        : reason);
    state_ = result.state;
}

QColor MainWindow::buttonFace() const {
    return palette().color(QPalette::Button);
}

const LampRow& MainWindow::lamps(Channel channel) const {
    return channel == Channel::One ? channel1Lamps_ : channel2Lamps_;
}

const BitLabelRow& MainWindow::bitLabels(Channel channel) const {
    return channel == Channel::One ? channel1BitLabels_ : channel2BitLabels_;
}

void MainWindow::displayPortSignal(int32_t signal, bool row) {
    DisplayPortSignal(signal, row ? channel2Lamps_ : channel1Lamps_);
}

void MainWindow::showRoles(bool ch1Output) {
    // Called at every step of a running test, which changes the direction once in 24 steps.
    if (rolesShown_ == ch1Output) {
        return;
    }
    rolesShown_ = ch1Output;
    const QString& channel1Text = ch1Output ? kOutputRole : kInputRole;
    const QString& channel2Text = ch1Output ? kInputRole : kOutputRole;
    if (channel1Role_->text() != channel1Text) {
        channel1Role_->setText(channel1Text);
    }
    if (channel2Role_->text() != channel2Text) {
        channel2Role_->setText(channel2Text);
    }
}

void MainWindow::startStopClicked() {
    if (ended_) {
        return;
    }
    if (StartOrStop(state_)) {
        stepTimer_->start();
        startStopButton_->setText(kStopCaption);
    } else {
        stepTimer_->stop();
        startStopButton_->setText(kTestCaption);
    }
}

void MainWindow::timerTicked() {
    if (ended_) {
        return;
    }
    const AutomaticStepResult step = AutomaticStep(state_, speedSlider_->value());
    showRoles(step.ch1Output);
    // Setting a running timer's interval restarts it; leaving an unchanged one alone keeps the
    // steps on the precise timer's own schedule instead of drifting by each step's run time.
    if (stepTimer_->interval() != step.intervalMs) {
        stepTimer_->setInterval(step.intervalMs);
    }
    const Channel driving = DrivingChannel(step.ch1Output);
    DisplayPortSignal(static_cast<int32_t>(step.written), lamps(driving));
    outputReadout_->setText(HexDigits(static_cast<int32_t>(step.written)).view());
    DisplayPortSignal(step.read, lamps(OtherChannel(driving)));
    inputReadout_->setText(HexDigits(step.read).view());
}

void MainWindow::bitLabelClicked(Channel channel, int index) {
    if (ended_) {
        return;
    }
    const std::optional<ManualClickResult> click = ManualClick(state_, channel, index);
    if (!click) {
        return;  // a label of the reading channel
    }
    bitLabels(channel)[index]->setBackground(click->bitSet ? kDrivingBitSet : kDrivingBitClear);
    bitLabels(channel)[index]->setChecked(click->bitSet);
    outputReadout_->setText(HexReadout(static_cast<int32_t>(click->written)));
    inputReadout_->setText(HexReadout(click->read));
    MarkReadLines(click->read, bitLabels(OtherChannel(channel)), buttonFace());
}

void MainWindow::autoClicked() {
    if (ended_) {
        return;
    }
    autoOption_->setChecked(true);
    speedFrame_->show();
    speedSlider_->show();
    speedCaption_->show();
    startStopButton_->setEnabled(true);
    outputChannelFrame_->hide();
    outputReadout_->clear();
    inputReadout_->clear();
    for (int i = 0; i < kChannelLines; ++i) {
        channel1Lamps_[i]->show();
        channel2Lamps_[i]->show();
        channel1BitLabels_[i]->hide();
        channel2BitLabels_[i]->hide();
    }
}

void MainWindow::manualClicked() {
    if (ended_) {
        return;
    }
    manualOption_->setChecked(true);
    speedFrame_->hide();
    speedSlider_->hide();
    speedCaption_->hide();
    startStopButton_->setEnabled(false);
    outputChannelFrame_->show();
    outputReadout_->clear();
    inputReadout_->clear();
    startStopButton_->setText(kTestCaption);
    for (int i = 0; i < kChannelLines; ++i) {
        channel1Lamps_[i]->hide();
        channel2Lamps_[i]->hide();
        channel1BitLabels_[i]->show();
        channel2BitLabels_[i]->show();
        channel1Lamps_[i]->setFill(kLampOff);
        channel2Lamps_[i]->setFill(kLampOff);
    }
    stepTimer_->stop();
    EnterManualMode(state_);
    // Selecting the option that matches the direction acts as a click on it when it changes the
    // selection (the automatic test may have swapped the direction since the option was chosen).
    QRadioButton* option = state_.Ch1Output ? ch1Option_ : ch2Option_;
    if (!option->isChecked()) {
        option->setChecked(true);
        chooseChannel(state_.Ch1Output);
    }
    // The role labels show the last automatic step's direction, which the swap after bit 23 has
    // already turned: they name the driving channel again whether or not the option changed.
    showRoles(state_.Ch1Output);
    paintManualRows(state_.Ch1Output);
}

void MainWindow::ch1Clicked() {
    chooseChannel(true);
}

void MainWindow::ch2Clicked() {
    chooseChannel(false);
}

void MainWindow::chooseChannel(bool ch1Output) {
    if (ended_) {
        return;
    }
    (ch1Output ? ch1Option_ : ch2Option_)->setChecked(true);
    showRoles(ch1Output);
    ChooseDrivingChannel(state_, ch1Output);
    paintManualRows(ch1Output);
}

void MainWindow::paintManualRows(bool ch1Output) {
    const Channel driving = DrivingChannel(ch1Output);
    PaintBitLabels(bitLabels(driving), kDrivingBitClear);
    // Every line of the reading channel in the colour of a line that reads 0.
    MarkReadLines(0, bitLabels(OtherChannel(driving)), buttonFace());
    for (BitLabel* label : bitLabels(OtherChannel(driving))) {
        label->setCheckable(false);
    }
    for (BitLabel* label : bitLabels(driving)) {
        label->setCheckable(true);
        label->setChecked(false);
    }
}

void MainWindow::endClicked() {
    endProgram();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    endProgram();
    event->accept();
}

void MainWindow::endProgram() {
    // No confirmation and no further port access: the port library stays open, as it must,
    // and every trace line is already in its file.
    ended_ = true;
    stepTimer_->stop();
    QCoreApplication::exit(0);
}
