// A fake Xero for tests: the identity service (authorise, token) and the
// accounting API (Organisation, connections, invoices, attachments), on one
// loopback port, speaking Xero's wire formats and recording every request.
//
// In a journey: `const xero = await startFakeXero({ clientId })` and read
// `xero.requests`, change `xero.config`. As a child process (GoogleTest):
// `node xero.mjs [--port N] [--client-id ID] [--cert PEM --key KEY]` prints
// "PORT <n>" (HTTPS with the given certificate) and offers the
// same state over HTTP under /__fake/:
//   GET  /__fake/requests  the recorded requests (oldest first)
//   POST /__fake/config    merge a JSON object into the configuration
//   POST /__fake/tokens    {access_token, refresh_token}: accept this pair
//   POST /__fake/revoke    forget every access token (the next probe gets 401)
//   POST /__fake/reset     forget requests, tokens, codes and configuration
// Configuration: rejectCodes (token endpoint refuses every code),
// omitRefreshToken, connections (the /connections array), invoiceStatus and
// invoiceBody (override the create-bill answer), attachmentStatus.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import { fileURLToPath } from "node:url";

const DEFAULT_CLIENT_ID = "0123456789ABCDEF0123456789ABCDEF";
const SCOPES = "offline_access accounting.invoices accounting.attachments";

const b64url = (buf) => buf.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const randomToken = (n = 32) => b64url(crypto.randomBytes(n));
const xeroDate = () => `/Date(${Date.now()})/`;

function defaultConnections() {
  return [
    {
      id: crypto.randomUUID(),
      authEventId: crypto.randomUUID(),
      tenantId: "7a2c5e91-3b8d-4f60-9e12-a4c3d5b6e7f8",
      tenantType: "ORGANISATION",
      tenantName: "Corvane Demo Company (ZA)",
      createdDateUtc: new Date().toISOString(),
      updatedDateUtc: new Date().toISOString(),
    },
  ];
}

function json(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", ...headers });
  res.end(text);
}

function unauthorized(res) {
  json(
    res,
    401,
    {
      Type: null,
      Title: "Unauthorized",
      Status: 401,
      Detail: "AuthenticationUnsuccessful",
      Instance: crypto.randomUUID(),
      Extensions: {},
    },
    { "WWW-Authenticate": 'Bearer error="invalid_token"' },
  );
}

function forbidden(res) {
  json(res, 403, {
    Type: null,
    Title: "Forbidden",
    Status: 403,
    Detail: "AuthorizationUnsuccessful",
    Instance: crypto.randomUUID(),
    Extensions: {},
  });
}

function envelope(extra) {
  return { Id: crypto.randomUUID(), Status: "OK", ProviderName: "Corvane Systems", DateTimeUTC: xeroDate(), ...extra };
}

/**
 * Entry `n` (from 1) of the log the stand-in browser (xero-browser.mjs)
 * writes, once it is there. The terminal answers the browser's callback
 * before it exchanges the code, so the outcome can reach the page before the
 * browser has read that answer and written its entry.
 */
