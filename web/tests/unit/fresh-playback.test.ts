// The clip's player is rebuilt when Play is pressed after it sat prepared, and plays on from where
// it stood; a Play on a freshly built player goes through as it is.
import { describe, expect, it, vi } from "vitest";
import { freshPlayback } from "$lib/microphone/fresh-playback";

/** A media element's events and state as far as the rebuild reads them. */
class FakePlayer extends EventTarget {
  paused = true;
  ended = false;
  currentTime = 0;
  loads = 0;
  plays: number[] = []; // the position each play() started from
  load() {
    this.loads++;
    this.paused = true;
    this.currentTime = 0;
    queueMicrotask(() => this.dispatchEvent(new Event("loadedmetadata")));
  }
  play(): Promise<void> {
    if (this.ended) this.currentTime = 0; // playing an ended clip starts it over
    this.paused = false;
    this.ended = false;
    this.plays.push(this.currentTime);
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  end() {
    this.ended = true;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
    this.dispatchEvent(new Event("ended"));
  }
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

describe("fresh playback", () => {
  it.each([
    ["a prepared clip", async () => {}, 0],
    ["a clip paused part way", async (p: FakePlayer) => { void p.play(); await settle(); p.currentTime = 2.5; p.pause(); }, 2.5],
    ["a clip played to its end", async (p: FakePlayer) => { void p.play(); await settle(); p.currentTime = 5.9; p.end(); }, 0],
  ])("rebuilds %s at Play and plays on from where it stood", async (_, prepare, from) => {
    const player = new FakePlayer();
    const detach = freshPlayback(player as unknown as HTMLAudioElement);
    player.dispatchEvent(new Event("loadedmetadata")); // prepared, then sits
    await prepare(player);
    const loadsBefore = player.loads;
    const playsBefore = player.plays.length;
    void player.play(); // the user's Play
    await settle();
    expect(player.loads).toBe(loadsBefore + 1);
    expect(player.plays.slice(playsBefore)).toEqual([player.plays[playsBefore], from]);
    expect(player.currentTime).toBe(from);
    expect(player.paused).toBe(false);
    detach();
  });

  it("lets a Play on a freshly built player through, and stops once detached", async () => {
    const player = new FakePlayer();
    const detach = freshPlayback(player as unknown as HTMLAudioElement);
    void player.play(); // before the metadata: the player is being built for this Play
    await settle();
    expect(player.loads).toBe(0);
    player.pause();
    detach();
    void player.play();
    await settle();
    expect(player.loads).toBe(0);
  });

  it("logs a refused play after the rebuild", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const player = new FakePlayer();
    freshPlayback(player as unknown as HTMLAudioElement);
    player.dispatchEvent(new Event("loadedmetadata"));
    const refused = new DOMException("no", "NotAllowedError");
    const original = player.play.bind(player);
    let calls = 0;
    player.play = () => (++calls === 1 ? original() : Promise.reject(refused));
    void player.play();
    await settle();
    expect(warn).toHaveBeenCalledWith("[microphone-check] Unable to play the clip:", refused);
    warn.mockRestore();
  });
});
