import { describe, expect, it } from "vitest";
import type { Rgb } from "./layout";
import { PreviewQueue, type PreviewCalls } from "./previewQueue";

const R = { r: 26, g: 0, b: 0 };
const G = { r: 0, g: 26, b: 0 };

// Calls that wait for the test to answer them, recorded as "kind session [colours]".
function fakeCore() {
  const log: string[] = [];
  const waiting: { settle: (ok: boolean) => void }[] = [];
  let inFlight = 0;
  let most = 0;
  const call = (text: string) =>
    new Promise<unknown>((resolve, reject) => {
      log.push(text);
      most = Math.max(most, ++inFlight);
      waiting.push({
        settle: (ok) => {
          inFlight--;
          if (ok) resolve(null);
          else reject(new Error(`failed: ${text}`));
        },
      });
    });
  const name = (c: Rgb) => (c.r && c.g ? "O" : c.r ? "R" : c.g ? "G" : c.b ? "B" : "0");
  const calls: PreviewCalls = {
    begin: (t) => call(`begin ${t.sessionId}`),
    update: (t) => call(`update ${t.sessionId} @${t.offset} ${t.colors.map(name).join("")}`),
    keepalive: (t) => call(`keepalive ${t.sessionId}`),
    end: (t) => call(`end ${t.sessionId}`),
  };
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return {
    log,
    calls,
    mostInFlight: () => most,
    // Answers every call as it arrives until none is left.
    async answerAll(ok = true) {
      await tick();
      while (waiting.length) {
        waiting.shift()!.settle(ok);
        await tick();
      }
    },
  };
}

const target = (outputId: string, sessionId: string) => ({ port: "p", outputId, sessionId });

describe("the preview queue", () => {
  it("runs one call at a time in the order made, each session ending after its updates", async () => {
    const core = fakeCore();
    const queue = new PreviewQueue(core.calls);
    queue.begin(target("a", "s1"));
    queue.begin(target("b", "s2"));
    queue.update("a", [R, G, R]);
    queue.update("b", [R]);
    queue.keepalive();
    await core.answerAll();
    queue.endAll();
    await core.answerAll();
    expect(core.log).toEqual(["begin s1", "begin s2", "update s1 @0 RGR", "update s2 @0 R", "keepalive s1", "keepalive s2", "end s1", "end s2"]);
    expect(core.mostInFlight()).toBe(1);
  });

  it("lets a newer update take the place of one still waiting for the same session", async () => {
    const core = fakeCore();
    const queue = new PreviewQueue(core.calls);
    queue.begin(target("a", "s1"));
    queue.begin(target("b", "s2"));
    for (let n = 2; n <= 40; n++) {
      queue.update("a", [R, ...new Array<Rgb>(n - 2).fill(G), R]);
      queue.update("b", new Array<Rgb>(n).fill(G));
      queue.keepalive();
    }
    await core.answerAll();
    expect(core.log).toEqual([
      "begin s1",
      "begin s2",
      `update s1 @0 R${"G".repeat(38)}R`,
      `update s2 @0 ${"G".repeat(40)}`,
      "keepalive s1",
      "keepalive s2",
    ]);
    expect(queue.longest).toBeLessThanOrEqual(5);
  });

  it("sends a frame equal to what the LEDs will show only once, and puts back one a waiting update would change", async () => {
    const core = fakeCore();
    const queue = new PreviewQueue(core.calls);
    queue.begin(target("a", "s1"));
    queue.update("a", [R, R]);
    await core.answerAll();
    queue.update("a", [R, R]);
    await core.answerAll();
    expect(core.log).toEqual(["begin s1", "update s1 @0 RR"]);
    // While one update runs, another is queued and then undone: the LEDs end on the last frame.
    queue.update("a", [R]);
    queue.update("a", [R, G, R]);
    queue.update("a", [R]);
    await core.answerAll();
    expect(core.log.slice(2)).toEqual(["update s1 @0 R", "update s1 @0 R"]);
  });

  it("blacks out what was lit when there is nothing to show", async () => {
    const core = fakeCore();
    const queue = new PreviewQueue(core.calls);
    queue.begin(target("a", "s1"));
    queue.update("a", null);
    await core.answerAll();
    queue.update("a", [R, G, G, R]);
    await core.answerAll();
    queue.update("a", null);
    await core.answerAll();
    queue.update("a", [R]);
    await core.answerAll();
    expect(core.log).toEqual(["begin s1", "update s1 @0 RGGR", "update s1 @0 0000", "update s1 @0 R"]);
  });

  it("drops updates of a session that ended before they ran, and goes on after failures", async () => {
    const core = fakeCore();
    const errors: string[] = [];
    const queue = new PreviewQueue(core.calls, (e, kind) => errors.push(`${kind}: ${(e as Error).message}`));
    queue.begin(target("a", "s1"));
    queue.update("a", [R]);
    queue.endAll();
    queue.update("a", [G]);
    queue.keepalive();
    expect(queue.hasSessions()).toBe(false);
    await core.answerAll(false);
    expect(core.log).toEqual(["begin s1", "end s1"]);
    expect(errors).toEqual(["begin: failed: begin s1", "end: failed: end s1"]);
    queue.begin(target("a", "s2"));
    queue.update("a", [R]);
    await core.answerAll();
    expect(core.log.slice(2)).toEqual(["begin s2", "update s2 @0 R"]);
    await queue.idle();
  });
});
