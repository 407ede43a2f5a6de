// The window as it comes up: every control's place, size, text, font, colour and visibility, and
// the settings of the slider and the timer.
#include <QAbstractButton>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

#include "card/card_access.h"
#include "card/chooser/card_chooser.h"
#include "test/test_state.h"
#include "tests/stderr_capture.h"
#include "tests/window_fixture.h"
#include "window/crisp_text.h"
#include "window/window_fonts.h"

// Compares a newly built window, control by control, with tables of expected values, and measures
// its drawn text. A function ending in _data fills a table, and the test of the same name runs
// once for each row, fetching the columns by name. A new fixture is made before a row and
// destroyed after it, so a test may move the slider or change a text without touching the next.
// The text-fitting tests take a control's font, text and width from RoomOf, with LaterText
// supplying what some controls show once running.
class WindowLayoutTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test finds init and cleanup by name and calls them around each data row, not just around
    // each function.
    void init() { fixture = std::make_unique<WindowOnLoggingCard>(); }
    void cleanup() { fixture.reset(); }

    void windowSize();
    void captionNamesTheSimulation_data();
    void captionNamesTheSimulation();
    void placesRelativeToParent_data();
    void placesRelativeToParent();
    void bitPositions_data();
    void bitPositions();
    void placesInWindow_data();
    void placesInWindow();
    void texts_data();
    void texts();
    void frameCaptions_data();
    void frameCaptions();
    void labelFonts_data();
    void labelFonts();
    void substitutesForMissingFaces();
    void everyTextIsInItsFace();
    void firstInstalledFace_data();
    void firstInstalledFace();
    void textFitsAtEveryScale_data();
    void textFitsAtEveryScale();
    void drawnAsQtDrawsItAtOneToOne_data();
    void drawnAsQtDrawsItAtOneToOne();
    void startColours();
    void startVisibility();
    void speedSlider();
    void speedSliderMaximumIsAtTheLeft_data();
    void speedSliderMaximumIsAtTheLeft();
    void timerSettings();
    void statusLineEvenlySpaced_data();
    void statusLineEvenlySpaced();

  private:
    // Owns the window under test. It may be emptied early, as the caption test does, because
    // resetting an empty pointer in cleanup does nothing.
    std::unique_ptr<WindowOnLoggingCard> fixture;
};

void WindowLayoutTest::windowSize() {
    MainWindow& window = *fixture->window;
    QCOMPARE(window.objectName(), QStringLiteral("Form1"));
    QCOMPARE(window.size(), QSize(649, 219));
    // Minimum and maximum both equal the size, which is what keeps the window from being resized;
    // comparing the size alone would let a resizable window pass.
    QCOMPARE(window.minimumSize(), QSize(649, 219));
    QCOMPARE(window.maximumSize(), QSize(649, 219));
}

void WindowLayoutTest::captionNamesTheSimulation_data() {
    QTest::addColumn<QString>("simulation");  // KIVLIB_CARD for the simulation; empty: hardware
    QTest::addColumn<QString>("caption");
    QTest::newRow("hardware") << QString() << "Vornel(loopback)";
    QTest::newRow("simulated card") << "sim"
                                    << "Vornel(loopback) - simulated card";
    // A refused sim: setting leaves no card at all, simulated or not.
    QTest::newRow("refused simulation") << "sim:bogus=1"
                                        << "Vornel(loopback)";
}

void WindowLayoutTest::captionNamesTheSimulation() {
    QFETCH(QString, simulation);
    QFETCH(QString, caption);
    // The fixture's own window goes before another port library is installed, so no window made
    // with the earlier library is alive while the caption is tested.
    fixture.reset();
    StderrCapture err;
    // An empty setting means the hardware row, which installs the logging card directly; the other
    // rows go through ChooseCardAccess, as the choice it makes is what they test.
    if (!simulation.isEmpty()) {
        PortSettings settings;
        settings.card = simulation.toStdString();
        InstallPortLibrary(ChooseCardAccess(settings));
    } else {
        InstallPortLibrary(LoggingCard(std::make_shared<AccessLog>(), 0x300));
    }
    // Built only after the library is installed, since the title is read straight after
    // construction with no event processed in between.
    MainWindow window;
    QCOMPARE(window.windowTitle(), caption);
}

