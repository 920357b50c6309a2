// The three sounds scheduled on a recording stand-in for the Web Audio API:
// waveform, pitch, envelope and stop time of every tone, on one shared context.
import { beforeAll, describe, expect, it } from "vitest";

type Call = [string, ...number[]];

class Param {
  constructor(
    private readonly log: Call[],
    private readonly name: string,
  ) {}
  setValueAtTime(v: number, t: number) {
    this.log.push([`${this.name}.set`, v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.log.push([`${this.name}.linear`, v, t]);
  }
  exponentialRampToValueAtTime(v: number, t: number) {
    this.log.push([`${this.name}.exp`, v, t]);
  }
}

interface Tone {
  type: string;
  calls: Call[];
}

const contexts: FakeContext[] = [];

class FakeContext {
  currentTime = 10;
  state = "running";
  destination = {};
  tones: Tone[] = [];
  constructor() {
    contexts.push(this);
  }
  resume() {
    return Promise.resolve();
  }
  createOscillator() {
    const tone: Tone = { type: "", calls: [] };
    this.tones.push(tone);
    return {
      set type(t: string) {
        tone.type = t;
      },
      frequency: new Param(tone.calls, "freq"),
      connect: () => undefined,
      start: (t: number) => tone.calls.push(["start", t]),
      stop: (t: number) => tone.calls.push(["stop", t]),
    };
  }
  createGain() {
    // The gain node belongs to the oscillator created just before it.
    const tone = this.tones[this.tones.length - 1];
    return { gain: new Param(tone.calls, "gain"), connect: () => undefined };
  }
}

let sounds: typeof import("./sounds");

beforeAll(async () => {
  (globalThis as unknown as { window: unknown }).window = { AudioContext: FakeContext };
  sounds = await import("./sounds");
});

const near = (calls: Call[]) => calls.map(([k, ...n]) => [k, ...n.map((x) => Math.round(x * 1000) / 1000)]);

describe("sounds", () => {
  it("playBeep: one triangle tone at 880 Hz", () => {
    sounds.playBeep();
    const ctx = contexts[0];
    const [tone] = ctx.tones;
    expect(tone.type).toBe("triangle");
    expect(near(tone.calls)).toEqual([
      ["freq.set", 880, 10],
      ["gain.set", 0, 10],
      ["gain.linear", 0.2, 10.01],
      ["gain.exp", 0.001, 10.12],
      ["start", 10],
      ["stop", 10.13],
    ]);
  });

  it("playChime: three sine tones 0.08 s apart on the same context", () => {
    sounds.playChime();
    expect(contexts).toHaveLength(1);
    const tones = contexts[0].tones.slice(1);
    expect(tones.map((t) => t.type)).toEqual(["sine", "sine", "sine"]);
    tones.forEach((tone, i) => {
      const t0 = 10 + i * 0.08;
      expect(near(tone.calls)).toEqual(
        near([
          ["freq.set", [523.25, 659.25, 783.99][i], t0],
          ["gain.set", 0, t0],
          ["gain.linear", 0.15, t0 + 0.02],
          ["gain.exp", 0.001, t0 + 0.35],
          ["start", t0],
          ["stop", t0 + 0.36],
        ]),
      );
    });
  });

  it("playErrorBuzz: a sawtooth gliding from 160 Hz to 110 Hz", () => {
    sounds.playErrorBuzz();
    const tone = contexts[0].tones[4];
    expect(tone.type).toBe("sawtooth");
    expect(near(tone.calls)).toEqual([
      ["freq.set", 160, 10],
      ["freq.linear", 110, 10.25],
      ["gain.set", 0, 10],
      ["gain.linear", 0.25, 10.02],
      ["gain.exp", 0.001, 10.28],
      ["start", 10],
      ["stop", 10.3],
    ]);
  });
});
