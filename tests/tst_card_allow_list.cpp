// The cards root allows: a user other than root, running the program with CAP_SYS_RAWIO, reaches
// only a card listed in a file that root alone can change. Everything runs on a replaced
// machine; the list is a real file in the test's folder whose owner the machine reports.
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>

#include "card/card_access.h"
#include "card/card_io.h"
#include "card/linux/rights/card_allow_list.h"
#include "card/linux/start/real_card.h"
#include "card/messages.h"
#include "card/port_library.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"
#include "tests/sysfs_fixture.h"

namespace {

// Checks how the list of allowed cards decides between reaching a card and refusing it, and how
// the list's lines are read. A test sets up a FakeMachine with a user, capability and list file,
// takes a CardHost from it and passes that to PrepareCardAccess, OpenPortLibraryFromSettings,
// ReadCardList or ReadCardListEntries. The fake has to be set up before the calls under test, and
// it records what they ask of the machine. A refusal is therefore checked twice: by its message,
// and by the absence of a lock or port access in that record. Tests that check access capture
// stderr from before the call.
constexpr const char* kSlot = "0000:03:00.0";

// Searches the fake's record for a call beginning with "lock: ". Giving rfind the position 0 makes
// it a starts-with test, so the same words later in a call do not count.
bool Locked(const FakeMachine& fake) {
    for (const auto& call : fake.calls) {
        if (call.rfind("lock: ", 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A card asked for by a user other than root, and a card list that does not allow it.
struct ListRefusalCase {
    // The order of the fields matters: the rows name them in this order, as designated
    // initializers require, and refusedBeforeAnyPermission unpacks them by position.
    QString card;
    // Two more values are special: "link" puts a symbolic link in the list's place, "folder" a
    // folder. Other text is written to the file as it stands.
    QString list = "-";  // the card list; "-": no file
    int fileMode = 0644;
    int folderMode = 0755;
    // The owners are what the fake machine reports, not a chown of the real file, so the test can
    // run without being root.
    uint fileOwner = 0;
    uint folderOwner = 0;
    QStringList told{};  // all of these are in the refusal
};
// Lets a whole case travel through one Qt Test column and come back through QFETCH.
Q_DECLARE_METATYPE(ListRefusalCase)

class CardAllowListTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls this after each row too. The port library keeps its opening outside the test
    // object, so without the reset one row's refusal could carry over into the next.
    void cleanup() { ResetPortLibrary(); }
    void listedCardsAreReached_data();
    void listedCardsAreReached();
    void refusedBeforeAnyPermission_data();
    void refusedBeforeAnyPermission();
    void whomTheListDoesNotLimit_data();
    void whomTheListDoesNotLimit();
    void rootOfAUserNamespace_data();
    void rootOfAUserNamespace();
    void linesThatNameNoCardAreIgnored();
    void attachLines_data();
    void attachLines();
    void attachLinesBeyondTheNodes();
    void attachedBaseIsNotReachedRaw();
};

void CardAllowListTest::listedCardsAreReached_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("list");
    QTest::newRow("hexadecimal") << "0x300"
                                 << "0x300\n";
    // 768 is 0x300, so the list has to be compared by the parsed address and not by its text.
    QTest::newRow("listed in decimal") << "0x300"
                                       << "768\n";
    QTest::newRow("asked in decimal") << "768"
                                      << "0x300\n";
    // This list also ends without a newline: the last line must still count.
    QTest::newRow("upper-case hex") << "0x2A0"
                                    << "0x2a0";
    // Covers a comment after an entry, tabs and spaces around it, an empty line, and the carriage
    // return of a file saved with Windows line ends.
    QTest::newRow("comments, blanks, spaces")
        << "0x300"
        << "# cards of bench 3\n\n  0x2a0\t# the old one\n\t0x300   # the new one\r\n";
    QTest::newRow("PCI card") << "pci:0000:03:00.0"
                              << "pci:0000:03:00.0\n";
}

void CardAllowListTest::listedCardsAreReached() {
    QFETCH(QString, card);
    QFETCH(QString, list);
    FakeMachine fake;
    fake.rawIo = true;
    fake.ListCards(list.toStdString());
    // Made for every row, though just the PCI row needs it: its I/O range 0xe000 to 0xe007 gives
    // that card eight ports.
    QVERIFY(MakePciDevice(fake.dir.filePath("devices"), kSlot,
                          ResourceFile({{0xE000, 0xE007, kIoBarFlags}}), {}, {}));
    CardHost host = fake.Host();
    // Has to exist before the call, or text written during it would escape the check at the end.
    StderrCapture err;
    CardAccess access = PrepareCardAccess({card.toStdString(), "ioperm", std::nullopt}, host);
    QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
    QVERIFY(fake.Reached());
    // Silence is part of the result: comments and blank lines in the list must not bring a
    // warning.
    QCOMPARE(err.Text(), std::string());
}

void CardAllowListTest::refusedBeforeAnyPermission_data() {
    QTest::addColumn<ListRefusalCase>("row");

    // The test's folder differs from run to run, so the table writes {dir} and the test puts that
    // in place of the real path before comparing.
    const QString file = "{dir}/etc/cards";
    // 0x308 is a near miss: the card at 0x300 covers 0x300 to 0x307, so a neighbour's line
    // starting one port later does not allow it.
    QTest::newRow("not listed") << ListRefusalCase{
        .card = "0x300",
        .list = "0x2a0\n0x308\n",
        .told = {"KIVLIB_CARD=0x300: users other than root reach only the cards that root "
                 "lists in " +
                     file + ", and this card is not one of them",
                 "root adds the line: 0x300"}};
    // The card is asked for as 768, yet the line to add is given as 0x300: the advice uses one
    // spelling whatever the user typed.
    QTest::newRow("only commented out")
        << ListRefusalCase{.card = "768", .list = "# 0x300\n", .told = {"the line: 0x300"}};
    // Only the function differs, .1 against .0: allowing one function of a device does not allow
    // another.
    QTest::newRow("another PCI function")
        << ListRefusalCase{.card = "pci:0000:03:00.0",
                           .list = "pci:0000:03:00.1\n",
                           .told = {"the line: pci:0000:03:00.0"}};
    QTest::newRow("no list") << ListRefusalCase{
        .card = "0x300",
        .told = {"there is no such list",
                 "root creates it, owned by root and writable by "
                 "nobody else, with the line: 0x300"}};
    // The list does name the card, so the refusal comes from the owner alone. The rows below
    // follow the same plan, with one thing wrong in each.
    QTest::newRow("file not root's") << ListRefusalCase{
        .card = "0x300",
        .list = "0x300\n",
        .fileOwner = 1000,
        .told = {"that list is refused: the file " + file +
                     " is owned by user 1000, not root; as root: chown root:root " + file,
                 "with the line: 0x300"}};
    // Whoever can write to the folder can replace the file in it, so a file owned by root is not
    // enough.
    QTest::newRow("folder not root's") << ListRefusalCase{
        .card = "0x300",
        .list = "0x300\n",
        .folderOwner = 1000,
        .told = {"its folder {dir}/etc is owned by user 1000, not root; as root: chown "
                 "root:root {dir}/etc"}};
    // 0664 has the group's write bit, 020, set.
    QTest::newRow("file writable by its group") << ListRefusalCase{
        .card = "0x300",
        .list = "0x300\n",
        .fileMode = 0664,
        .told = {"the file " + file +
                 " is writable by its group (mode 0664); as root: chmod go-w " + file}};
    // 0646 has the write bit for others, 002, but not the group's, so the two bits have to be
    // tested separately.
    QTest::newRow("file writable by everyone")
        << ListRefusalCase{.card = "0x300",
                           .list = "0x300\n",
                           .fileMode = 0646,
                           .told = {"writable by everyone (mode 0646)"}};
    // 0777 lets both the group and everyone write; the message names the wider of the two.
    QTest::newRow("folder writable by everyone") << ListRefusalCase{
        .card = "0x300",
        .list = "0x300\n",
        .folderMode = 0777,
        .told = {"its folder {dir}/etc is writable by everyone (mode 0777); as root: chmod "
                 "go-w {dir}/etc"}};
    // The link leads to a good list that names the card, so it is the link itself that is refused.
    QTest::newRow("file is a symbolic link") << ListRefusalCase{
        .card = "0x300", .list = "link", .told = {"is a symbolic link, which is not trusted"}};
    QTest::newRow("file is a folder") << ListRefusalCase{.card = "0x300",
                                                         .list = "folder",
                                                         .fileMode = 0755,
                                                         .told = {file + " is not a regular file"}};
}

// Refused before anything is asked of the kernel or locked; the reason tells root what to do.
void CardAllowListTest::refusedBeforeAnyPermission() {
    QFETCH(ListRefusalCase, row);
    // Bound by position: a field added to ListRefusalCase or moved in it must be added or moved
    // here too.
    const auto& [card, list, fileMode, folderMode, fileOwner, folderOwner, told] = row;
    FakeMachine fake;
    fake.rawIo = true;
    fake.fileOwner = fileOwner;
    fake.folderOwner = folderOwner;
    const std::string path = fake.Path("etc/cards");
    if (list == "link") {
        // Writes a good list first, then moves it aside and links to it. The target "real" is
        // relative, so it is looked up in the link's own folder, etc.
        fake.ListCards("0x300\n");
        QVERIFY(::rename(path.c_str(), fake.Path("etc/real").c_str()) == 0);
        QVERIFY(::symlink("real", path.c_str()) == 0);
    } else if (list == "folder") {
        // Writing an empty list first puts the etc folder in place; the file is then swapped for a
        // folder of the same name.
        fake.ListCards("");
        QVERIFY(::unlink(path.c_str()) == 0);
        QVERIFY(::mkdir(path.c_str(), 0755) == 0);
    } else if (list != "-") {
        fake.ListCards(list.toStdString());
        // Set by chmod after the file is written, so the umask of whoever runs the test cannot
        // alter the mode.
        QVERIFY(::chmod(path.c_str(), static_cast<mode_t>(fileMode)) == 0);
    }
    // Without a list nothing here has created etc, so there may be no folder to change.
    if (list != "-") {
        QVERIFY(::chmod(fake.Path("etc").c_str(), static_cast<mode_t>(folderMode)) == 0);
    }
    // The device exists, so the PCI row is refused for its missing line and not for missing
    // hardware.
    QVERIFY(MakePciDevice(fake.dir.filePath("devices"), kSlot,
                          ResourceFile({{0xE000, 0xE007, kIoBarFlags}}), {}, {}));
    CardHost host = fake.Host();
    StderrCapture err;
    // Goes through the port library instead of PrepareCardAccess, to show that the refusal is kept
    // and handed out by the later OpenCard.
    OpenPortLibraryFromSettings({card.toStdString(), "ioperm", std::nullopt}, host);
    // Checked before OpenCard is called, so these two lines speak for the opening from settings
    // alone.
    QVERIFY(!fake.Reached());
    QVERIFY(!Locked(fake));
    const CardOpening opened = OpenCard();
    QVERIFY(!opened.portsOpen);  // "Can't find the port~"
    const QString message =
        QString::fromStdString(opened.message).replace(fake.dir.path(), "{dir}");
    // Each phrase may stand anywhere in the message, so text between them can change without
    // breaking the table.
    for (const QString& part : told) {
        QVERIFY2(message.contains(part), qPrintable(message));
    }
}

void CardAllowListTest::whomTheListDoesNotLimit_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<bool>("rawIo");
    QTest::addColumn<QString>("told");
    QTest::newRow("root") << "0x300" << 0u << true << "card at 0x300, ports reached through ioperm";
    // The simulated card touches no real ports, so an ordinary user needs no list for it.
    QTest::newRow("simulated card") << "sim" << 1000u << true << "simulated card at 0x300";
    // Without the capability the kernel itself refuses, and says what is missing.
    QTest::newRow("a user without the capability")
        << "0x300" << 1000u << false << "does not hold CAP_SYS_RAWIO";
}

void CardAllowListTest::whomTheListDoesNotLimit() {
    QFETCH(QString, card);
    QFETCH(uint, uid);
    QFETCH(bool, rawIo);
    QFETCH(QString, told);
    FakeMachine fake;  // no list at all
    // Both ids are set, so that real and effective user agree and the row tests a plain root or a
    // plain user.
    fake.uid = fake.euid = uid;
    fake.rawIo = rawIo;
    // Without the capability the fake kernel answers ioperm with EPERM, as Linux does.
    fake.iopermErrno = rawIo ? 0 : EPERM;
    CardHost host = fake.Host();
    StderrCapture err;
    CardAccess access = PrepareCardAccess({card.toStdString(), "ioperm", std::nullopt}, host);
    QVERIFY2(QString::fromStdString(access.message).contains(told), access.message.c_str());
    // Where the list plays no part the message must not send the reader to it.
    QVERIFY(!QString::fromStdString(access.message).contains("etc/cards"));
}

void CardAllowListTest::rootOfAUserNamespace_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<bool>("reached");
    // 0xcf8 is a valid base, above 0x100 and on an 8-port boundary, so nothing but the list stands
    // in its way.
    QTest::newRow("an unlisted card: the PCI configuration ports") << "0xcf8" << false;
    QTest::newRow("a listed card") << "0x300" << true;
}

// Root made by `unshare -r` holds CAP_SYS_RAWIO in its own namespace only: the list limits it
// as it limits any user, instead of leaving the kernel's refusal as the only guard.
void CardAllowListTest::rootOfAUserNamespace() {
    QFETCH(QString, card);
    QFETCH(bool, reached);
    FakeMachine fake;
    fake.uid = fake.euid = 0;
    fake.rawIo = true;
    // This sets the case apart from the root row of whomTheListDoesNotLimit, where user id 0
    // passes with no list.
    fake.initialUserNamespace = false;
    fake.ListCards("0x300\n");
    CardHost host = fake.Host();
    StderrCapture err;
    CardAccess access = PrepareCardAccess({card.toStdString(), "ioperm", std::nullopt}, host);
    const QString message =
        QString::fromStdString(access.message).replace(fake.dir.path(), "{dir}");
    if (reached) {
        QVERIFY2(access.portsOpen() && access.cardFound(), qPrintable(message));
        // A listed card ends here; what follows describes a refusal.
        return;
    }
    QVERIFY(!access.portsOpen());
    QVERIFY(!Locked(fake));
    // Goes through the record call by call, so that a failure prints the ioperm call that should
    // not have been made.
    for (const auto& call : fake.calls) {
        QVERIFY2(call.rfind("ioperm", 0) != 0, call.c_str());
    }
    // Although the user id is 0, the message counts this user among those other than root, and
    // gives the line that the real root would add.
    QVERIFY2(message.contains("KIVLIB_CARD=0xcf8: users other than root reach only the cards "
                              "that root lists in {dir}/etc/cards, and this card is not one of "
                              "them; to allow it, root adds the line: 0xcf8"),
             qPrintable(message));
}

void CardAllowListTest::linesThatNameNoCardAreIgnored() {
    FakeMachine fake;
    fake.rawIo = true;
    // Four bad lines, then a good one: letters O in place of zeros, the simulated card, two bases
    // on one line, and a terminal escape. A bad line must not spoil the lines after it.
    fake.ListCards("0x3OO\nsim\n0x300 0x308\n\x1b[2J\n0x300\n");
    CardHost host = fake.Host();
    Result<std::vector<CardAddress>> list = ReadCardList(host);
    // Bad lines are reported as warnings; the error stays empty, because the list as a whole was
    // read.
    QCOMPARE(list.failure.error, std::string());
    QVERIFY(list.ok());
    QCOMPARE(list.value->size(), size_t{1});
    QCOMPARE((*list.value)[0].base, 0x300u);
    QCOMPARE(list.warnings.size(), size_t{4});
    QVERIFY2(QString::fromStdString(list.warnings[0]).contains("etc/cards line 1: \"0x3OO\""),
             list.warnings[0].c_str());
    // The escape byte is shown as the text \x1b, so quoting a line from the file does not send it
    // to the terminal.
    QVERIFY2(QString::fromStdString(list.warnings[3]).contains("line 4: \"\\x1b[2J\""),
             list.warnings[3].c_str());
    StderrCapture err;
    CardAccess access = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY2(access.portsOpen(), access.message.c_str());
    // PrepareCardAccess reads the list again and prints the same four warnings, once for each bad
    // line.
    QCOMPARE(QString::fromStdString(err.Text()).count("is ignored"), 4);
}

void CardAllowListTest::attachLines_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("attach");  // each base and its line
    QTest::addColumn<QString>("cards");   // the raw-access cards
    // Refused lines give no attached card. Lines in the next column, warned, may still give one.
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("warned");
    QTest::newRow("one") << "attach 0x300\n"
                         << "0x300@1"
                         << "" << QStringList{} << QStringList{};
    QTest::newRow("decimal, spaces, comment, beside a raw card")
        << "0x2a0\n\tattach   768  # the bench card\r\n"
        << "0x300@2"
        << "0x2a0" << QStringList{} << QStringList{};
    // The same base in both forms is no overlap: both entries are kept, and
    // attachedBaseIsNotReachedRaw shows which one wins.
    QTest::newRow("the same base raw as well") << "attach 0x300\n0x300\n"
                                               << "0x300@1"
                                               << "0x300" << QStringList{} << QStringList{};
    // 768 is 0x300 again, so the second line adds nothing. The first line's number is kept, with
    // neither refusal nor warning.
    QTest::newRow("the same base twice") << "attach 0x300\nattach 768\n"
                                         << "0x300@1"
                                         << "" << QStringList{} << QStringList{};
    QTest::newRow("two cards") << "attach 0x300\nattach 0x310\n"
                               << "0x300@1 0x310@2"
                               << "" << QStringList{} << QStringList{};
    QTest::newRow("no base") << "attach\n"
                             << ""
                             << "" << QStringList{"line 1: attach needs the card's I/O base"}
                             << QStringList{};
    QTest::newRow("a PCI card")
        << "attach pci:0000:03:00.0\n"
        << ""
        << "" << QStringList{"line 1: \"attach pci:0000:03:00.0\" is refused: attach takes an ISA "
                             "card's I/O base"}
        << QStringList{};
    // The expected text stops after "refused: ", so this row leaves the wording of the reason
    // open.
    QTest::newRow("below 0x100") << "attach 0x20\n"
                                 << ""
                                 << "" << QStringList{"line 1: \"attach 0x20\" is refused: "}
                                 << QStringList{};
    QTest::newRow("not a number") << "attach 0x3OO\n"
                                  << ""
                                  << ""
                                  << QStringList{"line 1: \"attach 0x3OO\" is refused: not a "
                                                 "card address"}
                                  << QStringList{};
    // 0x300 covers up to 0x307 and 0x304 up to 0x30b, so they share 0x304 to 0x307. The earlier
    // line keeps its ports.
    QTest::newRow("overlapping another attach line")
        << "attach 0x300\nattach 0x304\n"
        << "0x300@1"
        << ""
        << QStringList{"line 2: attach 0x304 is refused: its ports 0x304-0x30b overlap the card "
                       "of line 1 (attach 0x300)"}
        << QStringList{};
    // The raw card at 0x2fc reaches 0x303 and so shares four ports with 0x300. The raw entry stays
    // and the attach line is refused.
    QTest::newRow("overlapping a raw card")
        << "0x2fc\nattach 0x300\n"
        << ""
        << "0x2fc"
        << QStringList{"line 2: attach 0x300 is refused: its ports 0x300-0x307 overlap the card "
                       "of line 1 (0x2fc)"}
        << QStringList{};
    // 0x302 leaves 2 when divided by 8. As in KIVLIB_CARD, that is a warning, and the card is
    // still attached.
    QTest::newRow("off an 8-port boundary")
        << "attach 0x302\n"
        << "0x302@1"
        << "" << QStringList{} << QStringList{"line 1: base 0x302 is not on an 8-port boundary"};
    // The keyword has to match as a whole word. This line counts as one that names no card, so it
    // is warned about and not listed as a refused attach.
    QTest::newRow("a word that is not attach")
        << "attachment 0x300\n"
        << ""
        << "" << QStringList{} << QStringList{"line 1: \"attachment 0x300\" is ignored"};
}