// Places in pixels, worked out from the twips of the layout at 15 twips to the pixel.
void WindowLayoutTest::placesRelativeToParent_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    // The control's name is also the row's name, so a failing row says which control is out of
    // place.
    auto row = [](const char* name, const char* parent, QRect geometry) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent) << geometry;
    };
    // The two channel frames leave equal margins: 8 + 633 = 641, which is 8 short of the window's
    // 649.
    row("Frame1", "Form1", {8, 8, 633, 73});
    row("Frame2", "Form1", {8, 88, 633, 73});
    row("Frame11", "Form1", {8, 168, 225, 41});
    row("Frame9", "Form1", {240, 168, 169, 41});
    row("Frame10", "Form1", {416, 168, 97, 41});
    // The same rectangle as Frame10: the two share one place in the window, and at the start
    // Frame10 is shown and Output hidden (see startVisibility).
    row("Output", "Form1", {416, 168, 97, 41});
    // Ends at 512 + 129 = 641, in line with the channel frames and with End_BT, which ends at 584
    // + 57 = 641.
    row("Label3", "Form1", {512, 163, 129, 17});
    row("Strat_BT", "Form1", {520, 184, 57, 25});
    row("End_BT", "Form1", {584, 184, 57, 25});
    // Port frames stand 208 pixels apart, at 8, 216 and 424, with port C at the left and port A at
    // the right, so bit numbers fall from left to right across the whole row.
    row("Frame5", "Frame1", {8, 16, 201, 49});
    row("Frame4", "Frame1", {216, 16, 201, 49});
    row("Frame3", "Frame1", {424, 16, 201, 49});
    row("Frame8", "Frame2", {8, 16, 201, 49});
    row("Frame7", "Frame2", {216, 16, 201, 49});
    row("Frame6", "Frame2", {424, 16, 201, 49});
    // Lies on the frame's caption line, so its x also limits the caption's room; RoomOf relies on
    // that.
    row("Label7", "Frame1", {88, 0, 49, 17});
    row("Label8", "Frame2", {88, 0, 49, 17});
    row("Label5", "Frame11", {5, 20, 47, 13});
    row("OutP", "Frame11", {56, 20, 57, 13});
    row("Label6", "Frame11", {120, 20, 39, 13});
    row("InP", "Frame11", {168, 20, 57, 13});
    row("Manual", "Frame9", {16, 16, 65, 17});
    row("Auto", "Frame9", {104, 16, 57, 17});
    row("Speed", "Frame10", {4, 12, 89, 17});
    row("Label4", "Frame10", {0, 26, 97, 14});
    row("Ch1", "Output", {3, 16, 43, 17});
    row("Ch2", "Output", {50, 16, 43, 17});
}

void WindowLayoutTest::placesRelativeToParent() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QWidget* control = fixture->control<QWidget>(name);
    // Checked first because the geometry is relative to the parent: the same numbers under another
    // parent would be another place in the window.
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
}

void WindowLayoutTest::bitPositions_data() {
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("portFrame");
    QTest::addColumn<int>("x");
    // Index / 8 picks the port (0 is A, 1 is B, 2 is C) and index % 8 the bit, which stands at x =
    // 8 + 24 * (7 - bit). Index 0 gives 8 + 168 = 176; index 19 is port C, bit 3, at 8 + 96 = 104.
    QTest::newRow("Label1(0): port 1A bit 0, right end") << 1 << 0 << "Frame3" << 176;
    QTest::newRow("Label1(7): port 1A bit 7, left end") << 1 << 7 << "Frame3" << 8;
    QTest::newRow("Label1(8): port 1B bit 0") << 1 << 8 << "Frame4" << 176;
    QTest::newRow("Label1(19): port 1C bit 3") << 1 << 19 << "Frame5" << 104;
    QTest::newRow("Label1(23): port 1C bit 7") << 1 << 23 << "Frame5" << 8;
    QTest::newRow("Label2(0): port 2A bit 0") << 2 << 0 << "Frame6" << 176;
    QTest::newRow("Label2(13): port 2B bit 5") << 2 << 13 << "Frame7" << 56;
    QTest::newRow("Label2(23): port 2C bit 7") << 2 << 23 << "Frame8" << 8;
}

void WindowLayoutTest::bitPositions() {
    QFETCH(int, channel);
    QFETCH(int, index);
    QFETCH(QString, portFrame);
    QFETCH(int, x);
    const Channel which = channel == 1 ? Channel::One : Channel::Two;
    BitLabel* label = fixture->bitLabel(which, index);
    Lamp* lamp = fixture->lamp(which, index);
    QCOMPARE(label->parentWidget()->objectName(), portFrame);
    QCOMPARE(lamp->parentWidget()->objectName(), portFrame);
    // The label and the lamp of a bit share their top left corner, the label being 4 pixels larger
    // each way, so the two are meant to be seen in turn, not side by side.
    QCOMPARE(label->geometry(), QRect(x, 24, 17, 17));
    QCOMPARE(lamp->geometry(), QRect(x, 24, 13, 13));
    // The number restarts at each port: index 19 shows 3.
    QCOMPARE(label->text(), QString::number(index % 8));
}

