import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ListenError, RpcClient, type SocketLike } from "./rpc";

class FakeSocket implements SocketLike {
  sent: string[] = [];
  closed = false;
  onopen: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.({});
  }
  fail() {
    this.onerror?.({});
    this.onclose?.({});
  }
  drop() {
    this.onclose?.({});
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  request(i: number) {
    return JSON.parse(this.sent[i]) as { id: number; method: string; params: unknown };
  }
}

function setup(url = "ws://127.0.0.1:4000") {
  const sockets: FakeSocket[] = [];
  const resolveUrl = vi.fn(() => Promise.resolve(url));
  const client = new RpcClient({
    resolveUrl,
    createSocket: (u) => {
      const s = new FakeSocket(u);
      sockets.push(s);
      return s;
    },
  });
  const states: string[] = [];
  client.onConnectionStateChange((s) => states.push(s.state));
  return { client, sockets, resolveUrl, states, last: () => sockets[sockets.length - 1] };
}

// Lets pending promise continuations run without moving the clock.
const settle = () => vi.advanceTimersByTimeAsync(0);

describe("RpcClient", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends requests with ascending ids and keys in order, over one socket for many calls", async () => {
    const { client, sockets, last } = setup();
    const calls = Array.from({ length: 10 }, (_, i) => client.call("get_devices", i === 0 ? undefined : { n: i }));
    await settle();
    expect(sockets).toHaveLength(1);
    last().open();
    await settle();
    expect(last().sent).toHaveLength(10);
    expect(last().sent[0]).toBe('{"jsonrpc":"2.0","method":"get_devices","params":{},"id":1}');
    expect(last().sent[9]).toBe('{"jsonrpc":"2.0","method":"get_devices","params":{"n":9},"id":10}');
    // Replies out of order reach their own calls.
    for (let id = 10; id >= 1; id--) last().receive({ id, jsonrpc: "2.0", result: id * 2 });
    expect(await Promise.all(calls)).toEqual(Array.from({ length: 10 }, (_, i) => (i + 1) * 2));
  });

  it("leaves undefined parameters out and fails a call with Core's error message", async () => {
    const { client, last } = setup();
    const call = client.call("set_linked_control", { enabled: true, sourcePort: undefined });
    await settle();
    last().open();
    await settle();
    expect(last().sent[0]).toBe('{"jsonrpc":"2.0","method":"set_linked_control","params":{"enabled":true},"id":1}');
    last().receive({ error: { code: -1, message: "Device not found" }, id: 1, jsonrpc: "2.0" });
    await expect(call).rejects.toThrow(/^Device not found$/);
  });

  it("times a call out after 30 s and drops its late reply", async () => {
    const { client, last } = setup();
    const call = client.call("scan_devices");
    const outcome = call.catch((e: Error) => e.message);
    await settle();
    last().open();
    await vi.advanceTimersByTimeAsync(29_999);
    const next = client.call("get_effects");
    await settle();
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("RPC timeout: scan_devices");
    // The late reply for id 1 is dropped; the next call still gets its own.
    last().receive({ id: 1, jsonrpc: "2.0", result: "late" });
    last().receive({ id: 2, jsonrpc: "2.0", result: ["ok"] });
    expect(await next).toEqual(["ok"]);
  });

  it("fails pending calls when the socket closes and tries again every 2 s", async () => {
    const { client, sockets, last, states } = setup();
    const call = client.call("get_devices");
    await settle();
    last().open();
    await settle();
    last().drop();
    await expect(call).rejects.toThrow("WebSocket closed");
    expect(client.getConnectionState()).toEqual({ state: "disconnected", url: "ws://127.0.0.1:4000" });
    await vi.advanceTimersByTimeAsync(1_999);
    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(2);
    last().fail();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets).toHaveLength(3);
    last().open();
    await settle();
    expect(states).toEqual(["connecting", "connected", "disconnected", "connecting", "disconnected", "connecting", "connected"]);
  });

  it("asks for Core's address again on every attempt after a loss, keeping the known one when that fails", async () => {
    const answers = [
      () => Promise.resolve("ws://127.0.0.1:4000"),
      () => Promise.resolve("ws://127.0.0.1:5000"),
      () => Promise.reject(new Error("no shell")),
    ];
    const resolveUrl = vi.fn(() => answers[Math.min(resolveUrl.mock.calls.length - 1, answers.length - 1)]());
    const sockets: FakeSocket[] = [];
    const client = new RpcClient({ resolveUrl, createSocket: (u) => sockets[sockets.push(new FakeSocket(u)) - 1] });
    const call = client.call("get_devices");
    await settle();
    sockets[0].open();
    await settle();
    sockets[0].drop();
    await expect(call).rejects.toThrow("WebSocket closed");
    // Core started again elsewhere: the next retry goes there, without a call of the page.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets.map((s) => s.url)).toEqual(["ws://127.0.0.1:4000", "ws://127.0.0.1:5000"]);
    expect(client.getConnectionState()).toEqual({ state: "connecting", url: "ws://127.0.0.1:5000" });
    sockets[1].fail();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets.map((s) => s.url)).toEqual(["ws://127.0.0.1:4000", "ws://127.0.0.1:5000", "ws://127.0.0.1:5000"]);
    expect(resolveUrl).toHaveBeenCalledTimes(3);
  });

  // The shell looks for a running Core only when told a connection was lost: started for one
  // known port, it must not contact Core while that port never answered.
  it("says a connection was lost only on the attempts after one that had succeeded", async () => {
    const { client, sockets, last, resolveUrl } = setup();
    const lost = () => resolveUrl.mock.calls.map((args: unknown[]) => args[0]);
    const call = client.call("get_devices");
    await settle();
    last().fail(); // never reached
    await expect(call).rejects.toThrow("WebSocket connection failed");
    await vi.advanceTimersByTimeAsync(2_000);
    last().fail();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets).toHaveLength(3);
    expect(lost()).toEqual([false, false, false]);
    last().open();
    await settle();
    last().drop(); // lost after it had succeeded
    await vi.advanceTimersByTimeAsync(2_000);
    last().fail();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(lost()).toEqual([false, false, false, true, true]);
    last().open();
    await settle();
    expect(lost()).toHaveLength(5);
    client.retryNow(); // connected: nothing to do
    await settle();
    expect(lost()).toHaveLength(5);
    last().drop();
    client.retryNow();
    await settle();
    expect(lost()).toEqual([false, false, false, true, true, true]);
  });

  it("tries again at once when asked to while the connection is lost, and only then", async () => {
    const { client, sockets, last } = setup();
    client.retryNow();
    await settle();
    expect(sockets).toHaveLength(0); // never connected: nothing to retry
    const call = client.call("get_devices");
    await settle();
    last().open();
    await settle();
    client.retryNow();
    await settle();
    expect(sockets).toHaveLength(1); // connected
    last().drop();
    await expect(call).rejects.toThrow("WebSocket closed");
    client.retryNow();
    await settle();
    expect(sockets).toHaveLength(2);
    client.retryNow();
    await settle();
    expect(sockets).toHaveLength(2); // an attempt runs
    last().fail();
    // A failed attempt is followed by the usual retry.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(sockets).toHaveLength(3);
  });

  it("keeps a subscription made while Core is unreachable and delivers events once it answers", async () => {
    const { client, last } = setup();
    const seen: unknown[] = [];
    const listening = client.listen("devices-changed", (d) => seen.push(d));
    await settle();
    last().fail();
    const failure = await listening.catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ListenError);
    expect((failure as Error).message).toBe("WebSocket connection failed");
    await vi.advanceTimersByTimeAsync(2_000);
    last().open();
    last().receive({ jsonrpc: "2.0", method: "event", params: { data: [{ port: "a" }], event: "devices-changed" } });
    expect(seen).toEqual([[{ port: "a" }]]);
    (failure as ListenError).unsubscribe();
    last().receive({ jsonrpc: "2.0", method: "event", params: { data: [], event: "devices-changed" } });
    expect(seen).toHaveLength(1);
  });

  it("delivers events in registration order and ignores frames without an event name", async () => {
    const { client, last } = setup();
    const order: string[] = [];
    const a = client.listen("notification", () => order.push("a"));
    const b = client.listen("notification", () => order.push("b"));
    await settle();
    last().open();
    await Promise.all([a, b]);
    last().receive({ jsonrpc: "2.0", method: "event", params: { data: {} } });
    last().receive("not json");
    last().receive({ jsonrpc: "2.0", method: "event", params: { data: {}, event: "notification" } });
    expect(order).toEqual(["a", "b"]);
  });

  it("skips event frames nobody listens to, but parses listened ones", async () => {
    const { client, last } = setup();
    const seen: unknown[] = [];
    const parse = vi.spyOn(JSON, "parse");
    await Promise.all([client.listen("devices-changed", (d) => seen.push(d)), settle().then(() => last().open())]);
    parse.mockClear();
    last().receive('{"jsonrpc":"2.0","method":"event","params":{"data":{"colors":"AAAA"},"event":"device-led-update"}}');
    expect(parse).not.toHaveBeenCalled();
    last().receive('{"jsonrpc":"2.0","method":"event","params":{"data":[1],"event":"devices-changed"}}');
    expect(seen).toEqual([[1]]);
    parse.mockRestore();
  });

  it("fails every call with the address error and makes no new attempt", async () => {
    const resolveUrl = vi.fn(() => Promise.reject(new Error("no address")));
    const createSocket = vi.fn();
    const client = new RpcClient({ resolveUrl, createSocket });
    await expect(client.call("get_devices")).rejects.toThrow("no address");
    await vi.advanceTimersByTimeAsync(10_000);
    await expect(client.listen("devices-changed", () => {})).rejects.toThrow("no address");
    expect(resolveUrl).toHaveBeenCalledTimes(1);
    expect(createSocket).not.toHaveBeenCalled();
  });
});
