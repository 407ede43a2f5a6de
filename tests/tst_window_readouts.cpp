// The hex readouts as drawn: their text, the frame border they stand against, and what a new
// value repaints.
#include <QAccessible>
#include <QTest>
#include <memory>

#include "tests/window_fixture.h"
#include "window/text_pictures.h"

namespace {

QRect InWindow(QWidget* window, QWidget* control) {
    return QRect(control->mapTo(window, QPoint(0, 0)), control->size());
}

bool HasInk(const QImage& shot, QRect area, QColor background) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (shot.pixelColor(x, y) != background) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

class WindowReadoutsTest : public QObject {
    Q_OBJECT
  private slots:
    void drawnOverTheFrame_data();
    void drawnOverTheFrame();
    void newValueRepaintsOnlyTheReadouts();
    void hexText_data();
    void hexText();
    void toldToAssistiveTools_data();
    void toldToAssistiveTools();
    void picturesKeptPerControl();
};

void WindowReadoutsTest::drawnOverTheFrame_data() {
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("at start, empty") << 0 << false;
    QTest::newRow("after a step") << 1 << false;
    QTest::newRow("after 24 steps, widest value") << 24 << false;
    QTest::newRow("cleared by Auto") << 3 << true;
}

void WindowReadoutsTest::drawnOverTheFrame() {
    QFETCH(int, steps);
    QFETCH(bool, cleared);
    // The logging card reads back 0x800000 on channel 2 (port C bit 7).
    WindowOnLoggingCard fixture(PortValues{{0x306, 0x80}});
    for (int i = 0; i < steps; ++i) {
        fixture.window->timerTicked();
    }
    if (cleared) {
        fixture.window->autoClicked();
    }
    const QImage shot = fixture.window->grab().toImage();
    QWidget* window = fixture.window.get();
    const QRect outP = InWindow(window, fixture.readout("OutP"));
    const QRect inP = InWindow(window, fixture.readout("InP"));
    const QRect frame = InWindow(window, fixture.widget("Frame11"));
    const QColor background = window->palette().color(QPalette::Window);

    // InP reaches the frame's right edge: the border runs on unbroken behind it.
    for (int column : {frame.right() - 1, frame.right()}) {
        const QColor border = shot.pixelColor(column, inP.top() - 1);
        QVERIFY(border != background);
        for (int y = inP.top(); y <= inP.bottom(); ++y) {
            QCOMPARE(shot.pixelColor(column, y), border);
        }
    }
    const bool shown = steps > 0 && !cleared;
    const QRect textArea = inP.adjusted(0, 0, -3, 0);  // short of the border
    QCOMPARE(HasInk(shot, outP, background), shown);
    QCOMPARE(HasInk(shot, textArea, background), shown);
    QCOMPARE(fixture.readout("InP")->text(), shown ? QStringLiteral("800000") : QString());
}

void WindowReadoutsTest::newValueRepaintsOnlyTheReadouts() {
    WindowOnLoggingCard fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    PaintCounter frame(fixture.widget("Frame11"));
    PaintCounter window(fixture.window.get());
    PaintCounter outP(fixture.readout("OutP"));
    for (int i = 0; i < 48; ++i) {
        fixture.window->timerTicked();
        WindowOnLoggingCard::waitForFrame();
    }
    QCOMPARE(outP.count > 0, true);
    // Whatever the frame looked like was drawn into the readouts' pictures when each value was
    // first shown; a value shown again paints the readout alone.
    const int frameBefore = frame.count;
    const int windowBefore = window.count;
    for (int i = 0; i < 48; ++i) {
        fixture.window->timerTicked();
        WindowOnLoggingCard::waitForFrame();
    }
    QCOMPARE(frame.count - frameBefore, 0);
    QCOMPARE(window.count - windowBefore, 0);
}

void WindowReadoutsTest::hexText_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << "0";
    QTest::newRow("one digit") << 0xA << "A";
    QTest::newRow("walking bit 23") << 0x800000 << "800000";
    QTest::newRow("inner zeros kept") << 0x800121 << "800121";
    QTest::newRow("all 24 lines") << 0xFFFFFF << "FFFFFF";
    QTest::newRow("a refused read, -1") << -1 << "FFFFFFFF";
}