void CardAllowListTest::attachLines() {
    QFETCH(QString, list);
    QFETCH(QString, attach);
    QFETCH(QString, cards);
    QFETCH(QStringList, refused);
    QFETCH(QStringList, warned);
    FakeMachine fake;
    fake.ListCards(list.toStdString());
    CardHost host = fake.Host();
    Result<CardListEntries> entries = ReadCardListEntries(host);
    // Holds for the rows with refused lines too: one bad attach line does not fail the whole list.
    QVERIFY2(entries.ok(), entries.failure.error.c_str());
    QStringList got;
    for (const AttachLine& line : entries.value->attach) {
        got << QString::fromStdString(HexPort(line.base)) + "@" + QString::number(line.line);
    }
    QCOMPARE(got.join(' '), attach);
    QStringList raw;
    for (const CardAddress& card : entries.value->cards) {
        raw << QString::fromStdString(CardListLine(card));
    }
    QCOMPARE(raw.join(' '), cards);
    // Compared before the loop, so that an unexpected extra refusal fails and the index below
    // stays in range.
    QCOMPARE(entries.value->refusedAttach.size(), static_cast<size_t>(refused.size()));
    for (qsizetype i = 0; i < refused.size(); ++i) {
        const QString text = QString::fromStdString(entries.value->refusedAttach[i]);
        QVERIFY2(text.startsWith(QString::fromStdString(host.cardListFile) + " " + refused[i]) ||
                     text.contains(refused[i]),
                 qPrintable(text));
    }
    QCOMPARE(entries.warnings.size(), static_cast<size_t>(warned.size()));
    for (qsizetype i = 0; i < warned.size(); ++i) {
        QVERIFY2(QString::fromStdString(entries.warnings[i]).contains(warned[i]),
                 entries.warnings[i].c_str());
    }
    // The raw-access list is the same as before attach lines existed: a refused attach line is
    // ignored with a warning, and a good one is no raw card.
    Result<std::vector<CardAddress>> plain = ReadCardList(host);
    QCOMPARE(plain.value->size(), entries.value->cards.size());
    // For example, "below 0x100" has no warning and one refusal, so the plain list has 0 + 1 = 1
    // warning; "off an 8-port boundary" has 1 + 0.
    QCOMPARE(plain.warnings.size(), entries.warnings.size() + entries.value->refusedAttach.size());
}

