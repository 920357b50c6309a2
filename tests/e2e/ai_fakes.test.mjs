// The fake Gemini and OpenAI services seen from the real window: the
// installation's AI addresses reach the page, and the web view's fetch from
// app://localhost gets through the browser's cross-origin checks to both fakes,
// error replies included, so journeys of the inbound desk, the scan queue and
// the template designer can rely on them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { GEMINI_MODEL, OPENAI_MODEL, replies, startAiFakes } from "./fakes/ai.mjs";
import { Terminal, waitReady } from "./harness.mjs";

let fakes;
let t;

before(async () => {
  fakes = await startAiFakes();
  t = await Terminal.open({ settings: fakes.settings });
  await waitReady(t);
});

after(async () => {
  await t?.close();
  await fakes?.stop();
});

/** Posts from the page as the AI request module does; answers {status, body}. */
async function pagePost(urlKey, path, headers, body) {
  const r = await t.execAsync(
    `const c = await window.__SHELL__.config();
     const res = await fetch(c[args[0]] + args[1], { method: "POST", headers: args[2], body: JSON.stringify(args[3]) });
     return { status: res.status, body: await res.json() };`,
    urlKey,
    path,
    headers,
    body,
  );
  assert.ok(r.ok, `fetch from the page failed: ${r.error}`);
  return r.value;
}

const geminiBody = {
  contents: [{ parts: [{ text: "Read this invoice" }] }],
  generationConfig: { response_mime_type: "application/json" },
};
const JPEG = "/9j/4AAQSkZJRgABAQ==";
const openAiBody = {
  model: OPENAI_MODEL,
  messages: [
    {
      role: "user",
      content: [
        { type: "text", text: "Find the fields" },
        { type: "image_url", image_url: { url: "data:image/jpeg;base64," + JPEG, detail: "high" } },
      ],
    },
  ],
  temperature: 0.1,
};

test("the page is given the installation's AI addresses", async () => {
  const r = await t.execAsync("const c = await window.__SHELL__.config(); return [c.geminiUrl, c.openaiUrl];");
  assert.deepEqual(r.value, [fakes.gemini.url, fakes.openai.url]);
});

test("the page reaches the fake Gemini, and reads its error replies", async () => {
  const path = `/v1beta/models/${GEMINI_MODEL}:generateContent?key=${encodeURIComponent(fakes.geminiKey)}`;
  const ok = await pagePost("geminiUrl", path, { "Content-Type": "application/json" }, geminiBody);
  assert.equal(ok.status, 200);
  assert.equal(typeof ok.body.candidates[0].content.parts[0].text, "string");
  assert.deepEqual(fakes.gemini.violations(), []);
  assert.equal(fakes.gemini.requests.at(-1).headers.origin, "app://localhost");

  fakes.gemini.reply(replies.error(400, "Request contains an invalid argument."));
  const bad = await pagePost("geminiUrl", path, { "Content-Type": "application/json" }, geminiBody);
  assert.equal(bad.status, 400);
  assert.equal(bad.body.error.message, "Request contains an invalid argument.");
});

test("the page reaches the fake OpenAI with a Bearer key through the preflight", async () => {
  const headers = { "Content-Type": "application/json", Authorization: "Bearer " + fakes.openaiKey };
  const ok = await pagePost("openaiUrl", "/v1/chat/completions", headers, openAiBody);
  assert.equal(ok.status, 200, JSON.stringify(ok.body));
  assert.equal(typeof ok.body.choices[0].message.content, "string");
  assert.deepEqual(fakes.openai.violations(), []);
  assert.ok(fakes.openai.preflights >= 1, "the web view sent no preflight");

  const wrong = await pagePost(
    "openaiUrl",
    "/v1/chat/completions",
    { ...headers, Authorization: "Bearer sk-wrong" },
    openAiBody,
  );
  assert.equal(wrong.status, 401);
  assert.match(wrong.body.error.message, /^Incorrect API key provided/);
});
