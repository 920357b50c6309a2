/*
 * Checks the SQLite-backed registry the way a page script would use it. A registry is built over a
 * folder and a map of database names to migration lists, loaded once per name, then queried with
 * select, execute or execute_batch using numbered placeholders bound from a JSON array. Loading
 * creates the folder and file and applies each unrecorded migration in one transaction with its
 * _migrations record. It refuses a load whose applied script no longer matches its stored SHA-256
 * checksum. Rows come back as JSON objects in column order, and several tests reopen the same
 * folder to prove what survives a restart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/crypto.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace corvane::store;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// The database name is a scheme plus a bare file name. The registry puts the file directly in its
// folder, as the first test checks for warehouse.db.
const char kDb[] = "sqlite:warehouse.db";

class StoreTest : public ::testing::Test {
 protected:
  // The store creates its folder itself; the fixture owns the parent.
  corvane::test::TempDir root_{"corvane-store"};
  fs::path dir_ = root_ / "config";
  // Builds a registry that knows only the initial migration and loads it. A failed load is
  // reported with EXPECT, so the caller still receives the registry.
  std::unique_ptr<SqlRegistry> open() {
    auto r = std::make_unique<SqlRegistry>(dir_,
                                           std::map<std::string, std::vector<Migration>>{{kDb, {initial_migration()}}});
    auto l = r->load(kDb);
    EXPECT_TRUE(l) << (l ? "" : l.error());
    return r;
  }
};
}  // namespace

TEST_F(StoreTest, FirstLoadCreatesFileAndCoreTablesWithForeignKeys) {
  auto reg = open();
  EXPECT_TRUE(fs::exists(dir_ / "warehouse.db"));
  // An underscore is a LIKE wildcard, so ESCAPE is needed to drop only names that really start
  // with one, which hides the _migrations bookkeeping table.
  auto tables = reg->select(
      kDb, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name",
      json::array());
  ASSERT_TRUE(tables) << tables.error();
  std::vector<std::string> names;
  for (auto& row : *tables) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"AuditLogs", "MasterOrders", "OrderItems", "Users"}));
  auto fks =
      reg->select(kDb, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('OrderItems')", json::array());
  ASSERT_TRUE(fks);
  ASSERT_EQ(fks->size(), 1u);
  EXPECT_EQ((*fks)[0]["table"], "MasterOrders");
  EXPECT_EQ((*fks)[0]["from"], "master_order_id");
}

TEST_F(StoreTest, MigrationRunsOnceAcrossRestarts) {
  {
    auto reg = open();
    ASSERT_TRUE(
        reg->execute(kDb, "INSERT INTO Users (id, name, role) VALUES ($1, $2, $3)", json{"u-1", "Ann", "ADMIN"}));
  }
  auto reg = open();  // a second start: CREATE TABLE again would fail the load
  auto rows = reg->select(kDb, "SELECT version, description FROM _migrations", json::array());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["description"], "create_initial_tables");
  auto users = reg->select(kDb, "SELECT count(*) AS n FROM Users", json::array());
  // One user still present after the second load shows that the migration was skipped and the data
  // kept.
  EXPECT_EQ((*users)[0]["n"], 1);
}

TEST_F(StoreTest, PlaceholdersBindByNumberAndRowsKeepColumnOrder) {
  auto reg = open();
  // Placeholders bind by number, not by position: $1 is REF-1 and goes to reference_number, and $2
  // is PO-1 and goes to id.
  auto ex = reg->execute(kDb, "INSERT INTO MasterOrders (id, reference_number, total_value_zar) VALUES ($2, $1, $3)",
                         json{"REF-1", "PO-1", 12.5});
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_EQ(ex->rows_affected, 1);
  EXPECT_EQ(ex->last_insert_id, 1);
  auto rows = reg->select(
      kDb, "SELECT total_value_zar, id, reference_number, supplier_name FROM MasterOrders WHERE id = $1", json{"PO-1"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row's keys follow the SELECT order rather than alphabetical order, and the unset
  // supplier_name comes back as JSON null.
  EXPECT_EQ((*rows)[0].dump(),
            R"({"total_value_zar":12.5,"id":"PO-1","reference_number":"REF-1","supplier_name":null})");
}

TEST_F(StoreTest, ErrorsCarrySqliteText) {
  auto reg = open();
  ASSERT_TRUE(reg->execute(kDb, "INSERT INTO Users (id, name, role, barcode) VALUES ('a', 'A', 'PICKER', 'B1')",
                           json::array()));
  auto dup =
      reg->execute(kDb, "INSERT INTO Users (id, name, role, barcode) VALUES ('b', 'B', 'PICKER', 'B1')", json::array());
  ASSERT_FALSE(dup);
  // The error is SQLite's message word for word, with no prefix added by the registry.
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: Users.barcode");
  auto bad = reg->select(kDb, "SELECT * FROM Nope", json::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: Nope");
  // A name that was never loaded gives an error rather than a new database.
  EXPECT_FALSE(reg->select("sqlite:other.db", "SELECT 1", json::array()));
}

TEST_F(StoreTest, RefusesDatabaseNamesWithFolderParts) {
  SqlRegistry reg(dir_, {});
  // A parent step, an absolute path, an empty name, another scheme and a subfolder are each
  // refused.
  for (const char* name : {"sqlite:../x.db", "sqlite:/tmp/x.db", "sqlite:", "mysql:x", "sqlite:a/b.db"}) {
    EXPECT_FALSE(reg.load(name)) << name;
  }
  // Nothing may be written next to the store's folder by the parent-step name.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.db"));
}

TEST_F(StoreTest, UncreatableFolderGivesAnError) {
  // A folder that cannot be created shows up in the load error as SQLite's open failure text.
  SqlRegistry reg("/proc/corvane-cannot-exist", {{kDb, {initial_migration()}}});
  auto l = reg.load(kDb);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().find("unable to open database file"), std::string::npos);
}

namespace {
// Builds, without loading, a registry whose only database runs the given migrations. An empty list
// opens the existing file just to inspect it.
std::unique_ptr<SqlRegistry> with(const fs::path& dir, std::vector<Migration> list) {
  return std::make_unique<SqlRegistry>(dir, std::map<std::string, std::vector<Migration>>{{kDb, std::move(list)}});
}
// Lists triggers as well as tables, so a trigger left behind by a failed migration would show up.
std::vector<std::string> user_tables(SqlRegistry& reg) {
  auto rows =
      reg.select(kDb, "SELECT name FROM sqlite_master WHERE type IN ('table','trigger') ORDER BY name", json::array());
  std::vector<std::string> names;
  for (auto& row : *rows) names.push_back(row["name"]);
  return names;
}
}  // namespace

TEST_F(StoreTest, MigrationAndItsRecordCommitTogetherOrNotAtAll) {
  const Migration first{1, "first", "CREATE TABLE A (x);"};
  // The script fails half-way: its first table must not survive.
  const Migration failing_script{2, "failing_script", "CREATE TABLE B (x); INSERT INTO Nowhere VALUES (1);"};
  // The script succeeds but its record is refused: the script is undone too.
  const Migration refused_record{2, "refused_record",
                                 "CREATE TABLE C (x); CREATE TRIGGER no_record BEFORE INSERT ON _migrations "
                                 "BEGIN SELECT RAISE(ABORT, 'record refused'); END;"};
  // Both cases reuse the same folder, so in the second round migration 1 is already recorded and
  // must not be applied twice.
  for (const Migration& second : {failing_script, refused_record}) {
    auto reg = with(dir_, {first, second});
    auto l = reg->load(kDb);
    ASSERT_FALSE(l) << second.description;
    // The message must start with the failing version, with the cause after it.
    EXPECT_EQ(l.error().rfind("migration 2 was not applied: ", 0), 0u) << l.error();
    auto check = with(dir_, {});
    ASSERT_TRUE(check->load(kDb));
    // Only table A and the bookkeeping table may remain: B or C and the no_record trigger were
    // rolled back with the failed step.
    EXPECT_EQ(user_tables(*check), (std::vector<std::string>{"A", "_migrations"})) << second.description;
    auto versions = check->select(kDb, "SELECT version FROM _migrations", json::array());
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ((*versions)[0]["version"], 1);
  }
}

TEST_F(StoreTest, ChecksumIsTheScriptsSha256AndAChangedScriptRefusesTheLoad) {
  ASSERT_TRUE(open());
  auto reg = with(dir_, {});
  ASSERT_TRUE(reg->load(kDb));
  auto rows = reg->select(kDb, "SELECT checksum FROM _migrations WHERE version = 1", json::array());
  // The stored checksum is the SHA-256 hex of the script text itself.
  EXPECT_EQ((*rows)[0]["checksum"], corvane::sha256_hex(initial_migration().sql));
  // The registry is closed before another one opens the same file.
  reg.reset();

  Migration changed = initial_migration();
  changed.sql += "-- edited\n";
  // Even an appended SQL comment changes the checksum, so the load is refused.
  auto l = with(dir_, {changed})->load(kDb);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "migration 1 was changed after it was applied (checksum mismatch)");

  // A record from before SHA-256 (a decimal hash) is brought up to date, not refused.
  reg = with(dir_, {});
  ASSERT_TRUE(reg->load(kDb));
  // A checksum in the older decimal form is planted here. The normal open below must replace it
  // with the SHA-256 value instead of rejecting the load.
  ASSERT_TRUE(reg->execute(kDb, "UPDATE _migrations SET checksum = '1234567890123'", json::array()));
  reg.reset();
  ASSERT_TRUE(open());
  reg = with(dir_, {});
  ASSERT_TRUE(reg->load(kDb));
  rows = reg->select(kDb, "SELECT checksum FROM _migrations", json::array());
  EXPECT_EQ((*rows)[0]["checksum"], corvane::sha256_hex(initial_migration().sql));
}

TEST_F(StoreTest, OpensInWalMode) {
  auto reg = open();
  auto mode = reg->select(kDb, "PRAGMA journal_mode", json::array());
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)[0]["journal_mode"], "wal");
}

// A page script reaches warehouse.db and nothing beside it.
TEST_F(StoreTest, StatementsThatOpenAnotherFileAreRefusedAndOthersStillRun) {
  auto reg = open();
  // The target lies inside the fixture folder, so its absence after each case proves that no file
  // was opened.
  const std::string other = (root_ / "elsewhere.db").string();
  const std::string refused =
      "ATTACH is not allowed: statements may not open another database file (ATTACH, VACUUM INTO)";
  struct Case {
    std::string sql;
    std::string error;
  };
  // The refusal covers a literal ATTACH, an ATTACH whose file name is a bound parameter, VACUUM
  // INTO, and an ATTACH placed after a harmless statement. DETACH has its own message.
  for (const Case& c : std::vector<Case>{
           {"ATTACH DATABASE '" + other + "' AS other", refused},
           {"ATTACH $1 AS other", refused},
           {"VACUUM INTO '" + other + "'", refused},
           {"SELECT 1; ATTACH '" + other + "' AS other", refused},
           {"DETACH DATABASE main", "DETACH is not allowed"},
       }) {
    // Every case is given the path as $1, so the parameter form has a real file name to reach.
    auto r = reg->execute(kDb, c.sql, json{other});
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.error) << c.sql;
    EXPECT_EQ(r.error_kind(), corvane::ErrorKind::kInvalidArgument) << c.sql;
    EXPECT_FALSE(fs::exists(other)) << c.sql;
  }
  // The refusal does not stick to the connection or leak into the next error.
  ASSERT_TRUE(reg->execute(kDb, "INSERT INTO Users (id, name, role) VALUES ('u', 'U', 'PICKER')", json::array()));
  auto rows = reg->select(kDb, "SELECT name FROM Users", json::array());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["name"], "U");
  EXPECT_TRUE(reg->execute(kDb, "VACUUM", json::array())) << "a plain VACUUM only uses a private temporary file";
  // A later SQLite error is reported with its own text, not the earlier refusal.
  auto bad = reg->select(kDb, "SELECT * FROM Nope", json::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: Nope");
}

// A write and its outbox record go in one batch: both commit or neither does.
TEST_F(StoreTest, BatchCommitsAllOrNothing) {
  auto reg = open();
  // The Box table stands for an outbox record that must change together with Users.
  ASSERT_TRUE(reg->execute(kDb, "CREATE TABLE Box (seq INTEGER PRIMARY KEY, sql TEXT NOT NULL)", json::array()));
  auto ok = reg->execute_batch(
      kDb,
      json::parse(R"j([{"sql":"INSERT INTO Users (id, name, role) VALUES ($1, $2, $3)","values":["u-1","Ann","ADMIN"]},
                           {"sql":"INSERT INTO Box (sql) VALUES ($1)","values":["insert u-1"]}])j"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  // There is one result per statement. The Box insert is the table's first row, so its id is 1.
  EXPECT_EQ((*ok)[1].last_insert_id, 1);
  // The second statement fails: the first is rolled back with it.
  auto bad = reg->execute_batch(
      kDb,
      json::parse(R"j([{"sql":"INSERT INTO Users (id, name, role) VALUES ($1, $2, $3)","values":["u-2","Bo","ADMIN"]},
                           {"sql":"INSERT INTO Box (sql) VALUES ($1)","values":[null]}])j"));
  ASSERT_FALSE(bad);
  // The null in the NOT NULL column fails the second statement, and the counts below show that the
  // first insert was undone with it.
  EXPECT_EQ(bad.error(), "NOT NULL constraint failed: Box.sql");
  EXPECT_EQ((*reg->select(kDb, "SELECT count(*) AS n FROM Users", json::array()))[0]["n"], 1);
  EXPECT_EQ((*reg->select(kDb, "SELECT count(*) AS n FROM Box", json::array()))[0]["n"], 1);
  // The connection is usable again, outside any transaction.
  EXPECT_TRUE(reg->execute(kDb, "INSERT INTO Box (sql) VALUES ('after')", json::array()));
  // An empty array, an object and a statement without sql are each rejected.
  for (const char* malformed : {"[]", "{}", R"([{"values":[]}])"}) {
    SCOPED_TRACE(malformed);
    EXPECT_FALSE(reg->execute_batch(kDb, json::parse(malformed)));
  }
  // A batch that begins its own transaction fails, and the plain write after it must still
  // succeed.
  EXPECT_FALSE(reg->execute_batch(kDb, json::parse(R"([{"sql":"BEGIN"}])")));
  EXPECT_TRUE(reg->execute(kDb, "INSERT INTO Box (sql) VALUES ('still')", json::array()));
}

// The store holds PIN hashes, badges and sealed settings: its folder and
// files are the user's alone, whatever the umask.
TEST_F(StoreTest, TheFolderAndItsFilesAreTheUsersAlone) {
  // Under umask 022 new files would be readable by group and others, so modes of 0700 and 0600 can
  // only come from the store itself. The old umask is restored straight after.
  const mode_t before = ::umask(022);
  auto reg = open();
  ::umask(before);
  // A write makes SQLite create the WAL and shared-memory files checked below.
  ASSERT_TRUE(reg->execute(kDb, "CREATE TABLE t (a)", json::array()));
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(dir_), fs::perms::owner_all);
  for (const char* name : {"warehouse.db", "warehouse.db-wal", "warehouse.db-shm"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(dir_ / name));
    EXPECT_EQ(mode(dir_ / name), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A setting saved in plain text by an earlier terminal and then sealed
// leaves its plain text neither in the database file nor in its WAL.
TEST_F(StoreTest, ResealingASettingLeavesNoPlainTextBehind) {
  auto reg = open();
  ASSERT_TRUE(reg->execute(kDb, "CREATE TABLE SystemSettings (key TEXT PRIMARY KEY, value TEXT)", json::array()));
  const std::string plain = "plain-smtp-secret-4711";
  ASSERT_TRUE(reg->execute(kDb, "INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ($1, $2)",
                           json::array({"smtp_password", plain})));
  // The same key is overwritten with a sealed-looking value. The loop then reads the raw bytes of
  // both files and looks for the earlier plain text.
  ASSERT_TRUE(reg->execute(kDb, "INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ($1, $2)",
                           json::array({"smtp_password", "CVXS1C:c2VhbGVkLXZhbHVl"})));
  for (const char* name : {"warehouse.db", "warehouse.db-wal"}) {
    SCOPED_TRACE(name);
    std::ifstream in(dir_ / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(plain), std::string::npos);
  }
  auto rows = reg->select(kDb, "SELECT value FROM SystemSettings", json::array());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["value"], "CVXS1C:c2VhbGVkLXZhbHVl");
}
