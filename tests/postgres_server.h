// A real PostgreSQL 15 server of the test's own, in a folder of the build tree, as
// tests/postgres_server.sh makes, starts and stops it: on a Unix socket there alone (no TCP),
// with password (SCRAM) authentication for its one role, run as nobody when the test is root.
// Stopped, and its folder removed, when the fixture goes.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

class PostgresServer {
  public:
    static constexpr const char* kRole = "bench";

    // Why the server cannot run here, where its binaries are missing; nothing otherwise.
    static std::optional<QString> Missing() {
        static const std::optional<QString> missing = [] {
            QString why;
            return Script({"missing"}, &why) ? std::nullopt : std::optional<QString>(why);
        }();
        return missing;
    }

    // `folder` is the server's own; what a killed earlier run left there is removed first.
    PostgresServer(QString folder, QString password)
        : folder_(std::move(folder)), password_(std::move(password)) {}
    ~PostgresServer() { Script({"remove", folder_}); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Each makes, starts or stops the server; the error is what went wrong, in the server's own
    // words.
    std::optional<QString> Make() { return Run({"make", folder_, password_}); }
    std::optional<QString> Start() { return Run({"start", folder_}); }
    std::optional<QString> Stop() { return Run({"stop", folder_}); }

    QString SocketFolder() const { return folder_ + "/socket"; }
    // The connection string for database `database`, without a password.
    QString Connection(const QString& database = "postgres") const {
        return "host=" + SocketFolder() + " port=5432 dbname=" + database + " user=" + kRole;
    }

  private:
    static bool Script(const QStringList& args, QString* output = nullptr) {
        QProcess process;
        process.start(POSTGRES_SERVER_SCRIPT, args);
        const bool done = process.waitForFinished(180000) &&
                          process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (output != nullptr) {
            *output =
                QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())
                    .trimmed();
        }
        return done;
    }
    static std::optional<QString> Run(const QStringList& args) {
        QString output;
        if (Script(args, &output)) {
            return std::nullopt;
        }
        return "postgres_server.sh " + args.first() + " failed: " + output;
    }

    QString folder_;
    QString password_;
};
