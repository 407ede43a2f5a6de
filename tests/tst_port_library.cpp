// The port library's guard (only the card's eight ports are ever reached) and its access trace.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "card/card_io.h"
#include "card/linux/start/real_card.h"
#include "card/port_library.h"
#include "card/port_trace.h"
#include "tests/access_log_printing.h"
#include "tests/child_exit.h"
#include "tests/stderr_capture.h"

namespace {

// A file that cannot be opened gives an empty list, which the callers' size checks then catch.
// Skipping empty parts drops the piece after the final newline, so the size equals the number of
// lines.
QStringList TraceLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The simulated card with a trace. Checks return their outcome, for use in a child process too.
bool StartTracing(const QString& trace) {
    // The trace path goes in with the settings, so the trace is in place before the first port
    // access.
    OpenPortLibraryFromSettings({"sim", std::nullopt, trace.toStdString()}, RealCardHost());
    int32_t base = 0;
    // The order matters: the library is opened first, then the card's address is asked for, and
    // only after that does the guard let accesses through.
    return OpenKivPort() != 0 && GetDevicePortAddress(kCardDeviceSelector, base) != 0;
}

// Drives a word through the loop-back: the card keeps working whatever became of the trace.
bool LoopBackWorks() {
    // One call makes 8 accesses: two control writes, three data writes and three reads. Other
    // tests count trace lines by this number. The three bytes of the word are equal, so a swapped
    // byte order would not show here.
    SetDirection(0x300, true);
    WriteChannelWord(0x300, Channel::One, 0xA5A5A5);
    return ReadChannelWord(0x300, Channel::Two) == 0xA5A5A5;
}

// In a child process: ends it with status 3 unless the card was reached and works.
void TraceInChild(const QString& trace, int loopBacks = 1) {
    // _exit ends the child at once, without exit handlers or destructors, and status 3 keeps a
    // failed check apart from a normal end with 0.
    if (!StartTracing(trace)) {
        ::_exit(3);
    }
    for (int i = 0; i < loopBacks; ++i) {
        if (!LoopBackWorks()) {
            ::_exit(3);
        }
    }
}

}  // namespace

// The port library is one state for the whole process, so each test that touches ports first
// installs its own card, simulated or logging. Tests that could hang, be killed by a signal or
// need a process limit do so in a child process.
class PortLibraryTest : public QObject {
    Q_OBJECT
  private slots:
    void guardKeepsToTheCard_data();
    void guardKeepsToTheCard();
    void nothingBeforeTheAddressIsGiven();
    void strayAccessReportedOnce();
    void noCardTouchesNoPort_data();
    void noCardTouchesNoPort();
    void traceLineFormat_data();
    void traceLineFormat();
    void traceRecordsEachAccessAtOnce();
    void traceAppends();
    void unopenableTraceIsReportedAndIgnored();
    void fifoWithoutReaderDoesNotHang();
    void fifoWithReaderGetsEveryLine();
    void stalledReaderNeverStallsTheProgram();
    void readerGoingAwayIsReportedOnce();
    void fullDeviceIsReportedOnce();
    void lineCutShortIsTakenBack();
};

// The card owns 0x300 to 0x307, and the rows probe both edges and ports far away. 0x10300 cut to
// 16 bits is 0x300, so it would slip through if the port were narrowed before the range check.
void PortLibraryTest::guardKeepsToTheCard_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("performed");
    QTest::newRow("first port") << 0x300 << true;
    QTest::newRow("last port") << 0x307 << true;
    QTest::newRow("just below") << 0x2FF << false;
    QTest::newRow("just above") << 0x308 << false;
    QTest::newRow("DMA controller") << 0x000 << false;
    QTest::newRow("keyboard controller") << 0x064 << false;
    QTest::newRow("negative") << -1 << false;
    QTest::newRow("beyond 16 bits, aliasing the card") << 0x10300 << false;
}

