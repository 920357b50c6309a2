// The dialect layer: what terminals send, and what each backend receives.
#include <gtest/gtest.h>

#include <map>

#include "cloud/config.h"
#include "cloud/dialect.h"

namespace corvane::cloud {
namespace {

struct Pair {
  const char* input;
  const char* sqlite;   // expected text for SQLite
  const char* mariadb;  // expected text for MariaDB
};

const Pair kPairs[] = {
    // MySQL forms composed for the endpoint.
    {"INSERT IGNORE INTO Warehouses (id, name, location) VALUES ('default-warehouse', 'Default Warehouse', 'System "
     "Default')",
     "INSERT OR IGNORE INTO Warehouses (id, name, location) VALUES ('default-warehouse', 'Default Warehouse', 'System "
     "Default')",
     "INSERT IGNORE INTO Warehouses (id, name, location) VALUES ('default-warehouse', 'Default Warehouse', 'System "
     "Default')"},
    {"REPLACE INTO TerminalHealth (id, warehouse_id, version, last_seen) VALUES (?, ?, ?, CURRENT_TIMESTAMP)",
     "INSERT OR REPLACE INTO TerminalHealth (id, warehouse_id, version, last_seen) VALUES (?, ?, ?, CURRENT_TIMESTAMP)",
     "REPLACE INTO TerminalHealth (id, warehouse_id, version, last_seen) VALUES (?, ?, ?, CURRENT_TIMESTAMP)"},
    {"REPLACE INTO SystemSettings (`key`, `value`) VALUES (?, ?)",
     "INSERT OR REPLACE INTO SystemSettings (\"key\", \"value\") VALUES (?, ?)",
     "REPLACE INTO SystemSettings (`key`, `value`) VALUES (?, ?)"},
    {"SELECT * FROM SystemSettings WHERE `key` LIKE ?", "SELECT * FROM SystemSettings WHERE \"key\" LIKE ?",
     "SELECT * FROM SystemSettings WHERE `key` LIKE ?"},
    {"CREATE TABLE IF NOT EXISTS SystemSettings (`key` VARCHAR(255) PRIMARY KEY, `value` TEXT)",
     "CREATE TABLE IF NOT EXISTS SystemSettings (\"key\" VARCHAR(255) PRIMARY KEY, \"value\" TEXT)",
     "CREATE TABLE IF NOT EXISTS SystemSettings (`key` VARCHAR(255) PRIMARY KEY, `value` LONGTEXT) DEFAULT "
     "CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
    {"CREATE TABLE IF NOT EXISTS DeletedUsers (id VARCHAR(255) PRIMARY KEY, deleted_at DATETIME DEFAULT "
     "CURRENT_TIMESTAMP)",
     "CREATE TABLE IF NOT EXISTS DeletedUsers (id VARCHAR(255) PRIMARY KEY, deleted_at DATETIME DEFAULT "
     "CURRENT_TIMESTAMP)",
     "CREATE TABLE IF NOT EXISTS DeletedUsers (id VARCHAR(255) PRIMARY KEY, deleted_at DATETIME DEFAULT "
     "CURRENT_TIMESTAMP) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
    {"CREATE TABLE IF NOT EXISTS OrderItems (id VARCHAR(255) PRIMARY KEY, quantity_expected INT DEFAULT 0, "
     "unit_price_zar DECIMAL(12,2))",
     "CREATE TABLE IF NOT EXISTS OrderItems (id VARCHAR(255) PRIMARY KEY, quantity_expected INT DEFAULT 0, "
     "unit_price_zar DECIMAL(12,2))",
     "CREATE TABLE IF NOT EXISTS OrderItems (id VARCHAR(255) PRIMARY KEY, quantity_expected INT DEFAULT 0, "
     "unit_price_zar DECIMAL(12,2)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
    {"ALTER TABLE Users ADD COLUMN permissions TEXT", "ALTER TABLE Users ADD COLUMN permissions TEXT",
     "ALTER TABLE Users ADD COLUMN permissions LONGTEXT"},
    {"ALTER TABLE Companies ADD COLUMN tax_setting VARCHAR(50) DEFAULT 'Inclusive'",
     "ALTER TABLE Companies ADD COLUMN tax_setting VARCHAR(50) DEFAULT 'Inclusive'",
     "ALTER TABLE Companies ADD COLUMN tax_setting VARCHAR(50) DEFAULT 'Inclusive'"},
    // SQLite forms mirrored from terminals.
    {"INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('terminal_name', ?)",
     "INSERT OR REPLACE INTO SystemSettings (key, value) VALUES ('terminal_name', ?)",
     "REPLACE INTO SystemSettings (`key`, value) VALUES ('terminal_name', ?)"},
    {"insert or ignore into DeletedUsers (id) values (?)", "insert or ignore into DeletedUsers (id) values (?)",
     "INSERT IGNORE into DeletedUsers (id) values (?)"},
    {"DELETE FROM SystemSettings WHERE key = 'terminal_warehouse_id'",
     "DELETE FROM SystemSettings WHERE key = 'terminal_warehouse_id'",
     "DELETE FROM SystemSettings WHERE `key` = 'terminal_warehouse_id'"},
    // Text that only looks like the forms stays as it is.
    {"UPDATE Users SET permissions = 'key' WHERE name = 'INSERT OR REPLACE'",
     "UPDATE Users SET permissions = 'key' WHERE name = 'INSERT OR REPLACE'",
     "UPDATE Users SET permissions = 'key' WHERE name = 'INSERT OR REPLACE'"},
    {"SELECT 'it''s; fine' AS \"note\", x FROM t", "SELECT 'it''s; fine' AS \"note\", x FROM t",
     "SELECT 'it''s; fine' AS `note`, x FROM t"},
    {"UPDATE Users SET permissions = permissions || ',templates' WHERE permissions NOT LIKE '%templates%'",
     "UPDATE Users SET permissions = permissions || ',templates' WHERE permissions NOT LIKE '%templates%'",
     "UPDATE Users SET permissions = permissions || ',templates' WHERE permissions NOT LIKE '%templates%'"},
    // Comments vanish, so nothing hidden in them reaches the engine; a final `;` is dropped.
    {"SELECT id /* ; DROP TABLE Users */ FROM Users -- trailing\n;", "SELECT id FROM Users", "SELECT id FROM Users"},
    {"SELECT 1 >= 2, 3 != 4, -1.5e-3", "SELECT 1 >= 2, 3 != 4, -1.5e-3", "SELECT 1 >= 2, 3 != 4, -1.5e-3"},
};

TEST(CloudDialect, TranslatesEachFormForEachBackend) {
  for (const auto& p : kPairs) {
    SCOPED_TRACE(p.input);
    auto s = translate(p.input, Dialect::kSqlite);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->sql, p.sqlite);
    auto m = translate(p.input, Dialect::kMariaDb);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->sql, p.mariadb);
  }
}

TEST(CloudDialect, NamedPlaceholdersBecomePositionalInOrder) {
  for (auto d : {Dialect::kSqlite, Dialect::kMariaDb}) {
    auto st = translate("SELECT * FROM Users WHERE username = :username AND pin = :pin AND note = ':no'", d);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->sql, "SELECT * FROM Users WHERE username = ? AND pin = ? AND note = ':no'");
    EXPECT_TRUE(st->named);
    EXPECT_EQ(st->names, (std::vector<std::string>{"username", "pin"}));
    EXPECT_EQ(st->placeholders, 2u);
    EXPECT_TRUE(st->reads_only);
  }
  // A name runs as far as SQLite reads it.
  auto wide = translate("SELECT :naïve, :a$b", Dialect::kSqlite);
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->names, (std::vector<std::string>{"naïve", "a$b"}));
  auto pos = translate("UPDATE OrderItems SET quantity_received = ? WHERE id = ?", Dialect::kSqlite);
  ASSERT_TRUE(pos);
  EXPECT_FALSE(pos->named);
  EXPECT_EQ(pos->placeholders, 2u);
  EXPECT_FALSE(pos->reads_only);
}

struct Refusal {
  const char* sql;
  Dialect dialect;
  const char* message;
};

TEST(CloudDialect, RefusesWhatTheEndpointMustNotRun) {
  const Refusal cases[] = {
      {"SELECT 1; SELECT 2", Dialect::kSqlite, "Only one statement per request is allowed"},
      {"DELETE FROM Users; DROP TABLE Users", Dialect::kMariaDb, "Only one statement per request is allowed"},
      {"SELECT 1;;", Dialect::kSqlite, "Only one statement per request is allowed"},
      {"ATTACH DATABASE '/tmp/x.db' AS x", Dialect::kSqlite, "Statement not allowed: ATTACH"},
      {"BEGIN", Dialect::kSqlite, "Statement not allowed: BEGIN"},
      {"VACUUM INTO '/tmp/copy.db'", Dialect::kSqlite, "Statement not allowed: VACUUM"},
      {"PRAGMA table_info(Users)", Dialect::kMariaDb, "Statement not allowed: PRAGMA"},
      {"LOAD DATA INFILE '/etc/passwd' INTO TABLE t", Dialect::kMariaDb, "Statement not allowed: LOAD"},
      {"SELECT * FROM Users INTO OUTFILE '/tmp/u'", Dialect::kMariaDb, "Statement not allowed: OUTFILE"},
      {"SELECT LOAD_FILE('/etc/passwd')", Dialect::kMariaDb, "Statement not allowed: LOAD_FILE"},
      {"SELECT 1 /*! ; DROP TABLE Users */", Dialect::kSqlite, ""},  // accepted: the comment is dropped
      {"", Dialect::kSqlite, "Empty statement"},
      {"  -- nothing\n", Dialect::kMariaDb, "Empty statement"},
      {"SELECT 'open", Dialect::kSqlite, "Unterminated string literal in statement"},
      {"SELECT 1 /* open", Dialect::kSqlite, "Unterminated comment in statement"},
      {"DELETE FROM Users WHERE id = $1", Dialect::kSqlite, "Unsupported placeholder $1; use ? or :name"},
      {"SELECT ?1", Dialect::kSqlite, "Numbered placeholders are not supported; use ? or :name"},
      {"SELECT * FROM Users WHERE id = ? AND pin = :pin", Dialect::kSqlite,
       "A statement cannot mix ? and :name placeholders"},
      // Quoted or not, MariaDB calls the same file function.
      {"SELECT `LOAD_FILE`('/etc/passwd')", Dialect::kMariaDb, "Statement not allowed: LOAD_FILE"},
      {"SELECT \"Load_File\"('/etc/passwd')", Dialect::kMariaDb, "Statement not allowed: LOAD_FILE"},
      {"SELECT 1 INTO `OUTFILE` '/tmp/x'", Dialect::kMariaDb, "Statement not allowed: OUTFILE"},
      // An exponent sign takes no second dash: `--` starts a comment, on MariaDB as here.
      {"SELECT 1E-- '\nLOAD_FILE('/etc/passwd') -- '", Dialect::kMariaDb, "Statement not allowed: LOAD_FILE"},
      // Parameters SQLite reads that this layer would read otherwise.
      {"SELECT * FROM Users WHERE id = #id", Dialect::kSqlite, "Unsupported placeholder #id; use ? or :name"},
      {"SELECT :8", Dialect::kSqlite, "Unsupported placeholder :8; use ? or :name"},
      {"SELECT :a::b", Dialect::kSqlite, "Unsupported placeholder :a:; use ? or :name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = translate(c.sql, c.dialect);
    if (*c.message == '\0') {
      EXPECT_TRUE(st) << st.error();
      if (st) {
        EXPECT_EQ(st->sql, "SELECT 1");
      }
    } else {
      ASSERT_FALSE(st) << st->sql;
      EXPECT_EQ(st.error(), c.message);
    }
  }
}

// SQLite stops reading at a NUL: what follows would be checked, never run.
TEST(CloudDialect, RefusesANulByteAnywhere) {
  for (const std::string& sql :
       {std::string("DELETE FROM Users\0 WHERE id = 'x'", 33), std::string("SELECT 'a\0b'", 12)}) {
    for (auto d : {Dialect::kSqlite, Dialect::kMariaDb}) {
      auto st = translate(sql, d);
      ASSERT_FALSE(st) << st->sql;
      EXPECT_EQ(st.error(), "The statement contains a NUL byte");
    }
  }
}

TEST(CloudDialect, BracketedNamesAreIdentifiersOnSqlite) {
  // SQLite ends the identifier at `]`: what looks like a string, a
  // placeholder or a comment inside it is none of those.
  auto s = translate("SELECT 1 [it's -- ?], [a\"b] FROM t WHERE x = ?", Dialect::kSqlite);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->sql, "SELECT 1 \"it's -- ?\", \"a\"\"b\" FROM t WHERE x = ?");
  EXPECT_EQ(s->placeholders, 1u);
  const Refusal cases[] = {
      {"SELECT 1 [']; DROP TABLE t; --']", Dialect::kSqlite, "Only one statement per request is allowed"},
      {"SELECT [a FROM t", Dialect::kSqlite, "Unterminated quoted identifier in statement"},
  };
  for (const auto& c : cases) {
    auto r = translate(c.sql, c.dialect);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(CloudDialect, NumbersKeepTheirExponentAndNoCommentIsFormed) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT 1E-3, 2e+4, 0x1E-1", "SELECT 1E-3, 2e+4, 0x1E-1"},
      {"SELECT 1-/**/-1", "SELECT 1- -1"},
      {"SELECT 4/**/*2", "SELECT 4 *2"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto st = translate(in, Dialect::kMariaDb);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->sql, out);
  }
}

// Configuration: file first, environment wins, unsafe set-ups refused.
class CloudConfig : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env;
  EnvLookup lookup() {
    return [this](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
  }
  std::string write_ini(const std::string& text) {
    std::string path = ::testing::TempDir() + "cloud_config_test.ini";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
  }
};

TEST_F(CloudConfig, DefaultsNeedOnlyAKey) {
  env["CORVANE_CLOUD_API_KEY"] = "k-123";
  auto c = load_config("", lookup());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen_host, "127.0.0.1");
  EXPECT_EQ(c->listen_port, 8787);
  EXPECT_EQ(c->api_key, "k-123");
  EXPECT_FALSE(c->tls());
  EXPECT_EQ(c->cors_origins, std::vector<std::string>{"app://localhost"});

