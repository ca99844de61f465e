// The entity store over SQLite beside the same statements through SQLite's own C interface, in
// one run, so the layer's cost reads as a ratio: insert-and-commit of one row, select by key, and
// a paged select of 100 rows. The references prepare each statement once and reset it after every
// use, as the store's statement cache does; select by key also has the prepare-per-call form.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qxlinuxserver/core/db/entities_sql_index.h"
#include "qxlinuxserver/core/entities_db.h"

namespace {

const char* const schema =
    "CREATE TABLE IF NOT EXISTS aws (AwID INTEGER PRIMARY KEY AUTOINCREMENT, AuthID INTEGER, AwName TEXT, "
    "AwLiveStatus INTEGER, AwRecType INTEGER, AwIP TEXT, AwBlocked BOOLEAN NOT NULL DEFAULT 0, AwIsDelete BOOLEAN "
    "NOT NULL DEFAULT 0, AwDiagStatus TEXT, AwDiagListing TEXT, AwDescription TEXT, AwAfs BOOLEAN NOT NULL DEFAULT "
    "0, AwCreateDate TEXT, AwChangeDate TEXT);";

// A file system without disk writes (tmpfs) when there is one: on a shared disk the commits'
// fsync times would drown what is measured. QX_BENCH_DIR chooses another place.
std::filesystem::path bench_dir() {
    std::filesystem::path root = std::filesystem::temp_directory_path();
    std::error_code ec;
    if (const char* chosen = std::getenv("QX_BENCH_DIR"))
        root = chosen;
    else if (std::filesystem::is_directory("/dev/shm", ec))
        root = "/dev/shm";
    return root / ("qxbench-" + std::to_string(::getpid()));
}

std::string db_file(const char* name) {
    auto dir = bench_dir();
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

qx::sql_param aw_row(int i) {
    return {{"authId", 1LL},
            {"hostName", std::string("host-") + std::to_string(i)},
            {"liveStatus", 1L},
            {"recType", 1L},
            {"ip", std::string("10.0.0.1")}};
}

qx::entities_db_ptr store(const char* name, int rows) {
    std::string file = db_file(name);
    std::filesystem::remove(file);
    auto db = qx::entities_creator::create("sqlite", file);
    db->execute(schema);
    qx::trans_guard guard(db);
    for (int i = 0; i < rows; ++i) db->insert(qx::db_insert::aw().create(aw_row(i)));
    guard.commit();
    return db;
}

// The raw side: the same file layout and statement texts, prepared per call as the layer does.
struct raw_db {
    explicit raw_db(const char* name, int rows) {
        std::string file = db_file(name);
        std::filesystem::remove(file);
        sqlite3_open_v2(file.c_str(), &db, 0x30006, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < rows; ++i) insert(i);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ~raw_db() { sqlite3_close_v2(db); }
    long long insert(int i) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, qx::find_sqlite_sql(qx::sql_index::insert_aws)->c_str(), -1, &st, nullptr);
        std::string host = "host-" + std::to_string(i);
        sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":authId"), 1);
        sqlite3_bind_text(st, sqlite3_bind_parameter_index(st, ":hostName"), host.c_str(),
                          static_cast<int>(host.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":liveStatus"), 1);
        sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":recType"), 1);
        sqlite3_bind_text(st, sqlite3_bind_parameter_index(st, ":ip"), "10.0.0.1", 8, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
        return sqlite3_last_insert_rowid(db);
    }
    // The statement prepared once, reset and unbound after every use; every column of every row
    // read into a column map, as the layer hands rows on.
    // Without `as_map` the columns are only read.
    int select_prepared(sqlite3_stmt* st, const char* name, long long value, long long limit = -1,
                        bool as_map = true) {
        sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, name), value);
        if (limit >= 0) sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":limit"), limit);
        int rows = 0;
        int columns = sqlite3_column_count(st);
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (!as_map) {
                for (int c = 0; c < columns; ++c) {
                    if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
                    else
                        benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
                }
                ++rows;
                continue;
            }
            qx::columns_type row;
            for (int c = 0; c < columns; ++c) {
                const char* column = sqlite3_column_name(st, c);
                if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                    row.emplace(column, std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))));
                else if (sqlite3_column_type(st, c) != SQLITE_NULL)
                    row.emplace(column, static_cast<long long>(sqlite3_column_int64(st, c)));
            }
            benchmark::DoNotOptimize(row);
            ++rows;
        }
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return rows;
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        return st;
    }
    // Reads every column of every row, as the layer does.
    int select(const std::string& sql, const char* name, long long value, long long limit = -1) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, name), value);
        if (limit >= 0) sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":limit"), limit);
        int rows = 0;
        int columns = sqlite3_column_count(st);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                    benchmark::DoNotOptimize(sqlite3_column_text(st, c));
                else
                    benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
            }
            ++rows;
        }
        sqlite3_finalize(st);
        return rows;
    }
    sqlite3* db = nullptr;
};

