// Live values to Core without a timer: one request in flight, only the newest value waiting, and a
// value equal to the last one that went through dropped.
export interface CoalescedSender<T> {
  schedule(value: T, options?: { force?: boolean }): void;
  cancel(): void;
}

export function createCoalescedSender<T>(
  send: (value: T) => Promise<unknown>,
  options: { equal?: (a: T, b: T) => boolean; onError?: (e: unknown, value: T) => void } = {},
): CoalescedSender<T> {
  const equal = options.equal ?? Object.is;
  let inFlight = false;
  let pending: { value: T; force: boolean } | null = null;
  let lastSent: { value: T } | null = null;
  const pump = () => {
    while (!inFlight && pending) {
      const { value, force } = pending;
      pending = null;
      if (!force && lastSent && equal(lastSent.value, value)) continue;
      inFlight = true;
      let request: Promise<unknown>;
      try {
        request = Promise.resolve(send(value));
      } catch (e) {
        request = Promise.reject(e);
      }
      request.then(
        () => {
          lastSent = { value };
        },
        (e) => options.onError?.(e, value),
      ).finally(() => {
        inFlight = false;
        pump();
      });
    }
  };
  return {
    schedule(value, opts = {}) {
      pending = { value, force: opts.force === true };
      pump();
    },
    cancel() {
      pending = null;
    },
  };
}
