// Feedback sounds of the operational screens. One audio context serves all
// three, created on first use; where the page has no audio output they are
// silent. A failure is only a warning: a missing beep must never stop a scan.
import { reportWarning } from "../data/diagnostics";

type AudioCtor = typeof AudioContext;

let shared: AudioContext | null = null;

function audio(): AudioContext | null {
  if (shared) {
    if (shared.state === "suspended") void shared.resume().catch(() => undefined);
    return shared;
  }
  const w = window as unknown as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
  const Ctor = w.AudioContext ?? w.webkitAudioContext;
  if (!Ctor) return null;
  shared = new Ctor();
  if (shared.state === "suspended") void shared.resume().catch(() => undefined);
  return shared;
}

interface Tone {
  type: OscillatorType;
  /** Seconds from the call at which the tone starts. */
  start: number;
  freq: number;
  /** Optional linear glide of the pitch, reached `glideTo.at` seconds after the tone's start. */
  glideTo?: { freq: number; at: number };
  peak: number;
  /** Seconds after the tone's start at which the peak is reached (linear rise from 0). */
  attack: number;
  /** Seconds after the tone's start at which the exponential fall reaches 0.001. */
  release: number;
  /** Seconds after the tone's start at which the oscillator stops. */
  stop: number;
}

function play(ctx: AudioContext, tone: Tone): void {
  const t0 = ctx.currentTime + tone.start;
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = tone.type;
  osc.frequency.setValueAtTime(tone.freq, t0);
  if (tone.glideTo) osc.frequency.linearRampToValueAtTime(tone.glideTo.freq, t0 + tone.glideTo.at);
  gain.gain.setValueAtTime(0, t0);
  gain.gain.linearRampToValueAtTime(tone.peak, t0 + tone.attack);
  gain.gain.exponentialRampToValueAtTime(0.001, t0 + tone.release);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(t0);
  osc.stop(t0 + tone.stop);
}

/** Three rising sine tones: a scan-queue batch is complete. */
export function playChime(): void {
  try {
    const ctx = audio();
    if (!ctx) return;
    [523.25, 659.25, 783.99].forEach((freq, i) =>
      play(ctx, { type: "sine", start: i * 0.08, freq, peak: 0.15, attack: 0.02, release: 0.35, stop: 0.36 }),
    );
  } catch (e) {
    reportWarning("Audio chime error:", e);
  }
}

/** Short bright tone: an item scan was accepted. */
export function playBeep(): void {
  try {
    const ctx = audio();
    if (!ctx) return;
    play(ctx, { type: "triangle", start: 0, freq: 880, peak: 0.2, attack: 0.01, release: 0.12, stop: 0.13 });
  } catch (e) {
    reportWarning("Barcode beep error:", e);
  }
}

/** Falling rough buzz: a scan was rejected or a batch failed. */
export function playErrorBuzz(): void {
  try {
    const ctx = audio();
    if (!ctx) return;
    play(ctx, {
      type: "sawtooth",
      start: 0,
      freq: 160,
      glideTo: { freq: 110, at: 0.25 },
      peak: 0.25,
      attack: 0.02,
      release: 0.28,
      stop: 0.3,
    });
  } catch (e) {
    reportWarning("Error buzz error:", e);
  }
}