// Where controls land in the window's client area.
void WindowLayoutTest::placesInWindow_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    // The sum of the offsets down the parents: x is 8 + 424 + 176 = 608 through Frame1 and Frame3,
    // y is 8 + 16 + 24 = 48. The channel 2 lamp below differs only in Frame2's y: 88 + 16 + 24 =
    // 128.
    QTest::newRow("Shape1(0)") << "Shape1(0)" << QRect(608, 48, 13, 13);
    QTest::newRow("Shape2(0)") << "Shape2(0)" << QRect(608, 128, 13, 13);
    QTest::newRow("Label1(23)") << "Label1(23)" << QRect(24, 48, 17, 17);
    QTest::newRow("Label2(15)") << "Label2(15)" << QRect(232, 128, 17, 17);
    QTest::newRow("Label8") << "Label8" << QRect(96, 88, 49, 17);
    // Inside Frame11, which is at 8, 168: 8 + 56 = 64 and 168 + 20 = 188.
    QTest::newRow("OutP") << "OutP" << QRect(64, 188, 57, 13);
    QTest::newRow("Speed") << "Speed" << QRect(420, 180, 89, 17);
    QTest::newRow("Ch2") << "Ch2" << QRect(466, 184, 43, 17);
}

void WindowLayoutTest::placesInWindow() {
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QWidget* control = fixture->control<QWidget>(name);
    // Adds up the positions of all parents up to the window, which must be an ancestor of the
    // control. It works from geometry, not from painting, so controls hidden at the start, such as
    // Ch2, are measured too.
    const QPoint topLeft = control->mapTo(fixture->window.get(), QPoint(0, 0));
    QCOMPARE(QRect(topLeft, control->size()), place);
}

void WindowLayoutTest::texts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    auto row = [](const char* name, const QString& text) {
        QTest::newRow(name) << QString::fromLatin1(name) << text;
    };
    // The leading space is part of the text and is compared exactly.
    row("Label7", QStringLiteral(" Output"));
    row("Label8", QStringLiteral(" Input"));
    // The colon is the full-width one, U+FF1A; an ASCII colon would not match, and the face chosen
    // for this label must have the character.
    row("Label5", QStringLiteral("Output："));
    row("Label6", QStringLiteral("Input："));
    row("OutP", QString());
    row("InP", QString());
    // Both words are in one label, so the runs of spaces decide where they stand under the
    // slider's ends; changing their number moves the words.
    row("Label4", QStringLiteral("  Slow               Fast        "));
    row("Label3", QStringLiteral("Get card address OK !!"));
    row("Manual", QStringLiteral("Manual"));
    row("Auto", QStringLiteral("Auto"));
    row("Ch1", QStringLiteral("Ch1"));
    row("Ch2", QStringLiteral("Ch2"));
    row("Strat_BT", QStringLiteral("TEST~"));
    row("End_BT", QStringLiteral("END!!!"));
}

void WindowLayoutTest::texts() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QObject* control = fixture->control<QWidget>(name);
    // Read through the Qt property, which labels and buttons both have, so one comparison serves
    // both kinds without a cast.
    QCOMPARE(control->property("text").toString(), text);
}

void WindowLayoutTest::frameCaptions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<bool>("bold");
    const QColor black(0, 0, 0), blue(0, 0, 255), purple(128, 0, 128);
    auto row = [](const char* name, const char* caption, QColor colour, bool bold) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(caption) << colour
                            << bold;
    };
    row("Frame1", "[ Channel 1 ]", black, true);
    row("Frame2", "[ Channel 2 ]", black, true);
    row("Frame11", "[Signal Display (HEX)]", blue, true);
    row("Frame9", "[Test Mode]", blue, true);
    row("Frame10", "[Speed]", blue, true);
    row("Output", "[Output CH]", blue, true);
    row("Frame5", "Port 1C", purple, false);
    row("Frame4", "Port 1B", purple, false);
    row("Frame3", "Port 1A", purple, false);
    row("Frame8", "Port 2C", purple, false);
    row("Frame7", "Port 2B", purple, false);
    row("Frame6", "Port 2A", purple, false);
}

void WindowLayoutTest::frameCaptions() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QColor, colour);
    QFETCH(bool, bold);
    auto* frame = fixture->control<CaptionFrame>(name);
    QCOMPARE(frame->caption(), caption);
    QCOMPARE(frame->captionColour(), colour);
    QCOMPARE(frame->captionFont().bold(), bold);
    QCOMPARE(frame->captionFont().pixelSize(), 12);
    // The list must hold this one face with no fallback after it. The macro has to expand to a
    // string literal, since QStringLiteral takes nothing else.
    QCOMPARE(frame->captionFont().families(), QStringList{QStringLiteral(DIO_WINDOW_MING_FACE)});
}

