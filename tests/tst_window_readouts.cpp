// The hex readouts as drawn: their text, the frame border they stand against, and what a new
// value repaints.
#include <QTest>

#include "tests/window_fixture.h"

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++count;
        }
        return false;
    }
};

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
    // The recording card reads back 0x800000 on channel 2 (port C bit 7).
    WindowOnRecordingCard fixture(PortValues{{0x306, 0x80}});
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
    WindowOnRecordingCard fixture;
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    PaintCounter frame(fixture.widget("Frame11"));
    PaintCounter window(fixture.window.get());
    PaintCounter outP(fixture.readout("OutP"));
    for (int i = 0; i < 48; ++i) {
        fixture.window->timerTicked();
        WindowOnRecordingCard::waitForFrame();
    }
    QCOMPARE(outP.count > 0, true);
    // Whatever the frame looked like was drawn into the readouts' pictures when each value was
    // first shown; a value shown again paints the readout alone.
    const int frameBefore = frame.count;
    const int windowBefore = window.count;
    for (int i = 0; i < 48; ++i) {
        fixture.window->timerTicked();
        WindowOnRecordingCard::waitForFrame();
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

QTEST_MAIN(WindowReadoutsTest)
#include "tst_window_readouts.moc"
