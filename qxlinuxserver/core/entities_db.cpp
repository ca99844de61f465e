// Entity store: back-end choice, schema scripts, the opened-store factory and the transaction guard.
#include "qxlinuxserver/core/entities_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db/database_sqlite.h"
#include "qxlinuxserver/core/db/database_postgresql.h"

namespace qx {

namespace {

std::unique_ptr<database> make_backend(const std::string& connector, const std::string& connection) {
    if (connector == "sqlite") return std::make_unique<database_sqlite>(std::string(connection));
    if (connector == "postgresql") return std::make_unique<database_pq>(connection);
    const std::string text =
        "The connector \"" + connector + "\" is unknown; accepted values are \"sqlite\" and \"postgresql\"";
    // No throw site: the text stays as the configuration's reader shows it.
    throw qxls_exception(e_internal, qxls_exception::converter(e_internal, text), exception_codes::undefined,
                         qxls_exception::trace_ptr(qxls_exception::capture_trace()), {}, 0);
}

// Whether the file exists; a status that cannot be read raises.
bool file_exists(const std::string& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    qxls_exception::throw_exception(errno, true, "%s (%s)", QX_FILE, __LINE__, file);
}

}  // namespace

entities_db::entities_db(const std::string& connector, const std::string& connection)
    : db_(make_backend(connector, connection)) {}

entities_db::entities_db(std::unique_ptr<database> backend) : db_(std::move(backend)) {
    if (!db_) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
}

void entities_db::load_ddl_file(const std::string& file) {
    if (file_exists(file)) db_->load_ddl_file(file);
}

void entities_db::maintenance_file(const std::string& file) {
    if (file.empty() || !file_exists(file)) return;
    db_->load_ddl_file(file);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        qxls_exception::throw_exception(errno, true, "%s (%s)", QX_FILE, __LINE__, file);
}

entities_db_ptr entities_creator::create(const std::string& connector, const std::string& connection) {
    auto store = std::make_shared<entities_db>(connector, connection);
    store->open();
    return store;
}

trans_guard::trans_guard(entities_db_ptr database) : database_(std::move(database)) {
    database_->transaction_begin();
}

trans_guard::~trans_guard() {
    if (isComplete_) return;
    try {
        database_->transaction_rollback();
    } catch (...) {
    }
}

int trans_guard::commit() {
    database_->transaction_commit();
    isComplete_ = true;
    return 0;
}

int trans_guard::rollback() {
    database_->transaction_rollback();
    isComplete_ = true;
    return 0;
}

}  // namespace qx
