// Types for the UI's Vitest suites, which drive the request builders against these fakes.

export const GEMINI_MODEL: string;
export const OPENAI_MODEL: string;
export const SAMPLE_INVOICE: Record<string, unknown>;
export const SAMPLE_DETECTION: { anchorText: string; fields: Record<string, string> };
export const SHORT_WORD_DETECTION: { anchorText: string; fields: Record<string, string> };

export type CannedReply =
  { kind: "text"; text: string } | { kind: "error"; status: number; message: string } | { kind: "blocked" };

export const replies: {
  json(obj: unknown): CannedReply;
  fenced(obj: unknown, tag?: string): CannedReply;
  text(text: string): CannedReply;
  error(status: number, message: string): CannedReply;
  blocked(): CannedReply;
};

export interface RecordedRequest {
  service: "gemini" | "openai";
  method: string;
  path: string;
  query: URLSearchParams;
  headers: Record<string, string | string[] | undefined>;
  raw: string;
  body: unknown;
  violations: string[];
}

export interface FakeService {
  name: string;
  url: string;
  requests: RecordedRequest[];
  preflights: number;
  reply(r: CannedReply): void;
  queue(...r: CannedReply[]): void;
  violations(): string[];
  stop(): Promise<void>;
}

export interface AiFakes {
  gemini: FakeService;
  openai: FakeService;
  geminiKey: string;
  openaiKey: string;
  settings: { "ai.gemini_url": string; "ai.openai_url": string };
  stop(): Promise<unknown>;
}

export function startAiFakes(opts?: { geminiKey?: string; openaiKey?: string }): Promise<AiFakes>;
