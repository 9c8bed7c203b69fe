#pragma once
// A throwaway PostgreSQL cluster for one test run: initdb and pg_ctl on a unix socket in a private
// folder, no TCP port. As root the cluster runs as "nobody", since PostgreSQL refuses root.
// Under CTest every process shares the one cluster its fixture started (MORVO_TEST_POSTGRES, see
// postgres_fixture.sh); a test program run by hand starts its own.
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace morvo::team::testing {

class PostgresCluster {
public:
    // Started on first use; nullptr when PostgreSQL is not installed or does not start.
    static PostgresCluster* shared() {
        static std::unique_ptr<PostgresCluster> cluster = start();
        return cluster.get();
    }

    ~PostgresCluster() {
        if (!owned_)
            return;
        (void)run(bin_ / "pg_ctl", "-D " + (folder_ / "data").string() + " -m immediate -w stop");
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // A new empty database; its connection URL.
    std::string newDatabase() {
        std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++made_);
        PGconn* c = PQconnectdb(url("postgres").c_str());
        PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
        PQclear(r);
        PQfinish(c);
        return url(name);
    }

    std::string url(const std::string& database) const {
        return "postgresql:///" + database + "?host=" + (folder_ / "s").string() + "&user=morvo";
    }

private:
    static std::unique_ptr<PostgresCluster> start() {
        if (const char* shared = std::getenv("MORVO_TEST_POSTGRES"); shared && *shared) {
            std::unique_ptr<PostgresCluster> c(new PostgresCluster());
            c->folder_ = shared;
            c->owned_ = false;
            if (!std::filesystem::exists(c->folder_ / "s" / ".s.PGSQL.5432"))
                return nullptr;
            return c;
        }
        std::filesystem::path initdb = INITDB_PROGRAM;
        if (initdb.empty() || !std::filesystem::exists(initdb))
            return nullptr;
        std::string pattern = (std::filesystem::temp_directory_path() / "team-server-pg-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return nullptr;
        std::unique_ptr<PostgresCluster> c(new PostgresCluster());
        c->folder_ = pattern;
        c->bin_ = initdb.parent_path();
        std::filesystem::create_directories(c->folder_ / "s");
        if (geteuid() == 0 && std::system(("chown -R nobody " + c->folder_.string()).c_str()) != 0)
            return nullptr;
        std::string data = (c->folder_ / "data").string();
        if (!c->run(initdb, "-D " + data + " -A trust -U morvo -E UTF8 --no-sync"))
            return nullptr;
        if (!c->run(c->bin_ / "pg_ctl",
                    "-D " + data + " -l " + (c->folder_ / "log").string() + " -w -o \"-k " +
                        (c->folder_ / "s").string() +
                        " -c listen_addresses='' -c fsync=off -c max_connections=300\" start"))
            return nullptr;
        return c;
    }

    PostgresCluster() = default;

    bool run(const std::filesystem::path& program, const std::string& args) const {
        std::string command = program.string() + " " + args + " >/dev/null 2>&1";
        if (geteuid() == 0)
            command = "runuser -u nobody -- " + command;
        return std::system(command.c_str()) == 0;
    }

    std::filesystem::path folder_;
    std::filesystem::path bin_;
    std::atomic<int> made_{0};
    bool owned_ = true;
};

} // namespace morvo::team::testing
