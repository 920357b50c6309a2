// Fake Google Gemini (generateContent) and OpenAI (chat completions) services
// for the journeys: plain Node HTTP servers on free loopback ports that check
// each request's wire format as the real services would see it, record it,
// and answer with the canned reply the test chose. A request that breaks the
// wire format gets a 400 naming what was wrong (and the same text in
// `violations`), so a journey fails visibly instead of reading a canned reply.
import http from "node:http";

export const GEMINI_MODEL = "gemini-3.6-flash";
export const OPENAI_MODEL = "gpt-4o-mini";

/** A valid invoice reply as the invoice extraction prompt asks for it. */
export const SAMPLE_INVOICE = {
  isValidInvoice: true,
  invoiceNo: "TI-20931",
  date: "2026-07-20",
  orderNo: "ORD4411",
  consultant: "Jane Dube",
  invoiceTotal: 1234.56,
  items: [
    { qty: 4, code: "FT-600", description: "Floor tile 600x600", price: 250.5 },
    { qty: 1, code: "AD-20", description: "Tile adhesive 20kg", price: 232.56 },
  ],
};

/** A field detection reply naming values that a sample page can show. */
export const SAMPLE_DETECTION = {
  anchorText: "Karoo Tile Traders",
  fields: {
    "Invoice Number": "TI-20931",
    "Order Details": "ORD4411",
    Date: "20/07/2026",
    "Supplier Name": "Karoo Tile Traders",
    "Grand Total": "1 234,56",
  },
};

/** A field detection reply whose every value word is 2 characters or shorter. */
export const SHORT_WORD_DETECTION = {
  anchorText: "KT",
  fields: { "Invoice Number": "A1", "Order Details": "", Date: "1/2", "Supplier Name": "KT", "Grand Total": "R 9" },
};

/** Canned replies; `text` is what the model says, the other kinds are what the service says. */
export const replies = {
  /** The model answers this object as bare JSON text. */
  json: (obj) => ({ kind: "text", text: JSON.stringify(obj) }),
  /** The model wraps the JSON in a code fence with this language tag. */
  fenced: (obj, tag = "JSON") => ({ kind: "text", text: "```" + tag + "\n" + JSON.stringify(obj, null, 2) + "\n```" }),
  text: (text) => ({ kind: "text", text }),
  /** The service refuses: HTTP status and its error message in the service's error envelope. */
  error: (status, message) => ({ kind: "error", status, message }),
  /** Gemini answers 200 without candidates (a blocked prompt). */
  blocked: () => ({ kind: "blocked" }),
};

function corsHeaders(req) {
  return {
    "Access-Control-Allow-Origin": req.headers.origin || "*",
    "Access-Control-Allow-Methods": "POST, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type, Authorization",
    "Access-Control-Max-Age": "600",
  };
}

function send(req, res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { ...corsHeaders(req), "Content-Type": "application/json; charset=UTF-8" });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
const sameKeys = (obj, keys) =>
  isObject(obj) && JSON.stringify(Object.keys(obj).sort()) === JSON.stringify([...keys].sort());

function checkGemini(rec, key) {
  const v = [];
  const m = /^\/v1beta\/models\/([^/:]+):generateContent$/.exec(rec.path);
  if (rec.method !== "POST") v.push(`method ${rec.method}, expected POST`);
  if (!m) v.push(`path ${rec.path}, expected /v1beta/models/{model}:generateContent`);
  else if (m[1] !== GEMINI_MODEL) v.push(`model ${m[1]}, expected ${GEMINI_MODEL}`);
  if (!String(rec.headers["content-type"] || "").startsWith("application/json"))
    v.push("Content-Type is not application/json");
  if (rec.headers.authorization) v.push("an Authorization header was sent; the key goes in the query");
  const b = rec.body;
  if (!sameKeys(b, ["contents", "generationConfig"])) v.push("body keys are not exactly contents and generationConfig");
  else {
    const c = b.contents;
    if (!Array.isArray(c) || c.length !== 1 || !sameKeys(c[0], ["parts"]))
      v.push("contents is not one element with parts");
    else if (!Array.isArray(c[0].parts) || c[0].parts.length !== 1 || !sameKeys(c[0].parts[0], ["text"]))
      v.push("parts is not one element with text");
    else if (typeof c[0].parts[0].text !== "string" || c[0].parts[0].text === "") v.push("the prompt text is empty");
    if (
      !sameKeys(b.generationConfig, ["response_mime_type"]) ||
      b.generationConfig.response_mime_type !== "application/json"
    )
      v.push('generationConfig is not {"response_mime_type":"application/json"}');
  }
  const auth = rec.query.get("key") === key ? null : "API key not valid. Please pass a valid API key.";
  return { violations: v, auth };
}

