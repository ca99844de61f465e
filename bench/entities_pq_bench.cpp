// The entity store on PostgreSQL beside raw libpq calls running the same statements: a single-row
// insert committed in its own transaction, a select by key, and a paged select of 100 rows.
// Needs the tests' server: eval "$(scripts/pg-test-server start)" first (QX_TEST_PG_URI).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db/database_postgresql.h"
#include "qxlinuxserver/core/db/entities_sql_index.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/ext/pq_so.h"

namespace {

using namespace qx;

constexpr int aw_rows = 1000;

std::string base_uri() {
    const char* uri = std::getenv("QX_TEST_PG_URI");
    return uri ? uri : "";
}

const std::string& db_name() {
    static const std::string name = "qx_bench_" + std::to_string(::getpid());
    return name;
}

std::string source_dir() {
    const char* root = std::getenv("QX_SOURCE_DIR");
    return root ? root : QX_SOURCE_DIR;
}

void admin(const std::string& sql) {
    db::postgresql_so so;
    PGconn* conn = so.connectdb((base_uri() + "postgres").c_str());
    PGresult* res = so.exec(conn, sql.c_str());
    so.clear(res);
    so.finish(conn);
}

columns_type message_row() {
    return {{"station_id", bytes(64, 1)},   {"message_id", bytes(16, 2)},   {"message_size", 512L},
            {"message_iv", bytes(16, 3)},   {"message_hash", bytes(64, 4)}, {"message", bytes(512, 5)}};
}

// One database for the whole run, made and filled through the entity store.
entities_db_ptr store() {
    static entities_db_ptr db = [] {
        admin("DROP DATABASE IF EXISTS " + db_name() + " WITH (FORCE);");
        entities_db_ptr s = entities_creator::create("postgresql", base_uri() + db_name());
        s->load_ddl_file(source_dir() + "/data/ddl/postgresql/entities.sql");
        s->load_ddl_file(source_dir() + "/data/ddl/postgresql/messages.sql");
        s->execute("INSERT INTO aws (AuthID, AwName, AwLiveStatus, AwRecType, AwIP, AwDescription, AwCreateDate, "
                   "AwChangeDate) SELECT g, 'host' || g, 1, 1, '10.0.0.1', 'bench', NOW(), NOW() FROM "
                   "generate_series(1, " + std::to_string(aw_rows) + ") AS g;");
        std::atexit([] {
            db.reset();
            admin("DROP DATABASE IF EXISTS " + db_name() + " WITH (FORCE);");
        });
        return s;
    }();
    return db;
}

bool skip_without_server(benchmark::State& state) {
    if (!base_uri().empty()) return false;
    state.SkipWithError("QX_TEST_PG_URI is not set: eval \"$(scripts/pg-test-server start)\" first");
    return true;
}

// The catalogue's text with numbered placeholders and its values, as raw calls send them.
struct raw_statement {
    std::string text;
    std::vector<std::string> storage;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    raw_statement(sql_index sql, sql_param params) {
        auto prepared = database_pq::prepare_sql(std::move(params), *find_pq_sql(sql));
        text = std::move(prepared.first);
        for (auto& value : prepared.second)
            storage.push_back(value.format ? std::string(value.binary.begin(), value.binary.end()) : value.string);
        for (std::size_t i = 0; i < storage.size(); ++i) {
            values.push_back(storage[i].data());
            lengths.push_back(static_cast<int>(storage[i].size()));
            formats.push_back(prepared.second[i].format);
        }
    }
};

// A raw connection to the bench database.
struct raw_connection {
    db::postgresql_so so;
    PGconn* conn = nullptr;
    raw_connection() {
        store();
        conn = so.connectdb((base_uri() + db_name()).c_str());
        if (so.status(conn) != CONNECTION_OK) throw std::runtime_error(so.errorMessage(conn));
    }
    ~raw_connection() { so.finish(conn); }
    void command(const char* sql) {
        PGresult* res = so.exec(conn, sql);
        if (so.resultStatus(res) != PGRES_COMMAND_OK) throw std::runtime_error(so.errorMessage(conn));
        so.clear(res);
    }
    // Runs the statement and reads every field as text, as a hand-written client would.
    std::size_t run(const raw_statement& s) {
        PGresult* res = so.execParams(conn, s.text.c_str(), static_cast<int>(s.values.size()), nullptr,
                                      s.values.data(), s.lengths.data(), s.formats.data(), 0);
        if (so.resultStatus(res) != PGRES_TUPLES_OK) throw std::runtime_error(so.errorMessage(conn));
        std::size_t bytes_read = 0;
        int rows = so.ntuples(res);
        int fields = so.nfields(res);
        for (int r = 0; r < rows; ++r)
            for (int f = 0; f < fields; ++f)
                if (!so.getisnull(res, r, f)) bytes_read += std::string(so.getvalue(res, r, f), so.getlength(res, r, f)).size();
        so.clear(res);
        return bytes_read;
    }
};

// ---------------------------------------------------------------------------------------------

void BM_store_insert_commit(benchmark::State& state) {
    if (skip_without_server(state)) return;
    entities_db_ptr db = store();
    const columns_type row = message_row();
    for (auto _ : state) {
        trans_guard guard(db);
        benchmark::DoNotOptimize(db->insert(db_insert::message_agent().create(row)));
        guard.commit();
    }
}
BENCHMARK(BM_store_insert_commit)->UseRealTime();

void BM_raw_insert_commit(benchmark::State& state) {
    if (skip_without_server(state)) return;
    raw_connection raw;
    raw_statement insert(sql_index::insert_message_agent, message_row());
    for (auto _ : state) {
        raw.command("BEGIN;");
        benchmark::DoNotOptimize(raw.run(insert));
        raw.command("COMMIT;");
    }
}
BENCHMARK(BM_raw_insert_commit)->UseRealTime();

void BM_store_select_by_key(benchmark::State& state) {
    if (skip_without_server(state)) return;
    entities_db_ptr db = store();
    long long id = 0;
    for (auto _ : state) {
        auto row = db->select(db_select::aw(id % aw_rows + 1));
        if (!row) state.SkipWithError("no row");
        benchmark::DoNotOptimize(row);
        ++id;
    }
}
BENCHMARK(BM_store_select_by_key)->UseRealTime();

void BM_raw_select_by_key(benchmark::State& state) {
    if (skip_without_server(state)) return;
    raw_connection raw;
    std::vector<raw_statement> statements;
    for (long long id = 1; id <= 16; ++id) statements.emplace_back(sql_index::select_aw_id, sql_param{{"id", id}});
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(raw.run(statements[i++ % statements.size()]));
}
BENCHMARK(BM_raw_select_by_key)->UseRealTime();

// The same with the statement prepared once on the session, as the store's cache does.
void BM_raw_select_by_key_prepared_once(benchmark::State& state) {
    if (skip_without_server(state)) return;
    raw_connection raw;
    std::vector<raw_statement> statements;
    for (long long id = 1; id <= 16; ++id) statements.emplace_back(sql_index::select_aw_id, sql_param{{"id", id}});
    PGresult* made = raw.so.prepare(raw.conn, "by_key", statements[0].text.c_str(), 1, nullptr);
    if (raw.so.resultStatus(made) != PGRES_COMMAND_OK) throw std::runtime_error(raw.so.errorMessage(raw.conn));
    raw.so.clear(made);
    std::size_t i = 0;
    for (auto _ : state) {
        const raw_statement& s = statements[i++ % statements.size()];
        PGresult* res = raw.so.execPrepared(raw.conn, "by_key", 1, s.values.data(), s.lengths.data(),
                                            s.formats.data(), 0);
        if (raw.so.resultStatus(res) != PGRES_TUPLES_OK) throw std::runtime_error(raw.so.errorMessage(raw.conn));
        std::size_t bytes_read = 0;
        for (int f = 0; f < raw.so.nfields(res); ++f)
            if (raw.so.ntuples(res) > 0 && !raw.so.getisnull(res, 0, f))
                bytes_read += std::string(raw.so.getvalue(res, 0, f), raw.so.getlength(res, 0, f)).size();
        raw.so.clear(res);
        benchmark::DoNotOptimize(bytes_read);
    }
}
BENCHMARK(BM_raw_select_by_key_prepared_once)->UseRealTime();

void BM_store_select_page_100(benchmark::State& state) {
    if (skip_without_server(state)) return;
    entities_db_ptr db = store();
    for (auto _ : state) {
        auto rows = db->select(db_select::aws().all_aws(property<long long>(200), property<long long>(100), {}));
        if (rows.size() != 100) state.SkipWithError("short page");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_store_select_page_100)->UseRealTime();

void BM_raw_select_page_100(benchmark::State& state) {
    if (skip_without_server(state)) return;
    raw_connection raw;
    raw_statement page(sql_index::select_aw_all, sql_param{{"offset", 200LL}, {"limit", 100LL}});
    for (auto _ : state) benchmark::DoNotOptimize(raw.run(page));
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_raw_select_page_100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
