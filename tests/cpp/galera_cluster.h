// A private three-node MariaDB Galera cluster on loopback for tests: each
// node has its own data folder, temporary folder, socket and ports, and the
// whole cluster lives in one folder that the test removes. Nodes are killed
// with SIGKILL and started again to rejoin (state transfer by rsync).
//
// Like kill_loop.h, faults come back as text.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kill_loop.h"

namespace corvane::test {

class PrivateGaleraCluster {
 public:
  static constexpr int kNodes = 3;
  static constexpr const char* kProvider = "/usr/lib/galera/libgalera_smm.so";

  explicit PrivateGaleraCluster(kill_loop_fs::path dir) : dir_(std::move(dir)) {}
  ~PrivateGaleraCluster() { stop(); }
  PrivateGaleraCluster(const PrivateGaleraCluster&) = delete;
  PrivateGaleraCluster& operator=(const PrivateGaleraCluster&) = delete;

  // Why the cluster cannot run here, or "" when it can.
  static std::string missing() {
    if (find_program("mariadbd").empty() || find_program("mariadb-install-db").empty() ||
        find_program("mariadb").empty())
      return "mariadb-server is not installed (scripts/install-deps installs it)";
    if (access(kProvider, R_OK) != 0) return "galera-4 is not installed (scripts/install-deps installs it)";
    if (find_program("rsync").empty()) return "rsync is not installed (scripts/install-deps installs it)";
    return {};
  }

  // Bootstraps node 0, then joins the others; answers "" or the fault. The
  // `corvane` database and user exist on every node afterwards. The ports are
  // chosen free seconds before a node binds them; when another test took one
  // meanwhile, the cluster starts again from nothing on new ports.
  std::string start() {
    std::string fault;
    for (int attempt = 0; attempt < 3; ++attempt) {
      fault = start_once();
      if (fault.empty() || fault.find("Address already in use") == std::string::npos) return fault;
      stop();
      for (auto& n : nodes_) {
        std::error_code ec;
        kill_loop_fs::remove_all(n.dir, ec);
      }
    }
    return fault;
  }

  std::string start_once() {
    if (auto m = missing(); !m.empty()) return m;
    for (auto& n : nodes_) {
      n.port = free_loopback_port();
      n.gcomm = free_loopback_port();
      n.ist = free_loopback_port();
      n.sst = free_loopback_port();
    }
    // As root the nodes run as the mysql user, as packaged servers do: the
    // rsync daemon of a state transfer started by root would write as nobody.
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("mysql");
      if (!pw) pw = getpwnam("nobody");
      if (!pw) return "no mysql or nobody user to run the nodes as";
      user_ = pw->pw_name;
      if (::chmod(dir_.c_str(), 0711) != 0) return "cannot open the cluster folder to " + user_;
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    for (int i = 0; i < kNodes; ++i) {
      Node& n = nodes_[i];
      n.dir = dir_ / ("node" + std::to_string(i));
      kill_loop_fs::create_directories(n.dir / "tmp");
      if (!user_.empty()) {
        for (const auto& p : {n.dir, n.dir / "tmp"}) {
          if (::chown(p.c_str(), uid_, gid_) != 0) return "cannot give " + p.string() + " to " + user_;
        }
      }
      n.log = (n.dir / "mariadb.log").string();
      n.socket = (n.dir / "mysqld.sock").string();
    }
    // The joiners' data folders are replaced by their state transfer; each
    // still starts from an installed one.
    std::vector<Child> installs;
    for (auto& n : nodes_) {
      std::vector<std::string> args = {
          find_program("mariadb-install-db"),         "--no-defaults",  "--datadir=" + (n.dir / "data").string(),
          "--auth-root-authentication-method=normal", "--skip-test-db", "--tmpdir=" + (n.dir / "tmp").string()};
      if (!user_.empty()) args.insert(args.begin() + 2, "--user=" + user_);
      installs.push_back(spawn(args, {}, n.log));
    }
    for (int i = 0; i < kNodes; ++i) {
      if (installs[i].wait_exit() != 0) return "mariadb-install-db failed: " + read_text(nodes_[i].log);
    }
    if (auto f = launch(0, true); !f.empty()) return f;
    if (auto f = wait_synced(0, 1); !f.empty()) return f;
    std::string out;
    if (!sql(0,
             "CREATE DATABASE corvane; CREATE USER 'corvane'@'%' IDENTIFIED BY 'p@ss:w/rd'; "
             "CREATE USER 'corvane'@'localhost' IDENTIFIED BY 'p@ss:w/rd'; "
             "GRANT ALL ON corvane.* TO 'corvane'@'%'; GRANT ALL ON corvane.* TO 'corvane'@'localhost';",
             out))
      return "cannot set up the database: " + out;
    for (int i = 1; i < kNodes; ++i) {
      if (auto f = launch(i, false); !f.empty()) return f;
    }
    for (int i = 0; i < kNodes; ++i) {
      if (auto f = wait_synced(i, kNodes); !f.empty()) {
        for (int j = 0; j < kNodes; ++j)
          f += "\n--- node " + std::to_string(j) + ":\n" + tail(read_text(nodes_[j].log));
        return f;
      }
    }
    return {};
  }