void WindowReadoutsTest::hexText() {
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(HexReadout(value), text);
}

void WindowReadoutsTest::toldToAssistiveTools_data() {
    QTest::addColumn<QString>("readout");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::newRow("OutP") << "OutP"
                          << "Output"
                          << "Label5";
    QTest::newRow("InP") << "InP"
                         << "Input"
                         << "Label6";
}

void WindowReadoutsTest::toldToAssistiveTools() {
    QFETCH(QString, readout);
    QFETCH(QString, name);
    QFETCH(QString, caption);
    // The logging card reads back 0x800000 on channel 2.
    WindowOnLoggingCard fixture(PortValues{{0x306, 0x80}});
    QAccessibleInterface* shown =
        QAccessible::queryAccessibleInterface(fixture.control<Readout>(readout));
    QVERIFY(shown != nullptr && shown->textInterface() != nullptr);
    // Named after its caption's word, labelled by the caption, empty at start.
    QCOMPARE(shown->text(QAccessible::Name), name);
    QCOMPARE(shown->role(), QAccessible::StaticText);
    const auto labels = shown->relations(QAccessible::Label);
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().first->object(), fixture.label(qPrintable(caption)));
    QCOMPARE(shown->text(QAccessible::Description), QString());
    QCOMPARE(shown->textInterface()->characterCount(), 0);
    // Its text and description are the hex it shows; the name stays. The 24th step writes bit
    // 23 and reads it back.
    for (int i = 0; i < 24; ++i) {
        fixture.window->timerTicked();
    }
    const QString hex = QStringLiteral("800000");
    QCOMPARE(shown->text(QAccessible::Description), hex);
    QCOMPARE(shown->textInterface()->text(0, -1), hex);
    QCOMPARE(shown->textInterface()->text(2, 4), hex.mid(2, 2));
    QCOMPARE(shown->textInterface()->characterCount(), 6);
    QCOMPARE(shown->text(QAccessible::Name), name);
    fixture.window->autoClicked();
    QCOMPARE(shown->text(QAccessible::Description), QString());
}

void WindowReadoutsTest::picturesKeptPerControl() {
    // One cache for every readout and role label; each control finds only its own pictures.
    int drawn = 0;
    auto draw = [&drawn](QColor colour) {
        return [&drawn, colour] {
            ++drawn;
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(colour);
            return image;
        };
    };
    auto first = std::make_unique<TextPictures>();
    TextPictures second;
    QCOMPARE(first->picture("800000", 1.0, draw(Qt::red)).pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(first->picture("800000", 1.0, draw(Qt::blue)).pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(drawn, 1);
    // Another control's picture of the same text, and the same text at another pixel ratio.
    QCOMPARE(second.picture("800000", 1.0, draw(Qt::blue)).pixelColor(0, 0), QColor(Qt::blue));
    auto twice = [&drawn] {
        ++drawn;
        QImage image(8, 8, QImage::Format_RGB32);
        image.setDevicePixelRatio(2.0);
        image.fill(Qt::green);
        return image;
    };
    QCOMPARE(first->picture("800000", 2.0, twice).pixelColor(0, 0), QColor(Qt::green));
    QCOMPARE(drawn, 3);
    // A look changed: drawn anew, and the other control keeps its own.
    first->forget();
    QCOMPARE(first->picture("800000", 1.0, draw(Qt::yellow)).pixelColor(0, 0), QColor(Qt::yellow));
    QCOMPARE(second.picture("800000", 1.0, draw(Qt::red)).pixelColor(0, 0), QColor(Qt::blue));
    QCOMPARE(drawn, 4);
    // A control that goes takes its pictures with it; one made after it starts with none.
    first.reset();
    TextPictures third;
    QCOMPARE(third.picture("800000", 1.0, draw(Qt::black)).pixelColor(0, 0), QColor(Qt::black));
    QCOMPARE(drawn, 5);
}

QTEST_MAIN(WindowReadoutsTest)
#include "tst_window_readouts.moc"
