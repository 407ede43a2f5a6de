/*
 * Registers a font file with the application and settles which family names the window's fonts ask
 * for. LoadWindowFonts() must run before the first call of MingFamilies(), because each family
 * list is worked out once and kept, and a face registered later would not be noticed. Both lists
 * go through the same pick, which asks the font database about each candidate in order of
 * preference.
 */
#include "window/window_fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

namespace {

// Where the cut face lies: beside the build's programs when run from the build tree, else under
// the installation's data folder.
QString WindowFontFile() {
    const QString name = QStringLiteral(DIO_WINDOW_MING_FILE);
    const QString programs = QCoreApplication::applicationDirPath();
    const QString build = QStringLiteral(DIO_BUILD_DIR);
    // The slash keeps a sibling out: with a build folder /b/out, /b/out/bin matches but /b/out2
    // does not.
    if (programs == build || programs.startsWith(build + QLatin1Char('/'))) {
        return build + QStringLiteral("/fonts/") + name;
    }
    return QDir::cleanPath(programs + QStringLiteral("/" DIO_FONTS_FROM_PROGRAMS "/") + name);
}

}  // namespace

void LoadWindowFonts() {
    // The static runs this once; a failed load, where addApplicationFont gives -1, is not tried
    // again.
    static const bool loaded = [] {
        const QString file = WindowFontFile();
        return QFileInfo::exists(file) && QFontDatabase::addApplicationFont(file) >= 0;
    }();
    (void)loaded;
}

QStringList FirstInstalled(const QStringList& candidates, const QStringList& installed) {
    for (const QString& family : candidates) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return {family};
        }
    }
    return candidates;
}

namespace {

QStringList FirstInstalled(const QStringList& candidates) {
    QStringList installed;
    for (const QString& family : candidates) {
        if (QFontDatabase::hasFamily(family)) {
            installed << family;
        }
    }
    return FirstInstalled(candidates, installed);
}

}  // namespace

QStringList MingFamilies() {
    static const QStringList families =
        FirstInstalled({QStringLiteral("新細明體"), QStringLiteral(DIO_WINDOW_MING_FAMILY),
                        QStringLiteral("AR PL UMing TW")});
    return families;
}

QStringList TimesFamilies() {
    static const QStringList families =
        FirstInstalled({QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif")});
    return families;
}

// Only the first family counts, and the comparison is case-sensitive.
bool HasLightOutlines(const QFont& font) {
    return !font.families().isEmpty() && font.families().front() == MingFamilies().front();
}
