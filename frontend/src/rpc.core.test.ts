// The client against the test build's Core (skipped when CORE_EXECUTABLE is not given).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startCore, waitFor, type CoreHandle } from "../tests/browser/harness";
import { createCoreApi } from "./coreApi";
import { RpcClient, type SocketLike } from "./rpc";

const coreExecutable = process.env.CORE_EXECUTABLE;
let core: CoreHandle;

describe.skipIf(!coreExecutable)("RpcClient with Core", () => {
  beforeAll(async () => {
    core = await startCore();
  });
  afterAll(async () => {
    await core?.stop();
  });

  const client = () =>
    new RpcClient({
      resolveUrl: async () => `ws://127.0.0.1:${core.port}`,
      createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    });

  it("calls methods, reports Core's errors and receives the first devices-changed", async () => {
    const rpc = client();
    const first = new Promise<unknown>((resolve) => void rpc.listen("devices-changed", resolve));
    const errors: unknown[] = [];
    const logger = { trace() {}, debug() {}, info() {}, warn() {}, error: (...a: unknown[]) => errors.push(a) };
    const api = createCoreApi({ client: rpc, bridge: null, logger });
    expect(Array.isArray(await first)).toBe(true);
    expect(await api.getLinkedControl()).toBe(false);
    expect(typeof (await api.getCoreConfigDir())).toBe("string");
    await expect(api.getDevice("no-such-port")).rejects.toThrow(/^Device not found$/);
    await expect(rpc.call("no_such_method")).rejects.toThrow("Method not found: no_such_method");
    expect(errors).toHaveLength(1);
    expect(rpc.getConnectionState()).toEqual({ state: "connected", url: `ws://127.0.0.1:${core.port}` });
  });

  it("lists the fixture effect with all six parameter kinds", async () => {
    const rpc = client();
    const types = async () => {
      const effects = (await rpc.call<{ id: string; params: { type: string }[] }[]>("get_effects")) ?? [];
      return effects.find((e) => e.id === "test.all_params")?.params.map((p) => p.type);
    };
    const found = await waitFor(types, "the fixture effect");
    expect(new Set(found)).toEqual(new Set(["slider", "range-slider", "select", "toggle", "color", "multi-color"]));
  });

  it("answers ten calls made at once over one socket", async () => {
    let sockets = 0;
    const rpc = new RpcClient({
      resolveUrl: async () => `ws://127.0.0.1:${core.port}`,
      createSocket: (url) => {
        sockets++;
        return new WebSocket(url) as unknown as SocketLike;
      },
    });
    const results = await Promise.all(Array.from({ length: 10 }, () => rpc.call<{ enabled: boolean }>("get_linked_control")));
    expect(results.every((r) => r.enabled === false)).toBe(true);
    expect(sockets).toBe(1);
  });
});