  env.clear();
  auto none = load_config("", lookup());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No API key configured: set CORVANE_CLOUD_API_KEY or api_key");
}

TEST_F(CloudConfig, EnvironmentOverridesTheFile) {
  const auto path = write_ini(
      "# endpoint\n[cloud]\nlisten = 127.0.0.2:9000\ndatabase = /srv/cloud.db\napi_key = from-file\n"
      "max_body_bytes = 2097152\ncors_origins = app://localhost, https://console.example\n[other]\nignored = 1\n");
  env["CORVANE_CLOUD_DATABASE"] = "mariadb://u:p@db:3306/corvane";
  auto c = load_config(path, lookup());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen_host, "127.0.0.2");
  EXPECT_EQ(c->listen_port, 9000);
  EXPECT_EQ(c->api_key, "from-file");
  EXPECT_EQ(c->database, "mariadb://u:p@db:3306/corvane");
  EXPECT_EQ(c->max_body_bytes, 2097152u);
  EXPECT_EQ(c->cors_origins, (std::vector<std::string>{"app://localhost", "https://console.example"}));

  const auto typo = write_ini("[cloud]\napi-key = x\n");
  auto bad = load_config(typo, lookup());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown key api-key"), std::string::npos) << bad.error();
}

TEST_F(CloudConfig, ShippedExampleIsValid) {
  env["CORVANE_CLOUD_API_KEY"] = "k";
  auto c = load_config(std::string(CORVANE_SOURCE_DIR) + "/cloud/corvane-cloud.ini.example", lookup());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen_host, "0.0.0.0");
  EXPECT_EQ(c->listen_port, 8443);
  EXPECT_EQ(c->database, "/var/lib/corvane-cloud/cloud.db");
  EXPECT_TRUE(c->tls());
  EXPECT_EQ(c->max_body_bytes, std::size_t{33554432});

  const auto keyfile = ::testing::TempDir() + "cloud_config_test.key";
  FILE* f = std::fopen(keyfile.c_str(), "w");
  std::fputs("from-key-file\n", f);
  std::fclose(f);
  env.erase("CORVANE_CLOUD_API_KEY");
  env["CORVANE_CLOUD_API_KEY_FILE"] = keyfile;
  auto k = load_config("", lookup());
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->api_key, "from-key-file");
}