// Fonts sized in pixels as at 96 dpi: 9 pt = 12 px, 9.75 pt = 13 px, 8.25 pt = 11 px.
void WindowLayoutTest::labelFonts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixels");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QColor>("textColour");
    // Neither of the window's faces (新細明體, Times New Roman) is installed here: the window asks
    // for its own cut of the Ming stand-in (the installed one where the build could not cut it)
    // and for the installed metric twin of Times.
    const QString ming = QStringLiteral(DIO_WINDOW_MING_FACE);
    const QString times = QStringLiteral("Liberation Serif");
    const QColor black(0, 0, 0), white(255, 255, 255), red(255, 0, 0);
    QTest::newRow("Label3") << "Label3" << times << 13 << true << red;
    QTest::newRow("Label4") << "Label4" << times << 11 << false << black;
    QTest::newRow("Label5") << "Label5" << ming << 12 << true << black;
    QTest::newRow("Label6") << "Label6" << ming << 12 << true << black;
    QTest::newRow("OutP") << "OutP" << ming << 12 << false << black;
    QTest::newRow("InP") << "InP" << ming << 12 << false << black;
    QTest::newRow("Label7") << "Label7" << ming << 12 << true << white;
    QTest::newRow("Label8") << "Label8" << ming << 12 << true << white;
    QTest::newRow("Label1(0)") << "Label1(0)" << times << 13 << true << black;
    QTest::newRow("Label2(17)") << "Label2(17)" << times << 13 << true << black;
    QTest::newRow("Strat_BT") << "Strat_BT" << ming << 12 << true << black;
    QTest::newRow("End_BT") << "End_BT" << ming << 12 << true << black;
    QTest::newRow("Manual") << "Manual" << ming << 12 << true << black;
    QTest::newRow("Auto") << "Auto" << ming << 12 << true << black;
    QTest::newRow("Ch1") << "Ch1" << ming << 12 << true << black;
    QTest::newRow("Ch2") << "Ch2" << ming << 12 << true << black;
}

void WindowLayoutTest::labelFonts() {
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, pixels);
    QFETCH(bool, bold);
    QFETCH(QColor, textColour);
    QWidget* control = fixture->control<QWidget>(name);
    // What the control asks for, not what is drawn: QFont gives back the request even if the face
    // is not installed. The drawn face is checked in substitutesForMissingFaces.
    QCOMPARE(control->font().families(), QStringList{family});
    QCOMPARE(control->font().pixelSize(), pixels);
    QCOMPARE(control->font().bold(), bold);
    // Only labels have their colour compared; for the button rows the colour column is filled but
    // not read.
    if (qobject_cast<QLabel*>(control)) {
        QCOMPARE(control->palette().color(QPalette::WindowText), textColour);
    }
}

// QFontInfo resolves a font to the face actually matched, where QFont only repeats the request. A
// readout, a button and the status label are sampled, covering both faces.
void WindowLayoutTest::substitutesForMissingFaces() {
    // The faces asked for are the ones drawn, not fallbacks.
    QCOMPARE(QFontInfo(fixture->readout("OutP")->font()).family(),
             QStringLiteral(DIO_WINDOW_MING_FACE));
    QCOMPARE(QFontInfo(fixture->control<QPushButton>("Strat_BT")->font()).family(),
             QStringLiteral(DIO_WINDOW_MING_FACE));
    QCOMPARE(QFontInfo(fixture->label("Label3")->font()).family(),
             QStringLiteral("Liberation Serif"));
}

