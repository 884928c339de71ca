// WebKitGTK's media player keeps its audio clock running while a prepared clip sits paused: the
// next Play first waits that long in silence, and after a long wait the whole clip passes
// unheard. Rebuilding the player when Play is pressed (a reload, then playing on from the same
// place) starts the sound at once; the length is known beforehand from the preloaded metadata.
// Elsewhere it costs the reload of a local object address.

/** Attaches the rebuild-on-Play to `audio`; returns the detach. */
export function freshPlayback(audio: HTMLAudioElement): () => void {
  let sat = false; // the prepared player has sat paused since it was built or last played
  let resumeAt: number | null = null; // a rebuild runs: where to play on from

  const onPlay = () => {
    if (!sat || resumeAt !== null) return;
    sat = false;
    resumeAt = audio.ended ? 0 : audio.currentTime;
    audio.load();
  };
  const onMetadata = () => {
    if (resumeAt === null) {
      sat = true;
      return;
    }
    if (resumeAt > 0) audio.currentTime = resumeAt;
    audio
      .play()
      .catch((error: unknown) => console.warn("[microphone-check] Unable to play the clip:", error))
      .finally(() => {
        resumeAt = null;
      });
  };
  const onStill = () => {
    if (resumeAt === null) sat = true;
  };
  audio.addEventListener("play", onPlay);
  audio.addEventListener("loadedmetadata", onMetadata);
  audio.addEventListener("pause", onStill);
  audio.addEventListener("ended", onStill);
  return () => {
    audio.removeEventListener("play", onPlay);
    audio.removeEventListener("loadedmetadata", onMetadata);
    audio.removeEventListener("pause", onStill);
    audio.removeEventListener("ended", onStill);
  };
}