// What cloud/README.md "Cluster" tells each endpoint of a cluster to use.
TEST_F(CloudConfig, ShippedClusterExampleIsValid) {
  const auto keyfile = ::testing::TempDir() + "cloud_config_cluster.key";
  FILE* f = std::fopen(keyfile.c_str(), "w");
  std::fputs("shared-by-every-endpoint\n", f);
  std::fclose(f);
  env["CORVANE_CLOUD_API_KEY_FILE"] = keyfile;
  auto c = load_config(std::string(CORVANE_SOURCE_DIR) + "/cloud/corvane-cloud-cluster.ini.example", lookup());
  std::remove(keyfile.c_str());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->api_key, "shared-by-every-endpoint");
  EXPECT_EQ(c->listen_host, "0.0.0.0");
  EXPECT_TRUE(c->tls());
  EXPECT_EQ(c->database, "mariadb://corvane:secret@localhost/corvane?socket=/run/mysqld/mysqld.sock");
}

TEST_F(CloudConfig, ConnectionCapsAndDeadlinesAreReadAndChecked) {
  env["CORVANE_CLOUD_API_KEY"] = "k";
  const auto path = write_ini(
      "[cloud]\nmax_connections = 900\nmax_connections_per_peer = 12\nidle_timeout_ms = 5000\n"
      "header_timeout_ms = 2500\nrequest_timeout_ms = 60000\n");
  env["CORVANE_CLOUD_HEADER_TIMEOUT_MS"] = "3000";
  auto c = load_config(path, lookup());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->max_connections, 900u);
  EXPECT_EQ(c->max_connections_per_peer, 12);
  EXPECT_EQ(c->idle_timeout_ms, 5000);
  EXPECT_EQ(c->header_timeout_ms, 3000);
  EXPECT_EQ(c->request_timeout_ms, 60000);
  const std::pair<const char*, const char*> bad[] = {
      {"CORVANE_CLOUD_MAX_CONNECTIONS", "0"},
      {"CORVANE_CLOUD_MAX_CONNECTIONS_PER_PEER", "-1"},
      {"CORVANE_CLOUD_IDLE_TIMEOUT_MS", "10"},
      {"CORVANE_CLOUD_HEADER_TIMEOUT_MS", "1e4"},
      {"CORVANE_CLOUD_REQUEST_TIMEOUT_MS", "99999999999"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    auto saved = env;
    env[name] = value;
    auto r = load_config("", lookup());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Invalid value for"), std::string::npos) << r.error();
    env = saved;
  }
}

