// The program's one window, Form1: both channels' lamp rows and bit labels, the hex readouts, the
// mode, speed and output-channel choices, the start/stop and end buttons and the status line.
// It holds the test state for the whole run; the handlers below are what its controls' events
// call, and tests and benchmarks call them directly as the event would.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>

#include "card/card_io.h"
#include "test/test_state.h"
#include "window/signal_display.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;
class CaptionFrame;
class DestroyedElsewhere;
class FramePacer;
class Readout;

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    // Builds every control, then runs start-up (port library, card address, status line).
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    const TestState& state() const { return state_; }

    void startStopClicked();
    void timerTicked();
    void bitLabelClicked(Channel channel, int index);
    void autoClicked();
    void manualClicked();
    void ch1Clicked();
    void ch2Clicked();
    // Ends the program at once with status 0: the timer stops and no handler touches a port again.
    void endClicked();

    // Paints a lamp row from a channel word: row false = channel 1's lamps, true = channel 2's.
    void displayPortSignal(int32_t signal, bool row);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void buildChannelRows();
    // The bit labels and lamps of port `port` (0 to 2: A, B, C) of `channel`, bit 7 at the left.
    void buildPortBits(QWidget* portFrame, Channel channel, int port, const char* labelArray,
                       const char* shapeArray);
    void buildBottomControls();
    void connectControls();
    void orderTabs();
    void runStartUp();
    void showRoles(bool ch1Output);
    void chooseChannel(bool ch1Output);
    void paintManualRows(bool ch1Output);
    void endProgram();
    QColor buttonFace() const;
    const LampRow& lamps(Channel channel) const;
    const BitLabelRow& bitLabels(Channel channel) const;

    TestState state_;
    bool ended_ = false;
    // The direction the role labels name, once they name one.
    std::optional<bool> rolesShown_;
    std::unique_ptr<DestroyedElsewhere> destroyedElsewhere_;
    FramePacer* pacer_ = nullptr;

    // Each control's objectName is its name in the drawing ("Frame10", "Strat_BT", "Label1(23)"),
    // which assistive tools and tests find it by; the members are named by what the controls are.
    CaptionFrame* speedFrame_ = nullptr;          // Frame10
    CaptionFrame* outputChannelFrame_ = nullptr;  // Output
    QLabel* statusLine_ = nullptr;                // Label3
    QLabel* speedCaption_ = nullptr;              // Label4, "Slow ... Fast"
    QLabel* channel1Role_ = nullptr;              // Label7
    QLabel* channel2Role_ = nullptr;              // Label8
    Readout* outputReadout_ = nullptr;            // OutP
    Readout* inputReadout_ = nullptr;             // InP
    QPushButton* startStopButton_ = nullptr;      // Strat_BT
    QPushButton* endButton_ = nullptr;            // End_BT
    QRadioButton* manualOption_ = nullptr;        // Manual
    QRadioButton* autoOption_ = nullptr;          // Auto
    QRadioButton* ch1Option_ = nullptr;           // Ch1
    QRadioButton* ch2Option_ = nullptr;           // Ch2
    QSlider* speedSlider_ = nullptr;              // Speed
    QTimer* stepTimer_ = nullptr;                 // Timer1
    LampRow channel1Lamps_{};                     // Shape1(0) to Shape1(23)
    LampRow channel2Lamps_{};                     // Shape2(0) to Shape2(23)
    BitLabelRow channel1BitLabels_{};             // Label1(0) to Label1(23)
    BitLabelRow channel2BitLabels_{};             // Label2(0) to Label2(23)
};
