// Inbox throughput of the persistent message store on SQLite: push_agent (one commit each), then
// pop_agent + erase_agent, beside a bare SQLite loop of the same inserts and deletes with one
// commit each, on the same file system and with the same connection settings. Pop + erase is also
// measured over backlogs of 10, 1000 and 10000 rows beside a bare loop that reads the next row
// with a prepared "LIMIT 1" select and deletes it: the ratio should stay flat in the backlog.
// The steady-state benchmarks keep a backlog of 10, 1000 or 100000 rows waiting in the inbox or
// in one station's outbox while each message is pushed, the oldest popped and erased.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxlinuxserver/ext/sqlite_so.h"
#include "qxlinuxserver/queues/storage.h"

namespace {

namespace fs = std::filesystem;

// Store and bare benchmarks share this count, so each pair does the same number of commits per
// iteration: 100 pushes are 100 commits.
constexpr int batch = 100;         // messages per iteration
constexpr std::size_t body = 1024;  // bytes of each message

// The environment variable wins over the compile-time macro of the same name. A variable that is
// set but empty still counts as set and gives "/data/ddl/sqlite/messages.sql".
std::string ddl_path() {
    const char* root = std::getenv("QX_SOURCE_DIR");
    return std::string(root != nullptr ? root : QX_SOURCE_DIR) + "/data/ddl/sqlite/messages.sql";
}

// A file system without disk writes (tmpfs) when there is one: on a shared disk the commits'
// fsync times would drown what is measured. QX_BENCH_DIR chooses another place.
fs::path bench_root() {
    if (const char* root = std::getenv("QX_BENCH_DIR")) return root;
    // The error_code overload keeps a failed check from throwing: it then counts as "no such
    // directory" and the system's temporary folder is used.
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
}

// The process id keeps concurrent runs apart and the name keeps the benchmarks apart. Clearing the
// folder first matters because the library may call a benchmark function several times while it
// settles the iteration count, and each call must begin with an empty database.
fs::path bench_dir(const char* name) {
    fs::path dir = bench_root() / ("qx_message_store_bench_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The contents follow from i alone: the station byte cycles through seven values (i = 9 gives 2)
// and the id byte repeats after 256 messages (i = 256 equals i = 0). Message ids are therefore not
// unique in large backlogs, and the benchmarks delete by row id instead.
qx::message_storage_ptr make_message(int i) {
    qx::bytes station(64, static_cast<unsigned char>(i % 7));
    qx::bytes id(16, static_cast<unsigned char>(i));
    qx::bytes iv(16, 0x42);
    qx::bytes hash(64, 0x17);
    return std::make_shared<qx::message_storage>(station, id, iv, qx::bytes(body, 'x'), hash);
}

// The file name must stay "messages.db": the steady-state benchmarks fill that very file through
// bare_sqlite before they call this.
std::shared_ptr<qx::storage_queue_impl> open_store(const fs::path& dir) {
    auto store = std::make_shared<qx::storage_queue_impl>("sqlite", (dir / "messages.db").string());
    store->load_ddl_file(ddl_path());
    return store;
}

// Messages are built inside the loop, so where the push is timed, their construction is timed with
// it.
void push_batch(qx::storage_queue_impl& store, int count = batch) {
    for (int i = 0; i < count; ++i) store.push_agent(make_message(i));
}

// Runs until pop_agent returns a null pointer, so it empties the inbox whatever its size and needs
// no count from the caller.
void pop_erase_all(qx::storage_queue_impl& store) {
    while (auto m = store.pop_agent()) store.erase_agent(m->id.get());
}

void store_push_agent(benchmark::State& state) {
    const fs::path dir = bench_dir("push");
    auto store = open_store(dir);
    for (auto _ : state) {
        push_batch(*store);
        // Draining is kept out of the timing, yet it must happen in each iteration: otherwise the
        // table would grow by 100 rows a time and later pushes would meet a larger backlog than
        // earlier ones.
        state.PauseTiming();
        pop_erase_all(*store);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    // Gives up the store before its folder is deleted, so that the database file is not removed
    // under a store still held here.
    store.reset();
    fs::remove_all(dir);
}

// The mirror image of store_push_agent: filling is paused and draining is timed.
void store_pop_erase_agent(benchmark::State& state) {
    const fs::path dir = bench_dir("pop");
    auto store = open_store(dir);
    for (auto _ : state) {
        state.PauseTiming();
        push_batch(*store);
        state.ResumeTiming();
        pop_erase_all(*store);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    store.reset();
    fs::remove_all(dir);
}

// pop_agent reads one row after the cursor: its cost must not grow with the backlog.
void store_pop_erase_backlog(benchmark::State& state) {
    const int backlog = static_cast<int>(state.range(0));
    const fs::path dir = bench_dir("backlog");
    auto store = open_store(dir);
    for (auto _ : state) {
        state.PauseTiming();
        push_batch(*store, backlog);
        state.ResumeTiming();
        pop_erase_all(*store);
    }
    // Counting messages rather than iterations makes the rates comparable between arguments: a
    // flat cost per message shows as the same items per second for 10 rows and for 10000.
    state.SetItemsProcessed(state.iterations() * backlog);
    store.reset();
    fs::remove_all(dir);
}

// Nothing is paused here, so one item stands for a push, a pop and an erase together.
void store_round_trip(benchmark::State& state) {
    const fs::path dir = bench_dir("round");
    auto store = open_store(dir);
    for (auto _ : state) {
        push_batch(*store);
        pop_erase_all(*store);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    store.reset();
    fs::remove_all(dir);
}

// The same table through SQLite's own interface: prepared statements, one transaction per row.
class bare_sqlite {
public:
    explicit bare_sqlite(const fs::path& file) {
        if (so_.open(file.c_str(), &db_, 0x30006, nullptr) != SQLITE_OK) throw std::runtime_error("open");
        // Waits up to 5000 ms for a lock held by another connection before a call fails with
        // SQLITE_BUSY.
        so_.busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys = ON;");
        std::string script = "CREATE TABLE IF NOT EXISTS messages_agent (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                             " station_id BLOB, message_id BLOB, message_size INTEGER, message_iv BLOB,"
                             " message_hash BLOB, message BLOB, attempts INTEGER NOT NULL DEFAULT 0);";
        // Must run before the next line, which edits script in place. There the first
        // "messages_agent", 14 characters long, becomes "messages_mail", giving a second table
        // with the same columns.
        exec(script.c_str());
        exec(script.replace(script.find("messages_agent"), 14, "messages_mail").c_str());
        exec("CREATE INDEX IF NOT EXISTS messages_mail_station ON messages_mail (station_id, message_id);");
        // Lets the oldest_mail_ query go straight to a station's lowest id without sorting that
        // station's rows. Both indexes also have to be updated by each insert and delete in
        // messages_mail, which is part of the outbox cost.
        exec("CREATE INDEX IF NOT EXISTS messages_mail_station_order ON messages_mail (station_id, id);");
        prepare("INSERT INTO messages_agent ( station_id, message_id, message_size, message_iv, message_hash,"
                " message ) VALUES ( ?1, ?2, ?3, ?4, ?5, ?6 );",
                &insert_);
        prepare("DELETE FROM messages_agent WHERE ( id = ?1 );", &delete_);
        // The cursor condition on the primary key makes this a seek to one row, independent of the
        // backlog. The inserts leave attempts at its default of 0, so the filter on it passes the
        // rows written here.
        prepare("SELECT id, station_id, message_id, message_size, message_iv, message_hash, message FROM "
                "messages_agent WHERE ( id > ?1 AND attempts <= 5 ) ORDER BY id LIMIT 1;",
                &next_);
        // Same parameter order as insert_, which is what lets bind_and_step serve both statements.
        prepare("INSERT INTO messages_mail ( station_id, message_id, message_size, message_iv, message_hash,"
                " message ) VALUES ( ?1, ?2, ?3, ?4, ?5, ?6 );",
                &insert_mail_);
        prepare("SELECT id, station_id, message_id, message_size, message_iv, message_hash, message FROM "
                "messages_mail WHERE ( station_id = ?1 ) ORDER BY id LIMIT 1;",
                &oldest_mail_);
        prepare("DELETE FROM messages_mail WHERE ( id = ?1 AND station_id = ?2 );", &delete_mail_);
    }
    // Rows waiting before the measurement, written in one transaction.
    void fill(bool Mail, int Rows) {
        exec("BEGIN");
        // Each row gets station byte 0, so an outbox backlog belongs entirely to the one station
        // that the outbox benchmarks push to and pop from.
        for (int i = 0; i < Rows; ++i) bind_and_step(Mail ? insert_mail_ : insert_, *make_message(0));
        exec("COMMIT");
    }
    // The outbox round of one message: insert, the station's oldest row, its deletion.
    void mail_round(const qx::message_storage& m) {
        exec("BEGIN");
        bind_and_step(insert_mail_, m);
        exec("COMMIT");
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes during the bind, so the
        // statement does not depend on the lifetime of m.
        so_.bind_blob64(oldest_mail_, 1, m.station.get().data(), m.station.get().size(), SQLITE_TRANSIENT);
        // A row must exist, because m was committed just above. With a backlog it is an older one:
        // after fill(true, 10) on a new file the first round inserts id 11 and takes id 1, so ten
        // rows stay waiting.
        if (so_.step(oldest_mail_) != SQLITE_ROW) throw std::runtime_error("no mail");
        const sqlite3_int64 id = so_.column_int64(oldest_mail_, 0);
        // The copy has to come before the reset, which invalidates the column pointers.
        benchmark::DoNotOptimize(copy_row(oldest_mail_));
        // Ends the select and its implicit read transaction before the delete opens a transaction
        // of its own.
        so_.reset(oldest_mail_);
        exec("BEGIN");
        so_.bind_int64(delete_mail_, 1, id);
        so_.bind_blob64(delete_mail_, 2, m.station.get().data(), m.station.get().size(), SQLITE_TRANSIENT);
        // A delete that matches nothing also ends with SQLITE_DONE; the change count is what
        // proves that the row was there.
        if (so_.step(delete_mail_) != SQLITE_DONE || so_.changes(db_) != 1) throw std::runtime_error("delete");
        so_.reset(delete_mail_);
        exec("COMMIT");
    }
    // Statements go before the connection, since SQLite refuses a plain close while prepared
    // statements remain. Finalizing a null statement does nothing.
    ~bare_sqlite() {
        so_.finalize(insert_);
        so_.finalize(delete_);
        so_.finalize(next_);
        so_.finalize(insert_mail_);
        so_.finalize(oldest_mail_);
        so_.finalize(delete_mail_);
        so_.close(db_);
    }
    bare_sqlite(const bare_sqlite&) = delete;
    bare_sqlite& operator=(const bare_sqlite&) = delete;

    // Returns the row id that remove needs later. It is read on the same connection right after
    // the insert, before another insert can replace it.
    sqlite3_int64 insert(const qx::message_storage& m) {
        exec("BEGIN");
        bind_and_step(insert_, m);
        const sqlite3_int64 id = so_.last_insert_rowid(db_);
        exec("COMMIT");
        return id;
    }
    // The id must name an existing row of messages_agent: removing the same id twice throws.
    void remove(sqlite3_int64 id) {
        exec("BEGIN");
        if (so_.bind_int64(delete_, 1, id) != SQLITE_OK) throw std::runtime_error("bind");
        if (so_.step(delete_) != SQLITE_DONE || so_.changes(db_) != 1) throw std::runtime_error("delete");
        so_.reset(delete_);
        exec("COMMIT");
    }
    // The next row after the cursor with every column copied out, as a pop does; 0 when none.
    sqlite3_int64 next(sqlite3_int64 cursor) {
        so_.bind_int64(next_, 1, cursor);
        // Zero can mean "none" because AUTOINCREMENT ids start at 1; for the same reason a cursor
        // of 0 stands before the first row.
        sqlite3_int64 id = 0;
        if (so_.step(next_) == SQLITE_ROW) {
            id = so_.column_int64(next_, 0);
            benchmark::DoNotOptimize(copy_row(next_));
        }
        so_.reset(next_);
        return id;
    }

private:
    // Runs one of the two insert statements with the six values of m. It opens no transaction, so
    // the caller decides whether a commit covers one row, as in insert, or many, as in fill.
    void bind_and_step(sqlite3_stmt* Stmt, const qx::message_storage& m) {
        auto blob = [&](int index, const qx::bytes& value) {
            so_.bind_blob64(Stmt, index, value.data(), value.size(), SQLITE_TRANSIENT);
        };
        blob(1, m.station.get());
        blob(2, m.message_id.get());
        so_.bind_int64(Stmt, 3, m.message_size.get());
        blob(4, m.message_iv.get());
        blob(5, m.message_hash.get());
        blob(6, m.message.get());
        if (so_.step(Stmt) != SQLITE_DONE) throw std::runtime_error(so_.errmsg(db_));
        // Makes the statement ready for its next use: binding to a statement that was stepped and
        // not reset fails with SQLITE_MISUSE.
        so_.reset(Stmt);
    }
    // Every column copied out, as a pop does.
    qx::message_storage copy_row(sqlite3_stmt* Stmt) {
        qx::message_storage m;
        // Requires a statement standing on a row. The bytes are copied at once, because the
        // pointer from column_blob is valid only until the statement is stepped, reset or
        // finalized.
        auto copy = [&](int column) {
            const auto* data = static_cast<const unsigned char*>(so_.column_blob(Stmt, column));
            return qx::bytes(data, data + so_.column_bytes(Stmt, column));
        };
        // Column 0, the row id, is not copied here; callers that need it read it themselves before
        // the reset.
        m.station = copy(1);
        m.message_id = copy(2);
        m.message_size = static_cast<long>(so_.column_int64(Stmt, 3));
        m.message_iv = copy(4);
        m.message_hash = copy(5);
        m.message = copy(6);
        return m;
    }
    void exec(const char* sql) {
        if (so_.exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(so_.errmsg(db_));
    }
    void prepare(const char* sql, sqlite3_stmt** stmt) {
        if (so_.prepare(db_, sql, -1, stmt, nullptr) != SQLITE_OK) throw std::runtime_error(so_.errmsg(db_));
    }

    // All SQLite calls of the class go through this member. It is still alive in the destructor's
    // body, as members are destroyed after it.
    qx::db::sqlite_so so_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* next_ = nullptr;
    sqlite3_stmt* insert_mail_ = nullptr;
    sqlite3_stmt* oldest_mail_ = nullptr;
    sqlite3_stmt* delete_mail_ = nullptr;
};

// Steady state over a backlog: the store's inbox and outbox, then the bare loops.
void store_inbox_steady(benchmark::State& state) {
    const fs::path dir = bench_dir("inbox_steady");
    { bare_sqlite(dir / "messages.db").fill(false, static_cast<int>(state.range(0))); }
    // The temporary bare_sqlite above is destroyed at the end of its statement, so its connection
    // is closed before the store opens the same file.
    auto store = open_store(dir);
    // The cursor stands before the backlog: each round pops the oldest waiting row.
    for (auto _ : state) {
        store->push_agent(make_message(1));
        auto oldest = store->pop_agent();
        store->erase_agent(oldest->id.get());
    }
    state.SetItemsProcessed(state.iterations());
    store.reset();
    fs::remove_all(dir);
}

void sqlite_inbox_steady(benchmark::State& state) {
    const fs::path dir = bench_dir("bare_inbox_steady");
    {
        // The inner block closes the database before its folder is removed.
        bare_sqlite db(dir / "bare.db");
        db.fill(false, static_cast<int>(state.range(0)));
        sqlite3_int64 cursor = 0;
        for (auto _ : state) {
            db.insert(*make_message(1));
            // The insert before it guarantees a row after the cursor. With a backlog of 10 the
            // first round adds id 11 and removes 1, the second adds 12 and removes 2, so the
            // backlog stays at 10.
            cursor = db.next(cursor);
            db.remove(cursor);
        }
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}

void store_outbox_steady(benchmark::State& state) {
    const fs::path dir = bench_dir("outbox_steady");
    { bare_sqlite(dir / "messages.db").fill(true, static_cast<int>(state.range(0))); }
    auto store = open_store(dir);
    // Kept outside the loop for its station bytes alone; the messages pushed are built anew in
    // each round.
    const auto message = make_message(0);
    for (auto _ : state) {
        store->push_mail(make_message(0));
        auto oldest = store->pop_mail(message->station.get());
        store->erase_mail_row(message->station.get(), oldest->id.get());
    }
    state.SetItemsProcessed(state.iterations());
    store.reset();
    fs::remove_all(dir);
}

void sqlite_outbox_steady(benchmark::State& state) {
    const fs::path dir = bench_dir("bare_outbox_steady");
    {
        bare_sqlite db(dir / "bare.db");
        db.fill(true, static_cast<int>(state.range(0)));
        // Built once, so the loop times the database work and the copying of the row, not the
        // construction of messages.
        const auto message = make_message(0);
        for (auto _ : state) db.mail_round(*message);
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}

// Prepared ahead of the timed loops, so that the bare benchmarks measure binding and SQLite
// itself.
std::vector<qx::message_storage_ptr> messages() {
    std::vector<qx::message_storage_ptr> out;
    for (int i = 0; i < batch; ++i) out.push_back(make_message(i));
    return out;
}

void sqlite_insert(benchmark::State& state) {
    const fs::path dir = bench_dir("bare_insert");
    const auto batch_messages = messages();
    std::vector<sqlite3_int64> ids;
    {
        bare_sqlite db(dir / "bare.db");
        for (auto _ : state) {
            ids.clear();
            for (const auto& m : batch_messages) ids.push_back(db.insert(*m));
            state.PauseTiming();
            // Restores the empty table outside the timing. The ids collected above are still
            // valid, as each row was committed by its own insert.
            for (auto id : ids) db.remove(id);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    fs::remove_all(dir);
}

void sqlite_delete(benchmark::State& state) {
    const fs::path dir = bench_dir("bare_delete");
    const auto batch_messages = messages();
    std::vector<sqlite3_int64> ids;
    {
        bare_sqlite db(dir / "bare.db");
        for (auto _ : state) {
            state.PauseTiming();
            ids.clear();
            for (const auto& m : batch_messages) ids.push_back(db.insert(*m));
            state.ResumeTiming();
            // Deletes by remembered id without a select, so this is the cost of the deletions and
            // their commits alone.
            for (auto id : ids) db.remove(id);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    fs::remove_all(dir);
}

void sqlite_pop_erase_backlog(benchmark::State& state) {
    const int backlog = static_cast<int>(state.range(0));
    const fs::path dir = bench_dir("bare_backlog");
    {
        bare_sqlite db(dir / "bare.db");
        for (auto _ : state) {
            state.PauseTiming();
            for (int i = 0; i < backlog; ++i) db.insert(*make_message(i));
            state.ResumeTiming();
            // Restarting from 0 works in each iteration because the table was emptied before. Ids
            // go on rising: with a backlog of 10 the second iteration finds 11 to 20. The removed
            // id still serves as cursor, since the query only compares against it.
            for (sqlite3_int64 id = db.next(0); id != 0; id = db.next(id)) db.remove(id);
        }
    }
    state.SetItemsProcessed(state.iterations() * backlog);
    fs::remove_all(dir);
}

void sqlite_round_trip(benchmark::State& state) {
    const fs::path dir = bench_dir("bare_round");
    const auto batch_messages = messages();
    std::vector<sqlite3_int64> ids;
    {
        bare_sqlite db(dir / "bare.db");
        for (auto _ : state) {
            ids.clear();
            for (const auto& m : batch_messages) ids.push_back(db.insert(*m));
            // Runs after the whole batch is inserted, in the same order as push_batch followed by
            // pop_erase_all.
            for (auto id : ids) db.remove(id);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    fs::remove_all(dir);
}

}  // namespace

// Real time is used because waiting for the disk during a commit takes wall time but hardly any
// CPU time. Each store benchmark is followed by its bare counterpart, so the two appear together
// in the report.
BENCHMARK(store_push_agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sqlite_insert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_pop_erase_agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sqlite_delete)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_pop_erase_backlog)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sqlite_pop_erase_backlog)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// An iteration here is a single message rather than a batch, hence microseconds.
BENCHMARK(store_inbox_steady)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(sqlite_inbox_steady)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(store_outbox_steady)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(sqlite_outbox_steady)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(store_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sqlite_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