export async function browserLogEntry(logFile, n = 1, { timeout = 15000 } = {}) {
  const start = Date.now();
  for (;;) {
    // Only lines already ended by their newline are whole.
    const lines = fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8").split("\n").slice(0, -1) : [];
    if (lines.length >= n) return JSON.parse(lines[n - 1]);
    if (Date.now() - start > timeout) {
      throw new Error(`Timed out waiting for entry ${n} of the stand-in browser's log (${lines.length} there)`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function startFakeXero({ port = 0, clientId = DEFAULT_CLIENT_ID, tls } = {}) {
  const state = {
    clientId,
    config: { connections: defaultConnections() },
    requests: [],
    codes: new Map(), // code -> {challenge, redirectUri}
    access: new Set(),
    refresh: new Set(),
    invoices: new Map(),
  };

  const issueTokens = () => {
    const pair = { access_token: `xat.${randomToken(48)}`, refresh_token: `xrt.${randomToken(24)}` };
    state.access.add(pair.access_token);
    state.refresh.add(pair.refresh_token);
    return pair;
  };

  const tokenAnswer = (res, pair) => {
    const body = { access_token: pair.access_token, expires_in: 1800, token_type: "Bearer", scope: SCOPES };
    if (!state.config.omitRefreshToken) body.refresh_token = pair.refresh_token;
    json(res, 200, body, { "Cache-Control": "no-store", Pragma: "no-cache" });
  };

  const bearerOk = (req) => {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || "");
    return !!m && state.access.has(m[1]);
  };

  const tenantOk = (req) => state.config.connections.some((c) => c.tenantId === req.headers["xero-tenant-id"]);

  function handleAuthorize(req, res, url) {
    const q = url.searchParams;
    const problems = [];
    if (q.get("response_type") !== "code") problems.push("unsupported_response_type");
    if (q.get("client_id") !== state.clientId) problems.push("unauthorized_client");
    if (q.get("code_challenge_method") !== "S256" || !q.get("code_challenge")) problems.push("invalid_request");
    if (!q.get("redirect_uri")) problems.push("invalid_request");
    if (problems.length) {
      res.writeHead(400, { "Content-Type": "text/html; charset=utf-8" });
      res.end(`<html><body><h1>Error: ${problems[0]}</h1></body></html>`);
      return;
    }
    // The person signs in and allows access at once.
    const code = randomToken(32);
    state.codes.set(code, { challenge: q.get("code_challenge"), redirectUri: q.get("redirect_uri") });
    const back =
      `${q.get("redirect_uri")}?code=${code}&scope=${encodeURIComponent(q.get("scope") || "")}` +
      `&state=${encodeURIComponent(q.get("state") || "")}&session_state=${randomToken(16)}`;
    res.writeHead(302, { Location: back });
    res.end();
  }

  function handleToken(req, res, body) {
    if (!/^application\/x-www-form-urlencoded/.test(req.headers["content-type"] || "")) {
      return json(res, 400, { error: "invalid_request" });
    }
    const f = new URLSearchParams(body.toString("utf8"));
    if (f.get("client_id") !== state.clientId) return json(res, 400, { error: "invalid_client" });
    if (f.get("grant_type") === "authorization_code") {
      const entry = state.codes.get(f.get("code"));
      state.codes.delete(f.get("code"));
      const verifier = f.get("code_verifier") || "";
      const challenge = b64url(crypto.createHash("sha256").update(verifier, "ascii").digest());
      if (
        state.config.rejectCodes ||
        !entry ||
        entry.redirectUri !== f.get("redirect_uri") ||
        entry.challenge !== challenge
      ) {
        return json(res, 400, { error: "invalid_grant" });
      }
      return tokenAnswer(res, issueTokens());
    }
    if (f.get("grant_type") === "refresh_token") {
      const old = f.get("refresh_token");
      if (!state.refresh.has(old)) return json(res, 400, { error: "invalid_grant" });
      state.refresh.delete(old);
      return tokenAnswer(res, issueTokens());
    }
    return json(res, 400, { error: "unsupported_grant_type" });
  }

  function handleInvoice(req, res, body) {
    if (!bearerOk(req)) return unauthorized(res);
    if (!tenantOk(req)) return forbidden(res);
    if (state.config.invoiceStatus) {
      const status = state.config.invoiceStatus;
      const reply = state.config.invoiceBody ?? {
        ErrorNumber: 10,
        Type: "ValidationException",
        Message: "A validation exception occurred",
        Elements: [{ ValidationErrors: [{ Message: "Account code '400' is not a valid code for this document." }] }],
      };
      res.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
      return res.end(typeof reply === "string" ? reply : JSON.stringify(reply));
    }
    let doc;
    try {
      doc = JSON.parse(body.toString("utf8"));
    } catch {
      return json(res, 400, { ErrorNumber: 14, Type: "PostDataInvalidException", Message: "Invalid Json data" });
    }
    const inv = (doc.Invoices || [])[0] || {};
    const lines = (inv.LineItems || []).map((l) => ({
      ...l,
      LineItemID: crypto.randomUUID(),
      LineAmount: l.Quantity * l.UnitAmount,
    }));
    const total = lines.reduce((s, l) => s + l.LineAmount, 0);
    const created = {
      Type: inv.Type,
      InvoiceID: crypto.randomUUID(),
      InvoiceNumber: inv.InvoiceNumber ?? "",
      Reference: inv.Reference ?? "",
      Contact: { ContactID: crypto.randomUUID(), Name: inv.Contact?.Name ?? "" },
      DateString: inv.Date ? `${inv.Date}T00:00:00` : undefined,
      Status: inv.Status,
      LineAmountTypes: inv.LineAmountTypes,
      LineItems: lines,
      SubTotal: total,
      TotalTax: 0,
      Total: total,
      CurrencyCode: "ZAR",
      HasAttachments: false,
    };
    state.invoices.set(created.InvoiceID, created);
    if (state.config.invoiceBody !== undefined) {
      res.writeHead(200, { "Content-Type": "application/json; charset=utf-8" });
      const reply = state.config.invoiceBody;
      return res.end(typeof reply === "string" ? reply : JSON.stringify(reply));
    }
    json(res, 200, envelope({ Invoices: [created] }));
  }

  function handleAttachment(req, res, body, invoiceId, fileName) {
    if (!bearerOk(req)) return unauthorized(res);
    if (!tenantOk(req)) return forbidden(res);
    if (state.config.attachmentStatus) {
      return json(res, state.config.attachmentStatus, {
        ErrorNumber: 500,
        Type: "UnknownErrorException",
        Message: "An error occurred in Xero.",
      });
    }
    const inv = state.invoices.get(invoiceId);
    if (!inv)
      return json(res, 404, {
        ErrorNumber: 404,
        Type: "NotFoundException",
        Message: "The resource you're looking for cannot be found",
      });
    inv.HasAttachments = true;
    json(
      res,
      200,
      envelope({
        Attachments: [
          {
            AttachmentID: crypto.randomUUID(),
            FileName: fileName,
            Url: `https://api.xero.com/api.xro/2.0/Invoices/${invoiceId}/Attachments/${encodeURIComponent(fileName)}`,
            MimeType: req.headers["content-type"],
            ContentLength: body.length,
          },
        ],
      }),
    );
  }

  function handleControl(req, res, url, body) {
    const input = body.length ? JSON.parse(body.toString("utf8")) : {};
    if (url.pathname === "/__fake/requests") return json(res, 200, state.requests);
    if (url.pathname === "/__fake/config") {
      Object.assign(state.config, input);
      return json(res, 200, state.config);
    }
    if (url.pathname === "/__fake/tokens") {
      if (input.access_token) state.access.add(input.access_token);
      if (input.refresh_token) state.refresh.add(input.refresh_token);
      return json(res, 200, {});
    }
    if (url.pathname === "/__fake/reset") {
      state.config = { connections: defaultConnections() };
      state.requests.length = 0;
      for (const k of ["codes", "access", "refresh", "invoices"]) state[k].clear();
      return json(res, 200, {});
    }
    if (url.pathname === "/__fake/revoke") {
      state.access.clear();
      return json(res, 200, {});
    }
    json(res, 404, {});
  }

  const handler = (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, "http://fake.invalid");
      if (url.pathname.startsWith("/__fake/")) return handleControl(req, res, url, body);
      state.requests.push({
        method: req.method,
        url: req.url,
        path: url.pathname,
        headers: req.headers,
        rawHeaders: req.rawHeaders,
        body: body.toString("utf8"),
        bodyBase64: body.toString("base64"),
      });
      try {
        if (req.method === "GET" && url.pathname === "/identity/connect/authorize")
          return handleAuthorize(req, res, url);
        if (req.method === "POST" && url.pathname === "/connect/token") return handleToken(req, res, body);
        if (req.method === "GET" && url.pathname === "/api.xro/2.0/Organisation") {
          if (!bearerOk(req)) return unauthorized(res);
          const org = state.config.connections[0];
          return json(
            res,
            200,
            envelope({
              Organisations: [
                { OrganisationID: org?.tenantId, Name: org?.tenantName, BaseCurrency: "ZAR", CountryCode: "ZA" },
              ],
            }),
          );
        }
        if (req.method === "GET" && url.pathname === "/connections") {
          if (!bearerOk(req)) return unauthorized(res);
          return json(res, 200, state.config.connections);
        }
        if (req.method === "POST" && url.pathname === "/api.xro/2.0/Invoices") return handleInvoice(req, res, body);
        const m = /^\/api\.xro\/2\.0\/Invoices\/([^/]+)\/Attachments\/([^/]+)$/.exec(url.pathname);
        if (req.method === "POST" && m)
          return handleAttachment(req, res, body, decodeURIComponent(m[1]), decodeURIComponent(m[2]));
        json(res, 404, { Type: null, Title: "NotFound", Status: 404, Detail: "Resource not found" });
      } catch (e) {
        json(res, 500, { Message: String(e) });
      }
    });
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    url: tls ? `https://localhost:${server.address().port}` : `http://127.0.0.1:${server.address().port}`,
    state,
    get requests() {
      return state.requests;
    },
    get config() {
      return state.config;
    },
    acceptTokens(pair) {
      if (pair.access_token) state.access.add(pair.access_token);
      if (pair.refresh_token) state.refresh.add(pair.refresh_token);
    },
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i >= 0 ? process.argv[i + 1] : fallback;
  };
  const cert = arg("--cert");
  const xero = await startFakeXero({
    port: Number(arg("--port", "0")),
    clientId: arg("--client-id", DEFAULT_CLIENT_ID),
    tls: cert ? { cert: fs.readFileSync(cert), key: fs.readFileSync(arg("--key")) } : undefined,
  });
  process.stdout.write(`PORT ${xero.port}\n`);
  const stop = () => xero.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
