// The edit-preview calls of the editor: begin, update, keep-alive and end go to Core one at a time,
// in the order they were made, so an end always follows the updates before it. While a reply is
// slow, an update still waiting for a session gives way to a newer one for the same session, and a
// keep-alive already waiting is enough: the queue stays short however fast the user drags.
import { PREVIEW_COLORS, sameColors, type Rgb } from "./layout";

export interface PreviewTarget {
  port: string;
  outputId: string;
  sessionId: string;
}
export interface PreviewCalls {
  begin(target: PreviewTarget): Promise<unknown>;
  update(target: PreviewTarget & { offset: number; colors: Rgb[] }): Promise<unknown>;
  keepalive(target: PreviewTarget): Promise<unknown>;
  end(target: PreviewTarget): Promise<unknown>;
}
type Kind = "begin" | "update" | "keepalive" | "end";
interface Job {
  kind: Kind;
  sessionId: string;
  run: () => Promise<unknown>;
}
interface OutputPreview {
  session: PreviewTarget | null;
  // What the LEDs show once the waiting calls have run, and what the last update that ran sent.
  queued: Rgb[] | null;
  sent: Rgb[] | null;
}

export class PreviewQueue {
  private readonly jobs: Job[] = [];
  private running = false;
  private readonly outputs = new Map<string, OutputPreview>();
  private idleWaiters: (() => void)[] = [];
  // The most calls that waited at once, for measurements.
  longest = 0;

  constructor(
    private readonly calls: PreviewCalls,
    private readonly onError: (error: unknown, kind: Kind) => void = () => {},
  ) {}

  begin(target: PreviewTarget): void {
    this.outputs.set(target.outputId, { session: target, queued: null, sent: null });
    this.push({ kind: "begin", sessionId: target.sessionId, run: () => this.calls.begin(target) });
  }

  // The output's frame changed (null: nothing to light).
  update(outputId: string, colors: Rgb[] | null): void {
    const state = this.outputs.get(outputId);
    const session = state?.session;
    if (!state || !session) return;
    if (sameColors(colors, state.queued)) return;
    state.queued = colors;
    const job: Job = { kind: "update", sessionId: session.sessionId, run: () => this.runUpdate(state, session, colors) };
    const waiting = this.jobs.findIndex((j) => j.kind === "update" && j.sessionId === session.sessionId);
    if (waiting >= 0) this.jobs[waiting] = job;
    else this.push(job);
  }

  keepalive(): void {
    for (const { session } of this.outputs.values()) {
      if (!session) continue;
      if (this.jobs.some((j) => j.kind === "keepalive" && j.sessionId === session.sessionId)) continue;
      this.push({ kind: "keepalive", sessionId: session.sessionId, run: () => this.calls.keepalive(session) });
    }
  }

  // Ends every session, behind the calls already waiting.
  endAll(): void {
    for (const state of this.outputs.values()) {
      const session = state.session;
      if (!session) continue;
      state.session = null;
      this.push({ kind: "end", sessionId: session.sessionId, run: () => this.calls.end(session) });
    }
    this.outputs.clear();
  }

  hasSessions(): boolean {
    return [...this.outputs.values()].some((s) => s.session !== null);
  }

  // Resolves once nothing waits or runs.
  idle(): Promise<void> {
    if (!this.running && this.jobs.length === 0) return Promise.resolve();
    return new Promise((r) => this.idleWaiters.push(r));
  }

  private runUpdate(state: OutputPreview, session: PreviewTarget, colors: Rgb[] | null): Promise<unknown> {
    if (state.session !== session) return Promise.resolve();
    if (colors === null) {
      const previous = state.sent;
      if (!previous) return Promise.resolve();
      state.sent = null;
      return this.calls.update({ ...session, offset: 0, colors: new Array<Rgb>(previous.length).fill(PREVIEW_COLORS.black) });
    }
    state.sent = colors;
    return this.calls.update({ ...session, offset: 0, colors });
  }

  private push(job: Job): void {
    this.jobs.push(job);
    this.longest = Math.max(this.longest, this.jobs.length);
    this.pump();
  }

  private pump(): void {
    if (this.running) return;
    const job = this.jobs.shift();
    if (!job) {
      const waiters = this.idleWaiters;
      this.idleWaiters = [];
      for (const w of waiters) w();
      return;
    }
    this.running = true;
    let call: Promise<unknown>;
    try {
      call = Promise.resolve(job.run());
    } catch (e) {
      call = Promise.reject(e);
    }
    call
      .catch((e) => this.onError(e, job.kind))
      .finally(() => {
        this.running = false;
        this.pump();
      });
  }
}
