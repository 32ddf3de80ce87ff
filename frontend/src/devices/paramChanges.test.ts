import { describe, expect, it, vi } from "vitest";
import { createCoreApi } from "../coreApi";
import type { RpcClient } from "../rpc";
import { createParamChanges } from "./paramChanges";

const STALE = "Effect 'rainbow' is not this scope's current effect (now 'breathing')";

// A Core that answers each parameter change as told, and the view's side of it.
function setup(answer: () => Promise<unknown>) {
  const sent: unknown[] = [];
  const api = {
    updateScopeEffectParams: vi.fn((p: unknown) => {
      sent.push(p);
      return answer();
    }),
  };
  const refresh = vi.fn(async () => {});
  const onRefused = vi.fn();
  const error = vi.fn();
  const logger = { trace() {}, debug() {}, info() {}, warn() {}, error };
  const changes = createParamChanges({
    api,
    target: () => ({ port: "COM1", outputId: "o1" }),
    refresh,
    onRefused,
    logger,
  });
  return { changes, sent, refresh, onRefused, logs: () => error.mock.calls.map((c) => c[0]) };
}

const settled = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

type Changes = ReturnType<typeof setup>["changes"];
const paths: [string, (c: Changes) => Promise<void>, string][] = [
  ["a moving control", async (c) => c.change({ effectId: "rainbow", key: "speed", value: 29 }), "scope.effectParams.live_failed"],
  ["a committed value", (c) => c.commit({ effectId: "rainbow", key: "speed", value: 29 }), "scope.effectParams.update_failed"],
];

describe("parameter changes", () => {
  it.each(paths)("%s names the effect it was made for", async (_n, act) => {
    const s = setup(async () => null);
    await act(s.changes);
    await settled();
    expect(s.sent).toEqual([{ port: "COM1", outputId: "o1", effectId: "rainbow", params: { speed: 29 } }]);
    expect(s.onRefused).not.toHaveBeenCalled();
  });

  it.each(paths)("%s that Core refuses makes the view read the device again", async (_n, act, log) => {
    const s = setup(() => Promise.reject(new Error(STALE)));
    await act(s.changes);
    await settled();
    expect(s.refresh).toHaveBeenCalledTimes(1);
    expect(s.onRefused).toHaveBeenCalledTimes(1);
    expect(s.logs()).toEqual([log]);
  });

  it("reads the device after a committed value, and not after each live one", async () => {
    const s = setup(async () => null);
    s.changes.change({ effectId: "rainbow", key: "speed", value: 3 });
    await settled();
    expect(s.refresh).not.toHaveBeenCalled();
    await s.changes.commit({ effectId: "rainbow", key: "speed", value: 4 });
    expect(s.refresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["with the effect", { effectId: "rainbow" }, { effectId: "rainbow" }],
    ["without one (as before)", {}, {}],
  ])("reach Core %s", async (_n, given, expected) => {
    const call = vi.fn(async () => null);
    const api = createCoreApi({
      client: { call } as unknown as RpcClient,
      bridge: null,
      logger: { trace() {}, debug() {}, info() {}, warn() {}, error() {} },
    });
    await api.updateScopeEffectParams({ port: "COM1", ...given, params: { speed: 2 } });
    const params = JSON.parse(JSON.stringify((call.mock.calls[0] as unknown[])[1]));
    expect(params).toEqual({ port: "COM1", ...expected, params: { speed: 2 } });
  });
});
