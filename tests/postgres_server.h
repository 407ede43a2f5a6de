// A real PostgreSQL 15 server of the test's own: made with initdb and run with pg_ctl in a folder
// of the build tree, reached on a Unix socket there alone (no TCP), with password (SCRAM)
// authentication for its one role. The server refuses to run as root, so a test run by root
// runs it as nobody. Stopped, and its folder removed, when the fixture goes.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <string>

class PostgresServer {
  public:
    static constexpr const char* kBinaries = "/usr/lib/postgresql/15/bin";
    static constexpr const char* kRole = "bench";

    // Why the server cannot run here, where its binaries are missing; nothing otherwise.
    static std::optional<QString> Missing() {
        for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
            const QString path = QString(kBinaries) + "/" + program;
            if (::access(path.toLocal8Bit().constData(), X_OK) != 0) {
                return "PostgreSQL 15's server is not installed (no " + path +
                       "; scripts/ensure-packages installs postgresql-15)";
            }
        }
        return std::nullopt;
    }

    // `folder` is the server's own, in the build tree; what a killed earlier run left there is
    // stopped and removed first.
    PostgresServer(QString folder, QString password)
        : folder_(std::move(folder)), password_(std::move(password)) {}
    ~PostgresServer() {
        if (made_) {
            PgCtl({"stop", "-m", "immediate"});
            std::filesystem::remove_all(folder_.toStdString());
        }
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // initdb, then Start(). The error is what went wrong, with the server's own words.
    std::optional<QString> Make() {
        if (QFile::exists(DataFolder() + "/postmaster.pid")) {
            PgCtl({"stop", "-m", "immediate"});
        }
        std::filesystem::remove_all(folder_.toStdString());
        if (!QDir().mkpath(DataFolder()) || !QDir().mkpath(SocketFolder())) {
            return "cannot make " + folder_;
        }
        made_ = true;
        const QString passwordFile = folder_ + "/initial-password";
        QFile file(passwordFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(password_.toUtf8() + "\n") < 0) {
            return "cannot write " + passwordFile;
        }
        file.close();
        for (const QString& path : {folder_, DataFolder(), SocketFolder(), passwordFile}) {
            if (!GiveToServerUser(path)) {
                return "cannot give " + path + " to the server's user";
            }
        }
        ::chmod(DataFolder().toLocal8Bit().constData(), 0700);
        if (std::optional<QString> failed =
                Run("initdb", {"-D", DataFolder(), "-U", kRole, "--pwfile=" + passwordFile,
                               "--auth-local=scram-sha-256", "--auth-host=scram-sha-256",
                               "--encoding=UTF8", "--locale=C", "--no-sync"})) {
            return failed;
        }
        QFile::remove(passwordFile);
        QFile config(DataFolder() + "/postgresql.conf");
        if (!config.open(QIODevice::Append)) {
            return "cannot set up " + config.fileName();
        }
        config.write(("listen_addresses = ''\n"
                      "unix_socket_directories = '" +
                      SocketFolder() +
                      "'\n"
                      "port = 5432\n"
                      "fsync = off\n"
                      "synchronous_commit = off\n"
                      "full_page_writes = off\n")
                         .toUtf8());
        config.close();
        return Start();
    }

    std::optional<QString> Start() {
        return PgCtl({"start", "-w", "-t", "60", "-l", folder_ + "/server.log"});
    }
    std::optional<QString> Stop() { return PgCtl({"stop", "-w", "-m", "fast"}); }

    QString SocketFolder() const { return folder_ + "/socket"; }
    // The connection string for database `database`, without a password.
    QString Connection(const QString& database = "postgres") const {
        return "host=" + SocketFolder() + " port=5432 dbname=" + database + " user=" + kRole;
    }

  private:
    QString DataFolder() const { return folder_ + "/data"; }

    static std::optional<uid_t> ServerUser() {
        if (::geteuid() != 0) {
            return std::nullopt;
        }
        const passwd* nobody = ::getpwnam("nobody");
        return nobody != nullptr ? std::optional<uid_t>(nobody->pw_uid) : std::nullopt;
    }

    static bool GiveToServerUser(const QString& path) {
        const std::optional<uid_t> user = ServerUser();
        if (!user) {
            return true;
        }
        const passwd* nobody = ::getpwuid(*user);
        return ::chown(path.toLocal8Bit().constData(), *user, nobody->pw_gid) == 0;
    }

    std::optional<QString> PgCtl(QStringList args) {
        args.prepend(DataFolder());
        args.prepend("-D");
        return Run("pg_ctl", args);
    }

    // Runs one of the server's programs as the server's user: nobody when the test is root.
    std::optional<QString> Run(const QString& program, const QStringList& args) {
        QString command = QString(kBinaries) + "/" + program;
        QStringList all = args;
        if (const std::optional<uid_t> user = ServerUser()) {
            all.prepend(command);
            all = QStringList{"--reuid=" + QString::number(*user),
                              "--regid=" + QString::number(::getpwuid(*user)->pw_gid),
                              "--clear-groups", "--"} +
                  all;
            command = "setpriv";
        }
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LC_ALL", "C");
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(folder_);
        process.start(command, all);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            QFile log(folder_ + "/server.log");
            const QString logText =
                log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
            return program + " " + args.join(' ') +
                   " failed: " + QString::fromUtf8(process.readAllStandardError()) +
                   QString::fromUtf8(process.readAllStandardOutput()) + logText;
        }
        return std::nullopt;
    }

    QString folder_;
    QString password_;
    bool made_ = false;
};
