// JSON-RPC 2.0 over one WebSocket to Core: calls matched by id, pushed events, and a new attempt
// every 2 s after the connection is lost, each at the address Core has then.

export type ConnectionStateName = "disconnected" | "connecting" | "connected";
export interface ConnectionState {
  state: ConnectionStateName;
  url: string | null;
}

// What the client needs of a WebSocket (the browser's one, or a fake in tests).
export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export interface RpcClientOptions {
  // Core's address; `lost` when a connection that had succeeded was lost since (Core may have
  // been started again on another port, and the shell then looks for the one running now).
  resolveUrl: (lost: boolean) => Promise<string>;
  createSocket?: (url: string) => SocketLike;
}

export const CALL_TIMEOUT_MS = 30_000;
export const RECONNECT_DELAY_MS = 2_000;

type Handler = (data: unknown) => void;
type Unsubscribe = () => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

// A failed subscription still holds its handler (it receives events once Core is reachable);
// the rejection carries the way to remove it.
export class ListenError extends Error {
  constructor(
    message: string,
    readonly unsubscribe: Unsubscribe,
    options?: { cause?: unknown },
  ) {
    super(message, options);
    this.name = "ListenError";
  }
}

const EVENT_PREFIX = '{"jsonrpc":"2.0","method":"event","params":';
const EVENT_NAME_TAIL = /"event":"([^"\\]*)"\}\}\s*$/;

export class RpcClient {
  private socket: SocketLike | null = null;
  private attemptSocket: SocketLike | null = null;
  private attempt: Promise<SocketLike> | null = null;
  private urlPromise: Promise<string> | null = null;
  private url: string | null = null;
  // A connection that had succeeded was lost, and none has succeeded since.
  private lost = false;
  private nextId = 0;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly stateListeners = new Set<(s: ConnectionState) => void>();
  private state: ConnectionState = { state: "disconnected", url: null };
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly createSocket: (url: string) => SocketLike;

  constructor(private readonly options: RpcClientOptions) {
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
  }

  getConnectionState(): ConnectionState {
    return this.state;
  }

  onConnectionStateChange(listener: (s: ConnectionState) => void): Unsubscribe {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  async call<T = unknown>(method: string, params?: Record<string, unknown>): Promise<T> {
    const socket = await this.connect();
    const id = ++this.nextId;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`RPC timeout: ${method}`));
      }, CALL_TIMEOUT_MS);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      try {
        socket.send(JSON.stringify({ jsonrpc: "2.0", method, params: params ?? {}, id }));
      } catch (e) {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  // Registers the handler at once and resolves when connected. When the connection fails the
  // handler stays registered (it receives events after a later reconnection) and the rejection is
  // a ListenError carrying the unsubscribe.
  async listen(event: string, handler: Handler): Promise<Unsubscribe> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // A wrapper, so the same function registered twice is two registrations.
    const entry: Handler = (data) => handler(data);
    set.add(entry);
    const unsubscribe = () => {
      this.handlers.get(event)?.delete(entry);
    };
    try {
      await this.connect();
    } catch (e) {
      throw new ListenError(e instanceof Error ? e.message : String(e), unsubscribe, { cause: e });
    }
    return unsubscribe;
  }

  private setState(state: ConnectionStateName): void {
    if (this.state.state === state && this.state.url === this.url) return;
    this.state = { state, url: this.url };
    for (const l of [...this.stateListeners]) {
      try {
        l(this.state);
      } catch {
        // a listener's failure is its own
      }
    }
  }

  // Tries to reach Core now instead of at the next retry, when the connection was lost and no
  // attempt runs (the shell found Core at a new address).
  retryNow(): void {
    if (this.socket || this.attempt || this.url === null) return;
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    this.connect().catch(() => {});
  }

  private connect(): Promise<SocketLike> {
    if (this.socket) return Promise.resolve(this.socket);
    if (this.attempt) return this.attempt;
    const attempt = this.address().then((url) => this.open(url));
    this.attempt = attempt;
    // A failed first address lookup leaves the attempt in place: every later call fails the same way.
    return attempt;
  }

  // Once an address was found, every new attempt asks again: a Core started anew after the one
  // the page knew ended listens on another port. A lookup that fails then keeps the known address.
  private address(): Promise<string> {
    const known = this.url;
    if (known === null) return (this.urlPromise ??= this.options.resolveUrl(false));
    return this.options.resolveUrl(this.lost).catch(() => known);
  }

  private open(url: string): Promise<SocketLike> {
    this.url = url;
    this.setState("connecting");
    return new Promise<SocketLike>((resolve, reject) => {
      let ws: SocketLike;
      try {
        ws = this.createSocket(url);
      } catch {
        this.attempt = null;
        this.setState("disconnected");
        this.scheduleReconnect();
        reject(new Error("WebSocket connection failed"));
        return;
      }
      this.attemptSocket = ws;
      let settled = false;
      ws.onmessage = (ev) => {
        if (this.socket === ws) this.handleMessage(ev.data);
      };
      ws.onopen = () => {
        if (this.attemptSocket !== ws) return;
        settled = true;
        this.attemptSocket = null;
        this.socket = ws;
        this.attempt = null;
        this.lost = false;
        this.setState("connected");
        resolve(ws);
      };
      ws.onerror = () => {
        if (settled || this.attemptSocket !== ws) return;
        settled = true;
        this.attempt = null;
        this.setState("disconnected");
        reject(new Error("WebSocket connection failed"));
      };
      ws.onclose = () => {
        if (this.socket !== ws && this.attemptSocket !== ws) return;
        if (this.socket === ws) this.lost = true;
        this.socket = null;
        this.attemptSocket = null;
        this.attempt = null;
        if (!settled) {
          settled = true;
          reject(new Error("WebSocket connection failed"));
        }
        this.setState("disconnected");
        const pending = [...this.pending.values()];
        this.pending.clear();
        for (const p of pending) {
          clearTimeout(p.timer);
          p.reject(new Error("WebSocket closed"));
        }
        this.scheduleReconnect();
      };
    });
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect().catch(() => {});
    }, RECONNECT_DELAY_MS);
  }

  private handleMessage(raw: unknown): void {
    if (typeof raw !== "string") return;
    // Events nobody listens to are dropped before parsing: Core writes the event name last, and
    // it sends LED frames many times a second.
    if (raw.startsWith(EVENT_PREFIX)) {
      const name = EVENT_NAME_TAIL.exec(raw.slice(-160))?.[1];
      if (name !== undefined && !this.handlers.get(name)?.size) return;
    }
    let msg: unknown;
    try {
      msg = JSON.parse(raw);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== "object") return;
    const m = msg as { id?: unknown; result?: unknown; error?: { message?: unknown }; method?: unknown; params?: unknown };
    if (m.id !== undefined && m.id !== null) {
      const p = this.pending.get(m.id as number);
      if (!p) return;
      this.pending.delete(m.id as number);
      clearTimeout(p.timer);
      if (m.error !== undefined && m.error !== null) p.reject(new Error(String(m.error.message ?? "")));
      else p.resolve(m.result);
      return;
    }
    if (m.method !== "event" || m.params === undefined || m.params === null || typeof m.params !== "object") return;
    const { event, data } = m.params as { event?: unknown; data?: unknown };
    if (typeof event !== "string") return;
    const set = this.handlers.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(data);
      } catch (e) {
        console.error(e);
      }
    }
  }
}