// The window's own Ming face keeps only some characters: each face chosen must have every
// character of every text its controls can show, or the text would be drawn from another face.
void WindowLayoutTest::everyTextIsInItsFace() {
    // Gathered over all controls and reported together at the end, so one run lists every missing
    // character instead of stopping at the first.
    QStringList missing;
    auto check = [&missing](const QWidget* control, const QFont& font, const QString& text) {
        // The face itself, not Qt's merged fonts, which would find a character in another face.
        const QRawFont face = QRawFont::fromFont(font);
        // Goes by code point, so a character outside the basic plane is looked up once and not as
        // two surrogates. An empty text has nothing to look up and passes.
        for (const char32_t c : text.toUcs4()) {
            if (!face.supportsCharacter(c)) {
                // The code is padded to four hex digits, so a full-width colon reads U+ff1a. The
                // last call fills two places at once: a percent sign and digit within the text are
                // then not taken for the place of the face's name.
                missing << QStringLiteral("%1: U+%2 of \"%3\" not in %4")
                               .arg(control->objectName())
                               .arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'))
                               .arg(text, QFontInfo(font).family());
            }
        }
    };
    const QWidget* window = fixture->window.get();
    // The search goes through all levels and includes hidden controls, so the bit labels and the
    // option buttons in Output are checked although they are not on the screen yet.
    for (const QWidget* control : window->findChildren<QWidget*>()) {
        if (const auto* label = qobject_cast<const QLabel*>(control)) {
            check(label, label->font(), label->text());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
            check(button, button->font(), button->text());
        } else if (const auto* frame = qobject_cast<const CaptionFrame*>(control)) {
            check(frame, frame->captionFont(), frame->caption());
        }
    }
    // The texts the controls take later: the running test's caption and roles, every hex
    // digit, every start-up status.
    check(fixture->control<QPushButton>("Strat_BT"),
          fixture->control<QPushButton>("Strat_BT")->font(), QStringLiteral("STOP!"));
    check(fixture->label("Label7"), fixture->label("Label7")->font(),
          QStringLiteral(" Output  Input"));
    check(fixture->readout("OutP"), fixture->readout("OutP")->font(),
          QStringLiteral("0123456789ABCDEF"));
    // StartUpStatusText gives a view, so the conversion passes its length and does not count on a
    // terminating zero.
    for (const StartUpOutcome outcome :
         {StartUpOutcome::PortNotOpened, StartUpOutcome::AddressError, StartUpOutcome::AddressOk}) {
        check(fixture->label("Label3"), fixture->label("Label3")->font(),
              QString::fromUtf8(StartUpStatusText(outcome).data(),
                                static_cast<qsizetype>(StartUpStatusText(outcome).size())));
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
}

void WindowLayoutTest::firstInstalledFace_data() {
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("chosen");
    // In order of preference. The first row below lists the installed faces the other way round,
    // to show that this order decides and not the installed one.
    const QStringList candidates{"新細明體", "dio-loopback Ming", "AR PL UMing TW"};
    QTest::newRow("the window's own face")
        << QStringList{"AR PL UMing TW", "新細明體"} << QStringList{"新細明體"};
    QTest::newRow("the window's own cut")
        << QStringList{"AR PL UMing TW", "dio-loopback Ming"} << QStringList{"dio-loopback Ming"};
    QTest::newRow("only the installed stand-in")
        << QStringList{"AR PL UMing TW"} << QStringList{"AR PL UMing TW"};
    // Matching ignores case, and the result has the candidate's spelling, not the installed one.
    QTest::newRow("names in another case")
        << QStringList{"ar pl uming tw"} << QStringList{"AR PL UMing TW"};
    QTest::newRow("none: all, for Qt's own fallback") << QStringList{} << candidates;
}

void WindowLayoutTest::firstInstalledFace() {
    QFETCH(QStringList, installed);
    QFETCH(QStringList, chosen);
    QCOMPARE(FirstInstalled({"新細明體", "dio-loopback Ming", "AR PL UMing TW"}, installed),
             chosen);
}

// Each text in the width its control gives it, at 96 dpi and drawn in the pixels of a screen at
// every scale: a device-sized font is not exactly the small one scaled, and the bold Ming text is
// wider at 96 dpi than the boxes of the drawing allow for its stand-in face.
struct TextRoom {
    // For a frame this is the caption's font, which can differ from the widget's own.
    QFont font;
    QString text;
    int room = 0;  // logical pixels
    // The default for labels, options and captions; push buttons replace it, as their text is
    // centred.
    int flags = Qt::AlignLeft | Qt::AlignTop;
};

// Shared by the fitting test and the drawing test: the 22 names give 132 rows in the first, at six
// scales, and 22 in the second. A name added here must be one that RoomOf can handle.
static const QStringList kTextControls{
    "Label3", "Label5",  "Label6", "Label7", "Label8", "OutP",   "InP",    "Strat_BT",
    "End_BT", "Manual",  "Auto",   "Ch1",    "Ch2",    "Frame1", "Frame2", "Frame11",
    "Frame9", "Frame10", "Output", "Frame5", "Frame4", "Frame3"};

// The font, text and room of a control's text, as the control gives them.
static TextRoom RoomOf(QWidget* control, const QString& text) {
    QStyle* style = control->style();
    // Starts from the whole width of the control; the branches below take off what the text cannot
    // use. The text passed in counts only for push buttons and labels, as frames and radio buttons
    // use their own.
    TextRoom room{control->font(), text, control->width()};
    if (auto* frame = qobject_cast<CaptionFrame*>(control)) {
        room.font = frame->captionFont();
        room.text = frame->caption();
        // From where the caption starts to the frame's end, or to a channel's role label.
        room.room = control->width() - 8 - 2;
        // Only direct children count, so a role label further down cannot shorten the caption of
        // an outer frame.
        for (const char* roleName : {"Label7", "Label8"}) {
            if (auto* role = control->findChild<QLabel*>(QLatin1String(roleName),
                                                         Qt::FindDirectChildrenOnly)) {
                // In Frame1 this leaves 88 - 8 - 2 = 78 pixels, where the frame's full width would
                // give 633 - 8 - 2 = 623.
                room.room = role->x() - 8 - 2;
            }
        }
    } else if (auto* option = qobject_cast<QRadioButton*>(control)) {
        room.text = option->text();
        // The round indicator and the gap after it come from the style, so the room follows the
        // style in use and is no fixed number.
        room.room -= style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, option) +
                     style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, option);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
        room.text = text.isEmpty() ? button->text() : text;
        // Half the margin at each end. The multiplication comes first, so an odd margin is not
        // rounded down: 5 takes off 5 pixels in all, not 4.
        room.room -= 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) / 2;
        room.flags = Qt::AlignCenter;
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        room.text = text.isEmpty() ? label->text() : text;
        // The contents rectangle leaves out the label's frame, so a boxed label such as Label7 has
        // less than its 49 pixels.
        room.room = label->contentsRect().width();
    }
    return room;
}