  void stop() {
    for (auto& n : nodes_) {
      if (n.server.pid > 0) {
        ::kill(n.server.pid, SIGTERM);
        n.server.wait_exit();
      }
    }
  }

  void kill_node(int i) { nodes_[i].server.kill_hard(); }

  // Starts a killed or stopped node again; it rejoins the others.
  std::string restart_node(int i) { return launch(i, false); }

  // Waits until node i is Synced in a primary component of `size` nodes. A
  // donor stays Desynced while it copies its state to each joiner in turn,
  // which on a machine busy with other builds takes minutes, not seconds.
  std::string wait_synced(int i, int size, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      if (nodes_[i].server.pid <= 0) return "node " + std::to_string(i) + " is not running";
      int status = 0;
      if (waitpid(nodes_[i].server.pid, &status, WNOHANG) == nodes_[i].server.pid) {
        nodes_[i].server.pid = -1;
        return "node " + std::to_string(i) + " exited: " + tail(read_text(nodes_[i].log));
      }
      if (kill_loop_fs::exists(nodes_[i].socket) &&
          sql(i,
              "SELECT (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
              "'wsrep_local_state'), (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
              "VARIABLE_NAME = 'wsrep_cluster_size')",
              last) &&
          last == "4\t" + std::to_string(size) + "\n")
        return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "node " + std::to_string(i) + " did not sync: " + last + " " + tail(read_text(nodes_[i].log));
  }

  // The endpoint's address of node i (TCP on loopback).
  std::string address(int i) const {
    return "mariadb://corvane:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(nodes_[i].port) + "/corvane";
  }

  // Statements as root on node i through the command-line client; `out`
  // gets the tab-separated rows or the errors.
  bool sql(int i, const std::string& statements, std::string& out) {
    const std::string err = (nodes_[i].dir / "client.err").string();
    kill_loop_fs::remove(err);
    Child c = spawn(
        {find_program("mariadb"), "--no-defaults", "-S", nodes_[i].socket, "-u", "root", "-N", "-B", "-e", statements},
        {}, err);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const bool ok = c.wait_exit() == 0;
    if (!ok) out += read_text(err);
    return ok;
  }

  // One number from node i, or -1.
  long number(int i, const std::string& query) {
    std::string out;
    if (!sql(i, query, out)) return -1;
    try {
      return std::stol(out);
    } catch (...) {
      return -1;
    }
  }

 private:
  struct Node {
    kill_loop_fs::path dir;
    std::string log, socket;
    int port = 0, gcomm = 0, ist = 0, sst = 0;
    Child server;
  };

  static std::string tail(const std::string& text) {
    return text.size() > 30000 ? text.substr(text.size() - 30000) : text;
  }

  std::string launch(int i, bool bootstrap) {
    Node& n = nodes_[i];
    std::string members;
    for (const auto& m : nodes_)
      members += (members.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(m.gcomm);
    std::vector<std::string> args = {
        find_program("mariadbd"),
        "--no-defaults",
        "--datadir=" + (n.dir / "data").string(),
        "--tmpdir=" + (n.dir / "tmp").string(),
        "--socket=" + n.socket,
        "--port=" + std::to_string(n.port),
        "--bind-address=127.0.0.1",
        "--pid-file=" + (n.dir / "mariadb.pid").string(),
        "--innodb-buffer-pool-size=32M",
        "--innodb-log-file-size=16M",
        "--max-allowed-packet=64M",
        "--binlog-format=ROW",
        "--innodb-autoinc-lock-mode=2",
        "--default-storage-engine=InnoDB",
        "--wsrep-on=ON",
        std::string("--wsrep-provider=") + kProvider,
        "--wsrep-cluster-name=corvane-test-" + std::to_string(nodes_[0].gcomm),
        "--wsrep-cluster-address=gcomm://" + members,
        "--wsrep-node-name=node" + std::to_string(i),
        "--wsrep-node-address=127.0.0.1:" + std::to_string(n.gcomm),
        "--wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:" + std::to_string(n.gcomm) +
            ";ist.recv_addr=127.0.0.1:" + std::to_string(n.ist) +
            // A killed node is given up after seconds, not the default quarter minute.
            ";gcache.size=32M;evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT3S;evs."
            "install_timeout=PT3S",
        "--wsrep-sst-method=rsync",
        "--wsrep-sst-receive-address=127.0.0.1:" + std::to_string(n.sst),
        // Only the endpoint retries a conflicting statement, so a test sees its retries.
        "--wsrep-retry-autocommit=0",
    };
    if (bootstrap) args.push_back("--wsrep-new-cluster");
    if (!user_.empty()) args.insert(args.begin() + 2, "--user=" + user_);
    kill_loop_fs::remove(n.socket);
    n.server = spawn(args, {}, n.log);
    if (n.server.pid <= 0) return "mariadbd did not start";
    return {};
  }

  kill_loop_fs::path dir_;
  std::string user_;  // the nodes' user when started by root
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::array<Node, kNodes> nodes_;
};

}  // namespace corvane::test
