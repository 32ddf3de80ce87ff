// The value a control shows while the user works it. It follows Core's value except from the first
// live change until the last commit has been answered: meanwhile Core's answers to the earlier live
// sends carry older values, and taking them would pull the control back under the pointer.
import { useCallback, useEffect, useRef, useState } from "react";

export interface HeldValue<T> {
  value: T;
  // A live change (a drag step): the control shows it and stops following Core.
  change: (v: T) => void;
  // The final value: shown at once, and Core is followed again once `send` has settled.
  commit: (v: T, send: (v: T) => unknown) => Promise<void>;
}

export function useHeldValue<T>(outside: T): HeldValue<T> {
  const [value, setValue] = useState(outside);
  const dragging = useRef(false);
  const committing = useRef(0);
  useEffect(() => {
    if (!dragging.current && committing.current === 0) setValue(outside);
  }, [outside]);
  const change = useCallback((v: T) => {
    dragging.current = true;
    setValue(v);
  }, []);
  const commit = useCallback(async (v: T, send: (v: T) => unknown) => {
    dragging.current = false;
    committing.current++;
    setValue(v);
    try {
      await send(v);
    } finally {
      committing.current--;
    }
  }, []);
  return { value, change, commit };
}