static QString LaterText(const QString& name) {
    // An empty result tells RoomOf to use the control's present text. The readouts need an entry
    // because they are empty at the start, and an empty text would fit anywhere.
    if (name == "OutP" || name == "InP") {
        // Bit 23 alone, the highest of a channel's 24 lines, written in hex: six digits, where bit
        // 5 shows only 20.
        return QStringLiteral("800000");  // the widest a walking bit shows
    }
    if (name == "Strat_BT") {
        return QStringLiteral("STOP!");
    }
    return {};
}

void WindowLayoutTest::textFitsAtEveryScale_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("ratio");
    for (double ratio : {1.0, 1.25, 1.5, 1.75, 2.0, 3.0}) {
        for (const QString& name : kTextControls) {
            // The scale is printed in its shortest form, giving names such as "Label3 at 1.25x",
            // so that each scale has a row name of its own.
            QTest::addRow("%s at %gx", qPrintable(name), ratio) << name << ratio;
        }
    }
}

void WindowLayoutTest::textFitsAtEveryScale() {
    QFETCH(QString, name);
    QFETCH(double, ratio);
    const TextRoom room = RoomOf(fixture->control<QWidget>(name), LaterText(name));
    // Rounded down to whole device pixels: a room of 57 at 1.25 is 71.25 and counts as 71. The
    // tiny addend keeps a product that falls just short of a whole number from losing a pixel. The
    // height is generous even at 3x, where 13 pixels become 39, so the width is what is tested.
    const QRect box(0, 0, static_cast<int>(std::floor(room.room * ratio + 1e-6)), 100);
    const CrispLine line = LayOutCrispLine(room.font, ratio, box, room.flags, room.text);
    // Built before the checks so that each of them can report the same measurements.
    const QString where = QStringLiteral("\"%1\": ink %2 to %3 of %4 pixels at %5 px, %6 taken")
                              .arg(room.text)
                              .arg(line.ink.left())
                              .arg(line.ink.right())
                              .arg(box.width())
                              .arg(line.pixelSize)
                              .arg(line.tightened);
    // Whole, clear of the box's end.
    QVERIFY2(line.fits && line.ink.right() < box.right(), qPrintable(where));
    // Tightened, or at most a tenth smaller than the device's size of the font.
    QVERIFY2(line.pixelSize * 10 >= DeviceFont(room.font, ratio).font.pixelSize() * 9,
             qPrintable(where));
    // At 96 dpi the regular texts fit as the face sets them.
    if (ratio == 1.0 && !room.font.bold()) {
        // Bold texts are exempt here: they may be tightened at this scale too.
        QVERIFY2(line.tightened == 0, qPrintable(where));
    }
}

// At 96 dpi a text that fits its box is drawn exactly as Qt draws it: the window's own drawing
// changes nothing of a layout that is right to the pixel.
void WindowLayoutTest::drawnAsQtDrawsItAtOneToOne_data() {
    QTest::addColumn<QString>("name");
    for (const QString& name : kTextControls) {
        QTest::newRow(qPrintable(name)) << name;
    }
}

void WindowLayoutTest::drawnAsQtDrawsItAtOneToOne() {
    QFETCH(QString, name);
    const TextRoom room = RoomOf(fixture->control<QWidget>(name), LaterText(name));
    // Set in from the image's edges by 4 pixels at the sides and 3 above and below (3 + 20 + 3 =
    // 26), so ink that strays a little outside the box still lands in the image and is compared.
    const QRect box(4, 3, room.room, 20);
    // A tightened text is meant to differ from Qt's drawing, so its row is skipped and not failed.
    if (LayOutCrispLine(room.font, 1.0, box, room.flags, room.text).tightened != 0) {
        QSKIP("tightened to fit its box");
    }
    QImage qt(box.width() + 8, 26, QImage::Format_RGB32);
    // A new QImage has undefined contents; without the fill, the background would be undefined in
    // both pictures.
    qt.fill(Qt::white);
    // Copied after the fill, so both drawings start from the same pixels. The copy gets its own
    // data once a painter opens on it.
    QImage crisp = qt;
    {
        // The inner block ends the painter before the image is read; the second drawing does the
        // same.
        QPainter painter(&qt);
        painter.setFont(room.font);
        painter.drawText(box, room.flags | Qt::TextForceLeftToRight, room.text);
    }
    {
        QPainter painter(&crisp);
        painter.setFont(room.font);
        DrawCrispText(painter, box, room.flags, room.text);
    }
    // Compares every pixel without tolerance, so one differing shade of smoothing fails.
    QCOMPARE(crisp, qt);
}

