#include <gtest/gtest.h>

#include <filesystem>

#include "store/store.h"

using namespace corvane::store;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
const char kDb[] = "sqlite:warehouse.db";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<SqlRegistry> open() {
    auto r = std::make_unique<SqlRegistry>(dir_, std::map<std::string, std::vector<Migration>>{
                                                     {kDb, {initial_migration()}}});
    auto l = r->load(kDb);
    EXPECT_TRUE(l) << (l ? "" : l.error());
    return r;
  }
  fs::path dir_;
};
}  // namespace

TEST_F(StoreTest, FirstLoadCreatesFileAndCoreTablesWithForeignKeys) {
  auto reg = open();
  EXPECT_TRUE(fs::exists(dir_ / "warehouse.db"));
  auto tables = reg->select(kDb, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name", json::array());
  ASSERT_TRUE(tables) << tables.error();
  std::vector<std::string> names;
  for (auto& row : *tables) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"AuditLogs", "MasterOrders", "OrderItems", "Users"}));
  auto fks = reg->select(kDb, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('OrderItems')", json::array());
  ASSERT_TRUE(fks);
  ASSERT_EQ(fks->size(), 1u);
  EXPECT_EQ((*fks)[0]["table"], "MasterOrders");
  EXPECT_EQ((*fks)[0]["from"], "master_order_id");
}

TEST_F(StoreTest, MigrationRunsOnceAcrossRestarts) {
  {
    auto reg = open();
    ASSERT_TRUE(reg->execute(kDb, "INSERT INTO Users (id, name, role) VALUES ($1, $2, $3)", json{"u-1", "Ann", "ADMIN"}));
  }
  auto reg = open();  // a second start: CREATE TABLE again would fail the load
  auto rows = reg->select(kDb, "SELECT version, description FROM _migrations", json::array());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["description"], "create_initial_tables");
  auto users = reg->select(kDb, "SELECT count(*) AS n FROM Users", json::array());
  EXPECT_EQ((*users)[0]["n"], 1);
}

TEST_F(StoreTest, PlaceholdersBindByNumberAndRowsKeepColumnOrder) {
  auto reg = open();
  auto ex = reg->execute(kDb, "INSERT INTO MasterOrders (id, reference_number, total_value_zar) VALUES ($2, $1, $3)",
                         json{"REF-1", "PO-1", 12.5});
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_EQ(ex->rows_affected, 1);
  EXPECT_EQ(ex->last_insert_id, 1);
  auto rows = reg->select(kDb, "SELECT total_value_zar, id, reference_number, supplier_name FROM MasterOrders WHERE id = $1",
                          json{"PO-1"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].dump(), R"({"total_value_zar":12.5,"id":"PO-1","reference_number":"REF-1","supplier_name":null})");
}

TEST_F(StoreTest, ErrorsCarrySqliteText) {
  auto reg = open();
  ASSERT_TRUE(reg->execute(kDb, "INSERT INTO Users (id, name, role, barcode) VALUES ('a', 'A', 'PICKER', 'B1')", json::array()));
  auto dup = reg->execute(kDb, "INSERT INTO Users (id, name, role, barcode) VALUES ('b', 'B', 'PICKER', 'B1')", json::array());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: Users.barcode");
  auto bad = reg->select(kDb, "SELECT * FROM Nope", json::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: Nope");
  EXPECT_FALSE(reg->select("sqlite:other.db", "SELECT 1", json::array()));
}

TEST_F(StoreTest, RefusesDatabaseNamesWithFolderParts) {
  SqlRegistry reg(dir_, {});
  for (const char* name : {"sqlite:../x.db", "sqlite:/tmp/x.db", "sqlite:", "mysql:x", "sqlite:a/b.db"}) {
    EXPECT_FALSE(reg.load(name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.db"));
}

TEST_F(StoreTest, UncreatableFolderGivesAnError) {
  SqlRegistry reg("/proc/corvane-cannot-exist", {{kDb, {initial_migration()}}});
  auto l = reg.load(kDb);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().find("unable to open database file"), std::string::npos);
}
