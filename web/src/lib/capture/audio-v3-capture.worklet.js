// @ts-nocheck -- runs in the audio worklet's global scope, not the page's.
// The capture worklet of the browser capture. It runs on the audio rendering thread: per render
// block it mixes the input down to mono into a fresh buffer, posts the block's RMS level and hands
// the buffer over. After a stop request it posts "stopped" (after the last audio, as messages on one
// port keep their order) and lets the node go.
class AudioV3CaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.stopped = false;
    this.port.onmessage = (event) => {
      const data = event.data;
      if (data && data.type === "stop" && !this.stopped) {
        this.stopped = true;
        this.port.postMessage({ type: "stopped" });
      }
    };
  }

  process(inputs) {
    if (this.stopped) return false;
    const input = inputs[0];
    if (!input || input.length === 0 || !input[0] || input[0].length === 0) return true;
    const frames = input[0].length;
    const mono = new Float32Array(frames);
    const channels = input.length;
    if (channels === 1) {
      mono.set(input[0]);
    } else {
      for (let c = 0; c < channels; c++) {
        const channel = input[c];
        for (let i = 0; i < frames; i++) mono[i] += channel[i];
      }
      for (let i = 0; i < frames; i++) mono[i] /= channels;
    }
    let sum = 0;
    for (let i = 0; i < frames; i++) sum += mono[i] * mono[i];
    this.port.postMessage({ type: "level", level: Math.sqrt(sum / frames) });
    this.port.postMessage({ type: "audio", samples: mono.buffer }, [mono.buffer]);
    return true;
  }
}

registerProcessor("audio-v3-capture", AudioV3CaptureProcessor);