void WindowLayoutTest::startColours() {
    const QColor black(0, 0, 0), white(255, 255, 255);
    // Expected colours that follow the desktop are taken from the window's palette, so the test
    // does not depend on the theme; the fixed ones are written out above.
    const QPalette& palette = fixture->window->palette();
    for (int i = 0; i < kChannelLines; ++i) {
        QCOMPARE(fixture->lamp(Channel::One, i)->fill(), black);
        QCOMPARE(fixture->lamp(Channel::Two, i)->fill(), black);
        QCOMPARE(fixture->lamp(Channel::One, i)->outline(), black);
        QCOMPARE(fixture->lamp(Channel::Two, i)->outline(), palette.color(QPalette::WindowText));
        // Bit 0 of channel 1 is the one label with a different background at the start.
        QCOMPARE(fixture->bitLabel(Channel::One, i)->background(),
                 i == 0 ? white : palette.color(QPalette::Base));
        QCOMPARE(fixture->bitLabel(Channel::Two, i)->background(), palette.color(QPalette::Button));
        QCOMPARE(fixture->bitLabel(Channel::One, i)->frameShape(), QFrame::Box);
        QCOMPARE(fixture->bitLabel(Channel::One, i)->alignment(), Qt::AlignCenter);
    }
    for (const char* role : {"Label7", "Label8"}) {
        QLabel* label = fixture->label(role);
        QVERIFY(label->autoFillBackground());
        QCOMPARE(label->palette().color(QPalette::Window), black);
        QCOMPARE(label->frameShape(), QFrame::Box);
    }
    // Masked to the horizontal part, so the vertical alignment is left open.
    QCOMPARE(fixture->label("Label4")->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
}

void WindowLayoutTest::startVisibility() {
    for (const char* shown : {"Frame10", "Speed", "Label4", "Frame1", "Frame2", "Frame9", "Frame11",
                              "Label3", "Strat_BT", "End_BT", "Manual", "Auto"}) {
        // isVisible is true only if all parents are shown as well, so this also needs the fixture
        // to have shown the window.
        QVERIFY2(fixture->widget(shown)->isVisible(), shown);
    }
    QVERIFY(!fixture->widget("Output")->isVisible());
    for (int i = 0; i < kChannelLines; ++i) {
        // Lamps and bit labels lie on the same spots, so exactly one of each pair may be visible:
        // at the start it is the lamp.
        QVERIFY(fixture->lamp(Channel::One, i)->isVisible());
        QVERIFY(fixture->lamp(Channel::Two, i)->isVisible());
        QVERIFY(!fixture->bitLabel(Channel::One, i)->isVisible());
        QVERIFY(!fixture->bitLabel(Channel::Two, i)->isVisible());
    }
    QVERIFY(fixture->button("Strat_BT")->isEnabled());
    QVERIFY(fixture->option("Auto")->isChecked());
    QVERIFY(!fixture->option("Manual")->isChecked());
    // The checked state does not depend on visibility, so it can be read while the enclosing
    // Output frame is hidden.
    QVERIFY(fixture->option("Ch1")->isChecked());
    QVERIFY(!fixture->option("Ch2")->isChecked());
}

void WindowLayoutTest::speedSlider() {
    QSlider* speed = fixture->speed();
    QCOMPARE(speed->orientation(), Qt::Horizontal);
    // The value is a wait, and a minimum of 1 keeps it from ever being zero.
    QCOMPARE(speed->minimum(), 1);
    QCOMPARE(speed->maximum(), 1500);
    QCOMPARE(speed->value(), 750);
    QCOMPARE(speed->singleStep(), 100);
    QCOMPARE(speed->pageStep(), 250);
    QCOMPARE(speed->tickPosition(), QSlider::NoTicks);
    // Two separate settings: the first mirrors the drawing, so the maximum is at the left, and the
    // second reverses the keys to match. With the first alone, the Left key would move the handle
    // to the right.
    QVERIFY(speed->invertedAppearance());
    QVERIFY(speed->invertedControls());
}

// The value is the wait between steps: the slow end (maximum) is at the left, under "Slow", and
// the keys and the mouse move the handle the way they point.
void WindowLayoutTest::speedSliderMaximumIsAtTheLeft_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("value");
    // One single step from the starting value: 750 + 100 = 850, and 750 - 100 = 650 for the other
    // key.
    QTest::newRow("Left key: slower") << "left" << 850;
    QTest::newRow("Right key: faster") << "right" << 650;
    // One page step from the starting value: 750 + 250 = 1000, and 750 - 250 = 500 on the other
    // side.
    QTest::newRow("click left of the handle: a page slower") << "click left" << 1000;
    QTest::newRow("click right of the handle: a page faster") << "click right" << 500;
}