function checkOpenAi(rec, key) {
  const v = [];
  if (rec.method !== "POST") v.push(`method ${rec.method}, expected POST`);
  if (rec.path !== "/v1/chat/completions") v.push(`path ${rec.path}, expected /v1/chat/completions`);
  if (rec.query.size > 0) v.push("a query string was sent");
  if (!String(rec.headers["content-type"] || "").startsWith("application/json"))
    v.push("Content-Type is not application/json");
  const b = rec.body;
  if (!sameKeys(b, ["model", "messages", "temperature"]))
    v.push("body keys are not exactly model, messages and temperature");
  else {
    if (b.model !== OPENAI_MODEL) v.push(`model ${b.model}, expected ${OPENAI_MODEL}`);
    if (b.temperature !== 0.1) v.push(`temperature ${b.temperature}, expected 0.1`);
    const msgs = b.messages;
    if (!Array.isArray(msgs) || msgs.length !== 1 || msgs[0].role !== "user")
      v.push("messages is not one user message");
    else {
      const parts = msgs[0].content;
      if (!Array.isArray(parts) || parts.length !== 2) v.push("content is not two parts");
      else {
        if (!sameKeys(parts[0], ["type", "text"]) || parts[0].type !== "text" || typeof parts[0].text !== "string")
          v.push("the first part is not the text prompt");
        const img = parts[1];
        if (
          !sameKeys(img, ["type", "image_url"]) ||
          img.type !== "image_url" ||
          !sameKeys(img.image_url, ["url", "detail"])
        )
          v.push("the second part is not an image_url with url and detail");
        else {
          if (img.image_url.detail !== "high") v.push(`detail ${img.image_url.detail}, expected high`);
          const prefix = "data:image/jpeg;base64,";
          const url = String(img.image_url.url);
          const bytes = url.startsWith(prefix) ? Buffer.from(url.slice(prefix.length), "base64") : Buffer.alloc(0);
          if (!(bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff))
            v.push("the image is not a Base64 JPEG data URL");
        }
      }
    }
  }
  const auth =
    rec.headers.authorization === "Bearer " + key
      ? null
      : "Incorrect API key provided. You can find your API key at https://platform.openai.com/account/api-keys.";
  return { violations: v, auth };
}

function geminiAnswer(req, res, reply) {
  if (reply.kind === "error") {
    const status =
      { 400: "INVALID_ARGUMENT", 403: "PERMISSION_DENIED", 429: "RESOURCE_EXHAUSTED" }[reply.status] || "INTERNAL";
    return send(req, res, reply.status, { error: { code: reply.status, message: reply.message, status } });
  }
  if (reply.kind === "blocked") {
    return send(req, res, 200, { promptFeedback: { blockReason: "SAFETY" }, modelVersion: GEMINI_MODEL });
  }
  send(req, res, 200, {
    candidates: [{ content: { parts: [{ text: reply.text }], role: "model" }, finishReason: "STOP", index: 0 }],
    usageMetadata: { promptTokenCount: 100, candidatesTokenCount: 50, totalTokenCount: 150 },
    modelVersion: GEMINI_MODEL,
  });
}

function openAiAnswer(req, res, reply) {
  if (reply.kind !== "text") {
    const status = reply.kind === "error" ? reply.status : 500;
    const message = reply.kind === "error" ? reply.message : "The server had an error while processing your request.";
    return send(req, res, status, { error: { message, type: "invalid_request_error", param: null, code: null } });
  }
  send(req, res, 200, {
    id: "chatcmpl-fake" + Date.now(),
    object: "chat.completion",
    created: Math.floor(Date.now() / 1000),
    model: OPENAI_MODEL + "-2024-07-18",
    choices: [
      {
        index: 0,
        message: { role: "assistant", content: reply.text, refusal: null },
        logprobs: null,
        finish_reason: "stop",
      },
    ],
    usage: { prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 },
  });
}

/** One fake service: its own server, its own request log and reply queue. */
async function startService(name, key, check, answer, defaultReply) {
  const service = {
    name,
    url: "",
    requests: [],
    preflights: 0,
    defaultReply,
    queued: [],
    /** Every later request gets this reply (until changed). */
    reply(r) {
      this.defaultReply = r;
      this.queued = [];
    },
    /** The next requests get these replies, one each, before the standing reply. */
    queue(...rs) {
      this.queued.push(...rs);
    },
    violations() {
      return this.requests.flatMap((r) => r.violations);
    },
  };
  const server = http.createServer(async (req, res) => {
    try {
      if (req.method === "OPTIONS") {
        service.preflights++;
        res.writeHead(204, corsHeaders(req));
        return res.end();
      }
      const url = new URL(req.url, "http://localhost");
      const raw = await readBody(req);
      const rec = {
        service: name,
        method: req.method,
        path: url.pathname,
        query: url.searchParams,
        headers: req.headers,
        raw,
      };
      try {
        rec.body = JSON.parse(raw);
      } catch {
        rec.body = undefined;
      }
      const { violations, auth } = check(rec, key);
      if (rec.body === undefined) violations.unshift("the body is not JSON");
      rec.violations = violations;
      service.requests.push(rec);
      if (violations.length > 0) return answer(req, res, replies.error(400, `fake ${name}: ${violations.join("; ")}`));
      if (auth) return answer(req, res, replies.error(name === "openai" ? 401 : 400, auth));
      answer(req, res, service.queued.shift() || service.defaultReply);
    } catch (e) {
      res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  service.url = `http://127.0.0.1:${server.address().port}`;
  service.stop = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  return service;
}

/**
 * Starts both fakes. Returns {gemini, openai, geminiKey, openaiKey, settings,
 * stop()}: `settings` goes into the terminal's installation settings, the keys
 * into its SystemSettings (gemini_api_key, openai_api_key). Each service has
 * `url`, `requests` (method, path, query, headers, raw, body, violations),
 * `reply(r)`, `queue(...r)` and `violations()`.
 */
export async function startAiFakes({
  geminiKey = "AIza-test-" + Math.random().toString(36).slice(2),
  openaiKey = "sk-test-" + Math.random().toString(36).slice(2),
} = {}) {
  const gemini = await startService("gemini", geminiKey, checkGemini, geminiAnswer, replies.json(SAMPLE_INVOICE));
  let openai;
  try {
    openai = await startService("openai", openaiKey, checkOpenAi, openAiAnswer, replies.json(SAMPLE_DETECTION));
  } catch (e) {
    await gemini.stop();
    throw e;
  }
  return {
    gemini,
    openai,
    geminiKey,
    openaiKey,
    settings: { "ai.gemini_url": gemini.url, "ai.openai_url": openai.url },
    stop: () => Promise.all([gemini.stop(), openai.stop()]),
  };
}
