// Speech to text for the development service: pocketsphinx (Debian's pocketsphinx with its US
// English model) over a small vocabulary, one utterance at a time. Utterances are found by energy
// in the 16 kHz mono 16-bit stream.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const GRAMMAR = path.join(here, "vocabulary.gram");
const PROGRAM = "pocketsphinx_continuous";

let available = null;
export function recogniserAvailable() {
  if (available === null) {
    const probe = spawnSync("sh", ["-c", `command -v ${PROGRAM}`], { encoding: "utf8" });
    available = probe.status === 0 && fs.existsSync("/usr/share/pocketsphinx/model/en-us/en-us");
  }
  return available;
}

export function wavFile(pcm) {
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([header, pcm]);
}

/** The words pocketsphinx hears in one stretch of PCM (one text per utterance it finds). */
export function recognise(pcm) {
  return new Promise((resolve) => {
    if (!recogniserAvailable() || pcm.length < 3200) return resolve([]);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sarvo-dictation-"));
    const file = path.join(dir, "utterance.wav");
    // Half a second of silence on both sides lets the decoder settle.
    const pad = Buffer.alloc(16000);
    fs.writeFileSync(file, wavFile(Buffer.concat([pad, pcm, pad])));
    const child = spawn(PROGRAM, ["-infile", file, "-jsgf", GRAMMAR, "-wip", "1e-4", "-logfn", "/dev/null"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    let out = "";
    child.stdout.on("data", (c) => (out += c));
    const done = () => {
      fs.rmSync(dir, { recursive: true, force: true });
      resolve(
        out
          .split("\n")
          .map((line) => line.trim())
          .filter(Boolean),
      );
    };
    child.on("close", done);
    child.on("error", done);
  });
}

/**
 * Cuts a live stream into utterances: speech starts when a 20 ms frame is loud enough and ends
 * after 700 ms of quiet; each finished utterance goes to `onUtterance` with its PCM.
 */
export class UtteranceCutter {
  constructor(onUtterance, { threshold = 400, quietMs = 700 } = {}) {
    this.onUtterance = onUtterance;
    this.threshold = threshold;
    this.quietFrames = Math.round(quietMs / 20);
    this.pending = Buffer.alloc(0);
    this.speech = [];
    this.quiet = 0;
    this.inSpeech = false;
  }

  push(pcm) {
    this.pending = this.pending.length ? Buffer.concat([this.pending, pcm]) : pcm;
    const frameBytes = 640;
    while (this.pending.length >= frameBytes) {
      const frame = this.pending.subarray(0, frameBytes);
      this.pending = this.pending.subarray(frameBytes);
      let sum = 0;
      for (let i = 0; i < frame.length; i += 2) {
        const v = frame.readInt16LE(i);
        sum += v * v;
      }
      const loud = Math.sqrt(sum / (frame.length / 2)) >= this.threshold;
      if (loud) {
        this.inSpeech = true;
        this.quiet = 0;
      } else if (this.inSpeech) {
        this.quiet += 1;
      }
      if (this.inSpeech) this.speech.push(Buffer.from(frame));
      if (this.inSpeech && this.quiet >= this.quietFrames) this.#cut();
    }
  }

  flush() {
    if (this.inSpeech) this.#cut();
  }

  #cut() {
    const pcm = Buffer.concat(this.speech);
    this.speech = [];
    this.quiet = 0;
    this.inSpeech = false;
    this.onUtterance(pcm);
  }
}

/** The formatted form of a raw transcription: sentences with a capital and a full stop. */
export function formatTranscript(texts) {
  return texts
    .map((t) => t.trim())
    .filter(Boolean)
    .map((t) => t.charAt(0).toUpperCase() + t.slice(1) + (/[.!?]$/.test(t) ? "" : "."))
    .join(" ");
}