void WindowLayoutTest::speedSliderMaximumIsAtTheLeft() {
    QFETCH(QString, action);
    QFETCH(int, value);
    QSlider* speed = fixture->speed();
    if (action == "left") {
        QTest::keyClick(speed, Qt::Key_Left);
    } else if (action == "right") {
        QTest::keyClick(speed, Qt::Key_Right);
    } else {
        // Close to either end of the 89 pixel slider, at x = 2 or x = 86. The handle is near the
        // middle at 750, so the click lands on the groove and pages instead of taking hold of the
        // handle.
        const int x = action == "click left" ? 2 : speed->width() - 3;
        QTest::mouseClick(speed, Qt::LeftButton, Qt::NoModifier, QPoint(x, speed->height() / 2));
    }
    QCOMPARE(speed->value(), value);
}

void WindowLayoutTest::timerSettings() {
    QTimer* timer = fixture->timer();
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    // The interval before any start; it is not the slider's 750.
    QCOMPARE(timer->interval(), 250);
    QVERIFY(!timer->isActive());
}

void WindowLayoutTest::statusLineEvenlySpaced_data() {
    QTest::addColumn<QString>("status");
    for (const StartUpOutcome outcome :
         {StartUpOutcome::PortNotOpened, StartUpOutcome::AddressError, StartUpOutcome::AddressOk}) {
        const std::string_view text = StartUpStatusText(outcome);
        const QString status = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        // The status text itself names the row, so the three texts have to differ for the rows to
        // be told apart.
        QTest::newRow(qPrintable(status)) << status;
    }
}

void WindowLayoutTest::statusLineEvenlySpaced() {
    QFETCH(QString, status);
    // At 96 dpi the status line is drawn unsmoothed: each letter advancing by the width of its
    // own pixels, the gaps inside a word are narrower than those between words ("E rror" had a
    // word's gap inside it).
    QLabel* label3 = fixture->label("Label3");
    label3->setText(status);
    // Renders the label into a picture of its own, so nothing else in the window can add ink.
    const QImage shot = label3->grab().toImage();
    std::vector<int> gaps;  // blank columns between inked ones
    int blank = -1;         // -1 before the first ink
    for (int x = 0; x < shot.width(); ++x) {
        bool inked = false;
        // Stops at the first inked pixel, as one is enough to count the column.
        for (int y = 0; y < shot.height() && !inked; ++y) {
            const QColor c = shot.pixelColor(x, y);
            // Measures how red a pixel is, not how dark: pure red gives 255, while white or any
            // grey gives 0 whatever the background. The threshold ignores faint tints.
            inked = c.red() - (c.green() + c.blue()) / 2 > 60;
        }
        if (inked) {
            // A gap is recorded only when ink follows it, so the blank end of the label is never
            // counted. Ink, two blanks, ink records 2; two inked columns side by side record
            // nothing.
            if (blank > 0) {
                gaps.push_back(blank);
            }
            blank = 0;
        } else if (blank >= 0) {
            ++blank;
        }
    }
    const auto spaces = static_cast<size_t>(status.count(QLatin1Char(' ')));
    // Makes sure that the index used below exists, and that gaps inside words were found at all.
    QVERIFY(gaps.size() > spaces);
    // Widest first, so the gaps between words should fill the first places, one for each space.
    // "Get card address OK !!" has 4 spaces: gaps[3] is then the narrowest between words and
    // gaps[4] the widest inside one. The status needs at least one space for this.
    std::sort(gaps.begin(), gaps.end(), std::greater<>());
    QVERIFY2(gaps[spaces] < gaps[spaces - 1],
             qPrintable(QStringLiteral("the widest gap inside a word is %1 pixels, the narrowest "
                                       "between words %2")
                            .arg(gaps[spaces])
                            .arg(gaps[spaces - 1])));
}

// Supplies main with the application object that widgets need. The generated moc source is
// included after it because the Q_OBJECT class is declared in this source and not in a header.
QTEST_MAIN(WindowLayoutTest)
#include "tst_window_layout.moc"