TEST_F(CloudConfig, PlainHttpOnlyOnLoopback) {
  env["CORVANE_CLOUD_API_KEY"] = "k";
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8787", true}, {"localhost:1", true},   {"[::1]:8787", true},
      {"0.0.0.0:8787", false},  {"10.0.0.5:443", false}, {"[::]:8787", false},
  };
  for (const auto& [listen, ok] : cases) {
    SCOPED_TRACE(listen);
    env["CORVANE_CLOUD_LISTEN"] = listen;
    auto c = load_config("", lookup());
    EXPECT_EQ(static_cast<bool>(c), ok);
    if (!ok && !c) {
      EXPECT_NE(c.error().find("Refusing plain HTTP"), std::string::npos);
    }
  }
  env["CORVANE_CLOUD_LISTEN"] = "0.0.0.0:8443";
  env["CORVANE_CLOUD_TLS_CERT"] = "/etc/ssl/cloud.pem";
  EXPECT_FALSE(load_config("", lookup()));  // a certificate without its key
  env["CORVANE_CLOUD_TLS_KEY"] = "/etc/ssl/cloud.key";
  EXPECT_TRUE(load_config("", lookup()));
  env["CORVANE_CLOUD_LISTEN"] = "nonsense";
  EXPECT_FALSE(load_config("", lookup()));
}

}  // namespace
}  // namespace corvane::cloud
