// A private three-node MariaDB Galera cluster on loopback for journeys, as
// tests/cpp/galera_cluster.h starts one for the C++ tests: own data folders,
// temporary folders, sockets and ports, rsync state transfers; as root the
// nodes run as the mysql user (an rsync daemon started by root writes as
// nobody). Removed with the journey's other folders.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { Child, freePort, tempDir, waitFor } from "./harness.mjs";

const PROVIDER = "/usr/lib/galera/libgalera_smm.so";
const NODES = 3;

function program(name) {
  for (const dir of ["/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"]) {
    const p = path.join(dir, name);
    if (fs.existsSync(p)) return p;
  }
  throw new Error(`${name} is not installed (scripts/install-deps installs mariadb-server and galera-4)`);
}

export async function startGaleraCluster() {
  if (!fs.existsSync(PROVIDER)) throw new Error("galera-4 is not installed (scripts/install-deps installs it)");
  const dir = tempDir("corvane-galera-");
  let owner = null;
  if (process.getuid() === 0) {
    const uid = Number(execFileSync("id", ["-u", "mysql"]).toString());
    const gid = Number(execFileSync("id", ["-g", "mysql"]).toString());
    owner = { name: "mysql", uid, gid };
    fs.chmodSync(dir, 0o711);
  }
  const nodes = [];
  for (let i = 0; i < NODES; i++) {
    const home = path.join(dir, `node${i}`);
    fs.mkdirSync(path.join(home, "tmp"), { recursive: true });
    if (owner) for (const p of [home, path.join(home, "tmp")]) fs.chownSync(p, owner.uid, owner.gid);
    nodes.push({
      home,
      socket: path.join(home, "mysqld.sock"),
      port: await freePort(),
      gcomm: await freePort(),
      ist: await freePort(),
      sst: await freePort(),
      server: null,
    });
  }
  const userArg = owner ? [`--user=${owner.name}`] : [];
  for (const n of nodes) {
    execFileSync(program("mariadb-install-db"), [
      "--no-defaults",
      ...userArg,
      `--datadir=${path.join(n.home, "data")}`,
      "--auth-root-authentication-method=normal",
      "--skip-test-db",
      `--tmpdir=${path.join(n.home, "tmp")}`,
    ]);
  }
  const members = nodes.map((n) => `127.0.0.1:${n.gcomm}`).join(",");
  const launch = (i, bootstrap) => {
    const n = nodes[i];
    fs.rmSync(n.socket, { force: true });
    n.server = new Child(program("mariadbd"), [
      "--no-defaults",
      ...userArg,
      `--datadir=${path.join(n.home, "data")}`,
      `--tmpdir=${path.join(n.home, "tmp")}`,
      `--socket=${n.socket}`,
      `--port=${n.port}`,
      "--bind-address=127.0.0.1",
      `--pid-file=${path.join(n.home, "mariadb.pid")}`,
      "--innodb-buffer-pool-size=32M",
      "--innodb-log-file-size=16M",
      "--max-allowed-packet=64M",
      "--binlog-format=ROW",
      "--innodb-autoinc-lock-mode=2",
      "--default-storage-engine=InnoDB",
      "--wsrep-on=ON",
      `--wsrep-provider=${PROVIDER}`,
      `--wsrep-cluster-name=corvane-journey-${nodes[0].gcomm}`,
      `--wsrep-cluster-address=gcomm://${members}`,
      `--wsrep-node-name=node${i}`,
      `--wsrep-node-address=127.0.0.1:${n.gcomm}`,
      `--wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:${n.gcomm};ist.recv_addr=127.0.0.1:${n.ist};gcache.size=32M;evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT3S;evs.install_timeout=PT3S`,
      "--wsrep-sst-method=rsync",
      `--wsrep-sst-receive-address=127.0.0.1:${n.sst}`,
      ...(bootstrap ? ["--wsrep-new-cluster"] : []),
    ]);
  };
  const sql = (i, statements) =>
    execFileSync(program("mariadb"), [
      "--no-defaults",
      "-S",
      nodes[i].socket,
      "-u",
      "root",
      "-N",
      "-B",
      "-e",
      statements,
    ])
      .toString()
      .trim();
  const synced = (i, size) =>
    waitFor(
      () => {
        if (nodes[i].server.proc.exitCode !== null)
          throw new Error(`node ${i} exited: ${nodes[i].server.output.slice(-3000)}`);
        if (!fs.existsSync(nodes[i].socket)) return false;
        try {
          const state = sql(
            i,
            "SELECT concat((SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'wsrep_local_state'), '/', (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'wsrep_cluster_size'))",
          );
          return state === `4/${size}`;
        } catch {
          return false;
        }
      },
      {
        // A donor stays Desynced while it copies its state to each joiner in
        // turn, which on a busy machine takes minutes.
        timeout: 240000,
        interval: 200,
        message: `node ${i} synced in a cluster of ${size}`,
      },
    );
  const stop = async () => {
    for (const n of nodes) if (n.server) await n.server.stop();
  };
  try {
    launch(0, true);
    await synced(0, 1);
    sql(
      0,
      "CREATE DATABASE corvane; CREATE USER 'corvane'@'%' IDENTIFIED BY 'journey'; CREATE USER 'corvane'@'localhost' IDENTIFIED BY 'journey'; GRANT ALL ON corvane.* TO 'corvane'@'%'; GRANT ALL ON corvane.* TO 'corvane'@'localhost';",
    );
    // One joiner at a time: the donor copies its state to one joiner at once,
    // and a second joiner asking meanwhile can wait on it past any limit.
    for (let i = 1; i < NODES; i++) {
      launch(i, false);
      await synced(i, i + 1);
    }
    for (let i = 0; i < NODES; i++) await synced(i, NODES);
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    address: (i) => `mariadb://corvane:journey@127.0.0.1:${nodes[i].port}/corvane`,
    sql,
    stop,
  };
}