void PortLibraryTest::guardKeepsToTheCard() {
    QFETCH(int, port);
    QFETCH(bool, performed);
    auto log = std::make_shared<AccessLog>();
    // The test keeps its own reference to the log, which the installed card fills. The map gives
    // the values the edge ports return when read; 0x5A differs from the 0 of a refused read.
    InstallPortLibrary(LoggingCard(log, 0x300, {{0x300, 0x5A}, {0x307, 0x5A}}));
    int32_t base = 0;
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    StderrCapture err;
    outportb(port, 0x42);
    uint8_t read = inportb(port);
    if (performed) {
        QCOMPARE(*log, (AccessLog{Out(port, 0x42), In(port, 0x5A)}));
        QCOMPARE(read, uint8_t{0x5A});
        QVERIFY(err.Text().empty());
    } else {
        // A refused access never reaches the card, so the log stays empty, and a refused read
        // yields 0.
        QCOMPARE(*log, AccessLog{});
        QCOMPARE(read, uint8_t{0});
        QVERIFY(QString::fromStdString(err.Text()).contains("not one of the card's ports"));
    }
}

// Opening the library is not enough: ports inside the card's range are refused as well until
// GetDevicePortAddress has handed out the base.
void PortLibraryTest::nothingBeforeTheAddressIsGiven() {
    auto log = std::make_shared<AccessLog>();
    InstallPortLibrary(LoggingCard(log, 0x300));
    StderrCapture err;
    QVERIFY(OpenKivPort() != 0);
    outportb(0x303, 0x80);
    QCOMPARE(inportb(0x300), uint8_t{0});
    QCOMPARE(*log, AccessLog{});
}

// The report is made once for the whole library, not once per port or direction: two writes and a
// read give a single line, and it names the first stray port, 0x003.
void PortLibraryTest::strayAccessReportedOnce() {
    auto log = std::make_shared<AccessLog>();
    InstallPortLibrary(LoggingCard(log, 0x300));
    int32_t base = 0;
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    StderrCapture err;
    outportb(0x3, 0x80);
    outportb(0x7, 0x9B);
    inportb(0x4);
    QString text = QString::fromStdString(err.Text());
    QCOMPARE(text.count('\n'), 1);
    QVERIFY(text.contains("0x003"));
}

// Each row selects one start-up failure: false becomes CardState::PortsClosed and true becomes
// CardState::NotFound.
void PortLibraryTest::noCardTouchesNoPort_data() {
    QTest::addColumn<bool>("portsOpen");
    QTest::newRow("port library not opened") << false;
    QTest::newRow("card not found") << true;
}

// After either start-up failure the window's base stays 0; the tests may still run, and
// must reach nothing.
void PortLibraryTest::noCardTouchesNoPort() {
    QFETCH(bool, portsOpen);
    auto log = std::make_shared<AccessLog>();
    CardAccess access = LoggingCard(log, 0x300);
    access.state = portsOpen ? CardState::NotFound : CardState::PortsClosed;
    access.message = "no card here";
    InstallPortLibrary(std::move(access));
    StderrCapture err;
    const CardOpening opened = OpenCard();
    QCOMPARE(opened.portsOpen, portsOpen);
    QVERIFY(!opened.cardFound);
    const int32_t base = opened.facts.base;
    QCOMPARE(base, 0);
    // With base 0 the first control write goes to port 0 + 3, which is why the refusal below names
    // 0x003 and the value 0x80. Unrefused, these calls would reach the low ports of the PC itself.
    SetDirection(base, true);
    WriteChannelWord(base, Channel::One, 0xFFFFFF);
    // Each of the word's bytes is a refused read returning 0, so the whole word is 0.
    QCOMPARE(ReadChannelWord(base, Channel::Two), 0);
    QCOMPARE(*log, AccessLog{});
    QVERIFY(QString::fromStdString(err.Text()).contains("no card here"));
    QCOMPARE(opened.message, std::string("no card here"));
    // The refused access says why: there is no card, not that the port is a stranger.
    const QString text = QString::fromStdString(err.Text());
    QVERIFY2(text.contains("refused to write 0x80 to port 0x003: there is no card (start-up "
                           "failed: no card here) (reported once)"),
             qPrintable(text));
    QVERIFY(!text.contains("not one of the card's ports"));
}

