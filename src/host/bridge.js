// Installed at document start in the app:// page only. The one door from the
// page to the backend: commands, events, the application version, the SQL
// facility and the installation values the page needs.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  if (!handler) return;
  // Known to this document only (the shell writes it into this script, which
  // runs in the top app:// document and nowhere else); the shell refuses a
  // message without it, so a frame inside the page cannot use the handler.
  const token = "__CORVANE_BRIDGE_TOKEN__";
  // The whole answer envelope: {ok, value} or {ok: false, error, kind}.
  const send = (message) => handler.postMessage(JSON.stringify({ ...message, token })).then((text) => JSON.parse(text));
  const call = (message) =>
    send(message).then((answer) => {
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const listeners = new Map();
  const sqlHandle = (db) =>
    Object.freeze({
      path: db,
      select: (sql, values = []) => call({ kind: "sql", op: "select", db, sql, values }),
      execute: (sql, values = []) => call({ kind: "sql", op: "execute", db, sql, values }),
      executeBatch: (statements) => call({ kind: "sql", op: "batch", db, values: statements }),
      close: () => call({ kind: "sql", op: "close", db }),
    });
  const shell = Object.freeze({
    invoke: (name, args = {}) => call({ kind: "invoke", name: String(name), args }),
    listen: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    appVersion: () => call({ kind: "version" }),
    config: () => call({ kind: "config" }),
    sql: Object.freeze({
      load: (db) => call({ kind: "sql", op: "load", db }).then(sqlHandle),
    }),
    // The same messages answered with the envelope itself, so the page can
    // read a failure's kind beside its text.
    envelope: Object.freeze({
      invoke: (name, args = {}) => send({ kind: "invoke", name: String(name), args }),
      sql: (op, db, sql, values) => send({ kind: "sql", op, db, sql, values }),
      version: () => send({ kind: "version" }),
      config: () => send({ kind: "config" }),
    }),
  });
  Object.defineProperty(window, "__SHELL__", { value: shell, writable: false, configurable: false });
  // Backend events arrive through this hidden entry point.
  Object.defineProperty(window, "__SHELL_EMIT__", {
    value: (event, payload) => {
      for (const fn of listeners.get(event) || []) {
        try {
          fn({ event, payload });
        } catch (e) {
          setTimeout(() => {
            throw e;
          });
        }
      }
    },
    writable: false,
    configurable: false,
  });
})();
