// Libraries opened by name when a run first needs them: the one found, and the reasons when the
// library or one of its functions is not there.
#include <unistd.h>

#include <QTest>

#include "records/loaded_library.h"

// Opens a library by name, binds one of its functions and calls it, then checks how each step
// fails. OpenLibrary gives a handle or a failure, and BindFunction fills a function pointer
// through that handle, so it needs a successful open first.
class LoadedLibraryTest : public QObject {
    Q_OBJECT

  private slots:
    void functionFound();
    void libraryNotThere();
    void functionNotThere();
};

void LoadedLibraryTest::functionFound() {
    Result<void*> library = OpenLibrary("libc.so.6");
    QVERIFY2(library.ok(), library.failure.error.c_str());
    // Opening the same name again must give the same handle, so the handles themselves are
    // compared.
    QCOMPARE(*OpenLibrary("libc.so.6").value, *library.value);
    decltype(&::getpid) function = nullptr;
    // BindFunction returns no value on success and a Failure otherwise.
    QCOMPARE(BindFunction(*library.value, "libc.so.6", "getpid", function), std::nullopt);
    QVERIFY(function != nullptr);
    QCOMPARE(function(), ::getpid());
}

void LoadedLibraryTest::libraryNotThere() {
    Result<void*> library = OpenLibrary("libdio-loopback-none.so.0");
    QVERIFY(!library.ok());
    QVERIFY2(library.failure.error.starts_with("cannot load libdio-loopback-none.so.0: "),
             library.failure.error.c_str());
}

void LoadedLibraryTest::functionNotThere() {
    Result<void*> library = OpenLibrary("libc.so.6");
    QVERIFY(library.ok());
    decltype(&::getpid) function = nullptr;
    std::optional<Failure> missing =
        BindFunction(*library.value, "libc.so.6", "dio_loopback_none", function);
    QVERIFY(missing.has_value());
    QVERIFY2(missing->error.starts_with("libc.so.6 has no dio_loopback_none: "),
             missing->error.c_str());
    // A failed bind leaves the caller's pointer null.
    QVERIFY(function == nullptr);
}

QTEST_APPLESS_MAIN(LoadedLibraryTest)
#include "tst_loaded_library.moc"