// A port is padded to three hex digits and grows when it needs more: 0x10 becomes 0x010, while
// 0xFFF8 keeps four. A value has two digits, and hex letters are lower case.
void PortLibraryTest::traceLineFormat_data() {
    QTest::addColumn<qint64>("micros");
    QTest::addColumn<bool>("write");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("line");
    QTest::newRow("control word") << qint64{1523} << true << 0x303 << 0x80
                                  << "1523 out 0x303 0x80\n";
    QTest::newRow("read, small value")
        << qint64{0} << false << 0x306 << 0x05 << "0 in 0x306 0x05\n";
    QTest::newRow("three digits at least")
        << qint64{7} << true << 0x10 << 0xAB << "7 out 0x010 0xab\n";
    QTest::newRow("four-digit port")
        << qint64{99999999} << false << 0xFFF8 << 0xFF << "99999999 in 0xfff8 0xff\n";
}

void PortLibraryTest::traceLineFormat() {
    QFETCH(qint64, micros);
    QFETCH(bool, write);
    QFETCH(int, port);
    QFETCH(int, value);
    QFETCH(QString, line);
    QCOMPARE(
        QString::fromStdString(FormatTraceLine(micros, write, port, static_cast<uint8_t>(value))),
        line);
}

void PortLibraryTest::traceRecordsEachAccessAtOnce() {
    QTemporaryDir dir;
    QString path = dir.filePath("trace.log");
    OpenPortLibraryFromSettings({"sim", std::nullopt, path.toStdString()}, RealCardHost());
    QVERIFY(OpenKivPort() != 0);
    int32_t base = 0;
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    // SetDirection makes two control writes. The library still has the trace open here, so finding
    // both lines shows that none wait in a buffer, where a crash would lose them.
    QCOMPARE(TraceLines(path).size(), 2);  // in the file as soon as the call returns
    // The low byte goes first, to the base port: 0x000001 becomes 0x01 at 0x300 and 0x00 at 0x301
    // and 0x302. The loop-back returns the same bytes at 0x304 to 0x306.
    WriteChannelWord(base, Channel::One, 0x000001);
    ReadChannelWord(base, Channel::Two);
    outportb(0x308, 1);  // refused: not traced
    const QStringList lines = TraceLines(path);
    const QStringList expected = {"out 0x303 0x80", "out 0x307 0x9b", "out 0x300 0x01",
                                  "out 0x301 0x00", "out 0x302 0x00", "in 0x304 0x01",
                                  "in 0x305 0x00",  "in 0x306 0x00"};
    QCOMPARE(lines.size(), expected.size());
    qint64 previous = 0;
    for (int i = 0; i < lines.size(); ++i) {
        // The time stamp varies from run to run, so it is split off and checked for order only;
        // the rest of the line is compared exactly.
        QString stamp = lines[i].section(' ', 0, 0);
        bool ok = false;
        qint64 micros = stamp.toLongLong(&ok);
        QVERIFY2(ok, qPrintable(lines[i]));
        // Equal stamps are allowed, since two accesses can fall within the same microsecond.
        QVERIFY(micros >= previous);
        previous = micros;
        QCOMPARE(lines[i].section(' ', 1), expected[i]);
    }
}

void PortLibraryTest::traceAppends() {
    QTemporaryDir dir;
    QString path = dir.filePath("trace.log");
    {
        // The inner scope closes the file, and so flushes it, before the library opens the same
        // path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier run\n");
    }
    OpenPortLibraryFromSettings({"sim", std::nullopt, path.toStdString()}, RealCardHost());
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    outportb(base + 3, 0x80);
    // One line from before and one for the single write; a trace that truncated the file would
    // leave just one.
    QCOMPARE(TraceLines(path).size(), 2);
    QCOMPARE(TraceLines(path).first(), QString("earlier run"));
}

// The parent folder does not exist, so the open fails. That costs only the trace: the card is
// still found, and the word still comes back through the loop-back.
void PortLibraryTest::unopenableTraceIsReportedAndIgnored() {
    QTemporaryDir dir;
    QString path = dir.filePath("no/such/folder/trace.log");
    StderrCapture err;
    OpenPortLibraryFromSettings({"sim", std::nullopt, path.toStdString()}, RealCardHost());
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    SetDirection(base, true);
    WriteChannelWord(base, Channel::One, 0x5A);
    QCOMPARE(ReadChannelWord(base, Channel::Two), 0x5A);
    QString text = QString::fromStdString(err.Text());
    QVERIFY2(text.contains("cannot open trace file") && text.contains(path), qPrintable(text));
}

