import { notifications, notificationsStore } from "@mantine/notifications";
import { useEffect } from "react";
import { holdTimers, IDLE_AFTER_MS, needsHold, releaseTimers, watchIdle, type HeldTimers } from "./idleToasts";

// Toasts wait while nobody is looking: their timers stop while the page is idle or hidden (toasts that
// arrive meanwhile included) and start again once the user is back.
export function PauseToastsWhileIdle() {
  useEffect(() => {
    const held: HeldTimers = new Map();
    let idle = false;
    const hold = () => {
      const { notifications: shown, queue } = notificationsStore.getState();
      if (needsHold([...shown, ...queue], held)) notifications.updateState(notificationsStore, (list) => holdTimers(list, held));
    };
    const unsubscribe = notificationsStore.subscribe(() => {
      if (idle) hold();
    });
    const stop = watchIdle(document, IDLE_AFTER_MS, (value) => {
      idle = value;
      if (idle) hold();
      else if (held.size > 0) notifications.updateState(notificationsStore, (list) => releaseTimers(list, held));
    });
    return () => {
      stop();
      unsubscribe();
    };
  }, []);
  return null;
}