// The programs name no node past /dev/comedi15: the attach lines after the 16th are refused,
// each by its line, and the first 16 stand.
void CardAllowListTest::attachLinesBeyondTheNodes() {
    // This raw card moves the attach lines down by one: the attach line for i is line i + 2. Its
    // ports, 0x2f0 to 0x2f7, touch none of theirs.
    std::string list = "0x2f0\n";
    for (int i = 0; i < 20; ++i) {
        // Steps of eight ports keep the cards from overlapping, so the limit is the one reason
        // left to refuse a line.
        list += "attach " + HexPort(0x300 + 8 * static_cast<uint32_t>(i)) + "\n";
    }
    FakeMachine fake;
    fake.ListCards(list);
    CardHost host = fake.Host();
    Result<CardListEntries> entries = ReadCardListEntries(host);
    QVERIFY2(entries.ok(), entries.failure.error.c_str());
    QCOMPARE(entries.value->attach.size(), size_t{16});
    QCOMPARE(entries.value->attach.back().line, 17);
    QCOMPARE(entries.value->attach.back().base, 0x378u);
    // Lines over the limit are kept in a list of their own, apart from those refused for what they
    // say.
    QVERIFY(entries.value->refusedAttach.empty());
    QCOMPARE(entries.value->attachOverLimit.size(), size_t{4});
    QCOMPARE(entries.value->attachOverLimit.front(),
             host.cardListFile +
                 " line 18: attach 0x380 is refused: at most 16 cards are attached (/dev/comedi0 "
                 "to /dev/comedi15, the nodes KIVLIB_CARD can name)");
    QVERIFY2(entries.value->attachOverLimit.back().find(" line 21: attach 0x398 is refused") !=
                 std::string::npos,
             entries.value->attachOverLimit.back().c_str());
    // The list of raw cards warns of them, as of any attach line refused.
    Result<std::vector<CardAddress>> plain = ReadCardList(host);
    QCOMPARE(plain.warnings.size(), size_t{4});
}

// A base with an attach line is reached through Comedi: a holder of the capability is refused
// raw access to it, even where another line lists it raw.
void CardAllowListTest::attachedBaseIsNotReachedRaw() {
    FakeMachine fake;
    fake.rawIo = true;
    fake.ListCards("attach 0x300\n0x300\n");
    CardHost host = fake.Host();
    StderrCapture err;
    CardAccess access = PrepareCardAccess({"0x300", "ioperm", std::nullopt}, host);
    QVERIFY(!access.portsOpen());
    QVERIFY2(QString::fromStdString(access.message)
                 .contains("etc/cards line 1 has the card at 0x300 attached to the kernel's "
                           "Comedi 8255 driver, so it is reached through Comedi, not raw"),
             access.message.c_str());
    // The conflict is found from the list alone, before a port is touched or a lock is taken.
    QVERIFY(!fake.Reached());
    QVERIFY(!Locked(fake));
}

QTEST_GUILESS_MAIN(CardAllowListTest)
#include "tst_card_allow_list.moc"