void layer_insert_commit(benchmark::State& state) {
    auto db = store("layer-insert.sqlite", 0);
    int i = 0;
    for (auto _ : state) {
        qx::trans_guard guard(db);
        benchmark::DoNotOptimize(db->insert(qx::db_insert::aw().create(aw_row(i++))));
        guard.commit();
    }
}

void raw_insert_commit(benchmark::State& state) {
    raw_db db("raw-insert.sqlite", 0);
    int i = 0;
    for (auto _ : state) {
        sqlite3_exec(db.db, "BEGIN", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(db.insert(i++));
        sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr);
    }
}

void layer_select_by_key(benchmark::State& state) {
    auto db = store("layer-key.sqlite", 1000);
    long long id = 1;
    for (auto _ : state) {
        auto row = db->select(qx::db_select::aw(id));
        benchmark::DoNotOptimize(row);
        id = id % 1000 + 1;
    }
}

void raw_select_by_key(benchmark::State& state) {
    raw_db db("raw-key.sqlite", 1000);
    const std::string sql = *qx::find_sqlite_sql(qx::sql_index::select_aw_id);
    long long id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.select(sql, ":id", id));
        id = id % 1000 + 1;
    }
}

void raw_select_by_key_prepared_once(benchmark::State& state) {
    raw_db db("raw-key-once.sqlite", 1000);
    sqlite3_stmt* st = db.prepare(*qx::find_sqlite_sql(qx::sql_index::select_aw_id));
    long long id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.select_prepared(st, ":id", id));
        id = id % 1000 + 1;
    }
    sqlite3_finalize(st);
}

void raw_select_by_key_prepared_once_read_only(benchmark::State& state) {
    raw_db db("raw-key-once-read.sqlite", 1000);
    sqlite3_stmt* st = db.prepare(*qx::find_sqlite_sql(qx::sql_index::select_aw_id));
    long long id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.select_prepared(st, ":id", id, -1, false));
        id = id % 1000 + 1;
    }
    sqlite3_finalize(st);
}

void layer_select_page(benchmark::State& state) {
    auto db = store("layer-page.sqlite", 1000);
    qx::property<long long> offset(200), limit(100);
    const qx::datafilter none;
    for (auto _ : state) {
        auto rows = db->select(qx::db_select::aws().all_aws(offset, limit, none));
        benchmark::DoNotOptimize(rows);
    }
}

void raw_select_page(benchmark::State& state) {
    raw_db db("raw-page.sqlite", 1000);
    const std::string sql = *qx::find_sqlite_sql(qx::sql_index::select_aw_all);
    for (auto _ : state) benchmark::DoNotOptimize(db.select(sql, ":offset", 200, 100));
}

void raw_select_page_prepared_once(benchmark::State& state) {
    raw_db db("raw-page-once.sqlite", 1000);
    sqlite3_stmt* st = db.prepare(*qx::find_sqlite_sql(qx::sql_index::select_aw_all));
    for (auto _ : state) benchmark::DoNotOptimize(db.select_prepared(st, ":offset", 200, 100));
    sqlite3_finalize(st);
}

BENCHMARK(layer_insert_commit);
BENCHMARK(raw_insert_commit);
BENCHMARK(layer_select_by_key);
BENCHMARK(raw_select_by_key);
BENCHMARK(raw_select_by_key_prepared_once);
BENCHMARK(raw_select_by_key_prepared_once_read_only);
BENCHMARK(layer_select_page);
BENCHMARK(raw_select_page);
BENCHMARK(raw_select_page_prepared_once);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(bench_dir());
    return 0;
}