// Opening a FIFO for writing normally waits for a reader. A non-blocking open fails at once
// instead, with the "No such device or address" in the expected message.
void PortLibraryTest::fifoWithoutReaderDoesNotHang() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    QVERIFY(::mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
    // In a child, so that a start-up that hangs fails the test instead of stopping it.
    ChildExit ended = RunInChild([&] {
        ::alarm(20);
        TraceInChild(fifo);
    });
    // If the alarm fires, its signal kills the child and exited is false. Status 0 also shows that
    // the loop-back worked without the trace.
    QVERIFY2(ended.exited && ended.status == 0, ended.stderrText.c_str());
    QVERIFY2(QString::fromStdString(ended.stderrText)
                 .contains("cannot open trace file " + fifo +
                           ": No such device or address: it is a FIFO that no program is "
                           "reading; start the reader first; going on without it"),
             ended.stderrText.c_str());
}

void PortLibraryTest::fifoWithReaderGetsEveryLine() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    QVERIFY(::mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
    // The read end must be open before tracing starts, or the library's open fails as in the test
    // above. O_NONBLOCK keeps this open from waiting for a writer.
    int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    StderrCapture err;
    QVERIFY(StartTracing(fifo));
    QVERIFY(LoopBackWorks());
    char buffer[4096];
    // One read is enough: the 8 short lines are already in the pipe when LoopBackWorks returns,
    // and together they are far smaller than the buffer.
    ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    QVERIFY(n > 0);
    const QStringList lines =
        QString::fromLatin1(buffer, static_cast<qsizetype>(n)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 8);
    // The last access reads the word's top byte, so this line shows that the trace arrived to its
    // end.
    QCOMPARE(lines.last().section(' ', 1), QString("in 0x306 0xa5"));
    QCOMPARE(err.Text(), std::string());
}

// A FIFO whose reader reads nothing: the program goes on at full speed, the lines that do not fit
// are dropped, the first drop is reported at once and the count at the end; every line that
// did go in is whole.
void PortLibraryTest::stalledReaderNeverStallsTheProgram() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    QVERIFY(::mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
    int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    // That is 40000 lines of at least 16 bytes each, over 600 kB, while a Linux pipe holds 64 KiB
    // by default.
    constexpr int kLoopBacks = 5000;  // 8 accesses each: far more than a pipe holds
    ChildExit ended = RunInChild([&] {
        ::alarm(20);  // a write that waits for the reader fails the test, not hangs it
        TraceInChild(fifo, kLoopBacks);
        // The count of dropped lines comes at the end of the trace, so the library is reset inside
        // the child, while its error output is still being collected.
        ResetPortLibrary();
    });
    std::string text;
    char buffer[65536];
    ssize_t n;
    // The parent is the stalled reader: it starts reading only once the child has ended. Its open
    // read end keeps the pipe's contents alive, and with no writer left the read returns 0 after
    // the last line.
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(reader);
    QVERIFY2(ended.exited && ended.status == 0, ended.stderrText.c_str());
    const QStringList lines = QString::fromStdString(text).split('\n', Qt::SkipEmptyParts);
    // Fewer lines than accesses proves that some were dropped. The check for an empty list also
    // protects text.back() on the next line.
    QVERIFY(!lines.isEmpty() && lines.size() < 8 * kLoopBacks);
    QVERIFY(text.back() == '\n');
    // Anchored at both ends, so a line cut short or two lines run together do not match.
    static const QRegularExpression kLine("^[0-9]+ (in|out) 0x30[0-7] 0x[0-9a-f]{2}$");
    for (const QString& line : lines) {
        QVERIFY2(kLine.match(line).hasMatch(), qPrintable(line));
    }
    const QString said = QString::fromStdString(ended.stderrText);
    // Each access is either in the pipe or dropped, so the number reported must be exactly 40000
    // less the lines read.
    const QString dropped = QString::number(8 * kLoopBacks - lines.size());
    // The whole error output is compared, so a further message per dropped line would fail the
    // test too.
    QCOMPARE(said, "tst_port_library: trace file " + fifo +
                       ": its reader is not keeping up; lines that do not fit are dropped (and "
                       "counted at the end) rather than the program wait for it\n"
                       "tst_port_library: trace file " +
                       fifo + ": " + dropped + " lines were dropped, its reader not keeping up\n");
}

// The reader of a trace pipe exits: the program is told once, not killed by SIGPIPE.
void PortLibraryTest::readerGoingAwayIsReportedOnce() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    QVERIFY(::mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
    ChildExit ended = RunInChild([&] {
        // Sets the default action, which kills the process, as an ignored SIGPIPE inherited from
        // the parent would hide a missing guard in the library.
        std::signal(SIGPIPE, SIG_DFL);
        // The read end is opened within the child so that closing it leaves the pipe with no
        // reader. A copy held by the parent would keep the writes from failing.
        int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (!StartTracing(fifo)) {
            ::_exit(3);
        }
        ::close(reader);
        // The two rounds make 16 accesses after the reader has gone, yet only the first failed
        // write may be reported.
        if (!LoopBackWorks() || !LoopBackWorks()) {
            ::_exit(3);
        }
    });
    QVERIFY2(ended.exited && ended.status == 0, ended.stderrText.c_str());
    const QString text = QString::fromStdString(ended.stderrText);
    QCOMPARE(text.count('\n'), 1);
    QVERIFY2(text.contains("cannot write to trace file " + fifo +
                           " (Broken pipe); the trace stops here, the program goes on"),
             qPrintable(text));
}

// /dev/full opens like a normal file, but each write to it fails with "No space left on device".
// This separates a failing write from a failing open, and the second loop-back shows that the
// report is not repeated.
void PortLibraryTest::fullDeviceIsReportedOnce() {
    StderrCapture err;
    QVERIFY(StartTracing("/dev/full"));
    QVERIFY(LoopBackWorks());
    QVERIFY(LoopBackWorks());
    const QString text = QString::fromStdString(err.Text());
    QCOMPARE(text.count('\n'), 1);
    QVERIFY2(text.contains("cannot write to trace file /dev/full (No space left on device); the "
                           "trace stops here, the program goes on"),
             qPrintable(text));
}

// A file size limit cuts a line in the middle, as a disk filling up does: the part written is
// taken back, so every line left in the file is whole.
void PortLibraryTest::lineCutShortIsTakenBack() {
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace.log");
    ChildExit ended = RunInChild([&] {
        // By default this signal kills a process that writes past its limit; ignored, it lets the
        // write fail with "File too large".
        std::signal(SIGXFSZ, SIG_IGN);
        // A write line is 16 bytes plus the digits of its stamp. Two lines fit in 50 bytes with
        // stamps of up to 9 digits, but three need at least 51, so the third is cut. The limit is
        // set in the child because a lowered hard limit cannot normally be raised again.
        const rlimit limit{50, 50};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        TraceInChild(trace);
    });
    QVERIFY2(ended.exited && ended.status == 0, ended.stderrText.c_str());
    QVERIFY2(QString::fromStdString(ended.stderrText)
                 .contains("(File too large); the trace stops here, the program goes on"),
             ended.stderrText.c_str());
    QFile file(trace);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Ending in a newline shows that the part of the cut line was removed again, and not left
    // behind as a fragment.
    QVERIFY2(!bytes.isEmpty() && bytes.endsWith('\n'), bytes.constData());
    const QStringList lines = QString::fromLatin1(bytes).split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.size() >= 2 && lines.size() < 8);
    // The two lines that fit are SetDirection's control writes, which come first in each
    // loop-back.
    QCOMPARE(lines[0].section(' ', 1), QString("out 0x303 0x80"));
    QCOMPARE(lines[1].section(' ', 1), QString("out 0x307 0x9b"));
}

QTEST_GUILESS_MAIN(PortLibraryTest)
#include "tst_port_library.moc"
